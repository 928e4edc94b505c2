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
# The pictures of the query page, its document-filter pop-up and the
# stream wizard, drawn the same way.
set(_lumora_query_pictures newstream.gif checked.gif unchecked.gif)
foreach(_stem search refine)
  list(APPEND _lumora_query_pictures ${_stem}_normal.gif ${_stem}_pressed.gif ${_stem}_highlight.gif)
endforeach()
foreach(_stem Wizard Filters)
  list(APPEND _lumora_query_pictures ${_stem}_normal.gif ${_stem}_pressed.gif ${_stem}_highlight.gif
       ${_stem}_greyout.gif)
endforeach()
foreach(_stem back next cancel finish)
  list(APPEND _lumora_query_pictures ${_stem}.gif ${_stem}_hover.gif ${_stem}_click.gif)
endforeach()
list(APPEND _lumora_query_pictures back_disabled.gif next_disabled.gif qwizard_top.gif qwizard_bottom.gif
     qwizard_words.gif qwizard_words_bold.gif qwizard_dates.gif qwizard_dates_bold.gif qwizard_sort.gif
     qwizard_sort_bold.gif)
# The mail glyphs of the stream page's cards.
list(APPEND _lumora_query_pictures mailIn.gif mailOut.gif mailInAttach.gif mailOutAttach.gif)
# The stream page's background and logo.
list(APPEND _lumora_query_pictures qzgradient.gif lumoraQOR.gif)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/querypictures.py)
if(NOT EXISTS ${_lumora_nav_folder}/lumoraQOR.gif OR
   ${CMAKE_CURRENT_LIST_DIR}/querypictures.py IS_NEWER_THAN ${_lumora_nav_folder}/qwizard_sort_bold.gif)
  execute_process(
    COMMAND ${LUMORA_TYPELIB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/querypictures.py
            ${PROJECT_SOURCE_DIR}/tools/res ${_lumora_nav_folder} ${_lumora_query_pictures}
    RESULT_VARIABLE _lumora_query_result)
  if(NOT _lumora_query_result EQUAL 0)
    message(FATAL_ERROR "The query pages' pictures could not be drawn")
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
  ${CMAKE_CURRENT_LIST_DIR}/ABOUTLUMORA.HTM
  ${CMAKE_CURRENT_LIST_DIR}/QUERY.HTM
  ${CMAKE_CURRENT_LIST_DIR}/QUERYCOMMON.JS
  ${CMAKE_CURRENT_LIST_DIR}/IMAGEBUTTON.JS
  ${CMAKE_CURRENT_LIST_DIR}/DOCFILTER.HTM
  ${CMAKE_CURRENT_LIST_DIR}/QWIZARD.HTM
  ${CMAKE_CURRENT_LIST_DIR}/CALENDAR.JS
  ${CMAKE_CURRENT_LIST_DIR}/searchRequest.xsl)
foreach(_picture ${_lumora_nav_pictures} ${_lumora_about_logos} ${_lumora_query_pictures})
  list(APPEND LUMORA_VIEWER_PAGES ${_lumora_nav_folder}/${_picture})
endforeach()
