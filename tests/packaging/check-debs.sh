#!/usr/bin/env bash
# Builds both Debian packages from a build directory and checks them: the
# promised files are inside, lintian finds no errors, dpkg-shlibdeps filled in
# the dependencies, and the relay's unit file passes systemd-analyze verify.
# Usage: check-debs.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
desktop=$(ls "$work"/kelvarin-desktop_*.deb)
relay=$(ls "$work"/kelvarin-relay_*.deb)

failures=0
passed=0
check() { # name, command...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok - $name"; else failures=$((failures + 1)); echo "not ok - $name"; fi
}
contains() { # deb, path
  dpkg-deb --contents "$1" | awk '{print $6}' | sed 's#^\./#/#' | grep -qx -- "$2"
}
depends_on() { # deb, package
  dpkg-deb --field "$1" Depends | tr ',' '\n' | grep -q "^ *$2\b"
}

check "desktop package has the binary" contains "$desktop" /usr/bin/kelvarin-desktop
check "desktop package has the desktop entry" contains "$desktop" /usr/share/applications/com.pellomarsin.kelvarin-desktop.desktop
check "desktop package has the hicolor icon" contains "$desktop" /usr/share/icons/hicolor/96x96/apps/kelvarin-desktop.png
check "desktop package depends on WebKitGTK" depends_on "$desktop" libwebkit2gtk-4.1-0
check "relay package has the binary" contains "$relay" /usr/bin/kelvarin-relay
check "relay package has the unit" contains "$relay" /usr/lib/systemd/system/kelvarin-relay.service
check "relay package has the default configuration" contains "$relay" /etc/default/kelvarin-relay
check "relay package depends on SQLite" depends_on "$relay" libsqlite3-0

desktop_entry=$(mktemp -d -p "$work")
dpkg-deb -x "$desktop" "$desktop_entry"
check "desktop entry names Kelvarin" grep -qx 'Name=Kelvarin' "$desktop_entry/usr/share/applications/com.pellomarsin.kelvarin-desktop.desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry validates" desktop-file-validate "$desktop_entry/usr/share/applications/com.pellomarsin.kelvarin-desktop.desktop"
fi

for deb in "$desktop" "$relay"; do
  lintian_out=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1 || true)
  echo "$lintian_out" | sed 's/^/  lintian: /'
  check "lintian reports no errors for $(basename "$deb")" bash -c '! grep -q "^E:" <<<"$1"' _ "$lintian_out"
  for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-pie hardening-no-relro; do
    check "lintian: no $tag in $(basename "$deb")" bash -c '! grep -q " $2\b" <<<"$1"' _ "$lintian_out" "$tag"
  done
done

# systemd-analyze checks that ExecStart exists, so verify the unit inside the
# unpacked package with its binary path pointed there.
root=$(mktemp -d -p "$work")
dpkg-deb -x "$relay" "$root"
unit="$root/kelvarin-relay.service"
sed "s#/usr/bin/kelvarin-relay#$root/usr/bin/kelvarin-relay#; s#^EnvironmentFile=.*#EnvironmentFile=$root/etc/default/kelvarin-relay#" \
  "$root/usr/lib/systemd/system/kelvarin-relay.service" >"$unit"
verify_out=$(systemd-analyze verify "$unit" 2>&1) && verify_rc=0 || verify_rc=$?
echo "$verify_out" | sed 's/^/  systemd-analyze: /'
check "relay unit passes systemd-analyze verify" test "$verify_rc" -eq 0
check "relay unit tells systemd when it is ready" grep -qx 'Type=notify' "$unit"
check "relay unit has a descriptor limit for many clients" grep -qx 'LimitNOFILE=131072' "$unit"

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
