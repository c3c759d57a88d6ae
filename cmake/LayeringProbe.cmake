# kt_layering_probe(WHAT <name> INCLUDES <folders...> HEADER <header> BUILDS yes|no)
# A test that the layering holds: a source that includes HEADER, compiled with exactly the
# include folders INCLUDES, builds (yes) or fails for that header alone (no), so the failures are
# the layering's, not the probe's.
function(kt_layering_probe)
  cmake_parse_arguments(P "" "WHAT;HEADER;BUILDS" "INCLUDES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${P_WHAT}" id)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/layering_probe_${id}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${P_HEADER}\"\n")
  set(includes ${P_INCLUDES})
  list(TRANSFORM includes PREPEND "-I")
  add_test(NAME "Layering.${P_WHAT}" COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only ${includes} "${source}")
  if(P_BUILDS)
    set_tests_properties("Layering.${P_WHAT}" PROPERTIES LABELS layering)
  else()
    # g++ and clang word a missing header differently.
    string(REPLACE "." "\\." header_re "${P_HEADER}")
    set_tests_properties("Layering.${P_WHAT}" PROPERTIES LABELS layering
      PASS_REGULAR_EXPRESSION "${header_re}: No such file|'${header_re}' file not found")
  endif()
endfunction()
