#!/usr/bin/env python3
"""Prints the benchmark table from bench/run.sh's work directory: medians of
wall time, CPU time and peak memory for each case and tool, the ratios, the
round trips through the delay proxy (counted, and the wall time in round
trips of 50 ms), and the targets with whether each was met. pf-queue, the
flush of QUEUED queued messages, is one run of as many sendmail -q as it
took: their figures added up, then a message's share.
  summarize.py WORK RUNS QUEUED"""
import os
import statistics
import sys

CASES = ["start-up", "one-line", "10MiB", "100-rcpt", "delay", "tls-10MiB", "1000-bags",
         "pf-10MiB", "pf-delay", "tls-587", "tls-465", "pf-bags", "each-reply", "each-bags"]
RTT = 50.0  # ms, the delay proxy's round trip
BAGS = 1000  # in each run of pf-bags
LABELS = {"send": "send", "send-C": "send -C", "msmtp": "msmtp", "floor": "floor", "sendbags": "sendbags",
          # Against the relay that writes each reply on its own: without
          # PIPELINING (1), and sendbags with -C.
          "send-C1": "send -C, 1", "msmtp1": "msmtp, 1", "sendbags-C": "sendbags -C"}
# (numerator, denominator, label) ratio rows, where both were run.
RATIOS = [("send", "msmtp", None), ("send-C", "msmtp", None), ("send", "floor", None), ("send-C", "floor", None)]


def load(work, case, tool):
    path = "%s/%s.%s.m" % (work, case, tool)
    if not os.path.exists(path):
        return None
    rows = [[int(x) for x in line.split()] for line in open(path) if line.strip()]
    bad = [r for r in rows if r[4] != 0]
    if bad:
        sys.exit("summarize: %s %s exited with status %d" % (case, tool, bad[0][4]))
    fig = {
        "wall": statistics.median(r[0] for r in rows) / 1000,
        "cpu": statistics.median(r[1] + r[2] for r in rows) / 1000,
        "mem": statistics.median(r[3] for r in rows),
        "n": len(rows),
    }
    turns = "%s/%s.%s.turns" % (work, case, tool)
    if os.path.exists(turns):
        counts = [int(l.split()[1]) for l in open(turns) if l.startswith("turns")]
        if counts:
            fig["turns"] = statistics.median(counts)
            fig["turns-range"] = (min(counts), max(counts))
    return fig


def flush(work, queued, case="pf-queue"):
    """A flush's figures: every sendmail -q of it added up."""
    path = "%s/%s.sendmail.m" % (work, case)
    if not os.path.exists(path):
        return None
    rows = [[int(x) for x in line.split()] for line in open(path) if line.strip()]
    bad = [r for r in rows if r[4] != 0]
    if bad:
        sys.exit("summarize: %s sendmail -q exited with status %d" % (case, bad[0][4]))
    turns = "%s/%s.sendmail.turns" % (work, case)
    counts = [int(l.split()[1]) for l in open(turns) if l.startswith("turns")] if os.path.exists(turns) else []
    checked = "%s/%s.check" % (work, case)
    check = {k: int(v) for k, v in zip(*[iter(open(checked).read().split())] * 2)} if os.path.exists(checked) else None
    return {"runs": len(rows), "wall": sum(r[0] for r in rows) / 1000, "cpu": sum(r[1] + r[2] for r in rows) / 1000,
            "mem": max(r[3] for r in rows), "turns": sum(counts), "n": queued, "case": case,
            "once": check["once"] if check else None, "check": check}


def printflush(q):
    n, case = q["n"], q["case"]
    delayed = q["check"] is not None  # through the proxy, and looked for in the log
    print(("%-10s %-14s %10.2f %10.2f %10d %6s %6s"
           % (case, "sendmail -q", q["wall"], q["cpu"], q["mem"], q["turns"] if delayed else "",
              "%.0f" % (q["wall"] / RTT) if delayed else "")).rstrip())
    print(("%-10s %-14s %10.3f %10.3f %10s %6s %6s"
           % (case, "a message", q["wall"] / n, q["cpu"] / n, "", "%.3f" % (q["turns"] / n) if delayed else "",
              "%.3f" % (q["wall"] / RTT / n) if delayed else "")).rstrip())
    c = q["check"]
    if c:
        print("%-10s %d messages, %d runs; in Postfix's log %d once, %d more often, %d not%s"
              % (case, n, q["runs"], c["once"], c["twice-or-more"], c["missing"],
                 ", %d others" % c["stray"] if c["stray"] else ""))
    else:
        print("%-10s %d messages, %d runs" % (case, n, q["runs"]))
    print()


