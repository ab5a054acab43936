# Every test has a time limit, so a test that hangs fails under its own name long before CI's limit.
set(JOV_TIME_LIMIT_PER_TEST 300)

# jov_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [LOCKS ...])
# Builds one GoogleTest program; each test case runs as its own CTest test. The shared test main gives
# every test process its own JOV_ROOT and JOV_NS, so tests can run in parallel without meeting.
# Label a program "tsan" to have it run in the ThreadSanitizer build too. LOCKS names what its tests share
# with other tests beyond their own namespace (CTest runs no two tests of one lock at once).
function(jov_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} jov_test_main GTest::gtest GTest::gmock Threads::Threads)
  set(props TIMEOUT ${JOV_TIME_LIMIT_PER_TEST})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# jov_add_command_test(<name> COMMAND ... [WORKING_DIRECTORY ...]): add_test for a test that is a command
# of its own, with the time limit every test has (a set_tests_properties after it may give another).
function(jov_add_command_test name)
  # Parsed from ARGV, so an argument with a ';' in it (a list given to a script) stays one argument.
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "")
  add_test(NAME ${name} ${T_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${JOV_TIME_LIMIT_PER_TEST})
endfunction()

# jov_add_tests_folder(): the calling module's tests/ folder, in builds with JOV_TESTS only.
function(jov_add_tests_folder)
  if(JOV_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
endfunction()
