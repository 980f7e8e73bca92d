#!/bin/sh
# Installs into a scratch prefix and runs the installed program's start-up
# checks; then builds the Debian package and looks inside it.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/send"
test -f "$tmp/prefix/share/man/man1/send.1"
out=$(env -i "$tmp/prefix/bin/send" bob || true)
test "$out" = "TZ variable not set (ie, SET TZ=PST8PDT)"
out=$(env -i TZ=UTC "$tmp/prefix/bin/send" bob || true)
test "$out" = "BAGS variable not set (ie, SET BAGS=C:/BAGS/)"
set +e
out=$(env -i TZ=UTC BAGS="$tmp/bags" "$tmp/prefix/bin/send" -x)
status=$?
set -e
test $status = 1
test "$out" = "Unknown option -x; ignored
Nobody to send to."
echo "installed program: start-up checks pass"

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$tmp"/send_*.deb)
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q ' ./usr/bin/send$'
echo "$contents" | grep -q ' ./usr/share/man/man1/send.1$'
dpkg-deb -f "$deb" Package Version Depends
echo "package: $(basename "$deb") holds the program and its manual page"
