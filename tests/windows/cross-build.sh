#!/usr/bin/env bash
# Cross-builds the desktop host for Windows (preset windows-cross) in its own
# build directory, warnings as errors, and checks the executable: a 64-bit GUI
# program that needs no DLL beyond the system's, with its version record, icon
# and manifest. Where wine is installed, the Windows-side GoogleTests (store
# files, DPAPI, the portable core suites) run, and the start-up path runs up to
# the web view, which this build cannot have: it must end with the fatal
# message and status 101, before any window exists.
#
# Usage: tests/windows/cross-build.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
triple=x86_64-w64-mingw32

for tool in $triple-g++-posix $triple-windres $triple-objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "cross-build: $tool not found (scripts/setup.sh installs the MinGW-w64 packages)" >&2
    exit 1
  fi
done

jobs=$(nproc)
((jobs > 6)) && jobs=6
wine=$(command -v wine || true)
tests=OFF
[[ -n $wine ]] && tests=ON
mkdir -p "$build"
cmake --preset windows-cross -S "$src" -B "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DKELVARIN_WINDOWS_TESTS=$tests >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
targets=(kelvarin-desktop)
[[ $tests == ON ]] && targets+=(kelvarin-host-windows-tests)
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

exe=$build/host/kelvarin-desktop.exe
fail() { echo "cross-build: $*" >&2; exit 1; }
[[ -f $exe ]] || fail "$exe was not built"

headers=$($triple-objdump -p "$exe")
grep -q "^Magic.*20b" <<<"$headers" || fail "not a PE32+ (64-bit) executable"
grep -qE "^Subsystem\s+0*2\s" <<<"$headers" || fail "not a GUI-subsystem executable"
# Only DLLs every Windows has: no MinGW runtime, zlib or libstdc++ to ship.
dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
echo "imports:" $dlls
for dll in $dlls; do
  case $dll in
    kernel32.dll | user32.dll | shell32.dll | ole32.dll | crypt32.dll | msvcrt.dll | advapi32.dll) ;;
    *) fail "imports $dll, which a Windows machine does not have" ;;
  esac
done
grep -q "crypt32.dll" <<<"$dlls" || fail "DPAPI (crypt32.dll) is not linked"

# The resources: version strings (UTF-16), the icon and the manifest.
res=$build/host/resources.rc
$triple-windres -J coff -O rc -i "$build/host/CMakeFiles/kelvarin-desktop.dir/src/platform/windows/kelvarin.rc.res" >"$res"
grep -q 'RT_GROUP_ICON' "$res" || fail "no icon resource"
grep -q 'RT_MANIFEST' "$res" || fail "no manifest resource"
wide_strings=$(strings -el "$exe")
narrow_strings=$(strings "$exe")
grep -qx "pellomarsin" <<<"$wide_strings" || fail "no CompanyName in the version record"
grep -qx "kelvarin-desktop" <<<"$wide_strings" || fail "no ProductName in the version record"
grep -q "Microsoft.Windows.Common-Controls" <<<"$narrow_strings" || fail "the manifest does not ask for the common controls"
grep -q "PerMonitorV2" <<<"$narrow_strings" || fail "the manifest does not declare per-monitor DPI awareness"

if [[ -z $wine ]]; then
  echo "cross-build: wine not installed; built and checked, nothing run"
  exit 0
fi
# A private wine prefix in the build directory; nothing of the user's is used.
# It takes some 700 MB, so it goes once the runs are over (wineserver -w waits
# for this prefix's server to end first).
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
remove_prefix() {
  command -v wineserver >/dev/null && timeout 60 wineserver -w || true
  rm -rf "$WINEPREFIX"
}
trap remove_prefix EXIT

timeout 300 "$wine" "$build/host/kelvarin-host-windows-tests.exe" || fail "the Windows-side GoogleTests failed under wine"
stderr_log=$build/startup.stderr
set +e
timeout 120 "$wine" "$exe" --arbitrary-argument >/dev/null 2>"$stderr_log"
status=$?
set -e
echo "start-up under wine: status $status"
cat "$stderr_log"
[[ $status -eq 101 ]] || fail "start-up ended with status $status, expected 101"
expected="error while running application: the WebView2 runtime is not available"
grep -qF "$expected" "$stderr_log" || fail "missing the fatal message \"$expected\""
echo "cross-build: ok"
