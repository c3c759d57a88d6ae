# kt_install_configured(TEMPLATE DESTINATION NAME), called from install(CODE): writes TEMPLATE,
# configured with the variables in scope (@VAR@ only), as DESTINATION/NAME under the prefix of
# this install (DESTDIR honoured), and records it with the installed files. For files whose text
# names installed paths, which only the install step knows (cmake --install --prefix). Nothing is
# written into the build folder, which an install by another user may not write.
macro(kt_install_configured template destination name)
  if(IS_ABSOLUTE "${destination}")
    set(_kt_file "$ENV{DESTDIR}${destination}/${name}")
  else()
    set(_kt_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
  endif()
  message(STATUS "Installing: ${_kt_file}")
  configure_file("${template}" "${_kt_file}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_kt_file}")
endmacro()
