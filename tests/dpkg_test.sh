#!/bin/sh
# dpkg_test.sh SEND.deb SEND-MTA.deb FAKECLOCK: installs both packages for
# real, sends mail there with the relay down, then up (dpkg_mail_test.sh,
# on the fake clock's library), then reinstalls, removes and purges
# send-mta, checking what its maintainer scripts did each time. dpkg runs
# chrooted into an overlay of / on a tmpfs, in private mount and PID
# namespaces with an empty /run (no systemd to reach): the machine's own
# dpkg database, users and /var stay as they are.
set -eu
fail() { echo "dpkg: $*" >&2; exit 1; }
helper=/usr/libexec/send/senddrop
units=/usr/lib/systemd/system

# Inside the chroot: the checks.
spool() {  # spool OWNER:GROUP
  test "$(stat -c '%U:%G %a %F' /var/spool/send)" = "$1 1775 directory" ||
    fail "$step: /var/spool/send is $(stat -c '%U:%G %a %F' /var/spool/send 2>&1), not $1 1775"
  test "$(stat -c '%U:%G %a %F' /var/spool/send/.waiting)" = "$1 1770 directory" ||
    fail "$step: /var/spool/send/.waiting is $(stat -c '%U:%G %a %F' /var/spool/send/.waiting 2>&1), not $1 1770"
}
override() {  # override "USER GROUP MODE" or override ""
  got=$(dpkg-statoverride --list "$helper" || true)
  test "$got" = "${1:+$1 $helper}" || fail "$step: the helper's statoverride is '$got', not '$1'"
  if [ -n "$1" ] && [ -e "$helper" ]; then
    set -- $1
    test "$(stat -c '%U %G %a' "$helper")" = "$1 $2 $3" ||
      fail "$step: $helper is $(stat -c '%U %G %a' "$helper"), not $1 $2 $3"
  fi
}
enabled() {  # enabled UNIT yes|no
  case $1 in *.path) wants=paths.target.wants ;; *) wants=timers.target.wants ;; esac
  if [ "$2" = yes ]; then
    test "$(readlink -f "/etc/systemd/system/$wants/$1")" = "$(readlink -f "$units/$1")" ||
      fail "$step: $1 is not enabled"
  else
    ! test -e "/etc/systemd/system/$wants/$1" -o -L "/etc/systemd/system/$wants/$1" ||
      fail "$step: $1 is enabled"
  fi
}
users() {
  group=$(getent group send) || fail "$step: no group send"
  gid=$(echo "$group" | cut -d: -f3)
  [ "$gid" -lt 1000 ] || fail "$step: the group send is not a system group: $group"
  user=$(getent passwd send) || fail "$step: no user send"
  echo "$user" | awk -F: -v gid="$gid" '$3 < 1000 && $4 == gid && $6 == "/nonexistent" && $7 == "/usr/sbin/nologin" { ok = 1 }
    END { exit !ok }' || fail "$step: the user send is not a system user in group send without a home: $user"
  ! test -e /nonexistent || fail "$step: /nonexistent was made"
}
gone() {  # gone PATH...: nothing of these is left
  for path; do
    ! test -e "$path" -o -L "$path" || fail "$step: $path is still there"
  done
}
dpkgrun() {  # dpkgrun ARG...
  dpkg "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "$step: dpkg $* failed"; }
}
inside() {
  # Room for send-mta, as apt makes it: the mail transport agent goes first.
  others=$(dpkg-query -W -f '${db:Status-Abbrev} ${Package} ${Provides}\n' |
    awk '$1 ~ /^[ih]i$/ && / mail-transport-agent(,| |$)/ { print $2 }')
  step="removing $others"
  [ -z "$others" ] || dpkgrun --purge --force-depends $others
  # Nothing is started, and the manual's index is not rebuilt each time.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  rm -f /var/lib/man-db/auto-update

  step="dpkg -i"
  dpkgrun -i /tmp/pkg/send.deb /tmp/pkg/send-mta.deb
  users
  spool root:send
  override "root send 2755"
  enabled send-queue.path yes
  enabled send-queue.timer yes
  test -f /etc/cron.d/send-mta || fail "$step: no /etc/cron.d/send-mta"
  if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify --man=no $units/send-queue.service $units/send-queue.path \
      $units/send-queue.timer 2>&1) && test -z "$out" || fail "systemd-analyze verify: $out"
  elif [ -n "${CI:-}" ]; then
    fail "systemd-analyze is not installed"
  else
    echo "skipped: systemd-analyze verify of the units (systemd is not installed)"
  fi

  # As installed, a user who may not read the system's file hands a message
  # to the spool: a file of theirs in the spool's group, that root lists.
  step="a user's sendmail"
  printf 'host 127.0.0.1\nfrom root@example.org\npassword secret\n' >/etc/send.conf
  chmod 600 /etc/send.conf
  printf 'Subject: s\n\nHi\n' >/tmp/message
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=/nonexistent \
    /usr/sbin/sendmail bob@example.org </tmp/message || fail "$step: status $?"
  queued=$(ls /var/spool/send)
  [ "$(echo "$queued" | wc -w)" = 1 ] || fail "$step: the spool holds '$queued'"
  test "$(stat -c '%u %G %a' "/var/spool/send/$queued")" = "65534 send 640" ||
    fail "$step: the file is $(stat -c '%u %G %a' "/var/spool/send/$queued")"
  env -i PATH=/usr/bin:/bin HOME=/root /usr/bin/mailq | grep -q "^$queued .* to <bob@example.org>;" ||
    fail "$step: root's mailq does not list it: $(env -i HOME=/root /usr/bin/mailq 2>&1)"
  rm -f "/var/spool/send/$queued" /etc/send.conf

  step="mail with the relay down"
  unshare -n sh /tmp/pkg/dpkg_mail_test.sh /tmp/pkg/libfakeclock.so || fail "$step"

  # Again, with a file in the spool and the timer disabled by the admin:
  # all is as it was, the admin's choice included.
  step="dpkg -i again"
  echo queued >/var/spool/send/1.1.000000000000
  systemctl disable --quiet send-queue.timer
  dpkgrun -i /tmp/pkg/send-mta.deb
  users
  spool root:send
  override "root send 2755"
  enabled send-queue.path yes
  enabled send-queue.timer no
  test -f /var/spool/send/1.1.000000000000 || fail "$step: the spool lost its file"

  # Removed, the override goes; the spool and the cron file (a conffile) stay.
  step="dpkg -r"
  dpkgrun -r send-mta
  override ""
  spool root:send
  test -f /etc/cron.d/send-mta || fail "$step: /etc/cron.d/send-mta went"
  gone $units/send-queue.service $helper

  step="dpkg --purge"
  dpkgrun --purge send-mta
  override ""
  gone /var/spool/send /etc/cron.d/send-mta /etc/systemd/system/paths.target.wants/send-queue.path \
    /etc/systemd/system/timers.target.wants/send-queue.timer \
    /var/lib/systemd/deb-systemd-helper-enabled/send-queue.path.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/send-queue.timer.dsh-also \
    /var/lib/systemd/deb-systemd-helper-masked/send-queue.path \
    /var/lib/systemd/deb-systemd-helper-masked/send-queue.timer
  users  # they stay: files may still be theirs

  # An override the admin made first wins, and the spool takes its group.
  step="dpkg -i with the admin's override"
  dpkg-statoverride --add root mail 2710 "$helper"
  dpkgrun -i /tmp/pkg/send-mta.deb
  override "root mail 2710"
  spool root:mail
  dpkgrun --purge send-mta
  override ""
  gone /var/spool/send
  echo "dpkg: send-mta installs, reinstalls, removes and purges with its spool, user, override and units"
}

