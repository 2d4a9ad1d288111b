#!/usr/bin/env python3
"""End-to-end benchmark of kelvaro-host with exchange-sim, side by side:

  1. idle CPU of kelvaro-host linked to an idle simulator, over 10 s
     (goal: below 1 % of one core);
  2. PostCharge throughput from the simulator to the JSON records, with
     the per-record fsync on and off (messages per second).

    bench_e2e.py --bin BUILD/bin [--idle-seconds 10] [--messages 2000]

Not a test: it measures and prints, and never fails on a figure.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time


def start(bindir, workdir, name, scenario, host_args):
    path = os.path.join(workdir, name + ".scenario")
    with open(path, "w") as f:
        f.write(scenario)
    ready = os.path.join(workdir, name + ".ready")
    sim = subprocess.Popen([os.path.join(bindir, "exchange-sim"), "--quiet", "--scenario", path,
                            "--ready-file", ready, "--run-for", "300"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(ready):
        if time.monotonic() > deadline:
            sim.kill()
            raise RuntimeError("the simulator did not start")
        time.sleep(0.02)
    with open(ready) as f:
        where = f.read().strip()
    records = os.path.join(workdir, name + ".records.json")
    host = subprocess.Popen([os.path.join(bindir, "kelvaro-host"), "--connect", where, "--no-stdin",
                             "--records", records, "--log", os.path.join(workdir, name + ".log"),
                             "--interface-name", "bench_" + name] + host_args,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sim, host, records


def stop(*processes):
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in processes:
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()


def cpu_seconds(pid):
    """CPU time of all threads; schedstat counts nanoseconds, stat only ticks."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def idle_cpu(bindir, workdir, seconds):
    sim, host, _ = start(bindir, workdir, "idle", "", [])
    try:
        time.sleep(1.0)    # connected and settled
        before, started = cpu_seconds(host.pid), time.monotonic()
        time.sleep(seconds)
        used, elapsed = cpu_seconds(host.pid) - before, time.monotonic() - started
        return 100.0 * used / elapsed
    finally:
        stop(host, sim)


def throughput(bindir, workdir, messages, sync):
    lines = ["at 0.5 send PostCharge Room=%d CalledNumber=09812%05d Duration=%d Charge=%d.50 Impulses=3 "
             "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\"" % (100 + i % 400, i, 30 + i, i % 90)
             for i in range(messages)]
    name = "sync" if sync else "nosync"
    sim, host, records = start(bindir, workdir, name, "\n".join(lines) + "\n", [] if sync else ["--no-sync"])
    try:
        deadline = time.monotonic() + 300
        while count_lines(records) == 0:
            if time.monotonic() > deadline:
                raise RuntimeError("no record arrived")
            time.sleep(0.001)
        first = time.monotonic()
        while count_lines(records) < messages:
            if time.monotonic() > deadline:
                raise RuntimeError("only %d of %d records arrived" % (count_lines(records), messages))
            time.sleep(0.005)
        elapsed = time.monotonic() - first
        return (messages - 1) / elapsed if elapsed > 0 else float("inf")
    finally:
        stop(host, sim)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--messages", type=int, default=2000)
    args = parser.parse_args()
    bindir = os.path.abspath(args.bin)
    with tempfile.TemporaryDirectory(prefix="kelvaro-bench-") as workdir:
        idle = idle_cpu(bindir, workdir, args.idle_seconds)
        synced = throughput(bindir, workdir, args.messages, True)
        unsynced = throughput(bindir, workdir, args.messages, False)
    for name in os.listdir(bindir):
        if name.endswith(".trace") and "-bench_" in name:
            os.unlink(os.path.join(bindir, name))
    print("kelvaro-host end-to-end benchmark")
    print("  idle CPU over %.0f s:                 %.3f %% of one core (goal < 1 %%)" % (args.idle_seconds, idle))
    print("  PostCharge -> JSON, fsync per record: %8.0f messages/s (%d messages)" % (synced, args.messages))
    print("  PostCharge -> JSON, --no-sync:        %8.0f messages/s (%d messages)" % (unsynced, args.messages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
