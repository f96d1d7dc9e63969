#!/usr/bin/python3
"""Paired fetches against two running servidorqor on this machine that serve the same database: A and
B (say, two allocator settings). Alternately A then B and B then A, each fetches the whole of a table
through an on-demand provider, round-robin over a few sessions of its own, timed until the answer has
been read; each server's CPU is summed over its fetches. On a shared machine the load moves a single
rate by tens of percent, but the two fetches of a pair meet about the same load, so the median of the
pairs' ratios tells a few percent apart. Prints "<name> <value> <unit>" and "ratio <name> <value>"
lines, like qorbench; exits 1 when a fetch returns another row count. Bounded by --pairs.

  bench/fetch_pairs.py --port-a 211 --port-b 212 --table QORBENCH_PAIRS --rows 100000

The table must exist in the database both serve (docs/performance.md, "Memory after large fetches",
shows one way to make it). The password of the client and of the manager console is QOR_PASSWORD.
"""
import argparse
import os
import statistics
import sys
import time

from resilience_probe import Client, report, server_pid, status_kib


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


class Side:
    """One server: its console (it admits other users only while one is connected) and its sessions."""

    def __init__(self, port, password, table, sessions):
        self.pid = server_pid(port)
        self.console = Client(port, timeout=120)
        if "session" not in self.console.login("GerenciadorQOR", password):
            sys.exit(f"fetch_pairs: the console cannot log in on port {port}")
        self.sessions = []
        for _ in range(sessions):
            c = Client(port, timeout=120)
            if "session" not in c.login("qorbench", password):
                sys.exit(f"fetch_pairs: the client cannot log in on port {port}")
            self.sessions.append((c, c.call("TQOR", "GetProviderName", [table, ""])["result"][0]))
        self.query = f"select * from {table}"
        self.times, self.cpu, self.next = [], 0.0, 0

    def fetch(self, rows):
        c, dsp = self.sessions[self.next % len(self.sessions)]
        self.next += 1
        cpu0, t0 = cpu_seconds(self.pid), time.perf_counter()
        answer = c.call("TQOR", "AS_GetRecords", [dsp, -1, self.query, []])
        t = time.perf_counter() - t0
        self.cpu += cpu_seconds(self.pid) - cpu0
        got = answer["result"][0].count("<ROW ") if "result" in answer else -1
        if got != rows:
            sys.exit(f"fetch_pairs: {got} rows fetched, not {rows}: {str(answer)[:200]}")
        return t


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port-a", type=int, required=True)
    p.add_argument("--port-b", type=int, required=True)
    p.add_argument("--table", required=True)
    p.add_argument("--rows", type=int, required=True, help="rows the table holds")
    p.add_argument("--pairs", type=int, default=40)
    p.add_argument("--sessions", type=int, default=4, help="sessions on each server")
    args = p.parse_args()
    password = os.environ.get("QOR_PASSWORD")
    if not password:
        sys.exit("fetch_pairs: set QOR_PASSWORD")
    a, b = (Side(port, password, args.table, args.sessions) for port in (args.port_a, args.port_b))
    for side in (a, b):  # the first fetch of each makes the provider's statement
        side.fetch(args.rows)
        side.cpu = 0.0
    ratios = []
    for i in range(args.pairs):
        first, second = (a, b) if i % 2 == 0 else (b, a)
        t = {first: first.fetch(args.rows), second: second.fetch(args.rows)}
        a.times.append(t[a])
        b.times.append(t[b])
        ratios.append(t[b] / t[a])
    time.sleep(2)  # as qorbench reads memory after a step
    report("fetch_pairs", args.pairs, "pairs")
    for name, side in (("a", a), ("b", b)):
        report(f"fetch_{name}_median", round(1000 * statistics.median(side.times), 1), "ms")
        report(f"fetch_{name}_server_cpu", round(1000 * side.cpu / args.pairs, 1), "ms/fetch")
        report(f"fetch_{name}_rss_after", round(status_kib(side.pid, "VmRSS") / 1024, 1), "MiB")
    print(f"ratio fetch_b_vs_a_time {statistics.median(ratios):.3f}")
    print(f"ratio fetch_b_vs_a_cpu {b.cpu / a.cpu:.3f}", flush=True)


if __name__ == "__main__":
    main()
