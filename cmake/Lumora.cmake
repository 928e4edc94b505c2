# Tests of a folder: every tests/*_test.cc beside the sources.
# lumora_folder_tests(<name> <libraries...>)
function(lumora_folder_tests name)
  if(NOT LUMORA_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helper.cc)
  # One program per test file, so that one file's fault cannot hide another's.
  foreach(_t ${_tests})
    get_filename_component(_base ${_t} NAME_WE)
    set(_exe ${name}_${_base})
    add_executable(${_exe} ${_t} ${_helpers})
    target_link_libraries(${_exe} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Tests may start helper programs of their own folder; they find them here.
    target_compile_definitions(${_exe} PRIVATE
      LUMORA_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      LUMORA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      LUMORA_BUILD_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${_exe} TEST_PREFIX "${_exe}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()

# A static library of a folder's *.cc files (tests excluded), usable from shared libraries.
function(lumora_folder_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
