#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
set -euo pipefail

packages=(
    build-essential cmake ninja-build git pkg-config clang-format lld
    libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
    libssl-dev openssl libsqlite3-dev sqlite3
    libtomlplusplus-dev libcli11-dev libfmt-dev libre2-dev libvterm-dev libpng-dev zlib1g-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev json-schema-test-suite
    libsystemd-dev
    clang-19 libclang-rt-19-dev
    curl ca-certificates
    ripgrep
    imagemagick
    python3-jsonschema
    libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev x11-apps xauth xvfb
    libgtk-3-dev libgtk-3-bin libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
    xdg-utils xclip polkitd dbus-daemon at-spi2-core chromium-headless-shell
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "setup.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The desktop app's polkit action, which its presence check asks about.
policy=$(dirname "$0")/src/eye-macos/polkit/example.norvo.app.policy
installed_policy=/usr/share/polkit-1/actions/example.norvo.app.policy
if ! cmp -s "$policy" "$installed_policy"; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "setup.sh: installing $installed_policy needs root" >&2
        exit 1
    fi
    install -D -m 0644 "$policy" "$installed_policy"
fi
