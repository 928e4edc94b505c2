# Read by CTest after a test program's discovered tests (see
# lumora_folder_tests): tests that wait for work the system does at idle
# priority take two cores' worth of CTest's processors, so that a core is
# left to that work. scripts/test.sh says how many processors that is
# (all of them on a machine where it runs more tests than cores); two when
# CTest is run by hand.
#   _lumora_idle_listed  the discovery's list of the program's tests
#   _lumora_idle_prefix  the program's test name prefix
#   _lumora_idle_tests   Suite.Test names, or ALL
# or, for tests that add_test defines, their full names:
#   _lumora_idle_given
set(_lumora_idle_slots 2)
if(DEFINED ENV{LUMORA_TEST_IDLE_SLOTS})
  set(_lumora_idle_slots "$ENV{LUMORA_TEST_IDLE_SLOTS}")
endif()
set(_lumora_idle_names)
if(DEFINED _lumora_idle_given)
  # Every include shares one scope: the next one must not find these.
  set(_lumora_idle_names "${_lumora_idle_given}")
  unset(_lumora_idle_given)
elseif(NOT EXISTS "${_lumora_idle_listed}")
  # A program not built has no list: the discovery named a test for that.
  return()
elseif(_lumora_idle_tests STREQUAL "ALL")
  file(READ "${_lumora_idle_listed}" _lumora_idle_text)
  # Brackets in a list's items would join them: the names are read with
  # the list's brackets as braces (a test's name holds neither).
  string(REPLACE "[" "{" _lumora_idle_braced "${_lumora_idle_text}")
  string(REPLACE "]" "}" _lumora_idle_braced "${_lumora_idle_braced}")
  string(REGEX MATCHALL "add_test\\({=*{[^}]*}" _lumora_idle_adds "${_lumora_idle_braced}")
  foreach(_add IN LISTS _lumora_idle_adds)
    string(REGEX REPLACE "^add_test\\({=*{(.*)}$" "\\1" _name "${_add}")
    list(APPEND _lumora_idle_names "${_name}")
  endforeach()
else()
  file(READ "${_lumora_idle_listed}" _lumora_idle_text)
  # CTest passes over properties set on a test it does not know, so a
  # renamed test would quietly lose its processor again: a name the
  # discovery no longer lists stops the run.
  foreach(_test IN LISTS _lumora_idle_tests)
    string(FIND "${_lumora_idle_text}" "[${_lumora_idle_prefix}${_test}]" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "${_test} is listed in an _IDLE_WAIT of its folder, but "
                          "${_lumora_idle_prefix} has no such test")
    endif()
    list(APPEND _lumora_idle_names "${_lumora_idle_prefix}${_test}")
  endforeach()
endif()
foreach(_name IN LISTS _lumora_idle_names)
  set_tests_properties("${_name}" PROPERTIES PROCESSORS ${_lumora_idle_slots})
endforeach()
