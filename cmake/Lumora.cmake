# Tests of a folder: every tests/*_test.cc beside the sources.
# lumora_folder_tests(<name> <libraries...>)
# Each test may take 120 s; <name>_<file>_TIMEOUT set before the call gives
# the tests of one file another bound. <name>_<file>_IDLE_WAIT, a list of
# Suite.Test names or ALL, are tests that wait for work the system does at
# idle priority: that work gets no processor at all while every core runs
# a test, and a longer bound cannot mend it. Each such test leaves a core
# free for that work (cmake/idlewait.cmake).
function(lumora_folder_tests name)
  if(NOT LUMORA_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helper.cc)
  # A suite whose set-up fails reports its tests as skipped, and CTest would
  # count them as skipped: the discovery script's skip pattern is dropped
  # before its tests are read, so the exit code alone judges them. The
  # pattern list only grows once set, hence the filter in front of it.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${PROJECT_SOURCE_DIR}/cmake/noskip.cmake")
  # One program per test file, so that one file's fault cannot hide another's.
  set(_exes)
  foreach(_t ${_tests})
    get_filename_component(_base ${_t} NAME_WE)
    set(_exe ${name}_${_base})
    add_executable(${_exe} ${_t} ${_helpers})
    list(APPEND _exes ${_exe})
    target_link_libraries(${_exe} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    lumora_test_program_options(${_exe})
    # Tests may start helper programs of their own folder; they find them here.
    target_compile_definitions(${_exe} PRIVATE
      LUMORA_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      LUMORA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      LUMORA_BUILD_DIR="${PROJECT_BINARY_DIR}")
    set(_timeout 120)
    if(DEFINED ${_exe}_TIMEOUT)
      set(_timeout ${${_exe}_TIMEOUT})
    endif()
    math(EXPR _timeout "${_timeout} * ${LUMORA_TEST_TIMEOUT_SCALE}")
    # Discovered once the folder is read: the program may yet be merged.
    set_target_properties(${_exe} PROPERTIES LUMORA_TEST_FILE ${_t} LUMORA_TEST_TIMEOUT ${_timeout})
    if(DEFINED ${_exe}_IDLE_WAIT)
      set_target_properties(${_exe} PROPERTIES LUMORA_TEST_IDLE_WAIT "${${_exe}_IDLE_WAIT}")
    endif()
  endforeach()
  # The folder's CMakeLists may still add sources, include folders and
  # libraries to the programs after this call: the shared objects are made
  # once the folder is read, from what the programs then hold.
  lumora_share_test_sources(${name} "${_exes}")
endfunction()

# lumora_share_test_sources(<name> <test programs>): see below; folders
# that make their test programs themselves call it too.
function(lumora_share_test_sources name exes)
  if(exes)
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL _lumora_share_test_sources [[${name}]] [[${exes}]])")
  endif()
endfunction()

# A folder's test programs are then put together where they can be: the
# test files of programs built alike (the same helpers, include folders,
# definitions, options, libraries and time limit, and nothing of their own
# beside the test file) compile as one source of up to six files, one
# program, each file inside a namespace of its own (cmake/test_units.py
# says which files can and writes the source). Parsing the standard
# library and the test framework once for six files rather than six times
# is most of what a test file costs to compile. CTest still runs each test
# alone, in a process of its own. The programs a file was merged into keep
# their targets, out of the default build, so that a folder's CMakeLists
# can still name them.
# The sources that a folder's test programs all carry beside their own test
# file (the folder's helpers, fixtures of other folders) are compiled once
# for the programs that build them alike, rather than once per program
# (about 240 compiles fewer; ccache would serve most of them, but only
# after hashing each).
# Programs that differ in include folders, definitions, options or
# libraries keep compiling their own copies.
set(LUMORA_TEST_UNITS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_units.py)
set(LUMORA_CXX_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/cxxtext.py)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${LUMORA_TEST_UNITS_SCRIPT} ${LUMORA_CXX_TEXT_SCRIPT})
function(_lumora_test_split exe own_var srcs_var)
  get_target_property(_all ${exe} SOURCES)
  # The program's own test file comes first; generated sources (its
  # resources) are its own too.
  list(POP_FRONT _all _own)
  set(_srcs)
  foreach(_s ${_all})
    string(FIND "${_s}" "${PROJECT_BINARY_DIR}/" _at)
    if(_at EQUAL 0 OR _s MATCHES "^\\$<")
      list(APPEND _own ${_s})
    else()
      list(APPEND _srcs ${_s})
    endif()
  endforeach()
  set(${own_var} "${_own}" PARENT_SCOPE)
  set(${srcs_var} "${_srcs}" PARENT_SCOPE)
