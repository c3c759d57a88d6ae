# The sample pane bundle and its editor application, laid out in the build tree as they are
# installed:
#   ${KT_PANE_BUNDLE_DIR}  = <build>/<title>.prefPane/Contents/{Info.plist, Linux/<lib>, Resources/}
#   ${KT_EDITOR_APP_DIR}   = <build>/<title>.app/Contents/{Info.plist, Linux/<exe>}
# Installed under the system root, KT_SYSTEM_ROOT_DIR under the install prefix.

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
  # The store's folder first: whoever loads the pane has libktplatform loaded already, and each
  # folder looked in costs a round of failed opens.
  BUILD_RPATH "$<TARGET_FILE_DIR:ktpreferencesfile>;$<TARGET_FILE_DIR:ktplatform>")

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
# uninstall.sh finds the install prefix from its own path, by the system root's place under it,
# and the policy under that prefix. Both values go into the script in single quotes.
string(REPLACE "'" "'\\''" KT_UNINSTALL_ROOT_IN_PREFIX_QUOTED "${KT_SYSTEM_ROOT_DIR}")
set(KT_UNINSTALL_POLICY_IN_PREFIX "${KT_POLKIT_ACTIONS_DIR}/${KT_POLKIT_ACTION_ID}.policy" CACHE INTERNAL
  "The installed polkit policy under the prefix, as uninstall.sh removes it")
string(REPLACE "'" "'\\''" KT_UNINSTALL_POLICY_IN_PREFIX_QUOTED "${KT_UNINSTALL_POLICY_IN_PREFIX}")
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

set(pane_install_dir "${KT_SYSTEM_ROOT_DIR}/Library/PreferencePanes/${KT_PRODUCT_TITLE}.prefPane")
set(editor_install_dir "${KT_SYSTEM_ROOT_DIR}/Applications/${KT_PRODUCT_TITLE}.app")
kt_relative_rpath(pane_rpath "${pane_install_dir}/Contents/Linux")
set_target_properties(ktpane PROPERTIES INSTALL_RPATH "${pane_rpath}")
install(FILES "${KT_PANE_BUNDLE_DIR}/Contents/Info.plist" DESTINATION "${pane_install_dir}/Contents")
install(TARGETS ktpane LIBRARY DESTINATION "${pane_install_dir}/Contents/Linux")
install(DIRECTORY "${KT_PANE_BUNDLE_DIR}/Contents/Resources" DESTINATION "${pane_install_dir}/Contents"
  USE_SOURCE_PERMISSIONS)
install(FILES "${KT_EDITOR_APP_DIR}/Contents/Info.plist" DESTINATION "${editor_install_dir}/Contents")
install(TARGETS kteditor RUNTIME DESTINATION "${editor_install_dir}/Contents/Linux")
