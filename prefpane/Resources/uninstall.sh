#!/bin/sh
# Removes what the package installed: the editor application, the uninstall's polkit policy and
# the pane bundle this script lies in. Run by the pane as `/bin/sh <its path>`, with
# administrator rights and pkexec's bare environment, so everything it needs comes from its own
# path, <root>/Library/PreferencePanes/<title>.prefPane/Contents/Resources/uninstall.sh: the root
# that stands for / and the product's title (the folder's name, as the pane formed it). The root
# lies at a known place under the install prefix, which holds the policy.
#
# When the bundle belongs to an installed Debian package, the package is purged through dpkg,
# so dpkg's records stay true and nothing of it is left behind; dpkg honours DPKG_ROOT and
# DPKG_ADMINDIR as usual, and the script asks it about its paths under DPKG_ROOT. Otherwise the
# files are removed here.
#
# Nothing outside the root (the prefix, for the policy) is removed: a link is removed itself,
# never followed, and a thing whose folder leads out is left in place, the rest removed, and the
# run fails. What is already gone is skipped, so a second run succeeds with nothing to do.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Filled in when the project is configured: where the root and the policy lie under the prefix.
root_in_prefix='@KT_UNINSTALL_ROOT_IN_PREFIX_QUOTED@'
policy_in_prefix='@KT_UNINSTALL_POLICY_IN_PREFIX_QUOTED@'

fail() {
  printf 'uninstall.sh: %s\n' "$1" >&2
  exit 1
}

# The pane runs this script with no arguments; anything else (a `--help`, a mistyped path after
# it) is answered, not taken as a request to remove the product.
if [ $# -gt 0 ]; then
  printf 'usage: sh %s\n' "$0" >&2
  printf 'Removes the installed product (pane, editor, policy); takes no arguments.\n' >&2
  exit 2
fi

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
# A package's removal takes the folders it made with it, the root too: a run after that has
# nothing left to remove.
if [ -e "$root" ]; then
  root_real=$(resolved "$root")
else
  root_real=$(realpath -m -- "$root")
fi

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

# The package that installed $1 (a resolved path), as dpkg knows it; nothing when none did, when
# more than one share it or when this is no Debian system.
owning_package() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  path=$1
  if [ -n "${DPKG_ROOT:-}" ]; then
    dpkg_root=$(realpath -m -- "$DPKG_ROOT")
    [ "$dpkg_root" = / ] || path=${path#"$dpkg_root"}
  fi
  # "package[:arch]: path", or "a, b: path" for a path that several packages share.
  dpkg-query --search -- "$path" 2>/dev/null | sed -n 's|^\([^ ,:]*\(:[^ ,:]*\)\{0,1\}\): /.*|\1|p' | sed -n 1p
}

# The prefix, found from the root by the root's place under it.
prefix=
case $root_real in
  */"$root_in_prefix") prefix=${root_real%/"$root_in_prefix"} ;;
esac
[ -n "$prefix" ] || [ "$root_real" != "/$root_in_prefix" ] || prefix=/

package=
if [ -e "$bundle" ]; then
  package=$(owning_package "$(resolved "$bundle")")
fi
if [ -n "$package" ]; then
  # Purged, with its configuration files (the login's autostart entry), as everything else the
  # package installed goes. dpkg removes the script's own file too; the shell keeps reading the
  # open script. It refuses, and says why, when other packages depend on this one.
  printf 'uninstall.sh: removing the package %s\n' "$package" >&2
  dpkg --purge -- "$package" || fail "dpkg could not remove the package $package"
fi

# What is left when no package held it, or what the package did not list.
remove "$root_real" "$root/Applications/$title.app"
if [ -n "$prefix" ]; then
  if [ -e "$prefix" ]; then
    remove "$(resolved "$prefix")" "${prefix%/}/$policy_in_prefix"
  fi
else
  printf 'uninstall.sh: %s does not lie at %s under an install prefix; no policy to remove\n' \
    "$root_real" "$root_in_prefix" >&2
fi
# Last, so a run stopped on the way leaves this script in place for another try.
remove "$root_real" "$bundle"
# The folders the package made for them in its own folder go too, once nothing else is in them.
if [ -n "$prefix" ] && [ "$root_real" != / ]; then
  for folder in "$root_real/Library/PreferencePanes" "$root_real/Library" "$root_real/Applications"; do
    if [ -d "$folder" ] && [ ! -L "$folder" ]; then
      rmdir -- "$folder" 2>/dev/null || true
    fi
  done
fi
exit "$refused"
