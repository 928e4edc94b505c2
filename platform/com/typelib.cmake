# lumora_typelib(<target> <description.idl>)
#
# Generates, from a type library description (path relative to the calling
# folder, or absolute), the header <build>/<same folder>/<name>.h (included
# as "<folder>/<name>.h", like a source header) and its source, builds them
# into a shared library of their own (once, however many targets use it,
# together with the libraries of the descriptions it imports) and links
# that into <target>. Shared, as the folders' libraries are: the
# descriptions' objects exist once in a process however many of its
# libraries use them, never one copy per library.
function(lumora_typelib target description)
  get_filename_component(_abs ${description} ABSOLUTE)
  _lumora_typelib_library(${_abs} _lib)
  target_link_libraries(${target} PUBLIC ${_lib})
endfunction()

function(_lumora_typelib_library abs outvar)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${abs})
  get_filename_component(_dir ${_rel} DIRECTORY)
  get_filename_component(_base ${_rel} NAME_WE)
  string(MAKE_C_IDENTIFIER "typelib_${_dir}_${_base}" _lib)
  set(${outvar} ${_lib} PARENT_SCOPE)
  if(TARGET ${_lib})
    return()
  endif()

  set(_out ${PROJECT_BINARY_DIR}/${_dir})
  set(_header ${_out}/${_base}.h)
  set(_source ${_out}/${_base}_typelib.cc)
  set(_depfile ${_out}/${_base}_typelib.d)
  add_custom_command(
    OUTPUT ${_header} ${_source}
    COMMAND ${LUMORA_TYPELIB_PYTHON} ${LUMORA_TYPELIB_TOOL}
            --root ${PROJECT_SOURCE_DIR} --source ${_rel}
            --header ${_header} --cpp ${_source} --depfile ${_depfile}
    DEPENDS ${abs} ${LUMORA_TYPELIB_TOOL}
    DEPFILE ${_depfile}
    COMMENT "Type library ${_rel}"
    VERBATIM)
  add_library(${_lib} SHARED ${_source} ${_header})
  target_include_directories(${_lib} PUBLIC ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${_lib} PUBLIC lumora_com)
  target_link_options(${_lib} PRIVATE -Wl,--no-undefined)
  if(NOT _rel MATCHES "(^|/)tests/")
    install(TARGETS ${_lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()

  # The libraries of imported descriptions come along.
  file(STRINGS ${abs} _imports REGEX "^[ \t]*import[ \t]+\"[^\"]+\"")
  foreach(_line ${_imports})
    string(REGEX REPLACE "^[ \t]*import[ \t]+\"([^\"]+)\".*" "\\1" _import "${_line}")
    _lumora_typelib_library(${PROJECT_SOURCE_DIR}/${_import} _imported)
    target_link_libraries(${_lib} PUBLIC ${_imported})
  endforeach()
endfunction()
