#!/usr/bin/env python3
"""The HTTP API of kelvaro-host beside the control socket, one host process
at a time, the store on the disk of --dir.

    api_bench.py --bin BUILD/bin [--dir DIR] [--clients 8] [--seconds 3] [--rounds 3]
                 [--link without,with] [--keyed] [--charges 20000] [--limit 100]
                 [--lists follow,restart] [--parts requests,charges]

requests: the same check-ins sent by --clients clients at once, each
waiting for its answer before it sends the next, for --seconds, through
POST /api/v1/requests (a 201 once the request is committed) and through
the control socket (one line, `ok N` once committed), the two ways taking
turns for --rounds rounds against one host and one store; without a link
(requests only queue) and with the exchange simulator linked (the driver
sends each to it and writes its outcome meanwhile).  The rate of each way
is the median of its rounds; at the end the store must hold every request
that was answered as queued.  --keyed adds a third way: POST with an
Idempotency-Key of its own for every request.

charges: a store of --charges waiting calls (the host's schema, the rows
written through Python's sqlite3), and one billing client that lists them
with GET /api/v1/charges?state=waiting&limit=N and posts each with
POST /api/v1/charges/{id}/posted before it lists the next page, until none
is left: each list after the last id listed (&after=, --lists follow) or
from the start (--lists restart); at the end every call must be posted
once, with one audit row.

Each part prints its figures and the command line that gives them again.
Exit status 0 when every check held, 1 otherwise.
"""

import argparse
import http.client
import json
import multiprocessing
import os
import shlex
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from bench_e2e import control_status  # noqa: E402  (the host's status, as the store benchmarks read it)

TOKEN = "bench-token-0123456789abcdef"
# The requests pending past which the control socket reads no further
# request (ControlHooks::maxPending).
QUEUE_BOUND = 32768


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(0.02)


class Host:
    """kelvaro-host with its store, control socket and HTTP API in work,
    linked to a simulator or to nothing (it then listens on a port no one
    dials, and requests only queue)."""

    def __init__(self, bindir, work, link, extra=()):
        self.work = work
        self.control = os.path.join(work, "control.sock")
        self.store = os.path.join(work, "store.db")
        self.port = free_port()
        token = os.path.join(work, "token")
        with open(token, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token, 0o600)
        # The driver writes its trace beside the program: a copy of the
        # program in the work folder keeps the trace there.
        program = os.path.join(work, "kelvaro-host")
        if not os.path.exists(program):
            shutil.copy2(os.path.join(bindir, "kelvaro-host"), program)
        self.sim = None
        if link:
            ready = os.path.join(work, "sim.ready")
            if os.path.exists(ready):
                os.unlink(ready)
            self.sim = subprocess.Popen([os.path.join(bindir, "exchange-sim"), "--quiet", "--ready-file", ready,
                                         "--run-for", "3600"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: os.path.exists(ready) and open(ready).read().strip(), 10, "the simulator")
            with open(ready) as f:
                link_args = ["--connect", f.read().strip()]
        else:
            link_args = ["--listen", "127.0.0.1:%d" % free_port()]
        self.args = ([program] + link_args +
                     ["--no-stdin", "--driver", os.path.join(bindir, "libKelvaroXml.so"),
                      "--store", self.store, "--control", self.control, "--log", os.path.join(work, "host.log"),
                      "--interface-name", "bench_api", "--http", "127.0.0.1:%d" % self.port,
                      "--http-token-file", token] + list(extra))
        self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(work, "host.err"), "w"))
        wait_until(self.listening, 30, "the host's HTTP API")
        wait_until(lambda: os.path.exists(self.control), 30, "the host's control socket")
        if link:
            wait_until(lambda: self.status().get("link", "").startswith("up"), 30, "the link")

    def listening(self):
        if self.process.poll() is not None:
            raise RuntimeError("the host ended: " + open(os.path.join(self.work, "host.err")).read())
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def status(self):
        return dict(line.split(": ", 1) for line in control_status(self.control, timeout=10) if ": " in line)

    def stop(self):
        for p in (self.process, self.sim):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in (self.process, self.sim):
            if p is None:
                continue
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def checkin_of(client, n):
    """The n-th check-in of a client: a room of its own range, so that the
    clients' requests differ; the same for both ways."""
    return "%d" % (1000 + client * 500 + n % 500), "Ana", "Bench%d" % n


