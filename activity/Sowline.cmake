# libSowline.so: the activity library, linked from the static libraries of its parts. It exports exactly
# the ten DLL_ functions (linker version script); everything else stays inside.

# jov_add_activity_library(<target> SOURCES ... [LIBS ...])
# A shared library with the exports of the activity library and nothing else visible. The exports live
# in the static library sowline_frame, which nothing inside the library calls: they are named as
# undefined so the linker takes them in, and the version script keeps exactly them visible. Also used
# by tests that need the real exports over connection types of their own.
function(jov_add_activity_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set(exports
    DLL_AbortAction
    DLL_Cleanup
    DLL_Connect
    DLL_Disconnect
    DLL_GetStatus
    DLL_GetVersion
    DLL_StartAction2
    DLL_StartAction
    DLL_Startup
    DLL_Test
  )
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  list(JOIN exports ";\n    " globals)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    ${globals};\n  local:\n    *;\n};\n")

  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE sowline_frame ${A_LIBS})
  foreach(export IN LISTS exports)
    target_link_options(${name} PRIVATE "LINKER:--undefined=${export}")
  endforeach()
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}" "LINKER:--no-undefined")
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${script}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

set(_sowline_parts)
foreach(part sowline_trace sowline_bus sowline_dataset sowline_network_check sowline_checking)
  if(TARGET ${part})
    list(APPEND _sowline_parts ${part})
  endif()
endforeach()
jov_add_activity_library(Sowline
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame/ConnectionTypes.cpp
  LIBS ${_sowline_parts})
# The settings file the library reads from its own folder: every default written out with what it does,
# and the tables of NAME texts. Copied at configure time, so an edit of it needs no rebuild.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/SowlineData.ini ${JOV_OUTPUT_DIR}/SowlineData.ini COPYONLY)

# The library's own tests, in builds with JOV_TESTS only.
if(JOV_TESTS)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SowlineLibraryTest.cpp)
    jov_add_test(sowline_library_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SowlineLibraryTest.cpp
      LIBS jov_platform ${CMAKE_DL_LIBS})
    target_compile_definitions(sowline_library_tests PRIVATE
      SOWLINE_LIBRARY_PATH="$<TARGET_FILE:Sowline>"
      JOV_NM_PROGRAM="${CMAKE_NM}")
    add_dependencies(sowline_library_tests Sowline)
  endif()

  # The network check's actions through the real exports, with its run replaced by one that does no bus
  # work (the library is built for the test only).
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckLibraryTest.cpp)
    jov_add_activity_library(SowlineNetworkCheckTest
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/FakeNetworkCheckTypes.cpp
      LIBS sowline_network_check)
    jov_add_test(network_check_library_tests
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckLibraryTest.cpp
      LIBS jov_platform ${CMAKE_DL_LIBS}
      LABELS tsan)
    target_compile_definitions(network_check_library_tests PRIVATE
      NETWORK_CHECK_TEST_LIBRARY="$<TARGET_FILE:SowlineNetworkCheckTest>")
    add_dependencies(network_check_library_tests SowlineNetworkCheckTest)
  endif()

  # jov_add_sowline_test(<target> [XMLLINT] [LIBRARY_COPY] SOURCES ... [LIBS ...] [LABELS ...] [DEFINITIONS ...])
  # A test that runs libSowline.so on the simulated pass-thru library: it finds the library and the archive
  # tool through compiled-in paths, takes the library loader and the archive support of the tests along,
  # and both libraries are built before it. XMLLINT: the XML schema check comes along too, with the checker
  # and the lenient schema it uses. LIBRARY_COPY: the helper that runs a copy of the library with its own
  # settings file. LIBS: what it needs beyond the platform, the frame and the loader.
  function(jov_add_sowline_test name)
    cmake_parse_arguments(T "XMLLINT;LIBRARY_COPY" "" "SOURCES;LIBS;LABELS;DEFINITIONS" ${ARGN})
    set(sources ${T_SOURCES}
      ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SowlineLibraries.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/ArchiveTestSupport.cpp)
    if(T_LIBRARY_COPY)
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/LibraryCopy.cpp)
    endif()
    set(definitions
      SOWLINE_LIBRARY_PATH="$<TARGET_FILE:Sowline>"
      ARCHIVE_TOOL="${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/archive_tool.py")
    if(T_XMLLINT)
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/XmlLint.cpp)
      list(APPEND definitions
        JOV_XMLLINT="${JOV_XMLLINT}"
        JOV_LENIENT_XSD="${SOWLINE_DATASET_LENIENT_XSD}")
    endif()
    jov_add_test(${name} SOURCES ${sources} LIBS jov_platform sowline_frame ${T_LIBS} ${CMAKE_DL_LIBS}
      LABELS ${T_LABELS})
    target_include_directories(${name} PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests)
    target_compile_definitions(${name} PRIVATE ${definitions} ${T_DEFINITIONS})
    add_dependencies(${name} Sowline JOV44J32_2)
  endfunction()

  # A network check through libSowline.so on the simulated pass-thru library.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckRunTest.cpp)
    jov_add_sowline_test(network_check_run_tests XMLLINT
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckRunTest.cpp
      LABELS tsan)
  endif()

  # Whole network checks through libSowline.so, one small simulated network per case, with an outside
  # python-can ECU joining through the gateway in one of them.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckEndToEndTest.cpp)
    jov_add_sowline_test(network_check_end_to_end_tests XMLLINT LIBRARY_COPY
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckEndToEndTest.cpp
      LIBS jov_common
      LABELS tsan
      DEFINITIONS JOV_PEER_ECU_SCRIPT="${PROJECT_SOURCE_DIR}/sim/tests/peer_ecu.py")
  endif()

  # DLL_Test through a copy of libSowline.so with a settings file beside it, on the simulated pass-thru
  # library.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SelfTestTest.cpp)
    jov_add_sowline_test(sowline_self_test_tests XMLLINT LIBRARY_COPY
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SelfTestTest.cpp
      LABELS tsan)
  endif()

  # A whole network check on the default simulated network, its archive read back by the data-set reader,
  # both through a copy of libSowline.so with a settings file beside it.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckReaderTest.cpp)
    find_package(nlohmann_json 3 REQUIRED)
    jov_add_sowline_test(network_check_reader_tests LIBRARY_COPY
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dataset/tests/NetworkCheckReaderTest.cpp
      LIBS nlohmann_json::nlohmann_json
      DEFINITIONS JOV_DEFAULT_SCENARIO="${PROJECT_SOURCE_DIR}/sim/scenarios/default.json")
  endif()
endif()
