#!/usr/bin/env bash
# Times build-bench/send against msmtp and a bare floor client, side by side
# in one run, in a private network namespace on loopback only:
#  - start-up: send --version beside msmtp --version;
#  - Postfix's smtp-sink on 127.0.0.1:25: a one-line message, 10 MiB of
#    78-byte lines (also by bench/floor.c) and a message to 100 recipients;
#  - bench/delayproxy.py in front of smtp-sink, 25 ms each way (127.0.0.2-4):
#    100 recipients, with the number of round trips each tool needs;
#  - bench/tlsrelay.py with STARTTLS on 127.0.0.1:587: 10 MiB over TLS;
#  - a private Postfix (tests/postfix.py: PIPELINING, CHUNKING, discard
#    transport, its queue on a tmpfs) on 127.0.0.5:25: 10 MiB (also by
#    the floor with BDAT), and through a delay proxy (127.0.0.6-8) 100
#    recipients and 1000 bags by sendbags;
#  - bench/tlsrelay.py with CHUNKING and AUTH PLAIN on 127.0.0.9, STARTTLS
#    on 587 and implicit TLS on 465, through a delay proxy (127.0.0.10-11);
#  - bench/eachreply.py, which writes each reply on its own with Nagle on,
#    with PIPELINING on 127.0.0.12 and without on 127.0.0.13: a message to
#    two recipients, and 50 bags by sendbags with -C and without;
#  - N (10000) queue files flushed by sendmail -q (send through a link of
#    that name) to the Postfix through a delay proxy (127.0.0.14): once,
#    as many runs as it takes to empty the queue, each one counted, and
#    every Message-ID looked for in Postfix's log; then N more straight to
#    the Postfix, for a message's cost with no round trips to wait for.
# Every figure is a median of RUNS runs, the tools taking turns; CPU and
# memory come from the kernel's rusage (bench/measure.c).
# Needs root (smtp-sink drops to "nobody"); installs what is missing.
#   [N=10000] bench/run.sh [RUNS]   (BENCH_KEEP=1 keeps the work directory and its logs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
runs=${1:-11}
build=$top/build-bench
queued=${N:-10000}
case $runs in '' | *[!0-9]* | 0) echo "bench: RUNS must be a positive number" >&2; exit 1 ;; esac
case $queued in '' | *[!0-9]* | 0) echo "bench: N must be a positive number" >&2; exit 1 ;; esac

