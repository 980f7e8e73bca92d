#!/usr/bin/env python3
"""Prints the benchmark table: medians of wall time (hyperfine), CPU time
and peak memory (GNU time) for send and msmtp, and their ratios."""
import json
import statistics
import sys


def main():
    work, names = sys.argv[1], sys.argv[2:]
    print("%-9s %-6s %12s %12s %12s" % ("work", "tool", "wall ms", "cpu ms", "peak KiB"))
    for name in names:
        results = {r["command"]: r for r in json.load(open("%s/%s.json" % (work, name)))["results"]}
        row = {}
        for tool in ("send", "msmtp"):
            lines = [l.split() for l in open("%s/%s.%s.time" % (work, name, tool)) if l[0].isdigit()]
            cpu = statistics.median(float(u) + float(s) for _, u, s, _ in lines) * 1000
            mem = statistics.median(int(m) for *_, m in lines)
            wall = results[tool]["median"] * 1000
            row[tool] = (wall, cpu, mem)
            print("%-9s %-6s %12.2f %12.1f %12d" % (name, tool, wall, cpu, mem))
        ratio = ["%.2f" % (a / b) if b else "n/a" for a, b in zip(row["send"], row["msmtp"])]
        print("%-9s %-6s %12s %12s %12s" % (name, "ratio", *ratio))
    print("(cpu: user + system, 10 ms resolution; ratio: send / msmtp)")


if __name__ == "__main__":
    main()
