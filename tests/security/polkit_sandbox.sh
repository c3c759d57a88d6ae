#!/bin/sh
# Runs COMMAND against a polkit of its own: a private system bus and polkitd, started in a mount
# and pid namespace, with RULES as the only local rule and POLICY among the actions. Nothing of
# the machine's own polkit changes: every change is a tmpfs of the namespace, and when COMMAND
# ends the namespace and all it started go with it.
#
# usage: polkit_sandbox.sh RULES POLICY COMMAND [ARGUMENTS...]
# Exits with COMMAND's status, or 77 when the sandbox cannot be set up (not root, no unshare,
# dbus-daemon or polkitd), saying why on standard error.
set -eu

cannot() {
  echo "polkit sandbox: $*" >&2
  exit 77
}

if [ "${KT_POLKIT_SANDBOX:-}" != inner ]; then
  [ "$(id -u)" -eq 0 ] || cannot "needs root"
  command -v unshare >/dev/null || cannot "needs unshare (util-linux)"
  KT_POLKIT_SANDBOX=inner exec unshare --mount --pid --fork --mount-proc --propagation private "$0" "$@" ||
    cannot "unshare failed"
fi

[ $# -ge 3 ] || cannot "usage: polkit_sandbox.sh RULES POLICY COMMAND [ARGUMENTS...]"
rules=$1
policy=$2
shift 2
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$polkitd" ] || cannot "no $polkitd (Debian package polkitd)"
command -v dbus-daemon >/dev/null || cannot "no dbus-daemon (Debian package dbus-daemon)"
command -v dbus-send >/dev/null || cannot "no dbus-send (Debian package dbus-bin)"

mount -t tmpfs -o mode=0755 tmpfs /run/dbus || cannot "cannot mount a tmpfs on /run/dbus"
# pkexec's own action, for a program that no other action names.
cp /usr/share/polkit-1/actions/org.freedesktop.policykit.policy /run/dbus/
mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1/actions || cannot "cannot mount the actions folder"
cp /run/dbus/org.freedesktop.policykit.policy "$policy" /usr/share/polkit-1/actions/
# polkitd reads its rules as its own user: the empty folders keep their owners.
for folder in /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d; do
  if [ -d "$folder" ]; then
    owner=$(stat -c %u "$folder")
    mount -t tmpfs -o mode=0700,uid="$owner" tmpfs "$folder" || cannot "cannot mount $folder"
  fi
done
cp "$rules" /etc/polkit-1/rules.d/50-kt-sandbox.rules
chmod 0644 /etc/polkit-1/rules.d/50-kt-sandbox.rules

# It cannot raise its descriptor limit in here, and says so; nothing else it says matters.
dbus-daemon --system --nofork --nopidfile 2>/dev/null &
bus=$!
polkitd_pid=
stop() {
  [ -z "$polkitd_pid" ] || kill "$polkitd_pid" 2>/dev/null || true
  kill "$bus" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT

up=0
for _ in $(seq 200); do
  if [ -S /run/dbus/system_bus_socket ]; then
    if [ -z "$polkitd_pid" ]; then
      "$polkitd" --no-debug >/dev/null 2>&1 &
      polkitd_pid=$!
    fi
    if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'; then
      up=1
      break
    fi
  fi
  sleep 0.05
done
[ $up -eq 1 ] || cannot "polkitd did not come up on the private bus within 10 seconds"

set +e
"$@"
rc=$?
set -e
exit $rc
