#!/usr/bin/env python3
"""Soak of kelvaro-host's store: PostCharge messages from exchange-sim
through the host into SQLite, the link dropped after every round.

    soak_store.py --bin BUILD/bin [--messages 1000000] [--per-round 10000] [--dir /dev/shm]

The host listens; each round a new simulator connects, sends its calls at
once (one in 50 without a room, which the driver refuses), waits for every
answer and hangs up: a link drop per round.  At the end the store must hold
exactly the calls the simulator saw acknowledged without a refusal, each
once, none marked a duplicate, with PRAGMA integrity_check ok, and the host's
resident memory must not grow from the middle of the run to its end by more
than max(1 MiB, 5 %).  The store, the event log and the trace go to --dir
(tmpfs by default: the soak is about what is kept and the memory, not about
the disk; bench_e2e.py measures the disk).  Exit status 0 when everything
held, 1 otherwise; the figures are printed either way.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def scenario(round_, count):
    lines = []
    for i in range(count):
        number = "S%d-%d" % (round_, i)
        if i % 50 == 25:
            lines.append("at 0.1 send PostCharge CalledNumber=%s Duration=5 Charge=1.00" % number)
        else:
            lines.append("at 0.1 send PostCharge Room=%d CalledNumber=%s Duration=%d Charge=%d.%02d Impulses=%d "
                         "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\""
                         % (100 + i % 400, number, 30 + i % 3000, i % 90, i % 100, 1 + i % 7))
    lines.append("at 0.2 end")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--messages", type=int, default=1000000)
    parser.add_argument("--per-round", type=int, default=10000)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    bindir = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix="kelvaro-soak-store-", dir=args.dir)
    # The driver writes its trace beside the program: a copy of the program
    # in the work folder keeps the trace there.
    host_copy = os.path.join(work, "kelvaro-host")
    shutil.copy2(os.path.join(bindir, "kelvaro-host"), host_copy)
    store = os.path.join(work, "store.db")
    port = free_port()
    host = subprocess.Popen([host_copy, "--listen", "127.0.0.1:%d" % port, "--no-stdin",
                             "--driver", os.path.join(bindir, "libKelvaroXml.so"),
                             "--store", store, "--log", os.path.join(work, "host.log"),
                             "--interface-name", "soak"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "host.err"), "w"))
    failures = []
    expected, refused, sent, unanswered = set(), 0, 0, 0
    memory = []
    started = time.monotonic()
    try:
        time.sleep(0.5)
        rounds = (args.messages + args.per_round - 1) // args.per_round
        for round_ in range(rounds):
            count = min(args.per_round, args.messages - round_ * args.per_round)
            path = os.path.join(work, "round.scenario")
            with open(path, "w") as f:
                f.write(scenario(round_, count))
            summary_path = os.path.join(work, "summary.json")
            sim = subprocess.run([os.path.join(bindir, "exchange-sim"), "--connect", "127.0.0.1:%d" % port,
                                  "--scenario", path, "--quiet", "--linger", "30", "--run-for", "600",
                                  "--summary-json", summary_path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
            with open(summary_path) as f:
                summary = json.load(f)
            for m in summary["messages"]:
                if m["command"] != "PostCharge":
                    continue
                sent += 1
                # A refusal follows the positive answer; the room's absence
                # is what makes it one, whether or not its answer came in time.
                if m["negative"] > 0 or "Room" not in m["fields"]:
                    refused += 1
                elif m["positive"] > 0:
                    expected.add(m["fields"]["CalledNumber"])
                else:
                    unanswered += 1
            for name in os.listdir(work):
                if name.endswith(".trace"):
                    os.unlink(os.path.join(work, name))
            memory.append(rss_kib(host.pid))
            if sim.returncode not in (0, 1):
                failures.append("round %d: the simulator ended with %d" % (round_, sim.returncode))
            print("round %d: %d sent, rss %d KiB, %.0f s" % (round_, count, memory[-1], time.monotonic() - started),
                  flush=True)
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(60)
        except subprocess.TimeoutExpired:
            host.kill()
            failures.append("the host did not stop")
    elapsed = time.monotonic() - started

    db = sqlite3.connect(store)
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    rows = db.execute("SELECT called_number, count(*), max(duplicate) FROM calls GROUP BY called_number").fetchall()
    links = db.execute("SELECT count(*) FROM link_changes WHERE state = 'down'").fetchone()[0]
    db.close()
    stored = {number for number, _, _ in rows}
    twice = [row for row in rows if row[1] != 1 or row[2] != 0]
    if integrity != "ok":
        failures.append("integrity_check: %s" % integrity)
    if twice:
        failures.append("%d calls stored twice or marked duplicate, e.g. %s" % (len(twice), twice[:3]))
    if stored != expected:
        failures.append("%d acknowledged calls missing, %d stored that were not acknowledged"
                        % (len(expected - stored), len(stored - expected)))
    if unanswered:
        failures.append("%d calls never answered" % unanswered)
    middle, end = memory[len(memory) // 2], memory[-1]
    if end - middle > max(1024, middle // 20):
        failures.append("resident memory grew from %d KiB (middle) to %d KiB (end)" % (middle, end))

    print("kelvaro-host store soak")
    print("  PostCharge messages sent:  %d in %d rounds (%d link drops seen by the driver)" % (sent, len(memory), links))
    print("  refused by the driver:     %d" % refused)
    print("  calls in the store:        %d (expected %d), none twice" % (len(stored), len(expected)) if not twice
          else "  calls in the store:        %d (expected %d)" % (len(stored), len(expected)))
    print("  integrity_check:           %s" % integrity)
    print("  wall time:                 %.1f s (%.0f messages/s)" % (elapsed, sent / elapsed if elapsed else 0))
    print("  VmRSS first/middle/end:    %d / %d / %d KiB" % (memory[0], middle, end))
    shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