endfunction()

function(_lumora_test_build_key exe srcs key_var)
  set(_key "${srcs}")
  foreach(_p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES CXX_COMPILER_LAUNCHER
             LINK_LIBRARIES)
    get_target_property(_v ${exe} ${_p})
    string(APPEND _key "|${_v}")
  endforeach()
  set(${key_var} "${_key}" PARENT_SCOPE)
endfunction()

function(_lumora_merge_test_programs name exes out_var)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_groups)
  set(_listing "")
  set(_kept)
  foreach(_exe ${exes})
    get_target_property(_file ${_exe} LUMORA_TEST_FILE)
    # A program all of whose tests wait for idle work stays alone.
    get_target_property(_idle ${_exe} LUMORA_TEST_IDLE_WAIT)
    if(NOT _file OR _idle STREQUAL "ALL")
      list(APPEND _kept ${_exe})
      continue()
    endif()
    _lumora_test_split(${_exe} _own _srcs)
    list(LENGTH _own _owncount)
    if(NOT _owncount EQUAL 1)
      list(APPEND _kept ${_exe})
      continue()
    endif()
    _lumora_test_build_key(${_exe} "${_srcs}" _key)
    foreach(_p LINK_OPTIONS LUMORA_TEST_TIMEOUT)
      get_target_property(_v ${_exe} ${_p})
      string(APPEND _key "|${_v}")
    endforeach()
    string(MD5 _id "${_key}")
    if(NOT DEFINED _members_${_id})
      list(APPEND _groups ${_id})
    endif()
    list(APPEND _members_${_id} ${_exe})
    set(_exe_of_${_file} ${_exe})
    list(APPEND _files_${_id} ${_file})
  endforeach()
  foreach(_id ${_groups})
    list(JOIN _files_${_id} "|" _joined)
    string(APPEND _listing "${_id}\t${_joined}\n")
  endforeach()
  set(_listing_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_groups.txt)
  file(WRITE ${_listing_file} "${_listing}")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${LUMORA_TEST_UNITS_SCRIPT} plan ${_listing_file}
                  OUTPUT_VARIABLE _plan RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "cmake/test_units.py failed (${_status})")
  endif()
  string(REPLACE "\n" ";" _plan "${_plan}")
  set(_merged)
  set(_final)
  set(_i 0)
  foreach(_line ${_plan})
    if(NOT _line MATCHES "^([^\t]+)\t(.+)$")
      continue()
    endif()
    string(REPLACE "|" ";" _files "${CMAKE_MATCH_2}")
    math(EXPR _i "${_i} + 1")
    set(_exe ${name}_batch${_i}_test)
    set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${_exe}.cc)
    add_custom_command(
      OUTPUT ${_unit}
      COMMAND ${Python3_EXECUTABLE} ${LUMORA_TEST_UNITS_SCRIPT} write ${_unit} ${_files}
      DEPENDS ${LUMORA_TEST_UNITS_SCRIPT} ${LUMORA_CXX_TEXT_SCRIPT} ${_files}
      COMMENT "Test source ${_exe}.cc"
      VERBATIM)
    list(GET _files 0 _first)
    set(_ref ${_exe_of_${_first}})
    _lumora_test_split(${_ref} _own _srcs)
    add_executable(${_exe} ${_unit} ${_srcs})
    foreach(_p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES LINK_OPTIONS
               CXX_COMPILER_LAUNCHER LUMORA_TEST_TIMEOUT)
      get_target_property(_v ${_ref} ${_p})
      if(_v)
        set_property(TARGET ${_exe} PROPERTY ${_p} "${_v}")
      endif()
    endforeach()
    set_property(TARGET ${_exe} PROPERTY LUMORA_TEST_FILE ${_unit})
    # Each included file is a unit of its own: a fixture in its anonymous
    # namespace under a test outside it is fine there, though the compiler
    # sees an included file.
    target_compile_options(${_exe} PRIVATE -Wno-subobject-linkage)
    get_target_property(_libs ${_ref} LINK_LIBRARIES)
    if(_libs)
      target_link_libraries(${_exe} PRIVATE ${_libs})
    endif()
    foreach(_f ${_files})
      set(_member ${_exe_of_${_f}})
      set_target_properties(${_member} PROPERTIES EXCLUDE_FROM_ALL TRUE LUMORA_TEST_MERGED TRUE)
      # Its tests keep their names in the merged program.
      get_target_property(_idle ${_member} LUMORA_TEST_IDLE_WAIT)
      if(_idle)
        set_property(TARGET ${_exe} APPEND PROPERTY LUMORA_TEST_IDLE_WAIT ${_idle})
      endif()
      get_target_property(_deps ${_member} MANUALLY_ADDED_DEPENDENCIES)
      if(_deps)
        add_dependencies(${_exe} ${_deps})
      endif()
      list(APPEND _merged ${_member})
    endforeach()
    list(APPEND _final ${_exe})
  endforeach()
  foreach(_exe ${exes})
    if(NOT _exe IN_LIST _merged)
      list(APPEND _final ${_exe})
    endif()
  endforeach()
  set(${out_var} "${_final}" PARENT_SCOPE)
