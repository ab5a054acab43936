# libSowline.so: the activity library, linked from the static libraries of its parts. It exports exactly
# the ten DLL_ functions (linker version script); everything else stays inside.
set(SOWLINE_EXPORTS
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

set(SOWLINE_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/Sowline.map)
list(JOIN SOWLINE_EXPORTS ";\n    " _sowline_globals)
file(CONFIGURE OUTPUT ${SOWLINE_VERSION_SCRIPT}
  CONTENT "{\n  global:\n    ${_sowline_globals};\n  local:\n    *;\n};\n")

add_library(Sowline SHARED ${CMAKE_CURRENT_SOURCE_DIR}/frame/ConnectionTypes.cpp)
target_link_libraries(Sowline PRIVATE sowline_frame)
foreach(part sowline_bus sowline_dataset sowline_checking)
  if(TARGET ${part})
    target_link_libraries(Sowline PRIVATE ${part})
  endif()
endforeach()
# The exports live in a static library that nothing inside libSowline.so calls: name them as undefined
# so the linker takes them in, then let the version script keep exactly them visible.
foreach(name IN LISTS SOWLINE_EXPORTS)
  target_link_options(Sowline PRIVATE "LINKER:--undefined=${name}")
endforeach()
target_link_options(Sowline PRIVATE "LINKER:--version-script=${SOWLINE_VERSION_SCRIPT}" "LINKER:--no-undefined")
set_target_properties(Sowline PROPERTIES
  OUTPUT_NAME Sowline
  LINK_DEPENDS ${SOWLINE_VERSION_SCRIPT}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SowlineLibraryTest.cpp)
  jov_add_test(sowline_library_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame/tests/SowlineLibraryTest.cpp
    LIBS jov_platform ${CMAKE_DL_LIBS})
  target_compile_definitions(sowline_library_tests PRIVATE
    SOWLINE_LIBRARY_PATH="$<TARGET_FILE:Sowline>"
    JOV_NM_PROGRAM="${CMAKE_NM}")
  target_include_directories(sowline_library_tests PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(sowline_library_tests Sowline)
endif()
