#!/usr/bin/env python3
"""What the store's check at start costs: kelvaro-host started on a store
of 10^6 calls beside the same host started on an empty store, and PRAGMA
quick_check alone on the big store, in one run.

    start_check.py --bin BUILD/bin [--calls 1000000] [--runs 5] [--dir DIR] [--cold] [--migration]

The store is made by the host itself (an import of nothing gives the
schema), then filled with calls through Python's sqlite3 in one
transaction, as a year or more of a large hotel's calls.  A start is timed
from the program's launch until its control socket exists, which it makes
only after the store has been checked and brought up to date, and the
host then stops.  --dir puts the stores on the disk to measure (the
default is the system's temporary folder); --cold drops the page cache
before each run of the big store (root only), which is the start after a
reboot.  --migration also times, once, the first start on the same calls
in a file of schema version 2 (the unique key without the impulses): the
step that rebuilds the key.  Prints the median and the slowest of the runs.
"""

import argparse
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_store(host, path, calls):
    subprocess.run([host, "import", "--store", path, "/dev/null"], check=True, capture_output=True, timeout=60)
    if calls == 0:
        return
    db = sqlite3.connect(path)
    rows = (("2026-%02d-%02dT%02d:%02d:%02d" % (1 + i // 90000 % 12, 1 + i // 3000 % 28, i // 60 % 24, i % 60,
                                                i * 7 % 60),
             str(100 + i % 400), "2026-01-01T08:00:00", "valid", 30 + i % 3000, "0981%07d" % i,
             (i % 9000) / 100.0, 1 + i % 7) for i in range(calls))
    with db:
        db.executemany("INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, "
                       "charge, impulses) VALUES (?, 105, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def make_version_2(path):
    """The file as the release before the finer unique key left it."""
    db = sqlite3.connect(path)
    db.executescript("""
        DROP INDEX calls_once;
        CREATE UNIQUE INDEX calls_once
          ON calls (room, ifnull(start, ''), ifnull(duration, -1), called_number, charge) WHERE duplicate = 0;
        DROP TABLE imported_files;
        PRAGMA user_version = 2;
        PRAGMA wal_checkpoint(TRUNCATE);""")
    db.close()


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def time_start(host, driver, store, work):
    control = os.path.join(work, "control.sock")
    if os.path.exists(control):
        os.unlink(control)
    started = time.monotonic()
    process = subprocess.Popen([host, "--listen", "127.0.0.1:%d" % free_port(), "--no-stdin", "--driver", driver,
                                "--control", control, "--store", store, "--log", os.path.join(work, "host.log"),
                                "--interface-name", "startcheck"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = started + 300
    while not os.path.exists(control):
        if process.poll() is not None:
            sys.exit("the host did not start: %s" % process.stderr.read().decode(errors="replace"))
        if time.monotonic() > deadline:
            process.kill()
            sys.exit("the host did not start within 300 s")
        time.sleep(0.002)
    elapsed = time.monotonic() - started
    process.send_signal(signal.SIGTERM)
    process.wait(30)
    return elapsed


def time_quick_check(store):
    db = sqlite3.connect(store)
    started = time.monotonic()
    verdict = db.execute("PRAGMA quick_check(1)").fetchone()[0]
    elapsed = time.monotonic() - started
    db.close()
    if verdict != "ok":
        sys.exit("quick_check: %s" % verdict)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--calls", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--migration", action="store_true")
    args = parser.parse_args()
    bindir = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix="kelvaro-start-check-", dir=args.dir)
    try:
        # The driver writes its trace beside the program: a copy of the
        # program in the work folder keeps the trace there.
        host = os.path.join(work, "kelvaro-host")
        shutil.copy2(os.path.join(bindir, "kelvaro-host"), host)
        driver = os.path.join(bindir, "libKelvaroXml.so")
        small, big = os.path.join(work, "empty.db"), os.path.join(work, "big.db")
        made = time.monotonic()
        make_store(host, small, 0)
        make_store(host, big, args.calls)
        print("stores made in %.1f s: %d calls, %.1f MB" % (time.monotonic() - made, args.calls,
                                                            os.path.getsize(big) / 1e6))
        figures = {"host start, empty store": [], "host start, %d calls" % args.calls: [],
                   "PRAGMA quick_check alone, %d calls" % args.calls: []}
        names = list(figures)
        for _ in range(args.runs):
            figures[names[0]].append(time_start(host, driver, small, work))
            if args.cold:
                drop_caches()
            figures[names[1]].append(time_start(host, driver, big, work))
            if args.cold:
                drop_caches()
            figures[names[2]].append(time_quick_check(big))
        if args.migration:
            old = os.path.join(work, "version2.db")
            shutil.copyfile(big, old)
            make_version_2(old)
            if args.cold:
                drop_caches()
            print("first start on a file of schema version 2, %d calls (the key rebuilt): %.3f s" % (
                args.calls, time_start(host, driver, old, work)))
            os.unlink(old)
        print("%s cache, %d runs" % ("cold" if args.cold else "warm", args.runs))
        for name in names:
            print("  %-42s median %7.3f s   slowest %7.3f s" % (name, statistics.median(figures[name]),
                                                               max(figures[name])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
