#!/bin/sh
# pages_test.sh FRONT [WEBKIT_DUMP [RECORDS]]: loads the front end's pages in headless Chromium
# from a loopback server, outside the app and with a fake app bridge, and checks what they show
# and send; with WEBKIT_DUMP (which needs a display) the bridge test and a few pages in WebKit
# too; with RECORDS (the host's front_records) the pages also read the answers the host writes.
# Exits 77 when Chromium is missing.
set -eu
front=$1
webkit=${2:-}
records=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x /usr/bin/chromium-headless-shell ]; then
    echo "SKIP: /usr/bin/chromium-headless-shell is missing (the Debian package chromium-headless-shell)"
    exit 77
fi
work=$(mktemp -d)
mkdir "$work/records"
if [ -n "$records" ]; then
    "$records" "$work/records"
fi
mkfifo "$work/port"
python3 "$here/server.py" "$front" "$here" "$work/records" >"$work/port" &
server=$!
cleanup() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# The server's first line is its port; a server that ends first leaves it empty.
port=
read -r port <"$work/port" || true
if [ -z "$port" ]; then
    echo "FAIL: the page server did not start" >&2
    exit 1
fi
failed=0

# dom PATH UNTIL: the page's DOM once the script expression UNTIL holds.
dom() {
    TMPDIR="$work" python3 "$here/chromium.py" "http://127.0.0.1:$port$1" "$2" || true
}

# Script expressions a dom waits on: the fake bridge's address line is there (half a second
# after load), the page posted METHOD, the page shows TEXT.
addressed="document.getElementById('address') !== null"
posted() {
    echo "String((document.getElementById('ipc-log') || {}).textContent).indexOf('\"method\":\"$1\"') >= 0"
}
shows() {
    echo "document.body.textContent.indexOf('$1') >= 0"
}

# expect NAME PATTERN FILE: FILE holds the fixed text PATTERN.
expect() {
    if ! grep -qF -- "$2" "$3"; then
        echo "FAIL $1: no '$2' in:" >&2
        cat "$3" >&2
        failed=1
    fi
}

# refuse NAME PATTERN FILE: FILE does not hold PATTERN.
refuse() {
    if grep -qF -- "$2" "$3"; then
        echo "FAIL $1: '$2' should not be in:" >&2
        cat "$3" >&2
        failed=1
    fi
}

# webkit PATH UNTIL: the same in WebKit, once the script expression UNTIL holds.
webkit() {
    "$webkit" "http://127.0.0.1:$port$1" "$2" 2>/dev/null || true
}

if [ -n "$webkit" ]; then
    webkit /test/bridge_test.html "document.getElementById('result').textContent !== 'RUNNING'" \
        >"$work/webkit-bridge"
    expect 'webkit bridge' '<p id="result">PASS</p>' "$work/webkit-bridge"
    webkit /computer "(document.getElementById('status-headline') || {}).textContent" \
        >"$work/webkit-outside"
    expect 'webkit outside' 'This page runs outside the norvo app.' "$work/webkit-outside"
    webkit '/with-app/activity/tasks?dock=claude-code&keep=1' \
        "document.getElementById('address') !== null" >"$work/webkit-tasks"
    expect 'webkit tasks' '<p id="address">/with-app/activity/tasks?keep=1</p>' "$work/webkit-tasks"
    expect 'webkit tasks' '"method":"dock.open","params":{"clientId":"claude-code",' \
        "$work/webkit-tasks"
fi

dom /test/bridge_test.html "document.getElementById('result').textContent !== 'RUNNING'" >"$work/bridge"
expect bridge '<p id="result">PASS</p>' "$work/bridge"

for page in /computer /computer/tools /computer/access /connections /activity/history \
    /activity/tasks /activity/processes /activity/usage /settings /settings/about /setup; do
    dom "$page" "$(shows 'This page runs outside the norvo app.') &&
        document.querySelector('[data-light]') !== null" >"$work/outside"
    expect "outside $page" 'This page runs outside the norvo app.' "$work/outside"
    expect "outside $page" 'data-light="grey"' "$work/outside"
