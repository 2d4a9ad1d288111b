#!/usr/bin/env python3
"""End-to-end benchmark of kelvaro-host with exchange-sim, side by side:

  1. idle CPU of kelvaro-host linked to an idle simulator, over 10 s
     (goal: below 1 % of one core);
  2. PostCharge throughput from the simulator through kelvaro-host into
     its SQLite store, every call on the disk (synchronous=FULL) before
     PostCallRecord returns, beside the previous release's way, JSON lines
     with an fsync per record (--no-store --records), and JSON lines without
     the fsync; each for a run of --messages and for a burst of --burst
     calls that the simulator writes at once, as an exchange does that held
     its calls while the link was down (messages per second);
  3. beside them, in the same rounds: the store with the log checkpointed
     at 1,000 pages (SQLite's default, the previous release's) instead of
     the host's 64, and the store while another program holds its write
     lock all the time, so that every call goes to the spool file (fsync
     per call) and is replayed once the lock is released; for every way
     the median wait of the exchange for an acknowledgement, which the
     driver now sends once PostCallRecord has returned: in the runs above
     (where it is mostly the queue of a burst) and in a paced run of
     --paced calls at 200 a second (where it is what one call costs).

    bench_e2e.py --bin BUILD/bin [--idle-seconds 10] [--messages 2000] [--burst 10000] [--rounds 3] [--paced 400]
                 [--baseline-bin OTHER/bin]

With --baseline-bin (repeatable), the store of another build's
kelvaro-host (an earlier commit, say, with its own driver beside it) takes
its turns beside the others, with this build's simulator.

The ways take turns, round after round, and the median of the rounds is
shown: on a shared machine one run of each says little.

Not a test: it measures and prints, and never fails on a figure.
"""

import argparse
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time


