# Sanitizer builds, each in a build folder of its own (scripts/setup.sh
# --sanitize address|thread --build-dir DIR): the system and its tests
# instrumented alike.
#   address  AddressSanitizer with UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
# The sanitizers' runtimes are gcc's, so test programs compile with gcc
# too: clang's instrumentation needs clang's runtime. Line tables only, for
# the reports' stacks.
set(LUMORA_SANITIZE "" CACHE STRING "Sanitizer build: address (with undefined) or thread; empty for none")
set_property(CACHE LUMORA_SANITIZE PROPERTY STRINGS "" address thread)
if(LUMORA_SANITIZE STREQUAL "")
  return()
elseif(LUMORA_SANITIZE STREQUAL "address")
  # A report of undefined behaviour stops the process, as AddressSanitizer's
  # do, so that no test passes over one.
  set(_lumora_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(LUMORA_SANITIZE STREQUAL "thread")
  set(_lumora_sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "LUMORA_SANITIZE is address or thread, not ${LUMORA_SANITIZE}")
endif()
add_compile_options(${_lumora_sanitize_flags} -fno-omit-frame-pointer -g1)
add_link_options(${_lumora_sanitize_flags})
set(LUMORA_TEST_CLANG OFF)
# The sanitizers slow the tests three to ten times over: their bounds grow
# with them (lumora_folder_tests and set_tests_properties below).
set(LUMORA_TEST_TIMEOUT_SCALE 4)
# The sanitizers' options for every process a test starts come from
# scripts/test.sh; the build runs each test program once to list its tests,
# and reads them here (scripts/sanitize-env.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/sanitize-env.sh)

# Bounds that tests set themselves, scaled like those of lumora_folder_tests.
function(set_tests_properties)
  set(_args "")
  set(_next_is_timeout FALSE)
  foreach(_a IN LISTS ARGN)
    if(_next_is_timeout AND _a MATCHES "^[0-9]+$")
      math(EXPR _a "${_a} * ${LUMORA_TEST_TIMEOUT_SCALE}")
    endif()
    set(_next_is_timeout FALSE)
    if(_a STREQUAL "TIMEOUT")
      set(_next_is_timeout TRUE)
    endif()
    list(APPEND _args "${_a}")
  endforeach()
  _set_tests_properties(${_args})
endfunction()
