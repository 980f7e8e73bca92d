#!/usr/bin/env bash
# Times build-bench/send against msmtp and a bare floor client, side by side
# in one run, in a private network namespace on loopback only:
#  - start-up: send --version beside msmtp --version;
#  - Postfix's smtp-sink on 127.0.0.1:25: a one-line message, 10 MiB of
#    78-byte lines (also by bench/floor.c) and a message to 100 recipients;
#  - bench/delayproxy.py in front of smtp-sink, 25 ms each way (127.0.0.2-4):
#    100 recipients, with the number of round trips each tool needs;
#  - bench/tlsrelay.py with STARTTLS on 127.0.0.1:587: 10 MiB over TLS.
# Every figure is a median of RUNS runs, the tools taking turns; CPU and
# memory come from the kernel's rusage (bench/measure.c).
# Needs root (smtp-sink drops to "nobody"); installs what is missing.
#   bench/run.sh [RUNS]      (BENCH_KEEP=1 keeps the work directory and its logs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
runs=${1:-11}
build=$top/build-bench
case $runs in '' | *[!0-9]* | 0) echo "bench: RUNS must be a positive number" >&2; exit 1 ;; esac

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
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
chmod 755 "$work"
ip link set lo up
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
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/relay.ext"
openssl x509 -req -in "$work/relay.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/relay.ext" -out "$work/relay.pem" 2>/dev/null

# The relays; timeout stops each by itself should this script be killed.
life=$((600 + runs * 120))
touch "$work/delay.send.turns" "$work/delay.send-C.turns" "$work/delay.msmtp.turns"
timeout "$life" /usr/sbin/smtp-sink -u nobody 127.0.0.1:25 1024 &
pids+=($!)
timeout "$life" python3 "$here/delayproxy.py" 127.0.0.1:25 0.025 \
  127.0.0.2:25="$work/delay.send.turns" 127.0.0.3:25="$work/delay.send-C.turns" \
  127.0.0.4:25="$work/delay.msmtp.turns" &
pids+=($!)
timeout "$life" python3 "$here/tlsrelay.py" 127.0.0.1:587 "$work/relay.pem" "$work/relay.key" &
pids+=($!)
for hostport in 127.0.0.1/25 127.0.0.2/25 127.0.0.3/25 127.0.0.4/25 127.0.0.1/587; do
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$hostport") 2>/dev/null && break
    [ "$i" = 100 ] && { echo "bench: nothing listens on $hostport" >&2; exit 1; }
    sleep 0.05
  done
done

conf() {  # conf FILE LINES...: a configuration file, private as it must be
  local file=$1; shift
  printf '%s\n' "$@" >"$file"
  chmod 600 "$file"
}
conf "$work/send.conf" "host 127.0.0.1" "port 25"
conf "$work/send-delay.conf" "host 127.0.0.3" "port 25"
conf "$work/send-tls.conf" "host 127.0.0.1" "port 587" "tls on" "tls_trust_file $work/ca.pem"
conf "$work/msmtprc" "defaults" "port 25" "tls off" "auth off" "from joe@example.org" \
  "account plain" "host 127.0.0.1" \
  "account delay" "host 127.0.0.4" \
  "account tls" "host 127.0.0.1" "port 587" "tls on" "tls_starttls on" "tls_trust_file $work/ca.pem" \
  "account default : plain"

# The messages, and the floor's whole stream for the big one.
printf 'Subject: one line\n\nHello.\n' >"$work/one"
python3 -c '
import sys
line = b"x" * 77 + b"\n"
sys.stdout.buffer.write(b"Subject: big\n\n" + line * ((10 << 20) // 78))' >"$work/big"
python3 - "$work/big" "$work/big.stream" <<'PY'
import sys
text = open(sys.argv[1], "rb").read()
lines = text.split(b"\n")
if lines[-1] == b"":
    lines.pop()
body = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
head = (b"EHLO floor.test\r\nMAIL FROM:<joe@example.org>\r\n"
        b"RCPT TO:<bob@example.org>\r\nDATA\r\n")
open(sys.argv[2], "wb").write(head + body + b".\r\nQUIT\r\n")
PY
rcpts=$(for i in $(seq 1 100); do printf 'r%d@example.org ' "$i"; done)

export TZ=UTC BAGS="$work/bags"
send="$build/send -f joe@example.org"
msmtp="msmtp -C $work/msmtprc"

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
  [ "$name" != delay ] || for i in send send-C msmtp; do
    # The probe's and the warm-up's counts do not count.
    counted "$work/delay.$i.turns" 2
    : >"$work/delay.$i.turns"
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

for tool in send send-C msmtp; do counted "$work/delay.$tool.turns" "$runs"; done

# 1000 notices delivered by sendbags in one connection, made anew for each
# run (a delivered bag is removed).
makebags() {
  mkdir -p "$work/bagdir"
  python3 - "$work/bagdir" <<'PY'
import os, sys
notice = (b"From: mailer-daemon@bench\nTo: joe@example.org\nDate: 22 Dec 26 00:00:00\n"
          b"Subject: undeliverable mail\n\nThe following address(es) were undeliverable.\n\n"
          b" address: eve@example.org\n reason : 550 no such user\n\n\n"
          b" --- Message follows: --- (may be truncated if long)\n\nSubject: hi\r\n\r\nHello.\r\n")
for i in range(1000):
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

python3 "$here/summarize.py" "$work" "$runs"
