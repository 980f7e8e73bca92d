#!/bin/sh
# dpkg_mail_test.sh FAKECLOCK: run by dpkg_test.sh inside the root where
# send-mta was just installed, in a network namespace of its own. With the
# relay of /etc/send.conf down, root, a user with a file of her own (and
# her cron, which gives only PATH) and a user without one (the spool) send;
# the relay comes up; then root runs what send-queue.service runs, as the
# unit says, on a clock past the retries' wait. Each message arrives once,
# whole, at a relay that refuses names without a domain, and nothing ran as
# the users in between.
set -eu
fail() { echo "mail: $*" >&2; exit 1; }
here=$(dirname "$0")
unit=/usr/lib/systemd/system/send-queue.service
spool=/var/spool/send
work=/tmp/mail
mkdir "$work"

ip link set lo up
useradd -m -s /bin/sh alice
useradd -m -s /bin/sh bob
alice=$(id -u alice)
# cron mails the user by her name alone, which the relay, a strict one,
# refuses: each file maps it to an address through its aliases.
printf 'host 127.0.0.1\nport 25\nfrom root@example.org\naliases /etc/aliases\n' >/etc/send.conf
printf 'root: ops@example.org\n' >/etc/aliases
chmod 600 /etc/send.conf
mkdir -p /home/alice/.config/send
printf 'host 127.0.0.1\nport 25\nfrom alice@example.org\naliases /home/alice/.config/send/aliases\n' \
  >/home/alice/.config/send/config
printf 'default: alice@example.org\n' >/home/alice/.config/send/aliases
chmod 600 /home/alice/.config/send/config
chown -R alice:alice /home/alice/.config

# While the callers send and the unit runs, every program, those that
# root's run starts afresh among them, reads the clock from
# /etc/fakeclock-time. A sanitized build's runtime must come first.
install -m 644 "$1" /usr/local/lib/libfakeclock.so
now=$(date +%s)
echo "$now" >/etc/fakeclock-time
preload="$(ldd /usr/bin/send | awk '/\/libasan\./ { print $3 }') /usr/local/lib/libfakeclock.so"
# The tools this script runs meanwhile get the runtime too: their own leaks
# at exit are not the test's.
case $preload in *libasan*) export ASAN_OPTIONS=detect_leaks=0 ;; esac
trap 'rm -f /etc/ld.so.preload /etc/fakeclock-time /etc/send.conf /etc/aliases' EXIT
echo $preload >/etc/ld.so.preload

# Each caller as it runs: its name, its command (text on stdin) and its text.
# Callers that write no Message-ID (cron) get the one sendmail makes.
send() {  # send NAME COMMAND...
  name=$1; shift
  set +e
  "$@" <"$work/$name.text" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  set -e
  test $status = 0 && test ! -s "$work/$name.out" && test ! -s "$work/$name.err" ||
    fail "$name, with the relay down: status $status, and it said: $(cat "$work/$name.out" "$work/$name.err")"
}
text() {  # text NAME HEADER...: the message NAME, with these header lines
  name=$1; shift
  { printf '%s\n' "Subject: $name" "$@"; printf '\nFrom %s.\n' "$name"; } >"$work/$name.text"
}
as() {  # as USER ENV...: USER's uid, gid and groups, in only the environment given
  user=$1; shift
  echo setpriv --reuid="$user" --regid="$user" --init-groups env -i "$@"
}
text root-login "To: ops@example.org" "Message-ID: <root-login@debroot.test>"
text root-cron "To: root" "From: root (Cron Daemon)"
text alice-login "To: carol@example.org" "Message-ID: <alice-login@debroot.test>"
text alice-cron "To: alice" "From: root (Cron Daemon)"
text bob-login "To: dave@example.org" "Message-ID: <bob-login@debroot.test>"
cron="/usr/sbin/sendmail -FCronDaemon -i -B8BITMIME -oem"
send root-login env -i HOME=/root LOGNAME=root USER=root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /usr/sbin/sendmail -oi -t
send root-cron sh -c "cd / && exec env -i PATH=/usr/bin:/bin $cron root"
send alice-login $(as alice HOME=/home/alice LOGNAME=alice USER=alice PATH=/usr/bin:/bin) /usr/sbin/sendmail -oi -t
send alice-cron sh -c "cd / && exec $(as alice PATH=/usr/bin:/bin) $cron alice"
send bob-login $(as bob HOME=/home/bob LOGNAME=bob USER=bob PATH=/usr/bin:/bin) /usr/sbin/sendmail -oi -t