done

dom '/with-app/activity/tasks?dock=claude-code&keep=1' "$addressed && $(posted tasks.snapshot) &&
    $(shows 'Started claude-code in /home/me')" >"$work/tasks"
expect tasks '<p id="address">/with-app/activity/tasks?keep=1</p>' "$work/tasks"
expect tasks '{"kind":"window_resize","mode":"expand","dock_width":420}' "$work/tasks"
expect tasks '"method":"dock.open","params":{"clientId":"claude-code",' "$work/tasks"
expect tasks '"method":"tasks.snapshot"' "$work/tasks"
expect tasks 'data-light="green"' "$work/tasks"
expect tasks 'background-color: rgb(52, 199, 89)' "$work/tasks"
expect tasks 'Started claude-code in /home/me' "$work/tasks"
if [ "$(grep -c '"method":"dock.open"' "$work/tasks")" != 1 ]; then
    echo "FAIL tasks: dock.open not sent exactly once" >&2
    failed=1
fi

dom '/with-app/computer?dock' "$addressed && $(posted dock.presets)" >"$work/computer"
expect computer '<p id="address">/with-app/computer</p>' "$work/computer"
expect computer '"method":"dock.presets"' "$work/computer"
refuse computer '"method":"dock.open"' "$work/computer"

dom '/with-app/setup?dock=claude-code' "$addressed" >"$work/setup"
expect setup '<p id="address">/with-app/setup?dock=claude-code</p>' "$work/setup"
refuse setup '"method":"dock.open"' "$work/setup"

# On Linux the sidebar and the title name this computer, not a Mac.
dom /computer/access "document.querySelector('#content h1') !== null" >"$work/access"
expect access '<title>Access on this computer · norvo</title>' "$work/access"
expect access '<h1>Access on this computer</h1>' "$work/access"
refuse access 'this Mac' "$work/access"

# Every page asks which dock sessions run (one started on another page is shown at once); with
# none running the dock stays closed and the window keeps its width.
dom '/with-app/computer' "$addressed && $(posted app.status) && $(posted dock.presets)" >"$work/plain"
expect plain '"method":"dock.presets"' "$work/plain"
refuse plain 'window_resize' "$work/plain"

for case in '2 2' '-1 0' 'x 0' '007 7'; do
    set -- $case
    dom "/with-app/stage?screen=$1" "$addressed && $(posted stage.ready) &&
        document.querySelector('[data-screen]') !== null" >"$work/stage"
    expect "stage $1" "data-screen=\"$2\"" "$work/stage"
    expect "stage $1" '"method":"stage.ready"' "$work/stage"
    refuse "stage $1" '"method":"app.status"' "$work/stage"
done

# What the host writes for app.signin.needed, as the pages read it.
if [ -n "$records" ]; then
    dom '/with-app/computer?record=app.signin.needed:signed-out' \
        "document.getElementById('signin-email') !== null" >"$work/signed-out"
    expect 'signed out' 'This computer needs to be signed in before agents can reach it' "$work/signed-out"
    expect 'signed out' 'id="signin-email"' "$work/signed-out"
    dom '/with-app/computer?record=app.signin.needed:signed-in' "$(shows 'Signed in')" >"$work/signed-in"
    expect 'signed in' '>Signed in</span>' "$work/signed-in"
    refuse 'signed in' 'This computer needs to be signed in' "$work/signed-in"
    refuse 'signed in' 'id="signin-email"' "$work/signed-in"
fi

for page in /404 /_not-found; do
    dom "/with-app$page" "$addressed && $(shows 'This page does not exist')" >"$work/missing"
    expect "$page" 'This page does not exist' "$work/missing"
    refuse "$page" '"kind":"rpc"' "$work/missing"
done

cleanup
trap - EXIT
exit "$failed"
