#!/usr/bin/env python3
"""The idle host's CPU with its alarms, health checks and metrics watching,
side by side in one run: a store of a few calls and one of a year's calls
(--calls, 200,000 by default, 2 % of them waiting), each host linked to an
idle simulator, with --http and a scrape of /metrics every 15 s as
Prometheus makes it.  The alarms read the store's figures (a scan of the
calls) only after a change, spaced by their own cost, and every minute.

    idle_watch.py --bin BUILD/bin [--seconds 30] [--calls 200000] [--rounds 3]

Not a test: it measures and prints (goal: under 1 % of one core).
"""

import argparse
import os
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.request

from bench_e2e import cpu_seconds  # every thread's CPU time, in nanoseconds where the kernel counts them

TOKEN = "bench-token-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(bindir, workdir, store, port):
    scenario = os.path.join(workdir, "idle.scenario")
    open(scenario, "w").close()
    ready = os.path.join(workdir, "ready")
    if os.path.exists(ready):
        os.unlink(ready)
    sim = subprocess.Popen([os.path.join(bindir, "exchange-sim"), "--quiet", "--scenario", scenario,
                            "--ready-file", ready, "--run-for", "600"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(ready) or not open(ready).read().strip():
        if time.monotonic() > deadline:
            sim.kill()
            raise SystemExit("the simulator did not start")
        time.sleep(0.05)
    token = os.path.join(workdir, "token")
    with open(token, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token, 0o600)
    host = subprocess.Popen([os.path.join(bindir, "kelvaro-host"), "--connect", open(ready).read().strip(),
                             "--no-stdin", "--store", store, "--log", os.path.join(workdir, "host.log"),
                             "--http", "127.0.0.1:%d" % port, "--http-token-file", token],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/livez" % port, timeout=1).read()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("the host did not start")
            time.sleep(0.1)
    return sim, host


def stop(sim, host):
    host.send_signal(signal.SIGTERM)
    host.wait(30)
    sim.kill()
    sim.wait()


def make_store(bindir, workdir, name, calls):
    """A store made by the host, then filled with calls straight in SQL."""
    store = os.path.join(workdir, name)
    sim, host = start(bindir, workdir, store, free_port())
    stop(sim, host)
    db = sqlite3.connect(store)
    db.executemany("INSERT INTO calls (received_at, code, room, start_status, called_number, charge, impulses, "
                   "duplicate, posting_state) VALUES (?, 105, ?, 'valid', ?, 1.5, 1, 0, ?)",
                   (("2026-%02d-%02dT10:%02d:%02d" % (1 + i % 12, 1 + i % 28, i % 60, i % 60), str(100 + i % 200),
                     "09%d" % i, "waiting" if i % 50 == 0 else "posted") for i in range(calls)))
    db.commit()
    db.close()
    return store


def idle(bindir, workdir, store, seconds):
    port = free_port()
    sim, host = start(bindir, workdir, store, port)
    try:
        time.sleep(2)   # past the start's own work
        before, started = cpu_seconds(host.pid), time.monotonic()
        next_scrape = started
        while time.monotonic() - started < seconds:
            if time.monotonic() >= next_scrape:
                request = urllib.request.Request("http://127.0.0.1:%d/metrics" % port,
                                                 headers={"Authorization": "Bearer " + TOKEN})
                urllib.request.urlopen(request, timeout=10).read()
                next_scrape += 15
            time.sleep(0.2)
        return 100.0 * (cpu_seconds(host.pid) - before) / (time.monotonic() - started)
    finally:
        stop(sim, host)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelvaro-idle-watch-") as workdir:
        stores = [("10 calls", make_store(args.bin, workdir, "small.db", 10)),
                  ("%d calls" % args.calls, make_store(args.bin, workdir, "large.db", args.calls))]
        results = {name: [] for name, _ in stores}
        for _ in range(args.rounds):
            for name, store in stores:
                results[name].append(idle(args.bin, workdir, store, args.seconds))
        print("idle CPU of kelvaro-host with --http and a scrape every 15 s, median of %d rounds of %.0f s:"
              % (args.rounds, args.seconds))
        for name, values in results.items():
            print("  store of %-14s %.3f %% of one core (goal < 1 %%)" % (name + ":", sorted(values)[len(values) // 2]))


if __name__ == "__main__":
    main()
