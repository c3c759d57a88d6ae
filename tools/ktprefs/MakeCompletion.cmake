# Writes the bash completion: its template with ktprefs's command table in place of
# @KTPREFS_COMMAND_TABLE@. Called with -DKTPREFS= -DTEMPLATE= -DOUTPUT=.
execute_process(COMMAND "${KTPREFS}" --command-table RESULT_VARIABLE status
  OUTPUT_VARIABLE table ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR table STREQUAL "")
  message(FATAL_ERROR "${KTPREFS} --command-table failed: ${error}")
endif()
# The table goes between single quotes.
if(table MATCHES "'")
  message(FATAL_ERROR "ktprefs's command table holds a quote, which the completion cannot carry")
endif()
string(STRIP "${table}" table)
file(READ "${TEMPLATE}" script)
string(REPLACE "@KTPREFS_COMMAND_TABLE@" "${table}" script "${script}")
file(WRITE "${OUTPUT}" "${script}")
