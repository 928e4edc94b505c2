# The pages of the viewer's HTML result view, one list for the viewer's
# module and for the test programs that serve them as their own. The
# navigation arrows are drawn when the build is configured.
set(_lumora_nav_pictures jumpToEnd.gif pageToEnd.gif scrollToEnd.gif scrollToStart.gif
    pageToStart.gif jumpToStart.gif)
set(_lumora_nav_folder ${PROJECT_BINARY_DIR}/viewer/pages)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/navpictures.py)
if(NOT EXISTS ${_lumora_nav_folder}/jumpToStart.gif OR
   ${CMAKE_CURRENT_LIST_DIR}/navpictures.py IS_NEWER_THAN ${_lumora_nav_folder}/jumpToStart.gif)
  execute_process(
    COMMAND ${LUMORA_TYPELIB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/navpictures.py
            ${PROJECT_SOURCE_DIR}/tools/res ${_lumora_nav_folder} ${_lumora_nav_pictures}
    RESULT_VARIABLE _lumora_nav_result)
  if(NOT _lumora_nav_result EQUAL 0)
    message(FATAL_ERROR "The navigation arrows could not be drawn")
  endif()
endif()
# The About page's two logo pictures, drawn the same way.
set(_lumora_about_logos aboutLogo.svg aboutLogoDusk.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/aboutlogos.py)
if(NOT EXISTS ${_lumora_nav_folder}/aboutLogoDusk.svg OR
   ${CMAKE_CURRENT_LIST_DIR}/aboutlogos.py IS_NEWER_THAN ${_lumora_nav_folder}/aboutLogoDusk.svg)
  execute_process(
    COMMAND ${LUMORA_TYPELIB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/aboutlogos.py ${_lumora_nav_folder}
    RESULT_VARIABLE _lumora_about_result)
  if(NOT _lumora_about_result EQUAL 0)
    message(FATAL_ERROR "The About page's logos could not be drawn")
  endif()
endif()
set(LUMORA_VIEWER_PAGES
  ${CMAKE_CURRENT_LIST_DIR}/VIEWFRAMESET.HTM
  ${CMAKE_CURRENT_LIST_DIR}/STREAM.HTM
  ${CMAKE_CURRENT_LIST_DIR}/STATUS.HTM
  ${CMAKE_CURRENT_LIST_DIR}/STATUS.XSL
  ${CMAKE_CURRENT_LIST_DIR}/DOCUMENT.JS
  ${CMAKE_CURRENT_LIST_DIR}/RETRIEVALMANAGER.JS
  ${CMAKE_CURRENT_LIST_DIR}/BEHAVIORS.JS
  ${CMAKE_CURRENT_LIST_DIR}/RELAY.JS
  ${CMAKE_CURRENT_LIST_DIR}/qorDesktop.css
  ${CMAKE_CURRENT_LIST_DIR}/ABOUTLUMORA.HTM)
foreach(_picture ${_lumora_nav_pictures} ${_lumora_about_logos})
  list(APPEND LUMORA_VIEWER_PAGES ${_lumora_nav_folder}/${_picture})
endforeach()
