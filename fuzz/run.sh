#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its seed corpus.
# usage: fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'smtp\t25/tcp\n' >"$work/services"
printf 'hosts: files\nservices: files\n' >"$work/nsswitch.conf"

targets=(serverfile text notice replies config sasl sendmailopts addrlist)
input_seconds=10
echo "fuzzing ${#targets[@]} targets for ${seconds}s each: about $((${#targets[@]} * seconds))s in all"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  cmd=("$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout="$input_seconds"
       -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/fuzz/" "$work/$target" "$here/corpus/$target")
  where=""
  [ "$target" != replies ] || where=", in a network namespace of its own"
  echo "fuzz_$target: ${seconds}s budget, ${input_seconds}s an input at most (libFuzzer, corpus fuzz/corpus/$target$where)"
  started=$SECONDS
  if [ "$target" = replies ]; then
    # It listens on 127.0.0.1:25: only in a network namespace of its own.
    unshare --user --map-root-user --net --mount sh -ec '
      ip link set lo up
      mount --bind "$1/services" /etc/services
      mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf
      shift; exec "$@"' sh "$work" "${cmd[@]}" 2>"$work/$target.log" || { tail -50 "$work/$target.log"; exit 1; }
  else
    "${cmd[@]}" 2>"$work/$target.log" || { tail -50 "$work/$target.log"; exit 1; }
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  echo "fuzz_$target: ${runs:-?} inputs run in $((SECONDS - started))s, no findings"
done
echo "fuzzing: no findings"
