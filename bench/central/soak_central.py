#!/usr/bin/env python3
"""Soak of the forwarding to the group's centre: four properties, each a
kelvaro-host with its own store fed by exchange-sim, forwarding to one
throwaway PostgreSQL cluster that is restarted every 30 s (a fast stop and
a crash in turn).

    soak_central.py --bin BUILD/bin [--properties 4] [--calls 100000] [--per-round 10000]
                    [--rate 700] [--restart-every 30] [--dir /dev/shm]

Each host listens; round after round a new simulator connects, sends its
calls at --rate a second, waits for every answer and hangs up (at the
default rate the run takes about two and a half minutes, so that the
centre goes away several times while calls flow).  At the end the centre
must hold exactly each store's calls (the same ids, numbers, charges and
posting states, none twice) and each host's resident memory at the end
must be within max(1 MiB, 5 %) of the middle of its run.  Exit status 0
when everything held, 1 otherwise; the figures are printed either way.
"""

import argparse
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "store"))
import pgcluster  # noqa: E402
from soak_store import free_port, rss_kib  # noqa: E402


def scenario(tag, round_, count, rate):
    lines = ["at %.4f send PostCharge Room=%d CalledNumber=%s%d-%d Duration=%d Charge=%d.%02d Impulses=%d "
             "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\""
             % (0.1 + i / rate, 100 + i % 400, tag, round_, i, 30 + i % 3000, i % 90, i % 100, 1 + i % 7)
             for i in range(count)]
    lines.append("at %.4f end" % (0.2 + count / rate))
    return "\n".join(lines) + "\n"


class Property:
    def __init__(self, args, work, cluster, code, passfile):
        self.args, self.code, self.cluster = args, code, cluster
        self.dir = os.path.join(work, code)
        os.mkdir(self.dir)
        self.store = os.path.join(self.dir, "store.db")
        self.port = free_port()
        self.memory = []
        self.failure = None
        self.host = subprocess.Popen(
            [os.path.join(args.bin, "kelvaro-host"), "--listen", "127.0.0.1:%d" % self.port, "--no-stdin",
             "--store", self.store, "--log", os.path.join(self.dir, "host.log"), "--interface-name",
             "soak-central-%s-%d" % (code, os.getpid()), "--property", code, "--central",
             cluster.conninfo("kelvaro_" + code), "--control", os.path.join(self.dir, "control")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "host.err"), "w"),
            env=dict(os.environ, PGPASSFILE=passfile))

    def run(self):
        try:
            rounds = self.args.calls // self.args.per_round
            for r in range(rounds):
                path = os.path.join(self.dir, "scenario.txt")
                with open(path, "w") as f:
                    f.write(scenario(self.code, r, self.args.per_round, self.args.rate))
                sim = subprocess.run([os.path.join(self.args.bin, "exchange-sim"), "--connect",
                                      "127.0.0.1:%d" % self.port, "--scenario", path, "--quiet", "--run-for", "300",
                                      "--linger", "3"], capture_output=True, timeout=400)
                if sim.returncode != 0:
                    raise RuntimeError("round %d: the simulator failed: %s" % (r, sim.stderr[-2000:]))
                self.memory.append(rss_kib(self.host.pid))
        except Exception as failure:
            self.failure = failure

    def local(self):
        db = sqlite3.connect(self.store, timeout=30)
        try:
            return db.execute("SELECT id, called_number, charge, posting_state FROM calls ORDER BY id").fetchall()
        finally:
            db.close()

    def central(self):
        rows = self.cluster.rows("SELECT local_id, called_number, charge, posting_state FROM kelvaro.calls "
                                 "WHERE property = '%s' ORDER BY local_id" % self.code)
        return [(int(a), b, float(c), d) for a, b, c, d in rows]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--properties", type=int, default=4)
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--per-round", type=int, default=10000)
    parser.add_argument("--rate", type=float, default=700, help="calls a second to each host")
    parser.add_argument("--restart-every", type=float, default=30)
    parser.add_argument("--dir", default="/dev/shm")
    args = parser.parse_args()
    if pgcluster.server_bindir() is None:
        print("PostgreSQL is not installed (Debian's postgresql package)")
        return 77
    work = tempfile.mkdtemp(prefix="kelvaro-soak-central-", dir=args.dir)
    os.chmod(work, 0o755)
    cluster = pgcluster.PgCluster(work, "soak", fsync=True)
    props = []
    ok = True
    try:
        cluster.start()
        codes = ["hotel-%d" % n for n in range(1, args.properties + 1)]
        passfile = cluster.init_group(args.bin, codes, work)
        props = [Property(args, work, cluster, c, passfile) for c in codes]
        time.sleep(0.5)
        threads = [threading.Thread(target=p.run) for p in props]
        started = time.monotonic()
        for t in threads:
            t.start()
        restarts = 0
        while any(t.is_alive() for t in threads):
            deadline = time.monotonic() + args.restart_every
            while time.monotonic() < deadline and any(t.is_alive() for t in threads):
                time.sleep(0.2)
            if any(t.is_alive() for t in threads):
                cluster.stop("immediate" if restarts % 2 else "fast")
                time.sleep(1)
                cluster.start()
                restarts += 1
        for t in threads:
            t.join()
        fed = time.monotonic() - started
        # The centre catches up on its own: wait until every store is there.
        deadline = time.monotonic() + 300
        pending = list(props)
        while pending and time.monotonic() < deadline:
            pending = [p for p in pending if p.central() != p.local()]
            if pending:
                time.sleep(2)
        caught_up = time.monotonic() - started
        print("%d properties, %d calls each, the centre restarted %d times (every %.0f s)"
              % (len(props), args.calls, restarts, args.restart_every))
        print("fed in %.0f s; every store at the centre %.0f s after the start" % (fed, caught_up))
        for p in props:
            local = p.local()
            same = p.central() == local
            twice = int(cluster.rows("SELECT count(*) - count(DISTINCT called_number) FROM kelvaro.calls "
                                     "WHERE property = '%s'" % p.code)[0][0])
            middle = p.memory[len(p.memory) // 2] if p.memory else 0
            end = p.memory[-1] if p.memory else 0
            flat = end - middle <= max(1024, middle * 0.05)
            print("  %s: %d calls in the store, centre %s, %d twice; VmRSS first/middle/end %s/%s/%s KiB%s%s"
                  % (p.code, len(local), "exact" if same else "DIFFERENT", twice,
                     p.memory[0] if p.memory else "?", middle, end, "" if flat else " GROWING",
                     "" if p.failure is None else " FAILED: %s" % p.failure))
            ok = ok and same and twice == 0 and flat and p.failure is None and len(local) == args.calls
    finally:
        for p in props:
            p.host.send_signal(signal.SIGTERM)
            try:
                p.host.wait(30)
            except subprocess.TimeoutExpired:
                p.host.kill()
        cluster.cleanup()
        for name in os.listdir(args.bin):
            if name.endswith(".trace") and "soak-central-" in name:
                os.unlink(os.path.join(args.bin, name))
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
