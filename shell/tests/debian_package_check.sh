#!/usr/bin/env bash
# Makes the Debian package from a build folder (as `make package` does) and
# checks it as an installer would see it: its files in the standard places,
# its dependencies, and a desktop entry that validates and starts the
# program the package installs under the icon it installs.
#   debian_package_check.sh BUILD_FOLDER PACKAGE_JSON
set -euo pipefail
build=$1
# The one place the version is written.
version=$(node -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).version' "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "debian package: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "kelvor-presenter_${version}_${arch}.deb" ] || fail "named $(basename "$deb")"

[ "$(dpkg-deb --field "$deb" Package)" = kelvor-presenter ] || fail "wrong package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "wrong version"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "wrong architecture"

# Every library the shell needs at run time, and the video plugins it loads.
depends=$(dpkg-deb --field "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[ (|].*//')
for needed in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libkeybinder-3.0-0 libcurl4 \
  libsqlite3-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav \
  ca-certificates; do
  grep -qx "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
done

dpkg-deb --extract "$deb" "$work/root"
app=vov.evadovozureve.dovoderad
expected=(
  usr/bin/kelvor-presenter
  usr/share/applications/$app.desktop
  usr/share/icons/hicolor/32x32/apps/$app.png
  usr/share/icons/hicolor/64x64/apps/$app.png
  usr/share/icons/hicolor/128x128/apps/$app.png
  usr/share/icons/hicolor/256x256/apps/$app.png
  usr/share/icons/hicolor/scalable/apps/$app.svg
)
got=$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$got" = "$want" ] || fail "the package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
[ -x "$work/root/usr/bin/kelvor-presenter" ] || fail "the program is not executable"
# Stripped: a release binary carries no debugging sections.
if readelf -S "$work/root/usr/bin/kelvor-presenter" | grep -q '\.debug_info'; then
  fail "the program carries debugging information"
fi
for size in 32 64 128 256; do
  file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$app.png" |
    grep -q "PNG image data, $size x $size" || fail "the ${size}px icon is not ${size}px"
done

entry=$work/root/usr/share/applications/$app.desktop
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$work/root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not a program of the package"
[ "$(sed -n 's/^Icon=//p' "$entry")" = "$app" ] || fail "the entry's icon is not the package's"
echo "debian package: $(basename "$deb") checked"
