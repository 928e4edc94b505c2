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
    gtest_discover_tests(${_exe} TEST_PREFIX "${_exe}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
      # A suite whose set-up fails reports its tests as skipped: judge by the
      # exit code alone, so that such a failure fails.
      SKIP_REGULAR_EXPRESSION "^LUMORA-NEVER-SKIPPED$")
  endforeach()
endfunction()

# A shared library of a folder's *.cc files (tests excluded). Shared, never
# static: the layers keep per-process tables (handles, message queues, class
# tables, resolvers) that must exist once in a process, however many of the
# system's programs and in-process libraries are loaded into it.
function(lumora_folder_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} SHARED ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# Resources compiled into a module (GResource), in place of the resources
# that a Windows module carries in its file.
# lumora_resources(<target> MODULE <module file name> FILES <file>...)
# Each file is stored as /com/brevimark/Lumora/res/<module file name>/<NAME>,
# NAME being its file name in upper case: resource names are compared
# without case, so readers upper-case the name they look for. The resources
# are registered with GLib when the module is loaded, so a "res://" address
# (module path, "/", name) names one through the module path's file name.
# Relative paths are in the calling folder; generated files (absolute paths)
# may come from custom commands of the same folder.
function(lumora_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 _res "" "MODULE" "FILES")
  if(NOT _res_MODULE OR NOT _res_FILES)
    message(FATAL_ERROR "lumora_resources(${target}): MODULE and FILES are required")
  endif()
  find_program(LUMORA_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  set(_manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.gresource.xml)
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.c)
  string(MAKE_C_IDENTIFIER "lumora_resources_${target}" _cname)
  set(_entries "")
  set(_files "")
  foreach(_file ${_res_FILES})
    get_filename_component(_abs ${_file} ABSOLUTE)
    get_filename_component(_name ${_file} NAME)
    string(TOUPPER ${_name} _alias)
    string(APPEND _entries "    <file alias=\"${_alias}\">${_abs}</file>\n")
    list(APPEND _files ${_abs})
  endforeach()
  # Rewritten only when it changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${_manifest} @ONLY CONTENT
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"/com/brevimark/Lumora/res/${_res_MODULE}\">
${_entries}  </gresource>
</gresources>
")
  add_custom_command(
    OUTPUT ${_source}
    COMMAND ${LUMORA_GLIB_COMPILE_RESOURCES} --target=${_source} --generate-source --internal
            --c-name ${_cname} --sourcedir=/ ${_manifest}
    DEPENDS ${_manifest} ${_files}
    COMMENT "Resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_source})
  target_link_libraries(${target} PRIVATE PkgConfig::GLIB)
endfunction()