def start(bindir, workdir, name, scenario, host_args, records_args=True, host_bindir=None):
    path = os.path.join(workdir, name + ".scenario")
    with open(path, "w") as f:
        f.write(scenario)
    ready = os.path.join(workdir, name + ".ready")
    sim = subprocess.Popen([os.path.join(bindir, "exchange-sim"), "--quiet", "--scenario", path,
                            "--ready-file", ready, "--run-for", "300",
                            "--summary-json", os.path.join(workdir, name + ".summary.json")],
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
    host = subprocess.Popen([os.path.join(host_bindir or bindir, "kelvaro-host"), "--connect", where, "--no-stdin",
                             "--log", os.path.join(workdir, name + ".log"),
                             "--interface-name", "bench_" + name] +
                            (["--records", records] if records_args else []) + host_args,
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


def control_status(control, timeout=5):
    """The lines of the host's `status` on its control socket."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(control)
        s.sendall(b"status\n")
        reply = b""
        while not reply.endswith(b"ok\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.decode().splitlines()


def count_calls(control, waiting=False):
    """Calls in the store as the host's status tells them (and, when
    waiting, the records waiting in its spool): a reader of the file polling
    every few milliseconds would hold up the checkpoints and measure
    itself."""
    try:
        total = 0
        for line in control_status(control):
            if line.startswith("records in all: "):
                total += int(line.split(": ")[1])
            if waiting and line.startswith("spool: "):
                total += int(line.split(": ")[1].split()[0])
        return total
    except OSError:
        pass
    return 0


def count_rows(store):
    db = sqlite3.connect(store)
    try:
        return db.execute("SELECT count(*) FROM calls").fetchone()[0]
    finally:
        db.close()


def idle_cpu(bindir, workdir, seconds):
    sim, host, _ = start(bindir, workdir, "idle", "", ["--store", os.path.join(workdir, "idle.db")])
    try:
        time.sleep(1.0)    # connected and settled
        before, started = cpu_seconds(host.pid), time.monotonic()
        time.sleep(seconds)
        used, elapsed = cpu_seconds(host.pid) - before, time.monotonic() - started
        return 100.0 * used / elapsed
    finally:
        stop(host, sim)


# How each way keeps the calls, and how the benchmark counts what is kept.
def store_args(extra=()):
    return lambda workdir, name: ["--store", os.path.join(workdir, name + ".db"),
                                  "--control", os.path.join(workdir, name + ".control")] + list(extra)


MODES = {
    "store": (store_args(), False),
    "store-ckpt1000": (store_args(["--wal-checkpoint", "1000"]), False),
    "store-spool": (store_args(), False),
    "json-fsync": (lambda workdir, name: ["--no-store"], True),
    "json-nosync": (lambda workdir, name: ["--no-store", "--no-sync"], True),
}


def throughput(bindir, workdir, messages, mode, baselines, pace=0.0):
    """Messages per second and the median acknowledgement wait: all
    messages at once, or with pace seconds between them."""
    lines = ["at %.4f send PostCharge Room=%d CalledNumber=09812%05d Duration=%d Charge=%d.50 Impulses=3 "
             "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\"" % (0.5 + pace * i, 100 + i % 400, i, 30 + i, i % 90)
             for i in range(messages)]
    name = "%s-%d%s" % (mode, messages, "-paced" if pace else "")
    args, streamed = MODES[mode]
    host_args = args(workdir, name)
    sim, host, records = start(bindir, workdir, name, "\n".join(lines) + "\n", host_args, records_args=streamed,
                               host_bindir=baselines.get(mode))
    spooled = mode == "store-spool"
    kept = (lambda: count_lines(records)) if streamed else (lambda: count_calls(host_args[3], spooled))
    locker = None
    if spooled:
        # Another program holds the write lock from before the first call
        # until the last is acknowledged: every call goes to the spool file.
        deadline = time.monotonic() + 10
        while not os.path.exists(host_args[3]) and time.monotonic() < deadline:
            time.sleep(0.01)
        locker = sqlite3.connect(host_args[1], isolation_level=None, timeout=10)
        locker.execute("BEGIN EXCLUSIVE")
    try:
        deadline = time.monotonic() + 600
        while kept() == 0:
            if time.monotonic() > deadline:
                raise RuntimeError("no record arrived")
            time.sleep(0.001)
        first = time.monotonic()
        while kept() < messages:
            if time.monotonic() > deadline:
                raise RuntimeError("only %d of %d records arrived" % (kept(), messages))
            time.sleep(0.005)
        elapsed = time.monotonic() - first
        if locker is not None:
            locker.execute("COMMIT")
            locker.close()
            locker = None
            while count_calls(host_args[3]) < messages:
                if time.monotonic() > deadline:
                    raise RuntimeError("the spool was not replayed")
                time.sleep(0.01)
    finally:
        if locker is not None:
            locker.close()
        stop(host, sim)
    if not streamed and count_rows(host_args[1]) != messages:
        raise RuntimeError("the store holds %d calls, not %d" % (count_rows(host_args[1]), messages))
    with open(os.path.join(workdir, name + ".summary.json")) as f:
        waited = json.load(f)["ack-delay-median-ms"]
    return ((messages - 1) / elapsed if elapsed > 0 else float("inf")), waited


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--burst", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--paced", type=int, default=400, help="calls of the paced run, 200 a second")
    parser.add_argument("--baseline-bin", action="append", default=[],
                        help="another build's bin folder: its kelvaro-host's store beside this one's (repeatable)")
    parser.add_argument("--modes", default="", help="only these ways, comma-separated (store, json-fsync, ...)")
    args = parser.parse_args()
    if args.modes:
        for mode in [m for m in MODES if m not in args.modes.split(",")]:
            del MODES[mode]
    baselines = {}
    for i, folder in enumerate(args.baseline_bin):
        MODES["baseline-%d" % (i + 1)] = (store_args(), False)
        baselines["baseline-%d" % (i + 1)] = os.path.abspath(folder)
    bindir = os.path.abspath(args.bin)
    rates, waits = {}, {}
    with tempfile.TemporaryDirectory(prefix="kelvaro-bench-", dir=os.environ.get("KELVARO_BENCH_DIR")) as workdir:
        idle = idle_cpu(bindir, workdir, args.idle_seconds)
        # Interleaved, so that a change in the machine's load falls on all ways alike.
        for round_ in range(args.rounds):
            for count in (args.messages, args.burst):
                for mode in MODES:
                    place = os.path.join(workdir, "round%d" % round_)
                    os.makedirs(place, exist_ok=True)
                    rate, waited = throughput(bindir, place, count, mode, baselines)
                    rates.setdefault((mode, count), []).append(rate)
                    waits.setdefault((mode, count), []).append(waited)
            for mode in MODES:
                _, waited = throughput(bindir, place, args.paced, mode, baselines, pace=0.005)
                waits.setdefault((mode, "paced"), []).append(waited)
    rates = {key: sorted(values)[len(values) // 2] for key, values in rates.items()}
    waits = {key: sorted(values)[len(values) // 2] for key, values in waits.items()}
    for name in os.listdir(bindir):
        if name.endswith(".trace") and "-bench_" in name:
            os.unlink(os.path.join(bindir, name))
    print("kelvaro-host end-to-end benchmark")
    print("  idle CPU over %.0f s:                 %.3f %% of one core (goal < 1 %%)" % (args.idle_seconds, idle))
    names = {"store": "SQLite store, FULL sync per call", "store-ckpt1000": "store, log checkpoint at 1000 pages",
             "store-spool": "store locked: spool file, fsync per call", "json-fsync": "JSON lines, fsync per record (before)",
             "json-nosync": "JSON lines, --no-sync"}
    for mode, folder in baselines.items():
        names[mode] = "store of " + mode
        print("  %s: %s" % (mode, folder))
    for count in (args.messages, args.burst):
        print("  PostCharge, %d at once (median of %d rounds):     rate       ack wait (median)" % (count, args.rounds))
        for mode in MODES:
            print("    %-40s %8.0f messages/s %6d ms" % (names[mode], rates[mode, count], waits[mode, count]))
        for other, text in (("json-fsync", "store / JSON with fsync:"), ("store-ckpt1000", "store at 64 / at 1000 pages:"),
                            ("store-spool", "store / spool file:")):
            if "store" in MODES and other in MODES:
                print("    %-40s %8.2f" % (text, rates["store", count] / rates[other, count]))
        for mode in baselines:
            print("    store / %-32s %8.2f" % (names[mode] + ":", rates["store", count] / rates[mode, count]))
    print("  PostCharge, %d at 200 a second: what one call waits for its acknowledgement (median):" % args.paced)
    for mode in MODES:
        print("    %-40s %8d ms" % (names[mode], waits[mode, "paced"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
