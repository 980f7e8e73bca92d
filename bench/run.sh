#!/usr/bin/env bash
# Times build/send against msmtp on the same work, side by side in one run,
# with Postfix's smtp-sink as the relay on 127.0.0.1:25 in a private network
# namespace. Needs root (smtp-sink drops to "nobody"); installs smtp-sink,
# msmtp, hyperfine and GNU time when missing.
#   bench/run.sh [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
runs=${1:-20}

if [ -z "${SEND_BENCH_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench: run as root (smtp-sink must drop to an unprivileged user)" >&2
    exit 1
  fi
  need=()
  [ -x /usr/sbin/smtp-sink ] || need+=(postfix)
  command -v msmtp >/dev/null || need+=(msmtp)
  command -v hyperfine >/dev/null || need+=(hyperfine)
  [ -x /usr/bin/time ] || need+=(time)
  if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$top/build" -j"$(nproc)" >/dev/null
  SEND_BENCH_INSIDE=1 exec unshare --net --mount "$0" "$@"
fi

work=$(mktemp -d)
trap 'kill $sink 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
ip link set lo up
printf 'smtp\t25/tcp\n' >"$work/services"
printf '127.0.0.1\tlocalhost\n' >"$work/hosts"
printf 'hosts: files\nservices: files\n' >"$work/nsswitch.conf"
for f in services hosts nsswitch.conf; do mount --bind "$work/$f" "/etc/$f"; done

/usr/sbin/smtp-sink -u nobody 127.0.0.1:25 1024 &
sink=$!
sleep 0.3

cat >"$work/msmtprc" <<CONF
account default
host 127.0.0.1
port 25
tls off
auth off
from joe@example.org
CONF
chmod 600 "$work/msmtprc"

# The three messages.
printf 'Subject: one line\n\nHello.\n' >"$work/one"
python3 -c '
import sys
line = b"x" * 77 + b"\n"
sys.stdout.buffer.write(b"Subject: big\n\n" + line * ((10 << 20) // 78))' >"$work/big"
cp "$work/one" "$work/many"
rcpts=$(for i in $(seq 1 100); do printf 'r%d@example.org ' "$i"; done)

export TZ=UTC BAGS="$work/bags" MAILSERVER=127.0.0.1
send="$top/build/send -f joe@example.org"
msmtp="msmtp -C $work/msmtprc"

bench() {  # bench NAME MESSAGE RECIPIENTS
  local name=$1 msg=$2 to=$3
  hyperfine -N --runs "$runs" --warmup 2 --export-json "$work/$name.json" \
    --input "$msg" -n send "$send $to" -n msmtp "$msmtp $to" >/dev/null 2>&1 ||
  hyperfine --runs "$runs" --warmup 2 --export-json "$work/$name.json" \
    -n send "$send $to < $msg >/dev/null 2>&1" -n msmtp "$msmtp $to < $msg" >/dev/null 2>&1
  for tool in send msmtp; do
    local cmd=$send
    [ $tool = msmtp ] && cmd=$msmtp
    for _ in $(seq 1 "$runs"); do
      /usr/bin/time -f '%e %U %S %M' -a -o "$work/$name.$tool.time" $cmd $to <"$msg" >/dev/null 2>&1
    done
  done
}
bench one-line "$work/one" "bob@example.org"
bench 10MiB "$work/big" "bob@example.org"
bench 100-rcpt "$work/many" "$rcpts"

python3 "$here/summarize.py" "$work" one-line 10MiB 100-rcpt
