#!/bin/sh
# in_session.sh PROGRAM [ARGS...]: runs PROGRAM on a private X display (Xvfb) inside a private
# D-Bus session, with a temporary home folder, and ends the display and everything the session
# started afterwards.
set -eu
work=$(mktemp -d)
mkfifo "$work/display"
mkdir -m 0700 "$work/home" "$work/run"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
session=
cleanup() {
    [ -z "$session" ] || kill -KILL -- "-$session" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
read -r display <"$work/display"
# The session runs in a process session of its own, so that what its bus activated (the
# accessibility bus and its launcher) ends with it; a background job of this shell is no group
# leader, so setsid starts it without a fork and its pid names the group.
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 DISPLAY=":$display" \
    setsid dbus-run-session -- "$@" &
session=$!
status=0
wait "$session" || status=$?
cleanup
trap - EXIT
exit "$status"
