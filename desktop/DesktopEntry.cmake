# Sets the desktop entry's Exec and TryExec for an install under CMAKE_INSTALL_PREFIX: they name
# the installed host and pane by full path, so the entry works for a prefix outside PATH too.
# Run when installing, with the values the configure step gives (see CMakeLists.txt).

# Quoted as the Desktop Entry format asks for an argument of Exec: in double quotes, with
# ", `, $ and \ escaped; a per-cent sign is written twice.
function(kt_exec_argument out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  foreach(special "\"" "`" "$")
    string(REPLACE "${special}" "\\${special}" text "${text}")
  endforeach()
  string(REPLACE "%" "%%" text "${text}")
  # The file's own escapes: a backslash is written twice again.
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

cmake_path(SET host NORMALIZE "${CMAKE_INSTALL_PREFIX}/${KT_INSTALL_BINDIR}/prefpane-host")
cmake_path(SET pane NORMALIZE
  "${CMAKE_INSTALL_PREFIX}/${KT_SYSTEM_ROOT_DIR}/Library/PreferencePanes/${KT_PRODUCT_TITLE}.prefPane")
kt_exec_argument(host_argument "${host}")
kt_exec_argument(pane_argument "${pane}")
set(KT_DESKTOP_EXEC "${host_argument} ${pane_argument}")
set(KT_DESKTOP_TRY_EXEC "${host}")