rm /etc/ld.so.preload

count() { ls -A "$1" 2>/dev/null | grep -c . || true; }
test "$(count /home/alice/.local/state/send/queue)" = 2 ||
  fail "alice's queue: $(ls -A /home/alice/.local/state/send/queue 2>&1)"
# Root's own mail waits in the spool, with the spool's.
test "$(ls $spool)" != "" && test "$(stat -c %U $spool/* | sort | tr '\n' ' ')" = "bob root root " ||
  fail "the spool: $(ls -l $spool)"
test "$(ls -A $spool/.waiting)" = "$alice" || fail "the waiting queues: $(ls -l $spool/.waiting)"

# The relay comes up.
cat >"$work/relay.py" <<EOF
import signal, sys
sys.path.insert(0, "$here")
import relay
r = relay.Relay({"listen": ["127.0.0.1:25"], "connections": 1000, "timeout": 3600, "record": "$work/wire",
                 "replies": [["RCPT TO:<%s>" % name, "504 5.5.2 <%s>: need fully-qualified address\\r\\n" % name]
                             for name in ("root", "alice")]})
signal.signal(signal.SIGTERM, lambda *_: r.stop())
r.serve()
EOF
python3 "$work/relay.py" &
relay=$!
until awk '$2 == "0100007F:0019" && $4 == "0A" { up = 1 } END { exit !up }' /proc/net/tcp; do
  kill -0 $relay 2>/dev/null || fail "the relay did not start"
  sleep 0.1
done

# What the unit runs, twice (a second run finds nothing to send): its
# environment, its ExecStartPre (+: outside the sandbox) and its ExecStart,
# in the sandbox that the unit asks for, as far as it bears on files.
echo $((now + 86400)) >/etc/fakeclock-time
echo $preload >/etc/ld.so.preload
envs=$(sed -n 's/^Environment=//p' $unit)
pres=$(sed -n 's/^ExecStartPre=[-+!@:]*//p' $unit)
start=$(sed -n 's/^ExecStart=[-@:]*//p' $unit)
test -n "$start" || fail "$unit has no ExecStart"
sandbox= check=
if grep -q '^ProtectSystem=full$' $unit; then
  sandbox="$sandbox for d in /usr /boot /efi /etc; do [ ! -d \$d ] ||
    { mount --bind \$d \$d && mount -o remount,bind,ro \$d; }; done;"
  check="$check if touch /etc/sandboxed; then exit 1; fi;"
fi
if grep -q '^PrivateTmp=yes$' $unit; then
  sandbox="$sandbox mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var/tmp;"
  check="$check test ! -e /tmp/pkg;"
fi
nnp=
grep -q '^NoNewPrivileges=yes$' $unit && nnp="setpriv --no-new-privs"
[ -z "$check" ] || unshare -m sh -ec "$sandbox $check" 2>/dev/null || fail "the sandbox is not in force"
# systemd starts the unit only when its conditions hold: every plain one,
# and one of those marked |, where there are any.
conditions() {
  any= one=
  while IFS='=' read -r key value; do
    trig= neg=
    case $value in '|'*) trig=1 value=${value#|} ;; esac
    case $value in '!'*) neg=1 value=${value#!} ;; esac
    case $key in
      ConditionPathExists) test -e "$value" && ok=1 || ok= ;;
      ConditionDirectoryNotEmpty) test -d "$value" && [ -n "$(ls -A "$value")" ] && ok=1 || ok= ;;
      *) fail "$unit: $key is not known here" ;;
    esac
    [ -z "$neg" ] || { [ -n "$ok" ] && ok= || ok=1; }
    if [ -n "$trig" ]; then any=1 && { [ -z "$ok" ] || one=1; }; else [ -n "$ok" ] || return 1; fi
  done <<EOF
$(grep '^Condition' $unit)
EOF
  [ -z "$any" ] || [ -n "$one" ]
}
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
for run in 1 2; do
  conditions || fail "run $run: the unit's conditions do not hold"
  echo "$pres" | while IFS= read -r line; do
    [ -z "$line" ] || eval "env -i PATH=$path $envs $line" || fail "ExecStartPre=$line failed"
  done
  set +e
  out=$(eval "unshare -m sh -ec '$sandbox exec \"\$@\"' sh env -i PATH=$path $envs $nnp $start" 2>&1)
  status=$?
  set -e
  test $status = 0 && test -z "$out" || fail "run $run of ExecStart=$start: status $status: $out"
done
rm /etc/ld.so.preload
kill -TERM $relay 2>/dev/null || true
wait $relay || fail "the relay failed"