if [ -z "${SEND_BENCH_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench: run as root (smtp-sink must drop to an unprivileged user)" >&2
    exit 1
  fi
  need=()
  [ -x /usr/sbin/smtp-sink ] || need+=(postfix)
  command -v msmtp >/dev/null || need+=(msmtp)
  command -v openssl >/dev/null || need+=(openssl)
  command -v cc >/dev/null || need+=(gcc)
  command -v python3 >/dev/null || need+=(python3)
  if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    # Only smtp-sink and private instances: the machine's mail stays unconfigured.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  # Only the program: the tests may be half-edited, and build/ is not ours.
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEND_TESTS=OFF >/dev/null
  cmake --build "$build" --target send sendbags -j"$(nproc)" >/dev/null
  SEND_BENCH_INSIDE=1 exec unshare --net --mount "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -e "$work/postfix/etc" ]; then
    python3 "$top/tests/postfix.py" stop "$work/postfix" || true
    cp "$work/postfix/maillog" "$work/postfix.log" 2>/dev/null || true
  fi
  umount "$work/postfix" 2>/dev/null || true
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
chmod 755 "$work"
ip link set lo up
ip addr add 127.0.0.5/32 dev lo  # Postfix listens only on an address it finds
printf 'smtp\t25/tcp\nsubmission\t587/tcp\n' >"$work/services"
printf '127.0.0.1\tlocalhost\n' >"$work/hosts"
printf 'hosts: files\nservices: files\n' >"$work/nsswitch.conf"
for f in services hosts nsswitch.conf; do mount --bind "$work/$f" "/etc/$f"; done

cc -O2 -o "$work/measure" "$here/measure.c"
cc -O2 -o "$work/floor" "$here/floor.c"

# A test CA and a relay certificate for 127.0.0.1, made afresh each time.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj /CN=127.0.0.1 -keyout "$work/relay.key" -out "$work/relay.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.9,IP:127.0.0.10,IP:127.0.0.11,DNS:localhost\n' >"$work/relay.ext"
openssl x509 -req -in "$work/relay.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/relay.ext" -out "$work/relay.pem" 2>/dev/null

conf() {  # conf FILE LINES...: a configuration file, private as it must be
  local file=$1; shift
  printf '%s\n' "$@" >"$file"
  chmod 600 "$file"
}
# The relay's AUTH PLAIN login: a test account's, for the bench only.
secret=bench-only-c0ffee
conf "$work/relay.login" bench "$secret"

# The relays; timeout stops each by itself should this script be killed.
life=$((600 + runs * 300 + queued / 5))
turns=(delay.send delay.send-C delay.msmtp pf-delay.send-C pf-delay.msmtp pf-bags.sendbags pf-queue.sendmail
  tls-587.send-C tls-587.msmtp tls-465.send-C tls-465.msmtp)
for t in "${turns[@]}"; do touch "$work/$t.turns"; done
timeout "$life" /usr/sbin/smtp-sink -u nobody 127.0.0.1:25 1024 &
pids+=($!)
timeout "$life" python3 "$here/delayproxy.py" 127.0.0.1:25 0.025 \
  127.0.0.2:25="$work/delay.send.turns" 127.0.0.3:25="$work/delay.send-C.turns" \
  127.0.0.4:25="$work/delay.msmtp.turns" &
pids+=($!)
timeout "$life" python3 "$here/tlsrelay.py" 127.0.0.1:587 "$work/relay.pem" "$work/relay.key" &
pids+=($!)
# Postfix's queue on a tmpfs: its disk's syncs are none of the clients' time.
mkdir "$work/postfix"
mount -t tmpfs -o mode=755 bench-postfix "$work/postfix"
python3 "$top/tests/postfix.py" start "$work/postfix" 127.0.0.5:25
# Postfix's master leaves by itself too, should this script be killed.
(sleep "$life"; python3 "$top/tests/postfix.py" stop "$work/postfix") >/dev/null 2>&1 &
pids+=($!)
timeout "$life" python3 "$here/delayproxy.py" 127.0.0.5:25 0.025 \
  127.0.0.6:25="$work/pf-delay.send-C.turns" 127.0.0.7:25="$work/pf-delay.msmtp.turns" \
  127.0.0.8:25="$work/pf-bags.sendbags.turns" 127.0.0.14:25="$work/pf-queue.sendmail.turns" &
pids+=($!)
timeout "$life" python3 "$here/tlsrelay.py" 127.0.0.9:587 "$work/relay.pem" "$work/relay.key" \
  --implicit 127.0.0.9:465 --chunking --auth "$work/relay.login" &
pids+=($!)
for port in 587 465; do
  timeout "$life" python3 "$here/delayproxy.py" 127.0.0.9:$port 0.025 \
    127.0.0.10:$port="$work/tls-$port.send-C.turns" 127.0.0.11:$port="$work/tls-$port.msmtp.turns" &
  pids+=($!)
done
timeout "$life" python3 "$here/eachreply.py" 127.0.0.12:25 --pipelining &
pids+=($!)
timeout "$life" python3 "$here/eachreply.py" 127.0.0.13:25 &
pids+=($!)
for hostport in 127.0.0.12/25 127.0.0.13/25 127.0.0.1/25 127.0.0.2/25 127.0.0.3/25 127.0.0.4/25 127.0.0.1/587 \
  127.0.0.5/25 127.0.0.6/25 127.0.0.7/25 127.0.0.8/25 127.0.0.14/25 127.0.0.9/587 127.0.0.9/465 \
  127.0.0.10/587 127.0.0.11/587 127.0.0.10/465 127.0.0.11/465; do
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$hostport") 2>/dev/null && break
    [ "$i" = 100 ] && { echo "bench: nothing listens on $hostport" >&2; exit 1; }
    sleep 0.05
  done
done

conf "$work/send.conf" "host 127.0.0.1" "port 25"
conf "$work/send-delay.conf" "host 127.0.0.3" "port 25"
conf "$work/send-tls.conf" "host 127.0.0.1" "port 587" "tls on" "tls_trust_file $work/ca.pem"
conf "$work/send-pf.conf" "host 127.0.0.5" "port 25"
conf "$work/send-pf-delay.conf" "host 127.0.0.6" "port 25"
conf "$work/sendbags-pf.conf" "host 127.0.0.8" "port 25"
conf "$work/send-each.conf" "host 127.0.0.12" "port 25"
conf "$work/send-each1.conf" "host 127.0.0.13" "port 25"
login=("auth plain" "user bench" "password $secret")
conf "$work/send-587.conf" "host 127.0.0.10" "port 587" "tls on" "tls_trust_file $work/ca.pem" "${login[@]}"
conf "$work/send-465.conf" "host 127.0.0.10" "port 465" "tls on" "tls_starttls off" \
  "tls_trust_file $work/ca.pem" "${login[@]}"
conf "$work/msmtprc" "defaults" "port 25" "tls off" "auth off" "from joe@example.org" \
  "account plain" "host 127.0.0.1" \
  "account delay" "host 127.0.0.4" \
  "account tls" "host 127.0.0.1" "port 587" "tls on" "tls_starttls on" "tls_trust_file $work/ca.pem" \
  "account pf" "host 127.0.0.5" \
  "account pf-delay" "host 127.0.0.7" \
  "account tls-587" "host 127.0.0.11" "port 587" "tls on" "tls_starttls on" "tls_trust_file $work/ca.pem" \
  "${login[@]}" \
  "account each" "host 127.0.0.12" \
  "account each1" "host 127.0.0.13" \
  "account tls-465" "host 127.0.0.11" "port 465" "tls on" "tls_starttls off" "tls_trust_file $work/ca.pem" \
  "${login[@]}" \
  "account default : plain"

# The messages, and the floor's whole streams for the big one: with DATA,
# and with one BDAT LAST (the text only with CR LF, not dot-stuffed).
printf 'Subject: one line\n\nHello.\n' >"$work/one"
python3 -c '
import sys
line = b"x" * 77 + b"\n"
sys.stdout.buffer.write(b"Subject: big\n\n" + line * ((10 << 20) // 78))' >"$work/big"
python3 - "$work/big" "$work/big.stream" "$work/big.bdat" <<'PY'
import sys
text = open(sys.argv[1], "rb").read()
lines = text.split(b"\n")
if lines[-1] == b"":
    lines.pop()
body = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
head = (b"EHLO floor.test\r\nMAIL FROM:<joe@example.org>\r\n"
        b"RCPT TO:<bob@example.org>\r\n")
open(sys.argv[2], "wb").write(head + b"DATA\r\n" + body + b".\r\nQUIT\r\n")
raw = b"".join(l + b"\r\n" for l in lines)
open(sys.argv[3], "wb").write(head + b"BDAT %d LAST\r\n" % len(raw) + raw + b"QUIT\r\n")
PY
rcpts=$(for i in $(seq 1 100); do printf 'r%d@example.org ' "$i"; done)

export TZ=UTC BAGS="$work/bags"
send="$build/send -f joe@example.org"
msmtp="msmtp -C $work/msmtprc"

drain() {  # drain NAME DIR ENV...: sendmail -q until none of DIR's $queued files is left, each run
  # measured into NAME; how many runs it took in $flushes
  local name=$1 dir=$2 left=$queued now
  shift 2
  flushes=0
  while [ "$left" -gt 0 ]; do
    flushes=$((flushes + 1))
    if ! "$work/measure" /dev/null "$work/$name.sendmail.m" "$@" "$work/sendmail" -q; then
      echo "bench: sendmail -q ($name) failed in run $flushes; once more, to see why:" >&2
      env "$@" "$work/sendmail" -q 2>&1 | tail -5 >&2
      exit 1
    fi
    now=$(find "$dir" -maxdepth 1 -type f ! -name '.*' | wc -l)
    if [ "$now" -ge "$left" ]; then
      echo "bench: sendmail -q ($name) run $flushes delivered nothing of the $left left" >&2
      exit 1
    fi
    left=$now
  done
}

counted() {  # counted LOG N: the proxy logs a connection only once both sides closed
  local i
  for i in $(seq 1 100); do
    [ "$(wc -l <"$1")" -ge "$2" ] && return
    sleep 0.05
  done
  echo "bench: $1 has fewer than $2 counts" >&2
  exit 1
}

bench() {  # bench NAME INPUT TOOL COMMAND [TOOL COMMAND...]
  local name=$1 input=$2; shift 2
  local tools=() cmds=() i
  while [ $# -gt 0 ]; do tools+=("$1"); cmds+=("$2"); shift 2; done
  # One run each first, to warm caches and to stop on a tool that fails.
  for i in "${!tools[@]}"; do
    # shellcheck disable=SC2086  # the commands are word lists
    env ${cmds[$i]} <"$input" >"$work/$name.${tools[$i]}.log" 2>&1 || {
      echo "bench: $name: ${tools[$i]} failed:" >&2
      tail -5 "$work/$name.${tools[$i]}.log" >&2
      exit 1
    }
  done
  for i in "${tools[@]}"; do
    # Through a delay proxy, the probe's and the warm-up's counts do not count.
    [ -e "$work/$name.$i.turns" ] || continue
    counted "$work/$name.$i.turns" 2
    : >"$work/$name.$i.turns"
  done
  for _ in $(seq 1 "$runs"); do
    for i in "${!tools[@]}"; do
      # shellcheck disable=SC2086
      "$work/measure" "$input" "$work/$name.${tools[$i]}.m" ${cmds[$i]} || {
        echo "bench: $name: ${tools[$i]} failed in a timed run" >&2
        exit 1
      }
    done
  done
}

bench start-up /dev/null \
  send "$build/send --version" \
  msmtp "msmtp --version"
bench one-line "$work/one" \
  send "MAILSERVER=127.0.0.1 $send bob@example.org" \
  send-C "$send -C$work/send.conf bob@example.org" \
  msmtp "$msmtp bob@example.org"
bench 10MiB "$work/big" \
  send "MAILSERVER=127.0.0.1 $send bob@example.org" \
  send-C "$send -C$work/send.conf bob@example.org" \
  msmtp "$msmtp bob@example.org" \
  floor "$work/floor 127.0.0.1 25 $work/big.stream"
bench 100-rcpt "$work/one" \
  send "MAILSERVER=127.0.0.1 $send $rcpts" \
  send-C "$send -C$work/send.conf $rcpts" \
  msmtp "$msmtp $rcpts"
bench delay "$work/one" \
  send "MAILSERVER=127.0.0.2 $send $rcpts" \
  send-C "$send -C$work/send-delay.conf $rcpts" \
  msmtp "$msmtp -a delay $rcpts"
bench tls-10MiB "$work/big" \
  send-C "$send -C$work/send-tls.conf bob@example.org" \
  msmtp "$msmtp -a tls bob@example.org"
bench pf-10MiB "$work/big" \
  send-C "$send -C$work/send-pf.conf bob@example.org" \
  msmtp "$msmtp -a pf bob@example.org" \
  floor "$work/floor 127.0.0.5 25 $work/big.bdat"
bench pf-delay "$work/one" \
  send-C "$send -C$work/send-pf-delay.conf $rcpts" \
  msmtp "$msmtp -a pf-delay $rcpts"
bench tls-587 "$work/one" \
  send-C "$send -C$work/send-587.conf bob@example.org" \
  msmtp "$msmtp -a tls-587 bob@example.org"
bench tls-465 "$work/one" \
  send-C "$send -C$work/send-465.conf bob@example.org" \
  msmtp "$msmtp -a tls-465 bob@example.org"
bench each-reply "$work/one" \
  send-C "$send -C$work/send-each.conf bob@example.org eve@example.org" \
  send-C1 "$send -C$work/send-each1.conf bob@example.org eve@example.org" \
  msmtp "$msmtp -a each bob@example.org eve@example.org" \
  msmtp1 "$msmtp -a each1 bob@example.org eve@example.org"

for t in "${turns[@]}"; do
  case $t in pf-bags.* | pf-queue.*) ;; *) counted "$work/$t.turns" "$runs" ;; esac
done

# 1000 notices delivered by sendbags in one connection, made anew for each
# run (a delivered bag is removed).
makebags() {  # makebags [N]: N bags (1000)
  mkdir -p "$work/bagdir"
  python3 - "$work/bagdir" "${1:-1000}" <<'PY'
import os, sys
notice = (b"From: mailer-daemon@bench\nTo: joe@example.org\nDate: 22 Dec 26 00:00:00\n"
          b"Subject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n"
          b" address: eve@example.org\n reason : 550 no such user\n\n\n"
          b" --- Message follows: --- (may be truncated if long)\n\nSubject: hi\r\n\r\nHello.\r\n")
for i in range(int(sys.argv[2])):
    path = os.path.join(sys.argv[1], "%x.BAG" % (0x5c679000 + i))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, b"#! rmail %d joe@example.org\n" % len(notice) + notice)
    os.close(fd)
PY
}
makebags
MAILSERVER=127.0.0.1 "$build/sendbags" "$work/bagdir" >"$work/bags.log" 2>&1 || {
  echo "bench: sendbags failed:" >&2; tail -5 "$work/bags.log" >&2; exit 1; }
for _ in $(seq 1 "$runs"); do
  makebags
  MAILSERVER=127.0.0.1 "$work/measure" /dev/null "$work/1000-bags.sendbags.m" "$build/sendbags" "$work/bagdir" || {
    echo "bench: sendbags failed in a timed run" >&2; exit 1; }
done

# 1000 bags through the delay proxy to Postfix: the figure is the round
# trips a bag, the same in every run, so three runs at most (one is a
# minute while every bag costs a round trip).
bagruns=$((runs < 3 ? runs : 3))
makebags 10
"$build/sendbags" -C"$work/sendbags-pf.conf" "$work/bagdir" >"$work/pf-bags.log" 2>&1 || {
  echo "bench: sendbags through the delay to Postfix failed:" >&2; tail -5 "$work/pf-bags.log" >&2; exit 1; }
counted "$work/pf-bags.sendbags.turns" 2
: >"$work/pf-bags.sendbags.turns"
for _ in $(seq 1 "$bagruns"); do
  makebags
  "$work/measure" /dev/null "$work/pf-bags.sendbags.m" "$build/sendbags" -C"$work/sendbags-pf.conf" "$work/bagdir" || {
    echo "bench: sendbags through the delay to Postfix failed in a timed run" >&2; exit 1; }
done
counted "$work/pf-bags.sendbags.turns" "$bagruns"

# 50 bags to the relay that writes each reply on its own: pipelined (-C)
# and one command at a time (without).
for _ in $(seq 1 "$runs"); do
  for how in sendbags-C sendbags; do
    makebags 50
    args=("$work/bagdir")
    [ "$how" = sendbags-C ] && args=(-C"$work/send-each.conf" "$work/bagdir")
    MAILSERVER=127.0.0.12 "$work/measure" /dev/null "$work/each-bags.$how.m" "$build/sendbags" "${args[@]}" || {
      echo "bench: $how to the relay that writes each reply on its own failed" >&2; exit 1; }
  done
done

# N queued messages flushed to Postfix through the delay proxy, once: as
# many sendmail -q as it takes (the front end delivers only so many a run),
# their figures added up, then each Message-ID looked for in Postfix's log.
mkdir -p "$work/xdg/send"
conf "$work/xdg/send/config" "host 127.0.0.14" "port 25"
ln -s "$build/send" "$work/sendmail"
python3 "$here/makequeue.py" "$work/queue" "$work/xdg/send/config" "$queued"
qenv=(QUEUE="$work/queue" XDG_CONFIG_HOME="$work/xdg" BAGS="$work/queue-bags")
counted "$work/pf-queue.sendmail.turns" 1  # the probe's
: >"$work/pf-queue.sendmail.turns"
drain pf-queue "$work/queue" "${qenv[@]}"
counted "$work/pf-queue.sendmail.turns" "$flushes"
python3 "$here/maillogcheck.py" "$work/postfix/maillog" "$queued" >"$work/pf-queue.check"

# The same N flushed straight to Postfix (no delay): round trips cost
# nothing, and a message's share is mostly its recording, each one as soon
# as the reply behind its own is read.
mkdir -p "$work/xdg-flush/send"
conf "$work/xdg-flush/send/config" "host 127.0.0.5" "port 25"
python3 "$here/makequeue.py" "$work/queue-flush" "$work/xdg-flush/send/config" "$queued"
fenv=(QUEUE="$work/queue-flush" XDG_CONFIG_HOME="$work/xdg-flush" BAGS="$work/queue-bags")
drain pf-flush "$work/queue-flush" "${fenv[@]}"

python3 "$here/summarize.py" "$work" "$runs" "$queued"
