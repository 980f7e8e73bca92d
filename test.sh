#!/usr/bin/env bash
# Builds send and runs every test: the unit and end-to-end suites on a plain
# build, again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# under valgrind's memcheck; then each fuzz target for a bounded time.
# Each stage says what it runs, each suite its time budget, and after each
# run of the suites every skipped test is listed with its reason.
#   ./test.sh          everything
#   ./test.sh --quick  the plain build's suites only
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
quick=${1:-}
fuzz_seconds=${FUZZ_SECONDS:-20}
suite_seconds=600  # for a suite that sets no budget of its own
stages=4
[ "$quick" != --quick ] || stages=1
stage=0
started=$SECONDS

step() {
  stage=$((stage + 1))
  started=$SECONDS
  printf '\n==== [%d/%d] %s ====\n' "$stage" "$stages" "$*"
}
stepdone() { printf '==== [%d/%d] done in %ds\n' "$stage" "$stages" $((SECONDS - started)); }

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  echo "building $dir/ ($*)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

# suites DIR [ctest selection...]: a line for each suite about to run, with
# its time budget; GoogleTest's cases are counted by their test suite.
suites() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --show-only=json-v1 "$@" | python3 -c '
import collections, json, os, sys
default = int(sys.argv[1])
tests = json.load(sys.stdin)["tests"]
groups = collections.OrderedDict()
for t in tests:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    budget = int(props.get("TIMEOUT", default))
    cmd = t.get("command") or [""]
    if any("SKIPPED" in r for r in props.get("SKIP_REGULAR_EXPRESSION", [])):
        # A case discovered from a GoogleTest program: Suite.Case.
        key = ("%s %s" % (os.path.basename(cmd[0]), t["name"].split(".")[0]), budget)
    elif t["name"].startswith("e2e_") and "." in t["name"]:
        # A test method of an end-to-end suite: e2e_SUITE.Class.test_name.
        key = (t["name"].split(".")[0], budget)
    else:
        key = (t["name"], budget)
    groups[key] = groups.get(key, 0) + 1
gtest = False
for (name, budget), n in groups.items():
    what = "%d cases, %ds each" % (n, budget) if n > 1 else "%ds" % budget
    print("  %-40s %s" % (name, what))
    gtest = gtest or " " in name
print("%d tests in %d suites" % (len(tests), len(groups)))
if not gtest and sys.argv[2] == "all":
    print("skipped: the unit tests (GoogleTest was not found: Debian packages libgtest-dev and libgmock-dev)")
    if os.environ.get("CI"):
        sys.exit("under CI the unit tests must run")
' "$suite_seconds" "$([ $# = 0 ] && echo all || echo some)"
}

# skipped DIR: every test the last ctest run in DIR skipped, with the reason
# its output gives: GoogleTest's GTEST_SKIP message, unittest's skipTest
# reason, a shell test's "skipped: ..." line. A skip without one is said so.
skipped() {
  python3 - "$1/Testing/Temporary/LastTest.log" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
found = []
for block in re.split(r"^\d+/\d+ Testing: ", text, flags=re.M)[1:]:
    name = block.split("\n", 1)[0].strip()
    m = re.search(r"^Output:\n-+\n(.*?)<end of output>", block, re.S | re.M)
    out = m.group(1) if m else ""
    reasons = []
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] Case (n ms)".
    for g in re.finditer(r"^\S+:\d+: Skipped\n(.*?)^\[  SKIPPED \] (\S+) \(", out, re.S | re.M):
        reasons.append((g.group(2), g.group(1).strip()))
    # unittest -v: "test_x (module.Class.test_x) ... skipped 'reason'", the
    # "... skipped" on a line of its own after a docstring's.
    case = None
    for line in out.split("\n"):
        c = re.match(r"(\S+) \((\S+)\)", line)
        if c:
            case = c.group(2)
        u = re.search(r"\.\.\. skipped '(.*)'$", line)
        if u:
            reasons.append(("%s %s" % (name, case or "?"), u.group(1)))
    for s in re.finditer(r"^skipped: (.*)$", out, re.M):
        reasons.append((name, s.group(1)))
    whole = re.search(r"^Skip regular expression found|^Test Skipped|SKIP_RETURN_CODE", block, re.M)
    if whole and not reasons:
        reasons.append((name, ""))
    found += reasons
for name, why in found:
    print("  skipped %s: %s" % (name, why or "NO REASON GIVEN"))
print("%d skipped" % len(found))
PY
}

suiterun() {  # suiterun DIR [ctest selection...]: the suites, then what they skipped
  local dir=$1 status=0
  shift
  suites "$dir" "$@"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout "$suite_seconds" "$@" || status=$?
  skipped "$dir"
  return $status
}

if [ "$quick" != --quick ]; then
  step "fuzzing: clang++ build in build-fuzz/, then each target for ${fuzz_seconds}s"
  CXX=clang++ build build-fuzz -DSEND_FUZZ=ON -DSEND_TESTS=OFF
  fuzz/run.sh build-fuzz "$fuzz_seconds"
  stepdone

  step "every suite on the sanitized build (address, undefined) in build-asan/"
  build build-asan -DSEND_SANITIZE=ON
  suiterun build-asan
  stepdone
fi

if [ "$quick" != --quick ]; then
  step "the end-to-end suites with build/send under valgrind memcheck"
  build build
  SEND_WRAPPER="valgrind -q --error-exitcode=86 --leak-check=no" suiterun build -R '^e2e_'
  stepdone
  step "every suite on the plain build in build/"
else
  step "every suite on the plain build in build/"
  build build
fi
suiterun build
stepdone
echo "all stages passed in $SECONDS s"
