# kt_write_polkit_policy(FILE PREFIX SCRIPT_VAR): writes the uninstall's polkit policy to FILE for
# an install under PREFIX, and sets SCRIPT_VAR to the script path the policy names. Used when
# configuring and again when installing, when --prefix may have given another prefix. Reads
# KT_POLKIT_POLICY_TEMPLATE, KT_POLKIT_ACTION_ID, KT_PRODUCT_TITLE and KT_SYSTEM_ROOT_DIR.
function(kt_write_polkit_policy file prefix script_var)
  # pkexec compares argv[1] with this text exactly, so it is the normalised path.
  cmake_path(SET script NORMALIZE
    "${prefix}/${KT_SYSTEM_ROOT_DIR}/Library/PreferencePanes/${KT_PRODUCT_TITLE}.prefPane/Contents/Resources/uninstall.sh")
  set(escaped_title "${KT_PRODUCT_TITLE}")
  set(escaped_script "${script}")
  set(escaped_action "${KT_POLKIT_ACTION_ID}")
  foreach(var escaped_title escaped_script escaped_action)
    string(REPLACE "&" "&amp;" ${var} "${${var}}")
    string(REPLACE "<" "&lt;" ${var} "${${var}}")
    string(REPLACE ">" "&gt;" ${var} "${${var}}")
  endforeach()
  set(KT_POLKIT_TITLE_XML "${escaped_title}")
  set(KT_POLKIT_SCRIPT_XML "${escaped_script}")
  set(KT_POLKIT_ACTION_XML "${escaped_action}")
  configure_file("${KT_POLKIT_POLICY_TEMPLATE}" "${file}" @ONLY)
  set(${script_var} "${script}" PARENT_SCOPE)
endfunction()