def http_client(port, client, seconds, start, out, keyed=False):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
    key = "bench-%d-%d-" % (os.getpid(), client)
    done, failed, n = 0, 0, 0
    while time.monotonic() < start:
        time.sleep(0.001)
    end = start + seconds
    while time.monotonic() < end:
        room, first, second = checkin_of(client, n)
        n += 1
        body = json.dumps({"command": "checkin", "room": room, "first_name": first, "second_name": second})
        if keyed:
            headers["Idempotency-Key"] = key + str(n)
        connection.request("POST", "/api/v1/requests", body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        if response.status == 201:
            done += 1
        else:
            failed += 1
    connection.close()
    out.put((done, failed))


def keyed_http_client(port, client, seconds, start, out):
    """As http_client, each request with an Idempotency-Key of its own."""
    http_client(port, client, seconds, start, out, keyed=True)


def control_client(path, client, seconds, start, out):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(path)
    done, failed, n = 0, 0, 0
    buffered = b""
    while time.monotonic() < start:
        time.sleep(0.001)
    end = start + seconds
    while time.monotonic() < end:
        room, first, second = checkin_of(client, n)
        n += 1
        s.sendall(("checkin %s %s %s\n" % (room, first, second)).encode())
        while b"\n" not in buffered:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("the control socket closed")
            buffered += chunk
        line, buffered = buffered.split(b"\n", 1)
        if line.startswith(b"ok "):
            done += 1
        else:
            failed += 1
    s.close()
    out.put((done, failed))


def run_clients(target, where, clients, seconds):
    """clients processes (not threads: the clients' own work must not wait
    for one interpreter lock) in a closed loop; the rate of answers."""
    out = multiprocessing.Queue()
    start = time.monotonic() + 0.5
    workers = [multiprocessing.Process(target=target, args=(where, i, seconds, start, out)) for i in range(clients)]
    for w in workers:
        w.start()
    results = [out.get(timeout=seconds + 60) for _ in workers]
    for w in workers:
        w.join(30)
    done = sum(r[0] for r in results)
    failed = sum(r[1] for r in results)
    return done / seconds, done, failed


def requests_part(args, bindir, failures, notes):
    commands = []
    for link in args.link.split(","):
        work = tempfile.mkdtemp(prefix="kelvaro-bench-api-", dir=args.dir)
        host = Host(bindir, work, link == "with")
        ways = ["http", "control"] + (["http+key"] if args.keyed else [])
        rates = {way: [] for way in ways}
        answered = 0
        try:
            for round_ in range(args.rounds):
                # Without the link nothing leaves the queue, and past its
                # bound the control socket takes no further request (its
                # clients wait): the rounds end before that.
                pending = int(host.status()["requests pending"])
                if link == "without" and round_ > 0 and pending * (round_ + 1) / round_ > QUEUE_BOUND:
                    notes.append("%s link: %d rounds, not %d: %d requests pending, and another round would pass "
                                 "the control socket's bound of %d" % (link, round_, args.rounds, pending, QUEUE_BOUND))
                    break
                for way in ways:
                    # With the link the driver sends the backlog of the
                    # turns before at its own pace (a request a pass of its
                    # loop) and writes each outcome meanwhile: both ways
                    # take turns against that same steady work.
                    target, where = {"http": (http_client, host.port), "http+key": (keyed_http_client, host.port),
                                     "control": (control_client, host.control)}[way]
                    rate, done, failed = run_clients(target, where, args.clients, args.seconds)
                    answered += done
                    rates[way].append(rate)
                    if failed:
                        failures.append("%s link, %s: %d requests not answered as queued" % (link, way, failed))
                    print("  %s link, round %d, %-7s %8.0f requests/s" % (link, round_ + 1, way + ":", rate),
                          flush=True)
        finally:
            host.stop()
        db = sqlite3.connect(host.store)
        stored = db.execute("SELECT count(*) FROM requests").fetchone()[0]
        sent = db.execute("SELECT count(*) FROM requests WHERE outcome = 'confirmed'").fetchone()[0]
        db.close()
        if stored != answered:
            failures.append("%s link: %d requests answered as queued, %d in the store" % (link, answered, stored))
        http_rate = statistics.median(rates["http"])
        control_rate = statistics.median(rates["control"])
        print("requests, %s a link to the simulator, %d clients, %d rounds of %g s each way:"
              % (link, args.clients, len(rates["http"]), args.seconds))
        print("  POST /api/v1/requests     %8.0f requests/s (median; rounds %s)"
              % (http_rate, ", ".join("%.0f" % r for r in rates["http"])))
        print("  control socket            %8.0f requests/s (median; rounds %s)"
              % (control_rate, ", ".join("%.0f" % r for r in rates["control"])))
        print("  control / HTTP            %8.2f   (goal: at most 1.5)" % (control_rate / http_rate))
        if args.keyed:
            keyed_rate = statistics.median(rates["http+key"])
            print("  POST with Idempotency-Key %8.0f requests/s (median; rounds %s)"
                  % (keyed_rate, ", ".join("%.0f" % r for r in rates["http+key"])))
            print("  control / HTTP with keys  %8.2f" % (control_rate / keyed_rate))
        print("  in the store              %8d of %d answered" % (stored, answered))
        if link == "with":
            print("  sent to the exchange      %8d meanwhile (the rest still queued at the stop)" % sent)
        commands.append(host.args)
        shutil.rmtree(work, ignore_errors=True)
    return commands


def make_store(host_program, path, calls):
    """A store of calls waiting in the posting queue, in the host's own
    schema (made by an empty import), the rows written directly."""
    subprocess.run([host_program, "import", "--store", path, "/dev/null"], check=True, capture_output=True,
                   timeout=60)
    db = sqlite3.connect(path)
    rows = (("2026-12-%02dT%02d:%02d:%02d" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60),
             str(100 + i % 400), "2026-12-01T08:00:00", "valid", 30 + i % 3000, "0981%07d" % i,
             (i % 9000) / 100.0, 1 + i % 7) for i in range(calls))
    with db:
        db.executemany("INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, "
                       "charge, impulses, guest) VALUES (?, 105, ?, ?, ?, ?, ?, ?, ?, 'vacant')", rows)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def charges_part(args, bindir, failures):
    commands = []
    for how in args.lists.split(","):
        commands += billing_run(args, bindir, failures, how == "follow")
    return commands


