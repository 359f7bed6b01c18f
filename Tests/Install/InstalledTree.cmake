# Installs the build into a fresh prefix, as `cmake --install` does for a
# user, and checks the installed tree: the app, every helper program it runs
# (one per folder of Sources/Tools), the .desktop entry (valid, when
# desktop-file-validate is there to say so) and the icon; the installed app
# answers --version and finds its helpers from its own folder; and the build
# tree still has its own copies.
#
#   cmake -DSOURCE_DIR=… -DBUILD_DIR=… -DPREFIX=… -DCORE_TESTS=… -DVERSION=… -P InstalledTree.cmake

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(expected bin/brevant share/applications/brevant.desktop share/icons/hicolor/256x256/apps/brevant.png)
file(GLOB tool_dirs LIST_DIRECTORIES true ${SOURCE_DIR}/Sources/Tools/*)
foreach(dir ${tool_dirs})
  if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
    get_filename_component(tool ${dir} NAME)
    list(APPEND expected libexec/brevant/${tool})
  endif()
endforeach()
foreach(file ${expected})
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "The installed tree has no ${file}:\n${output}")
  endif()
endforeach()
foreach(program bin/brevant libexec/brevant/brevant-pdftext libexec/brevant/brevant-pdfpage)
  execute_process(COMMAND test -x ${PREFIX}/${program} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} was installed without permission to run it")
  endif()
endforeach()

find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${PREFIX}/share/applications/brevant.desktop
                  RESULT_VARIABLE status OUTPUT_VARIABLE complaints ERROR_VARIABLE complaints)
  if(NOT status EQUAL 0 OR complaints MATCHES "error")
    message(FATAL_ERROR "desktop-file-validate rejects the entry:\n${complaints}")
  endif()
else()
  message(STATUS "desktop-file-validate is not installed: the entry's keys were not checked")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
                        ${PREFIX}/bin/brevant --version
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE problem)
if(NOT status EQUAL 0 OR NOT printed STREQUAL "Brevant ${VERSION}\n")
  message(FATAL_ERROR "The installed brevant --version ended with ${status}, printing \"${printed}\" ${problem}")
endif()

# The lookup the app makes, run from the installed program's folder.
execute_process(COMMAND ${CMAKE_COMMAND} -E env BREVANT_INSTALLED_PREFIX=${PREFIX}
                        ${CORE_TESTS} --gtest_filter=RecordsPDFText.AnInstalledAppFindsItsHelperInItsLibexecFolder
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "PASSED  \\] 1 test")
  message(FATAL_ERROR "The installed app does not find its helper:\n${output}")
endif()

if(NOT EXISTS ${BUILD_DIR}/brevant OR NOT EXISTS ${BUILD_DIR}/Sources/Tools/brevant-pdftext/brevant-pdftext)
  message(FATAL_ERROR "Installing took something out of the build tree")
endif()
file(REMOVE_RECURSE ${PREFIX})
