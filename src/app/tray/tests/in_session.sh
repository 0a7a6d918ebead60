#!/bin/sh
# in_session.sh PROGRAM [ARGS...]: runs PROGRAM on a private X display (Xvfb) inside a private
# D-Bus session, and ends the display afterwards.
set -eu
work=$(mktemp -d)
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
read -r display <"$work/display"
status=0
NO_AT_BRIDGE=1 DISPLAY=":$display" dbus-run-session -- "$@" || status=$?
cleanup
trap - EXIT
exit "$status"
