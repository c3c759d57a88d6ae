# kt_polkit_policy_variables(PREFIX SCRIPT_VAR): sets the variables the uninstall's polkit policy
# template takes, for an install under PREFIX, and SCRIPT_VAR to the script path the policy
# names. kt_write_polkit_policy(FILE PREFIX SCRIPT_VAR) also writes the policy to FILE. Used when
# configuring and again when installing, when --prefix may have given another prefix. Read
# KT_POLKIT_ACTION_ID, KT_PRODUCT_TITLE and KT_SYSTEM_ROOT_DIR (and KT_POLKIT_POLICY_TEMPLATE).
macro(kt_polkit_policy_variables prefix script_var)
  # pkexec compares argv[1] with this text exactly, so it is the normalised path.
  cmake_path(SET ${script_var} NORMALIZE
    "${prefix}/${KT_SYSTEM_ROOT_DIR}/Library/PreferencePanes/${KT_PRODUCT_TITLE}.prefPane/Contents/Resources/uninstall.sh")
  set(KT_POLKIT_TITLE_XML "${KT_PRODUCT_TITLE}")
  set(KT_POLKIT_SCRIPT_XML "${${script_var}}")
  set(KT_POLKIT_ACTION_XML "${KT_POLKIT_ACTION_ID}")
  foreach(_kt_var KT_POLKIT_TITLE_XML KT_POLKIT_SCRIPT_XML KT_POLKIT_ACTION_XML)
    string(REPLACE "&" "&amp;" ${_kt_var} "${${_kt_var}}")
    string(REPLACE "<" "&lt;" ${_kt_var} "${${_kt_var}}")
    string(REPLACE ">" "&gt;" ${_kt_var} "${${_kt_var}}")
  endforeach()
endmacro()

function(kt_write_polkit_policy file prefix script_var)
  kt_polkit_policy_variables("${prefix}" script)
  configure_file("${KT_POLKIT_POLICY_TEMPLATE}" "${file}" @ONLY)
  set(${script_var} "${script}" PARENT_SCOPE)
endfunction()
