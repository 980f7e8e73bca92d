#!/bin/sh
# install_test.sh BUILD [HELPER]: installs into a scratch prefix and runs
# the installed program's start-up checks; then builds the Debian packages,
# send and send-mta, looks inside them, lints them and installs them for
# real (dpkg_test.sh). HELPER is 1 when the spool's helper is built.
set -eu
build=$1
helper=${2:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/send"
test -f "$tmp/prefix/share/man/man1/send.1.gz"
test -x "$tmp/prefix/bin/sendbags"
test -f "$tmp/prefix/share/man/man1/sendbags.1.gz"
for f in sendbags.service sendbags.timer sendbags.cron sendmail-queue.service sendmail-queue.timer; do
  test -f "$tmp/prefix/share/doc/send/examples/$f" || fail "install lacks share/doc/send/examples/$f"
done
# The sendmail links come only with their component, and then lead to bin/send.
mtalinks="sbin/sendmail:bin/send lib/sendmail:bin/send bin/mailq:bin/send bin/newaliases:bin/send
  share/man/man8/sendmail.8.gz:share/man/man1/send.1.gz share/man/man8/mailq.8.gz:share/man/man1/send.1.gz
  share/man/man8/newaliases.8.gz:share/man/man1/send.1.gz share/doc/send-mta:share/doc/send"
for pair in $mtalinks; do
  ! test -e "$tmp/prefix/${pair%%:*}" -o -L "$tmp/prefix/${pair%%:*}" ||
    fail "a plain install installs ${pair%%:*}"
done
# So do the spool's units, its cron file (in the prefix's etc/) and helper.
mtafiles="lib/systemd/system/send-queue.service lib/systemd/system/send-queue.path
  lib/systemd/system/send-queue.timer etc/cron.d/send-mta"
[ "$helper" = 0 ] || mtafiles="$mtafiles libexec/send/senddrop"
for f in $mtafiles; do
  ! test -e "$tmp/prefix/$f" || fail "a plain install installs $f"
done
cmake --install "$build" --prefix "$tmp/prefix" --component mta >/dev/null
for pair in $mtalinks; do
  test "$(readlink -f "$tmp/prefix/${pair%%:*}")" = "$(readlink -f "$tmp/prefix/${pair#*:}")" ||
    fail "install --component mta: ${pair%%:*} does not lead to ${pair#*:}"
done
for f in $mtafiles; do
  test -f "$tmp/prefix/$f" || fail "install --component mta lacks $f"
done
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
set +e
err=$(env -i "$tmp/prefix/bin/sendbags" 2>&1 >/dev/null)
status=$?
set -e
test $status = 1
test "$err" = "BAGS variable not set, and no directory given."
mkdir "$tmp/nobags"
out=$(env -i BAGS="$tmp/nobags" "$tmp/prefix/bin/sendbags")
test "$out" = "0 delivered, 0 kept, 0 refused, 0 skipped"
# Each installed program finds its OpenSSL module where it was installed
# beside it, with /proc or without (then by the name it was started by):
# a TLS run of send gets as far as connecting (to a closed port), one of
# sendbags as far as its empty bag directory.
tlsloads() {  # tlsloads BINDIR
  printf 'host 127.0.0.1\nport 9\ntls on\n' >"$tmp/tls.conf"
  chmod 600 "$tmp/tls.conf"
  mkdir -p "$tmp/nobags"
  for hide in "" "mount -t tmpfs none /proc &&"; do
    if [ -n "$hide" ] && ! unshare -rm true 2>/dev/null; then
      echo "skipped: $1 without /proc (no private user and mount namespaces here)"; continue
    fi
    # (LeakSanitizer, in a sanitized build, needs /proc.)
    out=$(env -i TZ=UTC BAGS="$tmp/bags" ASAN_OPTIONS=detect_leaks=0 unshare -rm sh -c "$hide exec \"\$@\"" sh \
      "$1/send" -C"$tmp/tls.conf" -f joe bob </dev/null 2>&1 || true)
    case $out in
      *"not available"*) fail "$1/send does not find its module ($hide): $out" ;;
      *"Connection refused"*) ;;
      *) fail "$1/send with tls on: unexpected output: $out" ;;
    esac
    out=$(env -i BAGS="$tmp/nobags" ASAN_OPTIONS=detect_leaks=0 unshare -rm sh -c "$hide exec \"\$@\"" sh \
      "$1/sendbags" -C"$tmp/tls.conf" 2>/dev/null || true)
    test "$out" = "0 delivered, 0 kept, 0 refused, 0 skipped" ||
      fail "$1/sendbags with tls on ($hide): $out"
  done
}
tlsloads "$tmp/prefix/bin"
# Installed, a program takes its module from lib/ARCH/send/ alone: a file of
# that name beside it in bin/ is never loaded, nor taken for a missing one.
printf 'not a module\n' >"$tmp/prefix/bin/send-openssl.so"
tlsloads "$tmp/prefix/bin"
module=$(cd "$tmp/prefix" && ls lib/*/send/send-openssl.so)
mv "$tmp/prefix/$module" "$tmp/prefix/bin/send-openssl.so"
out=$(env -i TZ=UTC BAGS="$tmp/bags" "$tmp/prefix/bin/send" -C"$tmp/tls.conf" -f joe bob </dev/null 2>&1 || true)
test "$out" = "TLS and AUTH are not available: its module $tmp/prefix/bin/../$module is not installed." ||
  fail "installed send without its module, one beside it: $out"
mv "$tmp/prefix/bin/send-openssl.so" "$tmp/prefix/$module"
echo "installed programs: start-up checks pass"

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
debs=$(cd "$tmp" && ls *.deb | tr '\n' ' ')
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
test "$debs" = "send-mta_${version}_$arch.deb send_${version}_$arch.deb " ||
  fail "cpack -G DEB does not give send and send-mta: $debs"
deb=$(ls "$tmp"/send_*.deb)
mta=$(ls "$tmp"/send-mta_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/send usr/bin/sendbags usr/share/man/man1/send.1.gz usr/share/man/man1/sendbags.1.gz \
    usr/share/doc/send/copyright usr/share/doc/send/changelog.gz usr/share/doc/send/examples/sendbags.service \
    usr/share/doc/send/examples/sendbags.timer usr/share/doc/send/examples/sendbags.cron \
    usr/share/doc/send/examples/sendmail-queue.service usr/share/doc/send/examples/sendmail-queue.timer \
    usr/lib/*/send/send-openssl.so; do
  echo "$contents" | grep -q " \./$(echo "$f" | sed 's|\*|[^/]*|')\$" || fail "package lacks /$f"
done
# Debian's modes: 0755 directories and programs, 0644 other files, all root's.
echo "$contents" | awk '
  { want = $1 ~ /^d/ || $6 ~ /^\.\/usr\/bin\// ? "x" : "r" }
  want == "x" && $1 !~ /^[d-]rwxr-xr-x$/ || want == "r" && $1 != "-rw-r--r--" || $2 != "root/root" {
    print "package: wrong mode or owner: " $0; bad = 1 }
  END { exit bad }' >&2
dpkg-deb -x "$deb" "$tmp/root"
tlsloads "$tmp/root/usr/bin"
for program in send sendbags; do
  if readelf -S "$tmp/root/usr/bin/$program" | grep -Eq '\.symtab|\.debug_'; then
    fail "package: usr/bin/$program is not stripped"
  fi
done
# gzip -9n: flags byte 0 (no name) and a zero time stamp, for reproducible bytes.
for gz in usr/share/man/man1/send.1.gz usr/share/man/man1/sendbags.1.gz usr/share/doc/send/changelog.gz; do
  test "$(od -An -tx1 -j3 -N5 "$tmp/root/$gz" | tr -d ' \n')" = 0000000000 ||
    fail "package: /$gz has a name or time stamp in it (not gzip -n)"
done
gzip -dc "$tmp/root/usr/share/man/man1/send.1.gz" | head -1 | grep -q '^\.TH SEND 1 ' ||
  fail "package: send.1.gz is not the manual page"
gzip -dc "$tmp/root/usr/share/man/man1/sendbags.1.gz" | head -1 | grep -q '^\.TH SENDBAGS 1 ' ||
  fail "package: sendbags.1.gz is not the manual page"
head -1 "$tmp/root/usr/share/doc/send/copyright" | grep -q '^Format: .*copyright-format/1\.0/$' ||
  fail "package: copyright is not in the machine-readable format"
dpkg-deb -f "$deb" Package Version Depends
# The module's libraries reach Depends through shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in 'libssl3(t64)?' libidn12; do
  echo "$depends" | grep -Eq "(^|, )$lib( |,|\$)" || fail "package: Depends lacks $lib: $depends"
done
echo "package: $(basename "$deb") holds the stripped programs, their gzipped manual pages, copyright, changelog and examples"

# send-mta: the links, relative; the spool's units, cron file and helper
# (root's 0755: postinst makes it set-group-ID through dpkg-statoverride);
# all root's, in 0755 directories.
contents=$(dpkg-deb -c "$mta")
files=$(echo "$contents" | awk '
  $1 ~ /^d/ { if ($1 != "drwxr-xr-x" || $2 != "root/root") print "bad: " $0; next }
  { line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }' | sort -k3)
want="-rw-r--r-- root/root ./etc/cron.d/send-mta
lrwxrwxrwx root/root ./usr/bin/mailq -> send
lrwxrwxrwx root/root ./usr/bin/newaliases -> send
lrwxrwxrwx root/root ./usr/lib/sendmail -> ../bin/send
-rw-r--r-- root/root ./usr/lib/systemd/system/send-queue.path
-rw-r--r-- root/root ./usr/lib/systemd/system/send-queue.service
-rw-r--r-- root/root ./usr/lib/systemd/system/send-queue.timer"
[ "$helper" = 0 ] || want="$want
-rwxr-xr-x root/root ./usr/libexec/send/senddrop"
want="$want
lrwxrwxrwx root/root ./usr/sbin/sendmail -> ../bin/send
lrwxrwxrwx root/root ./usr/share/doc/send-mta -> send
lrwxrwxrwx root/root ./usr/share/man/man8/mailq.8.gz -> ../man1/send.1.gz
lrwxrwxrwx root/root ./usr/share/man/man8/newaliases.8.gz -> ../man1/send.1.gz
lrwxrwxrwx root/root ./usr/share/man/man8/sendmail.8.gz -> ../man1/send.1.gz"
test "$files" = "$want" || fail "package: send-mta holds other than the links, units, cron file and helper:
$files"
field() { dpkg-deb -f "$mta" "$1"; }
for want in "Package send-mta" "Source send" "Version $version" "Architecture $arch" "Section mail" \
    "Priority optional" "Provides mail-transport-agent" \
    "Conflicts mail-transport-agent" "Replaces mail-transport-agent"; do
  test "$(field "${want%% *}")" = "${want#* }" ||
    fail "package: send-mta's ${want%% *} is not ${want#* }: $(field "${want%% *}")"
done
# send of this version, adduser for postinst, and the helper's libraries.
depends=$(field Depends)
case $depends in
  "send (= $version), adduser"*) ;;
  *) fail "package: send-mta's Depends is not send (= $version), adduser, ...: $depends" ;;
esac
[ "$helper" = 0 ] || echo "$depends" | grep -Eq "(^|, )libc6 " || fail "package: send-mta's Depends lacks libc6: $depends"
summary=$(field Description | head -1)
test -n "$summary" && test "$summary" != "$(dpkg-deb -f "$deb" Description | head -1)" ||
  fail "package: send-mta's summary is empty or send's: $summary"
test "$(field Description | sed 1d | grep -c '^ [^ ]')" -ge 2 ||
  fail "package: send-mta has no long description"
# Installed over send, each link leads to send's file; and the program starts
# by the name sendmail.
dpkg-deb -x "$mta" "$tmp/root"
for pair in $mtalinks; do
  name=$tmp/root/usr/${pair%%:*} target=$tmp/root/usr/${pair#*:}
  test -e "$target" && test "$(readlink -f "$name")" = "$(readlink -f "$target")" ||
    fail "package: /usr/${pair%%:*} does not lead to /usr/${pair#*:}"
done
test -f "$tmp/root/usr/share/doc/send-mta/copyright" || fail "package: send-mta has no copyright"
if [ "$helper" != 0 ] && readelf -S "$tmp/root/usr/libexec/send/senddrop" | grep -Eq '\.symtab|\.debug_'; then
  fail "package: usr/libexec/send/senddrop is not stripped"
fi
# The maintainer scripts, POSIX sh with set -e, executable; the cron file its
# one conffile; the cron line runs only where systemd does not.
dpkg-deb -e "$mta" "$tmp/control"
for script in postinst prerm postrm; do
  test "$(stat -c %a "$tmp/control/$script")" = 755 || fail "package: send-mta's $script is not mode 755"
  test "$(sed -n '1p;/^set -e$/p' "$tmp/control/$script")" = "#!/bin/sh
set -e" || fail "package: send-mta's $script is not #!/bin/sh with set -e"
  sh -n "$tmp/control/$script" || fail "package: send-mta's $script does not parse"
done
test "$(cat "$tmp/control/conffiles")" = /etc/cron.d/send-mta ||
  fail "package: send-mta's conffiles: $(cat "$tmp/control/conffiles")"
grep -v '^#' "$tmp/root/etc/cron.d/send-mta" | grep -q '^\* \* \* \* \* root \[ -d /run/systemd/system \] || ' ||
  fail "package: /etc/cron.d/send-mta does not run each minute as root where systemd is not running"
set +e
# Run as sendmail it keeps standard output empty, even for --version.
out=$("$tmp/root/usr/sbin/sendmail" --version </dev/null 2>&1 >"$tmp/stdout")
status=$?
set -e
test $status = 0 && test -n "$out" && test ! -s "$tmp/stdout" ||
  fail "package: /usr/sbin/sendmail --version: status $status: $out, on standard output: $(cat "$tmp/stdout")"
echo "package: $(basename "$mta") holds the sendmail links to send, the spool's units, cron file, helper and scripts, and sendmail --version runs: $out"
# By their own names: newaliases with no configuration file has nothing to
# check (scripts run it after editing /etc/aliases); mailq lists, to stdout.
mkdir "$tmp/nohome"
set +e
out=$(cd "$tmp/nohome" && env -i HOME="$tmp/nohome" "$tmp/root/usr/bin/newaliases" 2>&1)
status=$?
set -e
test $status = 0 && test -z "$out" || fail "package: newaliases without a configuration: status $status: $out"
set +e
out=$(env -i HOME="$tmp/nohome" BAGS="$tmp/nohome" "$tmp/root/usr/bin/mailq" 2>"$tmp/stderr")
status=$?
set -e
test $status = 0 && test "$out" = "0 stored notices in $tmp/nohome" && test ! -s "$tmp/stderr" ||
  fail "package: mailq: status $status: $out $(cat "$tmp/stderr")"

if command -v lintian >/dev/null; then
  # Lintian warns on stderr when run as root; that says nothing of the package.
  set +e
  # Both at once: send-mta's doc directory is send's, one source's packages.
  lint=$(lintian --fail-on error "$deb" "$mta" 2>&1)
  status=$?
  set -e
  lint=$(printf '%s\n' "$lint" | grep -v 'running with root privileges is not recommended' || true)
  [ -z "$lint" ] || printf '%s\n' "$lint"
  if [ $status != 0 ] || printf '%s\n' "$lint" | grep -q '^E:'; then
    fail "lintian: the packages have errors (status $status)"
  fi
  # Nothing in send-mta is worth a warning.
  if printf '%s\n' "$lint" | grep -q '^W: send-mta'; then
    fail "lintian: send-mta has warnings"
  fi
  echo "lintian: no errors, and no warnings for send-mta"
elif [ -n "${CI:-}" ]; then
  fail "lintian is not installed"
else
  echo "skipped: the lint of the packages (lintian is not installed)"
fi

sh "$(dirname "$0")/dpkg_test.sh" "$deb" "$mta" "$build/libfakeclock.so"
