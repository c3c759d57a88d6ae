# Writes a manual page from a program's --help and --version with help2man. A program without a
# working --version gets the project's version instead, so the page still builds. Called with
# -DHELP2MAN= -DPROGRAM= -DNAME= -DDESCRIPTION= -DVERSION= -DOUTPUT=.
execute_process(COMMAND "${PROGRAM}" --version RESULT_VARIABLE status OUTPUT_VARIABLE version
  ERROR_QUIET)
set(version_option "")
if(NOT status EQUAL 0 OR version STREQUAL "")
  set(version_option "--version-string=${VERSION}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
          "${HELP2MAN}" --no-info --no-discard-stderr "--name=${DESCRIPTION}" ${version_option}
          "--output=${OUTPUT}" "${PROGRAM}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man could not make ${OUTPUT} from ${PROGRAM} --help")
endif()
