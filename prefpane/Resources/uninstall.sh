#!/bin/sh
# Removes what the package installed, under the root this script finds from its own path:
# <root>/Library/PreferencePanes/<title>.prefPane/Contents/Resources/uninstall.sh
set -eu
# FIXME: the removal itself (the pane, the editor application, the driver's files) is not
# written yet, so a run removes nothing.
exit 0
