# kt_manual_page(PAGE.1.in): installs a program's manual page, written by hand beside its code,
# in man1, with @PROJECT_VERSION@ and the other @VARIABLE@s of the calling folder filled in. The
# page made goes to the folder's build tree, where the test of the pages reads it.
function(kt_manual_page source)
  get_filename_component(name "${source}" NAME_WLE)
  configure_file("${source}" "${CMAKE_CURRENT_BINARY_DIR}/${name}" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endfunction()