endfunction()

function(_lumora_share_test_sources name exes)
  if(LUMORA_TEST_MERGE)
    _lumora_merge_test_programs(${name} "${exes}" exes)
  endif()
  set(_groups)
  foreach(_exe ${exes})
    _lumora_test_split(${_exe} _own _srcs)
    if(_srcs)
      _lumora_test_build_key(${_exe} "${_srcs}" _key)
      string(MD5 _id "${_key}")
      if(NOT DEFINED _members_${_id})
        list(APPEND _groups ${_id})
        set(_shared_${_id} "${_srcs}")
      endif()
      list(APPEND _members_${_id} ${_exe})
      set(_own_${_exe} "${_own}")
    endif()
  endforeach()
  set(_i 0)
  foreach(_id ${_groups})
    list(LENGTH _members_${_id} _count)
    if(_count LESS 2)
      continue()
    endif()
    set(_lib ${name}_shared_test_objects_${_i})
    math(EXPR _i "${_i} + 1")
    list(GET _members_${_id} 0 _ref)
    add_library(${_lib} OBJECT ${_shared_${_id}})
    foreach(_p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES CXX_COMPILER_LAUNCHER)
      get_target_property(_v ${_ref} ${_p})
      if(_v)
        set_property(TARGET ${_lib} PROPERTY ${_p} "${_v}")
      endif()
    endforeach()
    get_target_property(_libs ${_ref} LINK_LIBRARIES)
    if(_libs)
      target_link_libraries(${_lib} PRIVATE ${_libs})
    endif()
    foreach(_exe ${_members_${_id}})
      set_property(TARGET ${_exe} PROPERTY SOURCES ${_own_${_exe}} $<TARGET_OBJECTS:${_lib}>)
    endforeach()
  endforeach()
  foreach(_exe ${exes})
    get_target_property(_timeout ${_exe} LUMORA_TEST_TIMEOUT)
    if(_timeout)
      gtest_discover_tests(${_exe} TEST_PREFIX "${_exe}." DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT ${_timeout})
    endif()
    # Read by CTest after the discovered tests, which the discovery's own
    # include file has just defined.
    get_target_property(_idle ${_exe} LUMORA_TEST_IDLE_WAIT)
    if(_idle)
      set(_file ${CMAKE_CURRENT_BINARY_DIR}/${_exe}_idle_wait.cmake)
      file(WRITE ${_file}
        "set(_lumora_idle_listed [==[${CMAKE_CURRENT_BINARY_DIR}/${_exe}[1]_tests.cmake]==])\n"
        "set(_lumora_idle_prefix [==[${_exe}.]==])\n"
        "set(_lumora_idle_tests [==[${_idle}]==])\n"
        "include([==[${PROJECT_SOURCE_DIR}/cmake/idlewait.cmake]==])\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
    endif()
  endforeach()
endfunction()

# Test programs' own code is compiled without optimisation: half of the
# build is test code, -O0 costs about a quarter less processor time than
# -O2 (an eighth less than -O1), and what the tests run is the system's
# own code, built as users run it.
function(lumora_test_program_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
  if(LUMORA_TEST_CXX_LAUNCHER)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${LUMORA_TEST_CXX_LAUNCHER})
  endif()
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
# lumora_resources(<target> [TEST] MODULE <module file name> FILES <file>...)
# Each file is stored as /com/brevimark/Lumora/res/<module file name>/<NAME>,
# NAME being its file name in upper case: resource names are compared
# without case, so readers upper-case the name they look for. The resources
# are registered with GLib when the module is loaded, so a "res://" address
# (module path, "/", name) names one through the module path's file name.
# They are also written as a bundle, share/lumora/res/<module>.gresource,
# for processes that have not loaded the module.
# Relative paths are in the calling folder; generated files (absolute paths)
# may come from custom commands of the same folder.
function(lumora_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 _res "TEST" "MODULE" "FILES")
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
  # The same resources as a bundle, for a process that has not loaded the
  # module (the browser control serving "res" addresses of other modules).
  # One bundle per module: the first target that declares the module (the
  # module itself; tests that compile its resources in come later) makes
  # it; bundles of test modules are not installed.
  get_property(_made GLOBAL PROPERTY LUMORA_RESOURCE_BUNDLE_${_res_MODULE})
  if(_made)
    return()
  endif()
  set_property(GLOBAL PROPERTY LUMORA_RESOURCE_BUNDLE_${_res_MODULE} TRUE)
  set(_bundle ${PROJECT_BINARY_DIR}/share/lumora/res/${_res_MODULE}.gresource)
  add_custom_command(
    OUTPUT ${_bundle}
    COMMAND ${LUMORA_GLIB_COMPILE_RESOURCES} --target=${_bundle} --sourcedir=/ ${_manifest}
    DEPENDS ${_manifest} ${_files}
    COMMENT "Resource bundle of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_bundle})
  if(NOT _res_TEST AND NOT target MATCHES "_test$")
    install(FILES ${_bundle} DESTINATION ${CMAKE_INSTALL_DATADIR}/lumora/res)
  endif()
endfunction()

# The version block of every program and shared library (the version
# information a Windows module carries, read by the FileVersion object),
# generated from the one version text of the system, kProductVersionText in
# runtime/files.h. A target may set LUMORA_FILE_DESCRIPTION (default: its
# file name), LUMORA_VERSION_TABLE (default "040904b0") and
# LUMORA_SELF_REGISTER. Test programs carry none.
# lumora_version_blocks(): call once, after every folder is added.
function(lumora_version_blocks)
  file(STRINGS ${PROJECT_SOURCE_DIR}/runtime/files.h _line
       REGEX "kProductVersionText\\[\\] = \"[0-9, ]+\"")
  if(NOT _line MATCHES "\"([0-9, ]+)\"")
    message(FATAL_ERROR "runtime/files.h holds no kProductVersionText")
  endif()
  set(_version ${CMAKE_MATCH_1})
  set(_pending ${PROJECT_SOURCE_DIR})
  while(_pending)
    list(POP_FRONT _pending _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _pending ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" OR _t MATCHES "_test$")
        continue()
      endif()
      _lumora_version_block(${_t} ${_type} ${_version})
    endforeach()
  endwhile()
endfunction()

# Written at configure time (the sources of targets of every folder cannot
# come from one folder's custom commands); the script rewrites a file only
# when it changes, and a change of the version text configures anew.
function(_lumora_version_block target type version)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/runtime/files.h ${PROJECT_SOURCE_DIR}/cmake/versionblock.py)
  set(_source ${PROJECT_BINARY_DIR}/versionblocks/${target}_version.c)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_kind app)
  set(_file ${_name})
  if(NOT type STREQUAL "EXECUTABLE")
    set(_kind dll)
    set(_file ${CMAKE_SHARED_LIBRARY_PREFIX}${_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  get_target_property(_description ${target} LUMORA_FILE_DESCRIPTION)
  if(NOT _description)
    set(_description ${_file})
  endif()
  get_target_property(_table ${target} LUMORA_VERSION_TABLE)
  if(NOT _table)
    set(_table 040904b0)
  endif()
  get_target_property(_register ${target} LUMORA_SELF_REGISTER)
  set(_flags "")
  if(_register)
    set(_flags --self-register)
  endif()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/versionblocks)
  execute_process(
    COMMAND ${LUMORA_TYPELIB_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/versionblock.py
            --out ${_source} --version ${version} --description ${_description}
            --file-name ${_file} --table ${_table} --type ${_kind} ${_flags}
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "The version block of ${target} cannot be written")
  endif()
  target_sources(${target} PRIVATE ${_source})
endfunction()

# Libraries compile as unity sources, eight files to a unit: their files
# share most of their headers, and a unit costs about half the processor
# time of its files compiled one by one. Test programs and benches are one
# or two files each and gain nothing. Two kinds of file stay out of the
# units: those whose file-local names clash with a neighbour's at compile
# time, listed in cmake/unity_skip.txt (one path per line from the top
# folder), and those that cmake/unity_guard.py finds at configure time,
# whose file-local functions share a name with what another file of the
# target defines or calls, so that a call could silently change its target.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_skip.txt LUMORA_UNITY_SKIP)
# A change to either list is a new configure, as a change to a CMakeLists is.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/unity_skip.txt ${CMAKE_CURRENT_LIST_DIR}/unity_guard.py
             ${CMAKE_CURRENT_LIST_DIR}/cxxtext.py)
function(lumora_unity_collect dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type MATCHES "^(SHARED|STATIC|MODULE)_LIBRARY$")
      set_property(GLOBAL APPEND PROPERTY LUMORA_UNITY_TARGETS ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subdirs})
    lumora_unity_collect(${_d})
  endforeach()
endfunction()

function(lumora_unity_libraries)
  lumora_unity_collect(${PROJECT_SOURCE_DIR})
  get_property(_targets GLOBAL PROPERTY LUMORA_UNITY_TARGETS)
  set(_listing "")
  foreach(_t ${_targets})
    get_target_property(_srcs ${_t} SOURCES)
    get_target_property(_srcdir ${_t} SOURCE_DIR)
    set(_abs_srcs "")
    foreach(_s ${_srcs})
      if(NOT _s MATCHES "^\\$<")
        get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${_srcdir})
        list(APPEND _abs_srcs ${_abs})
      endif()
    endforeach()
    set_property(TARGET ${_t} PROPERTY LUMORA_UNITY_SOURCES ${_abs_srcs})
    list(JOIN _abs_srcs "|" _joined)
    string(APPEND _listing "${_t}\t${_joined}\n")
  endforeach()
  set(_listing_file ${PROJECT_BINARY_DIR}/unity_targets.txt)
  file(WRITE ${_listing_file} "${_listing}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_guard.py ${_listing_file}
                  OUTPUT_VARIABLE _guarded RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "cmake/unity_guard.py failed (${_status})")
  endif()
  string(REPLACE "\n" ";" _guarded "${_guarded}")
  foreach(_t ${_targets})
    set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(_abs_srcs ${_t} LUMORA_UNITY_SOURCES)
    foreach(_abs ${_abs_srcs})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
      if(_rel IN_LIST LUMORA_UNITY_SKIP OR _abs IN_LIST _guarded)
        set_source_files_properties(${_abs} TARGET_DIRECTORY ${_t}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
