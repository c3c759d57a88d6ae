#!/bin/sh
# Removes what the package installed: the editor application, the uninstall's polkit policy and
# the pane bundle this script lies in. Run by the pane as `/bin/sh <its path>`, with
# administrator rights and pkexec's bare environment, so everything it needs comes from its own
# path, <root>/Library/PreferencePanes/<title>.prefPane/Contents/Resources/uninstall.sh: the root
# that stands for / and the product's title (the folder's name, as the pane formed it).
#
# Nothing outside the root is removed: a link is removed itself, never followed, and a thing
# whose folder leads out of the root is left in place, the rest removed, and the run fails.
# What is already gone is skipped, so a second run succeeds with nothing to do.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Filled in when the project is configured.
configured_root='@KT_UNINSTALL_CONFIGURED_ROOT_QUOTED@'
policy_file='@KT_UNINSTALL_POLICY_FILE_QUOTED@'

fail() {
  printf 'uninstall.sh: %s\n' "$1" >&2
  exit 1
}

script=$0
case $script in
  /*) ;;
  *) fail "run by a relative path ($script); give the installed script's full path" ;;
esac
bundle=${script%/Contents/Resources/uninstall.sh}
panes=${bundle%/*}
name=${bundle##*/}
title=${name%.prefPane}
root=${panes%/Library/PreferencePanes}
if [ "$bundle" = "$script" ] || [ "$title" = "$name" ] || [ -z "$title" ] || [ "$root" = "$panes" ]; then
  fail "$script is not <root>/Library/PreferencePanes/<title>.prefPane/Contents/Resources/uninstall.sh"
fi

# Folders as they are once links are resolved; "/" stands for the whole machine.
resolved() {
  realpath -e -- "${1:-/}" || fail "cannot resolve ${1:-/}"
}
root_real=$(resolved "$root")

# Whether the resolved path $2 lies in the resolved folder $1.
lies_in() {
  [ "$1" = / ] && return 0
  case $2 in
    "$1" | "$1"/*) return 0 ;;
  esac
  return 1
}

refused=0

# Removes $2, which the package put in the resolved folder $1: a link itself, a file, or a folder
# with everything in it (rm follows no link inside and stays on the folder's file system).
remove() {
  base=$1
  target=$2
  [ -e "$target" ] || [ -L "$target" ] || return 0
  parent=$(resolved "${target%/*}")
  if ! lies_in "$base" "$parent"; then
    printf 'uninstall.sh: %s leads to %s, out of %s; %s is left in place\n' \
      "${target%/*}" "$parent" "$base" "$target" >&2
    refused=1
    return 0
  fi
  target=$parent/${target##*/}
  if [ -d "$target" ] && [ ! -L "$target" ]; then
    rm -rf --one-file-system -- "$target"
  else
    rm -f -- "$target"
  fi
}

# The policy is where the install put it: in the machine's polkit for the install the project
# was configured for, and under the root beside everything else when the install was staged in
# another folder (the machine's polkit then holds the policy of another install, if any).
if [ "$root_real" = "$(realpath -m -- "$configured_root")" ]; then
  policy_base=$(resolved /)
  policy=$policy_file
else
  policy_base=$root_real
  policy=$root$policy_file
fi

remove "$root_real" "$root/Applications/$title.app"
remove "$policy_base" "$policy"
# Last, so a run stopped on the way leaves this script in place for another try.
remove "$root_real" "$bundle"
exit "$refused"
