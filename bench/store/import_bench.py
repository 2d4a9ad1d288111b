#!/usr/bin/env python3
"""kelvaro-host import on a records file of 10^6 calls: time and peak
memory of the import into an empty store, of the same file again (found
imported, nothing added), and of the file with one line more (another
file, of which every call but the new line is already in the store).

    import_bench.py --bin BUILD/bin [--calls 1000000] [--dir DIR]

The import reads a file twice (once to check every line, once inside its
transaction) and keeps what it matches against the store in SQLite's
temporary database, so its memory should not grow with the file.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def peak_kib(pid):
    """The process's peak resident memory so far (VmHWM), 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def timed(command):
    """Runs command; its wall time, its peak resident memory (sampled until
    it ends: the peak only grows) and what it said."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    peak = 0
    while process.poll() is None:
        peak = max(peak, peak_kib(process.pid))
        time.sleep(0.02)
    elapsed = time.monotonic() - started
    said = process.stdout.read().decode(errors="replace").strip()
    if process.returncode != 0:
        sys.exit("import failed: %s" % said)
    return elapsed, peak, said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--calls", type=int, default=1000000)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    host = os.path.join(os.path.abspath(args.bin), "kelvaro-host")
    work = tempfile.mkdtemp(prefix="kelvaro-import-bench-", dir=args.dir)
    try:
        records = os.path.join(work, "records.json")
        with open(records, "w") as f:
            for i in range(args.calls):
                f.write(json.dumps({"type": "call", "code": 105, "room": str(100 + i % 400),
                                    "start": "2026-%02d-%02dT08:%02d:%02d" % (1 + i // 90000 % 12, 1 + i // 3000 % 28,
                                                                             i // 60 % 60, i % 60),
                                    "startStatus": "valid", "duration": 30 + i % 3000, "calledNumber": "0981%07d" % i,
                                    "charge": (i % 9000) / 100.0, "impulses": 1 + i % 7, "duplicate": False},
                                   separators=(",", ":")) + "\n")
        grown = os.path.join(work, "grown.json")
        shutil.copyfile(records, grown)
        with open(grown, "a") as f:
            f.write('{"type":"room-status","code":"21","time":"2026-12-24T10:00:00","timeStatus":"valid",'
                    '"room":"101","employer":"7","status":"3"}\n')
        store = os.path.join(work, "store.db")
        print("records file: %d calls, %.0f MB" % (args.calls, os.path.getsize(records) / 1e6))
        for what, path in (("into an empty store", records), ("the same file again", records),
                           ("the file with one line more", grown)):
            elapsed, rss, said = timed([host, "import", "--store", store, path])
            print("  %-30s %7.1f s   peak RSS %6.1f MiB   %s" % (what, elapsed, rss / 1024.0,
                                                                 said.split(": ", 1)[-1]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