if [ "${1:-}" = --inside ]; then
  inside
  exit 0
fi

deb=$1 mta=$2 clock=$3
if [ "$(id -u)" != 0 ] || ! unshare -m -p -f true 2>/dev/null || ! command -v chroot >/dev/null; then
  [ -z "${CI:-}" ] || fail "cannot run dpkg in a namespace of its own (needs root)"
  echo "skipped: dpkg -i for real (needs root and mount namespaces)"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/ns"
# $0 is read again inside the namespace, from where it lies now.
unshare -m -p -f --mount-proc sh -eu -c '
  tmp=$1 script=$2 deb=$3 mta=$4 clock=$5
  mount -t tmpfs tmpfs "$tmp/ns"
  mkdir "$tmp/ns/upper" "$tmp/ns/work" "$tmp/ns/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/ns/upper,workdir=$tmp/ns/work" "$tmp/ns/root"
  root=$tmp/ns/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir "$root/tmp/pkg"
  cp "$script" "$root/tmp/pkg/dpkg_test.sh"
  cp "$deb" "$root/tmp/pkg/send.deb"
  cp "$mta" "$root/tmp/pkg/send-mta.deb"
  cp "$clock" "$root/tmp/pkg/libfakeclock.so"
  cp "${script%/*}/dpkg_mail_test.sh" "${script%/*}/relay.py" "$root/tmp/pkg/"
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ${CI:+CI=$CI} sh /tmp/pkg/dpkg_test.sh --inside
' sh "$tmp" "$0" "$deb" "$mta" "$clock"