def main():
    work, runs = sys.argv[1], int(sys.argv[2])
    queued = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    figs = {}
    head = "%-10s %-14s %10s %10s %10s %6s %6s" % ("case", "tool", "wall ms", "cpu ms", "peak KiB", "turns", "trips")
    print(head)
    print("-" * len(head))
    for case in CASES:
        for tool in LABELS:
            f = load(work, case, tool)
            if f is None:
                continue
            figs[case, tool] = f
            turns = trips = ""
            if "turns" in f:
                lo, hi = f["turns-range"]
                turns = "%d" % f["turns"] if lo == hi else "%g (%d-%d)" % (f["turns"], lo, hi)
                trips = "%.2f" % (f["wall"] / RTT)
            print(("%-10s %-14s %10.2f %10.2f %10d %6s %6s"
                   % (case, LABELS[tool], f["wall"], f["cpu"], f["mem"], turns, trips)).rstrip())
        for a, b, label in RATIOS:
            if (case, a) in figs and (case, b) in figs:
                x, y = figs[case, a], figs[case, b]
                r = ["%.2f" % (x[k] / y[k]) if y[k] else "n/a" for k in ("wall", "cpu", "mem")]
                print("%-10s %-14s %10s %10s %10s" % (case, label or LABELS[a] + "/" + LABELS[b], *r))
        print()
    q = flush(work, queued)
    if q:
        printflush(q)
    straight = flush(work, queued, "pf-flush")
    if straight:
        printflush(straight)

    def ratio(case, a, b, key):
        return figs[case, a][key] / figs[case, b][key]

    targets = []
    for tool in ("send-C", "send"):
        c = ratio("10MiB", tool, "floor", "cpu")
        targets.append(("10MiB: %s cpu <= 3x floor" % LABELS[tool], "%.2fx" % c, c <= 3))
        w = ratio("10MiB", tool, "floor", "wall")
        targets.append(("10MiB: %s wall <= 1.2x floor" % LABELS[tool], "%.2fx" % w, w <= 1.2))
    w = ratio("delay", "send-C", "msmtp", "wall")
    targets.append(("delay: send -C wall <= msmtp", "%.2fx" % w, w <= 1))
    t = figs["delay", "send-C"]["turns-range"][1]
    targets.append(("delay: send -C round trips <= 8", "%d" % t, t <= 8))
    for case, most in (("pf-delay", 2.5), ("delay", 3.5), ("tls-587", 6.5), ("tls-465", 5)):
        t = figs[case, "send-C"]["wall"] / RTT
        targets.append(("%s: send -C wall <= %g round trips" % (case, most), "%.2f" % t, t <= most))
    bags = figs.get(("pf-bags", "sendbags"))
    if bags and "turns-range" in bags:
        t = bags["turns-range"][1] / BAGS
        targets.append(("pf-bags: sendbags round trips a bag <= 0.2", "%.3f" % t, t <= 0.2))
    c = ratio("pf-10MiB", "send-C", "floor", "cpu")
    targets.append(("pf-10MiB: send -C cpu <= 3x floor", "%.2fx" % c, c <= 3))
    w = ratio("pf-10MiB", "send-C", "floor", "wall")
    targets.append(("pf-10MiB: send -C wall <= 1.2x floor", "%.2fx" % w, w <= 1.2))
    if ("each-reply", "send-C") in figs:
        w = ratio("each-reply", "send-C", "send-C1", "wall")
        targets.append(("each-reply: pipelined <= one by one", "%.2fx" % w, w <= 1))
        w = ratio("each-bags", "sendbags-C", "sendbags", "wall")
        targets.append(("each-bags: sendbags -C <= without", "%.2fx" % w, w <= 1))
    if q:
        t = q["turns"] / q["n"]
        targets.append(("pf-queue: round trips a message <= 0.05", "%.3f" % t, t <= 0.05))
        c = q["cpu"] / q["n"]
        targets.append(("pf-queue: cpu a message <= 1 ms", "%.3f" % c, c <= 1))
        off = q["n"] - q["once"]
        targets.append(("pf-queue: messages not once in Postfix's log", "%d" % off, off == 0))
    c = ratio("tls-10MiB", "send-C", "msmtp", "cpu")
    targets.append(("tls-10MiB: send -C cpu <= 0.5x msmtp", "%.2fx" % c, c <= 0.5))
    w = ratio("tls-10MiB", "send-C", "msmtp", "wall")
    targets.append(("tls-10MiB: send -C wall <= msmtp", "%.2fx" % w, w <= 1))

    bags = figs.get(("1000-bags", "sendbags"))
    if bags:
        print("sendbags: %.0f bags a second (1000 in one connection); send: %.0f messages a second"
              " (one-line, one run each)" % (1000 / (bags["wall"] / 1000),
                                               1000 / figs["one-line", "send"]["wall"]))
        print()
    print("%-44s %8s  %s" % ("target", "figure", "result"))
    print("-" * 64)
    for name, figure, met in targets:
        print("%-44s %8s  %s" % (name, figure, "met" if met else "not met"))
    print()
    print("Medians of %d runs, the tools taking turns. wall: fork to exit; cpu: user +\n"
          "system time of the run from the kernel's rusage, in milliseconds; peak:\n"
          "largest resident set; turns: times the relay answered the client, from\n"
          "connect to the reply to QUIT, through a proxy that delays 25 ms each way\n"
          "(a target takes the largest count); trips: wall time in round trips of\n"
          "50 ms. Relays: smtp-sink; for delay, the proxy in front of it; for\n"
          "tls-10MiB, tlsrelay.py with STARTTLS; pf-: Postfix (PIPELINING, CHUNKING),\n"
          "for pf-delay and pf-bags (1000 bags a run, median of %d) through the\n"
          "proxy; tls-587 (STARTTLS) and tls-465 (implicit TLS): tlsrelay.py with\n"
          "CHUNKING and AUTH PLAIN through the proxy. floor: bench/floor.c, the\n"
          "prebuilt pipelined stream and nothing else (for pf-10MiB: BDAT LAST).\n"
          "each-: bench/eachreply.py, a reply a write with Nagle on, offering\n"
          "PIPELINING (\", 1\": another that does not); each-bags: 50 bags a run.\n"
          "pf-queue: one flush of queued messages by sendmail -q to Postfix through\n"
          "the proxy, the sums over its runs (peak: the largest), then a message's\n"
          "share (turns: round trips a message). pf-flush: as many again straight to\n"
          "Postfix, where a message's share is mostly its recording."
          % (runs, figs.get(("pf-bags", "sendbags"), {}).get("n", 0)))

if __name__ == "__main__":
    main()