def billing_run(args, bindir, failures, follow):
    """follow: each list asks for the calls after the last one listed
    (next_after); otherwise each asks from the start (no after), as a client
    that relies on the posted calls leaving the waiting state does."""
    work = tempfile.mkdtemp(prefix="kelvaro-bench-charges-", dir=args.dir)
    store = os.path.join(work, "store.db")
    make_store(os.path.join(bindir, "kelvaro-host"), store, args.charges)
    host = Host(bindir, work, False)
    connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=60)
    headers = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json",
               "Kelvaro-Client": "bench-billing"}

    def call(method, path, body=None):
        connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        response = connection.getresponse()
        return response.status, json.loads(response.read())

    listed = posted = 0
    list_seconds = post_seconds = 0.0
    after = 0
    started = time.monotonic()
    try:
        while True:
            t0 = time.monotonic()
            status, page = call("GET", "/api/v1/charges?state=waiting&limit=%d" % args.limit +
                                ("&after=%d" % after if follow else ""))
            list_seconds += time.monotonic() - t0
            if status != 200:
                failures.append("charges: the list answered %d: %s" % (status, page))
                break
            if not page["charges"]:
                break
            listed += len(page["charges"])
            t0 = time.monotonic()
            for charge in page["charges"]:
                status, answer = call("POST", "/api/v1/charges/%d/posted" % charge["id"],
                                      {"reference": "INV-%d" % charge["id"]})
                if status != 200 or not answer["changed"]:
                    failures.append("charges: call %d posted answered %d: %s" % (charge["id"], status, answer))
                posted += 1
            post_seconds += time.monotonic() - t0
            after = page["next_after"]
    finally:
        elapsed = time.monotonic() - started
        connection.close()
        host.stop()
    db = sqlite3.connect(store)
    states = dict(db.execute("SELECT posting_state, count(*) FROM calls GROUP BY posting_state").fetchall())
    audits = db.execute("SELECT count(*), count(DISTINCT call) FROM posting_changes").fetchone()
    db.close()
    if states != {"posted": args.charges} or audits != (args.charges, args.charges):
        failures.append("charges: states %s, audit rows (rows, calls) %s; expected %d posted, each once"
                        % (states, audits, args.charges))
    pages = (listed + args.limit - 1) // args.limit
    print("charges, one billing client, a store of %d waiting calls, pages of %d, %s:"
          % (args.charges, args.limit, "each list after the last id listed" if follow else "each list from the start"))
    print("  listed                    %8.0f charges/s (%d pages, %.1f ms a page)"
          % (listed / list_seconds, pages, 1000 * list_seconds / max(pages, 1)))
    print("  posted                    %8.0f charges/s (%.2f ms each)" % (posted / post_seconds,
                                                                          1000 * post_seconds / max(posted, 1)))
    print("  listed and posted         %8.0f charges/s (%d in %.1f s)" % (posted / elapsed, posted, elapsed))
    shutil.rmtree(work, ignore_errors=True)
    return [host.args]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--dir", default=None, help="where the store goes (default: beside the build)")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--link", default="without,with")
    parser.add_argument("--keyed", action="store_true",
                        help="a third way: POST with an Idempotency-Key of its own for each request")
    parser.add_argument("--charges", type=int, default=20000)
    parser.add_argument("--limit", type=int, default=100)
    parser.add_argument("--lists", default="follow,restart",
                        help="follow: each list after the last id listed; restart: each from the start")
    parser.add_argument("--parts", default="requests,charges")
    args = parser.parse_args()
    bindir = os.path.abspath(args.bin)
    # On the disk by default, not on a tmpfs: a commit's wait for the disk
    # is what both ways pay.
    args.dir = os.path.abspath(args.dir or os.path.dirname(bindir))
    failures = []
    notes = []
    commands = []
    parts = args.parts.split(",")
    if "requests" in parts:
        commands += requests_part(args, bindir, failures, notes)
    if "charges" in parts:
        commands += charges_part(args, bindir, failures)
    print("reproduce: %s" % " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv))
    print("host as run: %s" % " ".join(shlex.quote(a) for a in commands[-1]) if commands else "")
    for note in notes:
        print("note: %s" % note)
    for failure in failures:
        print("FAILED: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