# Each message once, by its Message-ID and its Subject, in the sessions'
# records (wire.N).
wires=$(ls "$work" | sed -n 's/^wire\.\([0-9]*\)$/\1/p')
for n in $wires; do tr -d '\r' <"$work/wire.$n"; done >"$work/wire"
ids=$(grep -i '^Message-ID:' "$work/wire" | sort)
test "$(echo "$ids" | wc -l)" = 5 && test "$(echo "$ids" | uniq -d)" = "" ||
  fail "the relay got these Message-IDs: $ids"
for id in root-login alice-login bob-login; do
  echo "$ids" | grep -qx "Message-ID: <$id@debroot.test>" || fail "no $id at the relay: $ids"
done
for name in root-login root-cron alice-login alice-cron bob-login; do
  test "$(grep -c "^Subject: $name\$" "$work/wire")" = 1 || fail "$name reached the relay $(grep -c "^Subject: $name\$" "$work/wire") times"
done
test "$(cat "$work"/wire.*.delivered | grep -c .)" = 5 || fail "delivered: $(cat "$work"/wire.*.delivered)"

# Each transaction's whole text, byte for byte, but for the machine's name
# (in EHLO and the trace line, the same in every session) and the form of
# the Message-IDs that sendmail makes; each session EHLO, the
# transactions one after another (a verdict ends each: no RSET), and QUIT.
host=$(sed -n '1s/^EHLO \(.*\)\r$/\1/p' "$work/wire.0")
test -n "$host" || fail "the first session does not start with EHLO: $(head -1 "$work/wire.0")"
for n in $wires; do
  awk -v dir="$work" -v ehlo="EHLO $host\r" '
    /^MAIL FROM:/ && !intxn { intxn = 1; txn = ""; name = "" }
    !intxn { skel = skel $0 "\n" }
    intxn { txn = txn $0 "\n"; if (name == "" && /^Subject: /) name = substr($0, 10, length($0) - 10) }
    intxn && /^\.\r$/ { intxn = 0; printf "%s", txn >(dir "/got." name); skel = skel "TXN\n" }
    END {
      want = ehlo "\nTXN\n"
      while (length(want) < length(skel) - 6) want = want "TXN\n"
      if (intxn || skel != want "QUIT\r\n") { printf "%s", skel; exit 1 }
    }' "$work/wire.$n" >"$work/skel" || fail "session $n is not EHLO, transactions and QUIT: $(cat "$work/skel")"
done
day() { date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S +0000'; }  # sendmail's dates are UTC's
expect() {  # expect NAME SENDER RECIPIENT HEADER...: what the relay gets for NAME, the fields sendmail adds given
  name=$1 sender=$2 rcpt=$3; shift 3
  made=$(sed -n 's/^Message-ID: \(<[0-9]*\.[0-9]*\.[0-9a-f]\{12,32\}@example\.org>\)\r$/\1/p' "$work/got.$name")
  { printf 'MAIL FROM:<%s>\nRCPT TO:<%s>\nDATA\nReceived: by %s; %s\n' "$sender" "$rcpt" "$host" "$(day $((now + 86400)))"
    printf '%s\n' "$@" | sed "s/MADE/$made/"
    cat "$work/$name.text"
    echo .; } | sed 's/$/\r/' >"$work/want.$name"
  cmp -s "$work/want.$name" "$work/got.$name" ||
    fail "$name reached the relay as: $(cat "$work/got.$name" 2>&1), not as: $(cat "$work/want.$name")"
}
date="Date: $(day "$now")"
expect root-login root@example.org ops@example.org "From: root@example.org" "$date"
expect root-cron root@example.org ops@example.org "$date" "Message-ID: MADE"
expect alice-login alice@example.org carol@example.org "From: alice@example.org" "$date"
expect alice-cron alice@example.org alice@example.org "$date" "Message-ID: MADE"
expect bob-login bob@example.org dave@example.org "From: bob@example.org" "$date"

# None left, anywhere.
test "$(count /root/.local/state/send/queue)$(count /home/alice/.local/state/send/queue)$(ls $spool)$(ls -A $spool/.waiting)" = 00 ||
  fail "left queued: $(ls -lA /root/.local/state/send/queue /home/alice/.local/state/send/queue $spool $spool/.waiting)"
foreign=$(find /home/alice ! -user alice)
test -z "$foreign" || fail "in alice's home, not hers: $foreign"
echo "mail: with the relay down, root's, a user's (and her cron's) and the spool's mail waited, and the unit's run sent each once"
