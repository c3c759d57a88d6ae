# The sample pane bundle and its editor application, laid out in the build tree as they are
# installed:
#   ${KT_PANE_BUNDLE_DIR}  = <build>/<title>.prefPane/Contents/{Info.plist, Linux/<lib>, Resources/}
#   ${KT_EDITOR_APP_DIR}   = <build>/<title>.app/Contents/{Info.plist, Linux/<exe>}
# Installed under the system root: KT_INSTALL_SYSTEM_ROOT from the environment of the install
# step when set (scripts/run stages an install that way), else KT_SYSTEM_ROOT; DESTDIR honoured.

set(KT_PRODUCT "Tablet" CACHE STRING "The sample pane's brand (Info.plist Product)")
set(KT_PRODUCT_TITLE "Morvanta Tablet" CACHE STRING "The sample pane's display name (Info.plist ProductTitle)")
set(KT_PANE_VERSION "2.4.1" CACHE STRING "The sample pane's version (Info.plist CFBundleVersion)")
set(KT_DRIVER_VERSION "6.3.2" CACHE STRING "The version of the driver the sample pane ships with")

set(KT_PANE_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${KT_PRODUCT_TITLE}.prefPane" CACHE INTERNAL "The built pane bundle")
set(KT_EDITOR_APP_DIR "${CMAKE_BINARY_DIR}/${KT_PRODUCT_TITLE}.app" CACHE INTERNAL "The built sample editor")
set(KT_PANE_EXECUTABLE "${KT_PRODUCT}VAK.so")
set(KT_EDITOR_EXECUTABLE "${KT_PRODUCT}Editor")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The pane's code: loaded by the host with dlopen, never linked. It reaches the store and the
# platform through the same shared libraries the host and ktprefs use, so a process holds one
# store and one run loop however many of them are loaded.
add_library(ktpane MODULE prefpanePref.cpp)
target_link_libraries(ktpane PRIVATE ktpreferencesfile ktplatform)
set_target_properties(ktpane PROPERTIES
  PREFIX ""
  OUTPUT_NAME "${KT_PRODUCT}VAK"
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY "${KT_PANE_BUNDLE_DIR}/Contents/Linux"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  BUILD_RPATH "$<TARGET_FILE_DIR:ktplatform>;$<TARGET_FILE_DIR:ktpreferencesfile>"
  INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")

configure_file(Resources/Info.plist.in "${KT_PANE_BUNDLE_DIR}/Contents/Info.plist" @ONLY)
configure_file(Resources/PrefPane.ui.in "${KT_PANE_BUNDLE_DIR}/Contents/Resources/PrefPane.ui" @ONLY)
configure_file(Resources/InfoPlist.strings "${KT_PANE_BUNDLE_DIR}/Contents/Resources/InfoPlist.strings" COPYONLY)
# The layout and the English table are the base; each language brings its own tables for both.
foreach(language de fr)
  foreach(table InfoPlist PrefPane)
    configure_file(Resources/${language}.lproj/${table}.strings
      "${KT_PANE_BUNDLE_DIR}/Contents/Resources/${language}.lproj/${table}.strings" COPYONLY)
  endforeach()
endforeach()
# uninstall.sh removes the polkit policy from where platform/Security installs it (under the
# staged root, when an install is staged), and tells a staged install from the configured one by
# its root. Both values go into the script in single quotes.
set(policy_dir "${KT_POLKIT_ACTIONS_DIR}")
if(NOT IS_ABSOLUTE "${policy_dir}")
  set(policy_dir "${CMAKE_INSTALL_PREFIX}/${policy_dir}")
endif()
string(REGEX REPLACE "^/+" "/" policy_file "/${policy_dir}/${KT_POLKIT_ACTION_ID}.policy")
set(KT_UNINSTALL_POLICY_FILE "${policy_file}" CACHE INTERNAL "The installed polkit policy, as uninstall.sh removes it")
string(REPLACE "'" "'\\''" KT_UNINSTALL_POLICY_FILE_QUOTED "${policy_file}")
string(REPLACE "'" "'\\''" KT_UNINSTALL_CONFIGURED_ROOT_QUOTED "${KT_SYSTEM_ROOT}")
configure_file(Resources/uninstall.sh "${KT_PANE_BUNDLE_DIR}/Contents/Resources/uninstall.sh" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(banner "${KT_PANE_BUNDLE_DIR}/Contents/Resources/${KT_PRODUCT}Banner.png")
add_custom_command(OUTPUT "${banner}"
  COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/Resources/make-banner.py" "${banner}"
  DEPENDS Resources/make-banner.py
  COMMENT "Drawing the pane's banner")
add_custom_target(ktpane_banner DEPENDS "${banner}")
add_dependencies(ktpane ktpane_banner)

# The editor application the pane's "Open Editor" button starts.
add_executable(kteditor SampleEditor/main.cpp)
set_target_properties(kteditor PROPERTIES
  OUTPUT_NAME "${KT_EDITOR_EXECUTABLE}"
  RUNTIME_OUTPUT_DIRECTORY "${KT_EDITOR_APP_DIR}/Contents/Linux"
  INSTALL_RPATH "")
configure_file(SampleEditor/Info.plist.in "${KT_EDITOR_APP_DIR}/Contents/Info.plist" @ONLY)

# install(TARGETS) adds DESTDIR and rewrites the run path, but takes a destination fixed at
# configure time and puts the install prefix before a relative one. The system root is known
# only when installing, so the destinations are absolute paths that end in variables this code
# sets first (paths without their leading slash, so a root of / gives no double slash).
install(CODE "
  set(_kt_root \"\$ENV{KT_INSTALL_SYSTEM_ROOT}\")
  if(_kt_root STREQUAL \"\")
    set(_kt_root \"${KT_SYSTEM_ROOT}\")
  endif()
  string(REGEX REPLACE \"^/+\" \"\" _kt_root \"\${_kt_root}\")
  string(REGEX REPLACE \"/+$\" \"\" _kt_root \"\${_kt_root}\")
  if(_kt_root STREQUAL \"\")
    set(KT_PANE_INSTALL_DIR \"Library/PreferencePanes/${KT_PRODUCT_TITLE}.prefPane\")
    set(KT_EDITOR_INSTALL_DIR \"Applications/${KT_PRODUCT_TITLE}.app\")
  else()
    set(KT_PANE_INSTALL_DIR \"\${_kt_root}/Library/PreferencePanes/${KT_PRODUCT_TITLE}.prefPane\")
    set(KT_EDITOR_INSTALL_DIR \"\${_kt_root}/Applications/${KT_PRODUCT_TITLE}.app\")
  endif()
")
install(FILES "${KT_PANE_BUNDLE_DIR}/Contents/Info.plist" DESTINATION "/\${KT_PANE_INSTALL_DIR}/Contents")
install(TARGETS ktpane LIBRARY DESTINATION "/\${KT_PANE_INSTALL_DIR}/Contents/Linux")
install(DIRECTORY "${KT_PANE_BUNDLE_DIR}/Contents/Resources" DESTINATION "/\${KT_PANE_INSTALL_DIR}/Contents"
  USE_SOURCE_PERMISSIONS)
install(FILES "${KT_EDITOR_APP_DIR}/Contents/Info.plist" DESTINATION "/\${KT_EDITOR_INSTALL_DIR}/Contents")
install(TARGETS kteditor RUNTIME DESTINATION "/\${KT_EDITOR_INSTALL_DIR}/Contents/Linux")
