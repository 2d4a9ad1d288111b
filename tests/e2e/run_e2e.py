#!/usr/bin/env python3
"""End-to-end cases: kelvaro-host and exchange-sim as two processes.

    run_e2e.py --bin BUILD/bin [--timewarp libkelvaro_timewarp.so] CASE

Every wait has a time limit, every process is killed on the way out, and
the logs of both sides are printed when a case fails.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

import demo_session

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STOP_GRACE = 15.0   # seconds a process gets to exit after SIGTERM


class CaseFailed(Exception):
    pass


class CaseSkipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


class Session:
    """One case's processes and files; cleans up whatever happens."""

    def __init__(self, bindir, timewarp, stalling_driver, name):
        self.bindir = bindir
        self.timewarp = timewarp
        self.stalling_driver = stalling_driver
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="kelvaro-e2e-%s-" % name)
        self.sim = None
        self.host = None
        self.sim_where = None
        # The trace file goes beside the host executable: a name of its own
        # per case keeps parallel cases apart.
        self.interface = "e2e_%s_%d" % (name, os.getpid())
        self.records_path = os.path.join(self.dir, "records.json")
        self.store_path = os.path.join(self.dir, "store.db")
        self.log_path = os.path.join(self.dir, "host.log")
        self.control_path = os.path.join(self.dir, "control.sock")
        self.summary_path = os.path.join(self.dir, "summary.json")
        self.sim_out = os.path.join(self.dir, "sim.out")
        self.sim_err = os.path.join(self.dir, "sim.err")
        self.host_err = os.path.join(self.dir, "host.err")

    # --- processes ---------------------------------------------------------

    def start_sim(self, scenario="", args=(), pty=False, connect=None):
        path = os.path.join(self.dir, "scenario.txt")
        with open(path, "w") as f:
            f.write(scenario)
        ready = os.path.join(self.dir, "sim.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        cmd = [os.path.join(self.bindir, "exchange-sim"), "--scenario", path,
               "--ready-file", ready, "--summary-json", self.summary_path]
        if pty:
            cmd.append("--pty")
        elif connect:
            cmd += ["--connect", connect]
        cmd += list(args)
        self.sim = subprocess.Popen(cmd, stdout=open(self.sim_out, "w"),
                                    stderr=open(self.sim_err, "w"))
        self.wait_for(lambda: os.path.exists(ready), 10, "the simulator to be ready")
        with open(ready) as f:
            self.sim_where = f.read().strip()
        return self.sim_where

    def start_host(self, link_args, extra=(), env=None, warp=None):
        cmd = [os.path.join(self.bindir, "kelvaro-host")] + list(link_args) + [
            "--no-stdin", "--control", self.control_path, "--records", self.records_path,
            "--store", self.store_path, "--log", self.log_path, "--interface-name", self.interface] + list(extra)
        environment = dict(os.environ)
        environment.pop("KELVARO_USER", None)
        environment.pop("KELVARO_PASSWORD", None)
        environment.update(env or {})
        if warp:
            environment["LD_PRELOAD"] = self.timewarp
            environment["KELVARO_TIME_WARP"] = str(warp)
            # A sanitizer runtime wants to be first among the libraries;
            # the preload only forwards one call, so the order is harmless.
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.host = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.host_err, "w"), env=environment)
        self.wait_for(lambda: os.path.exists(self.control_path), 10, "the host's control socket")
        return self.host

    def stop_host(self):
        self.host.send_signal(signal.SIGTERM)
        try:
            rc = self.host.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            raise CaseFailed("the host did not stop within %s s of SIGTERM" % STOP_GRACE)
        self.host = None    # a stopped host is no longer watched
        return rc

    def stop_sim(self):
        """Ends the simulator (if still running) and returns (rc, summary)."""
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
        try:
            rc = self.sim.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            raise CaseFailed("the simulator did not stop")
        with open(self.summary_path) as f:
            return rc, json.load(f)

    def wait_sim(self, timeout):
        try:
            self.sim.wait(timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailed("the simulator's scenario did not end within %s s" % timeout)
        return self.stop_sim()

    def kill_host(self):
        """kill -9: no chance to write or close anything."""
        self.host.kill()
        self.host.wait(5)
        self.host = None

    def store(self, sql, args=()):
        """Rows of a query on the host's store, from a connection of our own."""
        db = sqlite3.connect(self.store_path, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def cleanup(self, keep_files=None):
        """Ends what the case left running; its folder goes unless the case
        failed, when it is kept to be looked at (a passed case's folder would
        otherwise stay behind, and a full test run leaves some 150 of them,
        a store of 15 MB among them, on every run).  Unless told, a failure
        is an exception on its way through the caller's finally (a case's
        second session, say)."""
        if keep_files is None:
            keep_files = sys.exc_info()[0] is not None
        for process in (self.host, self.sim):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait(5)
        for mount in getattr(self, "mounts", []):
            subprocess.run(["umount", "-l", mount], capture_output=True)
        trace = self.trace_path()
        if trace and os.path.exists(trace):
            os.unlink(trace)
        if keep_files:
            print("the case's files are kept in %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- observing ---------------------------------------------------------

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            for process, role in ((self.host, "host"), (self.sim, "simulator")):
                if process is not None and process.poll() is not None and role == "host":
                    raise CaseFailed("the host exited (%s) while waiting for %s" % (process.returncode, what))
            time.sleep(0.05)
        raise CaseFailed("timed out after %s s waiting for %s" % (timeout, what))

    def command(self, line):
        """Sends one command over the control socket; returns the answer:
        its lines up to the one that begins with "ok" or "error:"."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control_path)
            s.sendall(line.encode("utf-8") + b"\n")
            reply = b""
            while not answer_complete(reply):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode("utf-8").strip()

    def status(self):
        """The status answer as a dictionary of its "name: value" lines."""
        lines = self.command("status").splitlines()
        check(lines and lines[-1] == "ok", "status answered %r" % lines)
        return dict(line.split(": ", 1) for line in lines[:-1])

    def queue(self, line):
        reply = self.command(line)
        check(reply.startswith("ok "), "command %r was not queued: %r" % (line, reply))
        return int(reply.split()[1])

    def log(self):
        return read_text(self.log_path)

    def log_count(self, text):
        return self.log().count(text)

    def sim_traffic(self):
        return read_text(self.sim_err)

    def records(self, kind=None):
        out = []
        for line in read_text(self.records_path).splitlines():
            record = json.loads(line)   # every line must be one JSON object
            if kind is None or record.get("type") == kind:
                out.append(record)
        return out

    def request(self, request_id):
        found = [r for r in self.records("request") if r.get("id") == request_id]
        return found[0] if found else None

    def wait_request(self, request_id, timeout=20):
        self.wait_for(lambda: self.request(request_id) is not None, timeout,
                      "request %d to be finished" % request_id)
        return self.request(request_id)

    def wait_link_up(self, times=1, timeout=15):
        texts = ("Uspostavljena veza sa telefonskom centralom",
                 "Ponovo je uspostavljena veza sa telefonskom centralom")
        self.wait_for(lambda: sum(self.log_count(t) for t in texts) >= times, timeout,
                      "the link to come up (%d)" % times)

    def trace_path(self):
        for name in os.listdir(self.bindir) if os.path.isdir(self.bindir) else []:
            if name.endswith("-%s-1.trace" % self.interface):
                return os.path.join(self.bindir, name)
        return None

    def dump(self):
        for title, path in (("host log", self.log_path), ("host stderr", self.host_err),
                            ("records", self.records_path), ("simulator traffic", self.sim_err),
                            ("simulator summary", self.sim_out)):
            print("----- %s -----" % title)
            print(read_text(path)[-12000:])


def answer_complete(reply):
    lines = reply.split(b"\n")
    return len(lines) > 1 and lines[-1] == b"" and (lines[-2].startswith(b"ok") or lines[-2].startswith(b"error:"))


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def calls_by_room(session):
    out = {}
    for record in session.records("call"):
        out.setdefault(record["room"], []).append(record)
    return out


def positively_acked(summary, command="PostCharge"):
    return [m for m in summary["messages"] if m["command"] == command and m["positive"] > 0]


def check_calls_once(session, summary):
    """Every call record the simulator saw acknowledged positively, and that
    passes the driver's checks, is in the records exactly once."""
    calls = session.records("call")
    for message in positively_acked(summary):
        fields = message["fields"]
        if message["negative"] > 0:
            continue    # refused after the positive reply: never posted
        same = [c for c in calls if c["room"] == fields.get("Room", fields.get("CallingNumber"))
                and c["calledNumber"] == fields.get("CalledNumber", "")
                and c["duration"] == int(fields.get("Duration", "0"))
                and abs(c["charge"] - float(fields.get("Charge", "0"))) < 1e-9]
        check(len(same) == 1, "call %s appears %d times in the records" % (fields, len(same)))


POSTCHARGE_101 = ('send PostCharge Room=101 CalledNumber=0981234567 Duration=75 Charge=12.50 '
                  'Impulses=3 StartDate=14.03.2008 StartTime="14.03.2008 09:05:07"')
POSTCHARGE_102 = ('send PostCharge Room=102 CalledNumber=012345 Duration=3725 Charge=1.20 '
                  'Impulses=1 StartDate=14.03.2008 StartTime="14.03.2008 10:00:00"')

SIX_COMMANDS = [
    ("checkin 101 Ana \"Đurđević Šimić\"", "CheckIn", "76"),
    ("disable 101", None, "67"),
    ("enable 101", "Enable", "66"),
    ("wakeup 101 2030-03-15 06:30", "SetWakeUp", "64"),
    ("cancel-wakeup 101 2030-03-15 06:30", "CancelWakeUp", "65"),
    ("checkout 101", "CheckOut", "77"),
]


def traffic_case(session, pty):
    scenario = "\n".join([
        "at 0.3 " + POSTCHARGE_101,
        "at 0.4 " + POSTCHARGE_102,
        "at 0.5 send RoomStatus Room=101 Employer=7 Status=3",
        "at 0.6 send WakeUpStatus Room=101 Date=15.03.2008 Time=06:30:00 Status=ODGOVORENO",
        "expect commands 6",
        "expect sequence-errors 0",
        "expect unanswered 0",
        "expect ack-negative 0",
        "expect connections 1",
        ""])
    # Frames in pieces, messages across frames, keep-alives in between and
    # one late acknowledgement: none of it may disturb the traffic.
    where = session.start_sim(scenario, ["--split-writes", "--split-frames", "--keepalive", "0.5",
                                         "--ack", "Enable=delay=400", "--exit-when-met", "--run-for", "40"],
                              pty=pty)
    credentials = os.path.join(session.dir, "credentials")
    with open(credentials, "w") as f:
        f.write("user=recepcija\npassword=tajna-lozinka-77\n")
    os.chmod(credentials, 0o600)
    link = ["--serial", where, "--baud", "38400"] if pty else ["--connect", where]
    session.start_host(link, ["--credentials", credentials])
    check(stat.S_IMODE(os.stat(session.control_path).st_mode) == 0o600, "the control socket is not mode 0600")
    session.wait_link_up()

    # Bad lines are refused and never reach the exchange.
    for bad in ("frobnicate 101", "checkin", "wakeup 101 2030-02-30 06:30", "wakeup 101 2030-03-15 6h30",
                "checkin 10\"1", "cancel-wakeup 101 2030-03-15", "checkout 101 102"):
        reply = session.command(bad)
        check(reply.startswith("error: "), "bad line %r got %r" % (bad, reply))

    ids = [session.queue(line) for line, _, _ in SIX_COMMANDS]
    for request_id in ids:
        record = session.wait_request(request_id)
        check(record["outcome"] == "confirmed", "request %s: %s" % (request_id, record))
    session.wait_for(lambda: len(session.records("call")) >= 2, 10, "both call records")
    session.wait_for(lambda: len(session.records("wakeup-status")) >= 4, 10, "the wake-up statuses")
    rc, summary = session.wait_sim(20)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])

    commands = summary["commands"]
    check([c["sequence"] for c in commands] == list(range(6)), "sequence numbers %s" % commands)
    for c in commands:
        check(c["fields"].get("Room") == "101", "command without its room: %s" % c)
        check(c["fields"].get("Username") == "recepcija", "the user name did not reach the exchange: %s" % c)
        check("Pasword" in c["fields"], "the password did not reach the exchange: %s" % c)
    kinds = [c["command"] for c in commands]
    for (line, expected, _), kind in zip(SIX_COMMANDS, kinds):
        if expected:
            check(kind == expected, "%r went out as %s" % (line, kind))
    check(kinds[1] not in ("Enable", "CheckIn", "CheckOut", "SetWakeUp", "CancelWakeUp"),
          "barring the outside line went out as %s" % kinds[1])

    check_calls_once(session, summary)
    first = calls_by_room(session)["101"][0]
    check(first["start"] == "2008-03-14T09:05:07" and first["startStatus"] == "valid", "start %s" % first)
    check(first["duration"] == 75 and first["charge"] == 12.5 and first["impulses"] == 3, "call %s" % first)
    check(first["duplicate"] is False, "a first call marked duplicate")
    check(calls_by_room(session)["102"][0]["duration"] == 3725, "duration in seconds")

    statuses = session.records("room-status")
    check(len(statuses) == 1 and statuses[0]["room"] == "101" and statuses[0]["status"] == "3"
          and statuses[0]["employer"] == "7", "room status %s" % statuses)
    wakeups = [(w["code"], w["text"]) for w in session.records("wakeup-status")]
    for expected in (("14", ""), ("22", "ODGOVORENO"), ("15", "")):
        check(expected in wakeups, "wake-up status %s missing from %s" % (expected, wakeups))
    reported = [w for w in session.records("wakeup-status") if w["code"] == "22"][0]
    check(reported["wakeUp"] == "2008-03-15T06:30:00", "wake-up time %s" % reported)

    check("Prijava za  Ana Đurđević Šimić, za telefon 101" in session.log(),
          "the guest's name is not in the event log as UTF-8")
    check("Keep Alive " in session.log(), "no keep-alive reached the driver")
    check(session.stop_host() == 0, "the host did not exit 0")
    trace = session.trace_path()
    check(trace is not None, "no trace file beside the host")
    for path in (trace, session.log_path, session.host_err, session.records_path, session.sim_err):
        with open(path, "rb") as f:
            check(b"tajna-lozinka-77" not in f.read(), "the password shows in %s" % path)


def case_tcp_traffic(session):
    traffic_case(session, pty=False)


def case_pty_traffic(session):
    traffic_case(session, pty=True)


def case_drop_mid_frame(session):
    scenario = "\n".join([
        "at 0.2 " + POSTCHARGE_101,
        "at 2.5 drop-mid-frame PostCharge Room=202 CalledNumber=099 Duration=60 Charge=5.00 Impulses=2 "
        "StartDate=14.03.2008 StartTime=\"14.03.2008 11:00:00\"",
        "at 2.6 " + POSTCHARGE_102,
        "expect connections 2",
        "expect sequence-errors 0",
        ""])
    where = session.start_sim(scenario, ["--run-for", "40"])
    session.start_host(["--connect", where])
    session.wait_link_up()
    first = [session.queue("checkin 201"), session.queue("enable 201")]
    for request_id in first:
        check(session.wait_request(request_id)["outcome"] == "confirmed", "before the drop")
    session.wait_for(lambda: "Prekinuta je veza sa telefonskom centralom" in session.log(), 10, "the loss")
    session.wait_link_up(times=2)
    after = session.queue("disable 201")
    check(session.wait_request(after)["outcome"] == "confirmed", "after the reconnection")
    session.wait_for(lambda: "102" in calls_by_room(session), 10, "the call after the reconnection")
    rc, summary = session.stop_sim()
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    by_connection = {}
    for c in summary["commands"]:
        by_connection.setdefault(c["connection"], []).append(c["sequence"])
    check(by_connection == {1: [0, 1], 2: [0]}, "sequence numbers per connection %s" % by_connection)
    rooms = calls_by_room(session)
    check("202" not in rooms, "the call cut in mid-frame was posted")
    check(len(rooms.get("101", [])) == 1 and len(rooms.get("102", [])) == 1, "calls %s" % rooms)
    check(session.stop_host() == 0, "the host did not exit 0")


def case_refused_and_unanswered(session):
    where = session.start_sim("", ["--ack", "CheckIn=refuse", "--ack", "Enable=silent",
                                   "--ack", "SetWakeUp=refuse", "--ack", "CancelWakeUp=wrong-seq",
                                   "--run-for", "60"])
    # The driver gives a command 16 s; the clock of the host runs 8 times
    # faster, so that takes two seconds here.
    session.start_host(["--connect", where], warp=8)
    session.wait_link_up()

    refused = session.wait_request(session.queue("checkin 301"))
    check(refused["outcome"] == "refused" and refused.get("error") == "12:Naredba odbijena", "refusal %s" % refused)

    wake = session.queue("wakeup 301 2030-03-15 06:30")
    check(session.wait_request(wake)["outcome"] == "refused", "wake-up refusal")
    session.wait_for(lambda: any(e["id"] == wake and e["code"] == "0001" for e in session.records("request-error")),
                     10, "the wake-up's request error 0001")

    unanswered = session.queue("enable 301")
    record = session.wait_request(unanswered, timeout=30)
    check(record["outcome"] == "unconfirmed", "unanswered %s" % record)
    # The request is finished before the driver declares the timeout.
    session.wait_for(lambda: "Istek vremena za odgovor: Telefonska Centrala se ne odaziva" in session.log(), 10,
                     "the response timeout")
    session.wait_link_up(times=2, timeout=20)

    # An answer carrying another sequence number is no answer either.
    wrong = session.queue("cancel-wakeup 301")
    check(session.wait_request(wrong, timeout=30)["outcome"] == "unconfirmed", "wrong sequence taken")
    session.wait_link_up(times=3, timeout=20)
    confirmed = session.queue("disable 301")
    check(session.wait_request(confirmed)["outcome"] == "confirmed", "the link did not recover")

    rc, summary = session.stop_sim()
    seqs = [(c["connection"], c["command"], c["sequence"]) for c in summary["commands"]]
    check([(conn, seq) for conn, _, seq in seqs] == [(1, 0), (1, 1), (1, 2), (2, 0), (3, 0)],
          "commands per connection %s" % seqs)
    check(session.stop_host() == 0, "the host did not exit 0")


def case_bad_input(session):
    scenario = "\n".join([
        'at 0.3 raw "<Msg Command=\\"Bogus\\" Sequence=\\"900\\"></Msg>\\n"',
        "at 0.4 send PostCharge Room=401 CalledNumber=5",
        "at 0.5 send PostCharge CalledNumber=1 Duration=5",
        "at 0.6 send RoomStatus Room=401",
        "at 0.7 send WakeUpStatus Status=OK",
        "at 0.8 garbage 64",
        'at 0.9 bytes "junk outside any frame \\x03\\n"',
        "at 1.0 send PostCharge Room=402 Duration=75 Charge=2.00 Impulses=1 StartDate=31.02.2008 "
        "StartTime=\"31.02.2008 09:00:00\"",
        "at 1.1 sequence 20",
        "at 1.2 send KeepAlive Date=14.03.2008 Time=09:05:07",
        "at 1.5 end",
        "expect acked-negative 5",
        "expect ack-negative 5",
        "expect unanswered 0",
        ""])
    where = session.start_sim(scenario, ["--split-writes"])
    session.start_host(["--connect", where])
    rc, summary = session.wait_sim(30)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    negatives = {m["fields"].get("Room", m["command"]): m["errorMessage"] for m in summary["messages"] if m["negative"]}
    check(negatives.get("(raw)") == "Nepoznata naredba", "the unknown command: %s" % negatives)
    wake = [m for m in summary["messages"] if m["command"] == "WakeUpStatus"][0]
    check(wake["positive"] == 0 and wake["negative"] == 1, "an incomplete wake-up status is answered once: %s" % wake)
    calls = session.records("call")
    check([c["room"] for c in calls] == ["402"], "only the call with a charge is posted: %s" % calls)
    check(calls[0]["start"] is None and calls[0]["startStatus"] == "invalid", "invalid start shown: %s" % calls[0])
    check(session.records("room-status") == [] and session.records("wakeup-status") == [],
          "an incomplete status was posted")
    check("Upozorenje - Nisu primljeni paketi od sekvence" in session.log(), "no warning for the sequence gap")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_stop_while_waiting(session):
    where = session.start_sim("", ["--ack", "CheckIn=silent"])
    session.start_host(["--connect", where])
    session.wait_link_up()
    request_id = session.queue("checkin 501 Ivo")
    session.wait_for(lambda: "<- CheckIn" in session.sim_traffic(), 10, "the check-in at the exchange")
    started = time.monotonic()
    check(session.stop_host() == 0, "the host did not exit 0")
    check(time.monotonic() - started < 8, "the stop waited for the acknowledgement limit")
    check("Istek vremena za odgovor" in session.log(), "the wait was not given up")
    check(session.request(request_id)["outcome"] == "unconfirmed", "the request was not reported")
    session.stop_sim()


def case_duplicate_calls(session):
    scenario = "\n".join(["at 0.2 " + POSTCHARGE_101, "at 0.3 " + POSTCHARGE_101, "at 0.5 end", ""])
    where = session.start_sim(scenario)
    session.start_host(["--connect", where])
    session.wait_sim(20)
    session.wait_for(lambda: len(session.records("call")) == 2, 10, "two call records")
    check([c["duplicate"] for c in session.records("call")] == [False, True], "duplicate marks")
    check(session.stop_host() == 0, "the host did not exit 0")
    # A host started again on the same records file still knows the call.
    where = session.start_sim("at 0.2 " + POSTCHARGE_101 + "\nat 0.5 end\n")
    session.start_host(["--connect", where])
    session.wait_sim(20)
    session.wait_for(lambda: len(session.records("call")) == 3, 10, "the third call record")
    check(session.records("call")[2]["duplicate"] is True, "a restart forgot the calls on file")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_demo_session(session):
    """The demo's session, held to the expectations that the Windows host
    meets under wine as well (demo_session.py)."""
    with open(os.path.join(SOURCE_ROOT, demo_session.SCENARIO)) as f:
        scenario = f.read()
    where = session.start_sim(scenario, demo_session.SIM_ARGS)
    session.start_host(["--connect", where])
    session.wait_link_up()
    demo_session.play(session.queue, session.log, session.wait_for)
    rc, summary = session.wait_sim(40)
    session.wait_for(lambda: len(session.records("request")) >= 6, 20, "every request to be finished")
    check(session.stop_host() == 0, "the host did not exit 0")
    check(session.trace_path() is not None, "no trace file beside the host")
    with open(session.trace_path(), "rb") as f:
        trace = f.read()
    try:
        demo_session.check(summary, session.records(), session.log(), trace)
    except demo_session.Failed as failure:
        raise CaseFailed(str(failure))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def case_host_listens(session):
    port = free_port()
    session.start_host(["--listen", "127.0.0.1:%d" % port])
    session.start_sim("at 0.3 " + POSTCHARGE_101 + "\nat 0.6 end\nexpect acked-positive 1\n",
                      connect="127.0.0.1:%d" % port)
    rc, summary = session.wait_sim(20)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    check(len(session.records("call")) == 1, "the call through a listening host")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_standby_and_security(session):
    # Credentials others can read are refused, and never on the command line.
    loose = os.path.join(session.dir, "loose")
    with open(loose, "w") as f:
        f.write("user=a\npassword=b\n")
    os.chmod(loose, 0o644)
    host = os.path.join(session.bindir, "kelvaro-host")
    result = subprocess.run([host, "--connect", "127.0.0.1:9", "--credentials", loose, "--no-stdin"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    check(result.returncode != 0 and b"group or others" in result.stderr, "a readable credentials file was taken")
    result = subprocess.run([host, "--connect", "127.0.0.1:9", "--password", "x"], capture_output=True, timeout=20)
    check(result.returncode == 2, "a password on the command line was taken")

    # A primary address that refuses: the standby is used at once.
    where = session.start_sim("at 0.3 " + POSTCHARGE_101 + "\nat 0.6 end\n")
    session.start_host(["--connect", "127.0.0.1:%d" % free_port(), "--connect", where],
                       env={"KELVARO_USER": "noc", "KELVARO_PASSWORD": "okolina-99"})
    rc, summary = session.wait_sim(20)
    check(summary["connections"] == 1 and summary["acked-positive"] == 1, "the standby was not used: %s" % summary)
    check(session.stop_host() == 0, "the host did not exit 0")
    check("okolina-99" not in session.log(), "the password shows in the log")


def case_store_restart(session):
    """Requests queued while the link is down and the guests checked in
    outlive a restart; the requests then go out in their original order."""
    session.start_host(["--connect", "127.0.0.1:%d" % free_port()])
    ids = [session.queue(line) for line in
           ("checkin 601 Ana \"Đurđević\"", "wakeup 601 2030-03-15 06:30", "disable 601")]
    check(ids == [1, 2, 3], "request ids %s" % ids)
    check(session.stop_host() == 0, "the host did not exit 0")
    check("not sent: request 1 (checkin 601), kept for the next start" in session.log(), "no stop report")
    outcomes = session.store("SELECT id, outcome FROM requests ORDER BY id")
    check(outcomes == [(1, "not-sent-at-stop"), (2, "not-sent-at-stop"), (3, "not-sent-at-stop")],
          "outcomes at stop %s" % outcomes)

    where = session.start_sim("expect commands 3\nexpect sequence-errors 0\n", ["--exit-when-met", "--run-for", "30"])
    session.start_host(["--connect", where])
    rc, summary = session.wait_sim(20)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    kinds = [c["command"] for c in summary["commands"]]
    check(kinds[:2] == ["CheckIn", "SetWakeUp"] and len(kinds) == 3, "commands after the restart: %s" % kinds)
    # The names reached the driver through GetGuestRecord, from the store.
    check("Prijava za  Ana Đurđević, za telefon 601" in session.log(), "the check-in went out without its guest")
    session.wait_for(lambda: len(session.records("request")) == 3, 10, "the three requests to finish")
    check(session.queue("checkout 601") == 4, "ids went on after the restart")
    check(session.stop_host() == 0, "the host did not exit 0")
    outcomes = session.store("SELECT id, outcome FROM requests ORDER BY id")
    check([o for _, o in outcomes] == ["confirmed"] * 3 + ["not-sent-at-stop"],
          "outcomes after the restart %s" % outcomes)
    check(session.store("SELECT room, first_name, second_name FROM guests") == [("601", "Ana", "Đurđević")],
          "the guest in the store")


def flood(first, count, tag):
    return "".join("at %.3f send PostCharge Room=%d CalledNumber=%s-%d Duration=%d Charge=%d.50 Impulses=1 "
                   "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\"\n"
                   % (first + 0.002 * i, 100 + i % 50, tag, i, 30 + i, i % 90) for i in range(count))


def fill(folder):
    """Takes every free byte of folder's file system; returns the filler."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    return filler


def case_store_kill9(session):
    """kill -9 of the host at random moments of a PostCharge flood: after each
    restart the store is sound and holds every call the exchange had a
    positive acknowledgement for, once.  The driver acknowledges a call only
    once PostCallRecord has returned, one message at a time, so at most the
    call in hand at the kill is stored without its acknowledgement (the
    exchange sends that one again)."""
    rng = random.Random(int(os.environ.get("KELVARO_KILL_SEED", "20080314")))
    count = 300
    total = 0
    for round_ in range(4):
        tag = "K%d" % round_
        where = session.start_sim(flood(0.2, count, tag), ["--run-for", "30"])
        session.start_host(["--connect", where])
        session.wait_link_up(times=round_ + 1)
        time.sleep(0.25 + rng.random() * 0.6)
        session.kill_host()
        rc, summary = session.stop_sim()
        acked = sorted(int(m["fields"]["CalledNumber"].split("-")[1]) for m in positively_acked(summary))
        stored = session.store("SELECT called_number, count(*), max(duplicate) FROM calls "
                               "WHERE called_number LIKE ? GROUP BY called_number", (tag + "-%",))
        check(session.store("PRAGMA integrity_check") == [("ok",)], "integrity after kill %d" % round_)
        twice = [row for row in stored if row[1] != 1 or row[2] != 0]
        check(not twice, "calls stored twice after kill %d: %s" % (round_, twice[:5]))
        present = {int(number.split("-")[1]) for number, _, _ in stored}
        must = set(acked)
        check(must <= present, "kill %d lost acknowledged calls %s" % (round_, sorted(must - present)[:10]))
        unacked = present - must
        check(len(unacked) <= 1 and all(n == len(acked) for n in unacked),
              "kill %d stored calls never acknowledged beyond the one in hand: %s" % (round_, sorted(unacked)))
        total += len(present)
        print("kill %d: %d of %d calls acknowledged, %d stored" % (round_, len(acked), count, len(present)))
    check(session.store("SELECT count(*) FROM calls") == [(total,)], "calls in all")


def case_store_full_disk(session):
    """A real full file system: the records wait in memory, the reason is
    told once, and when space is freed every call is in the store once."""
    mount = os.path.join(session.dir, "small")
    os.mkdir(mount)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount], capture_output=True)
    if result.returncode != 0:
        raise CaseSkipped("cannot mount a small tmpfs here (%s); the full disk is tested with the test VFS"
                          % result.stderr.decode(errors="replace").strip())
    session.mounts = [mount]
    session.store_path = os.path.join(mount, "store.db")
    count = 30
    where = session.start_sim(flood(2.0, count, "F") + "at 4 end\nexpect acked-positive %d\n" % count,
                              ["--run-for", "30"])
    session.start_host(["--connect", where])
    session.wait_link_up()
    filler = fill(mount)
    rc, summary = session.wait_sim(20)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    told = read_text(session.host_err)
    check(told.count("cannot write: database or disk is full") == 1, "the reason, once: %r" % told)
    check(session.records("call") == [], "calls streamed before the store had them")
    os.unlink(filler)
    session.wait_for(lambda: "writing again" in read_text(session.host_err), 15, "the store to take the spool")
    check(session.stop_host() == 0, "the host did not exit 0")
    check(session.store("PRAGMA integrity_check") == [("ok",)], "integrity")
    rows = session.store("SELECT called_number, count(*) FROM calls GROUP BY called_number")
    check(len(rows) == count and all(n == 1 for _, n in rows), "calls after the disk was freed: %s" % rows)
    check(len(session.records("call")) == count, "the JSON stream after the disk was freed")




# A host whose link stays down: it listens where no exchange will come.
NO_EXCHANGE = ["--listen", "127.0.0.1:0"]


def case_status_and_help(session):
    port = free_port()
    # No exchange yet: a request is taken, and the answer says that it waits.
    session.start_host(["--connect", "127.0.0.1:%d" % port])
    reply = session.command("checkin 101 Ana")
    check(reply == "ok 1 (waiting for link)", "a request while the link is down: %r" % reply)
    status = session.status()
    check(status["link"].startswith("down since "), "status %s" % status)
    check(status["exchange"] == "none yet" and status["requests pending"] == "1", "status %s" % status)
    check(status["records in all"] == "0" and status["last record"] == "none", "status %s" % status)
    check(status["store"] == "ok" and status["spool"] == "0 waiting", "status %s" % status)
    check(re.fullmatch(re.escape(session.store_path) + r", log [0-9.]+ (B|KiB|MiB|GiB), [0-9.]+ (B|KiB|MiB|GiB) free",
                       status["store file"]) and status["spool file"] == session.store_path + ".spool, none",
          "status %s" % status)
    check(status["event log"] == "ok, %s, level info" % session.log_path, "status %s" % status)
    check(status["trace"].startswith("ok, ") and status["trace"].endswith("-%s-1.trace" % session.interface),
          "status %s" % status)
    check("warning" not in status and "peers allowed" not in status, "a client link has no peers: %s" % status)

    lines = session.command("help").splitlines()
    check(lines[-1] == "ok" and [line.split()[0] for line in lines[:-1]] ==
          ["checkin", "checkout", "enable", "disable", "wakeup", "cancel-wakeup", "rooms", "move", "resync",
           "status", "help"],
          "help answered %s" % lines)

    # Every rejected line is answered and logged with its reason and its sender.
    for bad, reason in (("frobnicate 101", "unknown command 'frobnicate'"), ("status now", "usage: status"),
                        ("checkin 1/2", "a room holds only letters"), ("x" * 5000, "line too long")):
        reply = session.command(bad)
        check(reply.startswith("error: ") and reason in reply, "%r answered %r" % (bad[:20], reply))
        session.wait_for(lambda: "[warning] host: rejected a command from the control socket (pid %d, uid %d): %s"
                         % (os.getpid(), os.getuid(), reply[len("error: "):]) in session.log(), 5,
                         "the rejection of %r in the log" % bad[:20])

    # The exchange comes: the waiting request goes out, and a new one is a plain "ok N".
    session.start_sim("at 0.3 " + POSTCHARGE_101 + "\n", ["--listen", "127.0.0.1:%d" % port, "--run-for", "40"])
    check(session.wait_request(1, timeout=40)["outcome"] == "confirmed", "the request that waited")
    session.wait_for(lambda: len(session.records("call")) == 1, 10, "the call record")
    reply = session.command("enable 101")
    check(reply == "ok 2", "a request while the link is up: %r" % reply)
    status = session.status()
    check(status["link"].startswith("up since ") and status["exchange"] == "127.0.0.1:%d" % port,
          "status %s" % status)
    check(status["records today"] == "1" and status["records in all"] == "1" and status["last record"] != "none",
          "status %s" % status)
    check(session.stop_host() == 0, "the host did not exit 0")
    session.stop_sim()


def case_backpressure(session):
    # No exchange connects, so that every request stays queued.
    session.start_host(NO_EXCHANGE)
    count = 20000
    commands = b"".join(b'checkin %d "Guest Number %05d of the Flood" "With a Family Name Long Enough"\n'
                        % (100 + i % 900, i) for i in range(count))
    replies = b""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(session.control_path)
        writer = threading.Thread(target=s.sendall, args=(commands,), daemon=True)
        writer.start()
        # Nothing is read for a while: the host must stop taking commands
        # rather than pile up answers, and the writer must wait.
        writer.join(1.5)
        check(writer.is_alive(), "the host took every command while no answer was read")
        while replies.count(b"\n") < count:
            chunk = s.recv(65536)
            if not chunk:
                break
            replies += chunk
        writer.join(30)
    got = replies.decode("utf-8").splitlines()
    expected = ["ok %d (waiting for link)" % (i + 1) for i in range(count)]
    if got != expected:
        first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
        raise CaseFailed("%d answers of %d; the first wrong one is number %d: %r" %
                         (len(got), count, first + 1, got[first] if first < len(got) else None))
    check(session.status()["requests pending"] == str(count), "not every request is pending")
    check(session.stop_host() == 0, "the host did not exit 0")
    check(session.log_count("not sent: request ") == count, "the stop report does not list every request")


def case_log_rotation(session):
    session.start_host(NO_EXCHANGE)
    session.queue("enable 101")
    # logrotate's way: move the file, then SIGHUP; the host goes on in a new file.
    moved = session.log_path + ".1"
    os.rename(session.log_path, moved)
    session.host.send_signal(signal.SIGHUP)
    session.wait_for(lambda: "event log reopened: " + session.log_path in session.log(), 10, "the reopened log")
    session.queue("disable 102")
    session.wait_for(lambda: "queued request 2" in session.log(), 5, "the second request in the new log")
    check("queued request 1" in read_text(moved) and "queued request 2" not in read_text(moved),
          "the moved file was written after SIGHUP")

    # A path that cannot be opened: the host says why and writes on where it was.
    os.rename(session.log_path, moved)
    os.mkdir(session.log_path)
    session.host.send_signal(signal.SIGHUP)
    session.wait_for(lambda: "cannot reopen the event log" in read_text(moved), 10, "the failed reopening")
    check("cannot reopen the event log %s" % session.log_path in read_text(session.host_err),
          "the failed reopening is not on standard error")
    os.rmdir(session.log_path)
    session.host.send_signal(signal.SIGHUP)
    session.wait_for(lambda: "event log reopened" in session.log(), 10, "the log after the path was mended")
    check(session.host.poll() is None, "SIGHUP ended the host")
    check(session.stop_host() == 0, "the host did not exit 0")

    # A log that cannot be written (a full disk) is told once on standard
    # error, not silently lost and not once for every event.
    session.log_path = "/dev/full"
    session.start_host(NO_EXCHANGE)
    for room in ("101", "102", "103"):
        session.queue("enable " + room)
    health = session.status()["event log"]
    check(health.startswith("failing since ") and ": No space left on device, " in health and " events lost, " in health,
          "status of the full log: %r" % health)
    check(session.stop_host() == 0, "the host did not exit 0 with a full log")
    complaints = read_text(session.host_err).count("cannot write the event log /dev/full: No space left on device")
    check(complaints == 1, "the full log was told %d times on standard error" % complaints)


def case_logrotate_file(session):
    """The logrotate file the package ships, run by logrotate itself on this
    case's log, with the service's reload replaced by the SIGHUP it sends."""
    logrotate = shutil.which("logrotate") or ("/usr/sbin/logrotate" if os.path.exists("/usr/sbin/logrotate") else None)
    if logrotate is None:
        print("SKIPPED: logrotate is not installed")
        sys.exit(77)
    shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "logrotate",
                           "kelvaro-host")
    session.start_host(NO_EXCHANGE)
    text = read_text(shipped)
    check("/var/log/kelvaro-host/events.log {" in text and "systemctl reload kelvaro-host.service" in text,
          "the shipped file changed: mend this case")
    config = os.path.join(session.dir, "logrotate.conf")
    with open(config, "w") as f:
        f.write(text.replace("/var/log/kelvaro-host/events.log", session.log_path)
                .replace("systemctl reload kelvaro-host.service", "kill -HUP %d" % session.host.pid))
    state = os.path.join(session.dir, "logrotate.state")
    for turn in (1, 2):
        session.queue("enable 10%d" % turn)
        session.wait_for(lambda: "queued request %d" % turn in session.log(), 5, "request %d in the log" % turn)
        result = subprocess.run([logrotate, "--force", "--state", state, config], capture_output=True, timeout=30)
        check(result.returncode == 0, "logrotate failed: %r" % result.stderr)
        session.wait_for(lambda: "event log reopened" in session.log(), 10, "the reopening after rotation %d" % turn)
        check("queued request %d" % turn in read_text(session.log_path + ".1"), "rotation %d: the old lines" % turn)
    # The older file is compressed one rotation late, the newest not yet.
    check(os.path.exists(session.log_path + ".2.gz") and not os.path.exists(session.log_path + ".1.gz"),
          "compressed files: %s" % sorted(os.listdir(session.dir)))
    session.queue("enable 109")
    session.wait_for(lambda: "queued request 3" in session.log(), 5, "the request after the rotations")
    check(session.stop_host() == 0, "the host did not exit 0")


LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(debug|info|warning|error)\] ")


def case_log_levels(session):
    scenario = "at 0.2 " + POSTCHARGE_101 + "\nat 0.3 send PostCharge Room=401 CalledNumber=5\nat 0.6 end\n"
    packet = "[debug] Primljen je paket: <Msg Command=\"PostCharge\""
    message = "[info] Primljena je poruka 'PostCharge'"
    refusal = "[warning] Primljen je razgovor bez iznosa"
    for level, shown, hidden in (
            ("debug", [packet, message, refusal], []),
            (None, [message, refusal, "[info] host: driver: "], ["[debug]"]),      # the default: info
            ("warning", [refusal], ["[debug]", "[info]"]),
            ("error", [], ["[debug]", "[info]", "[warning]"])):
        session.log_path = os.path.join(session.dir, "host-%s.log" % level)
        where = session.start_sim(scenario)
        session.start_host(["--connect", where], ["--log-level", level] if level else [])
        session.wait_sim(20)
        check(session.stop_host() == 0, "the host did not exit 0")
        log = session.log()
        for text in shown:
            check(text in log, "--log-level %s: %r is not in the log" % (level, text))
        for text in hidden:
            check(text not in log, "--log-level %s: %r is in the log" % (level, text))
        for line in log.splitlines():
            check(LOG_LINE.match(line), "--log-level %s: a line without its level: %r" % (level, line))
    result = subprocess.run([os.path.join(session.bindir, "kelvaro-host"), "--connect", "127.0.0.1:9",
                             "--log-level", "verbose"], capture_output=True, timeout=20)
    check(result.returncode == 2 and b"--log-level is debug, info, warning or error" in result.stderr,
          "an unknown level was taken")


def case_peer_allowed(session):
    port = free_port()
    session.start_host(["--listen", "127.0.0.1:%d" % port, "--peer", "127.0.0.1"])
    # Another address (of this machine, 127.0.0.2) is refused at once.
    with socket.socket() as stranger:
        stranger.settimeout(5)
        stranger.bind(("127.0.0.2", 0))
        stranger.connect(("127.0.0.1", port))
        try:
            closed = stranger.recv(1) == b""
        except ConnectionResetError:
            closed = True
        check(closed, "the stranger's connection stayed open")
        where = "127.0.0.2:%d" % stranger.getsockname()[1]
    session.wait_for(lambda: "[warning] host: refused a connection from %s: not an exchange's address (--peer)"
                     % where in session.log(), 5, "the refusal in the log")
    check("Uspostavljena veza" not in session.log(), "the stranger was taken for the exchange")
    # The exchange itself gets in.
    session.start_sim("at 0.3 " + POSTCHARGE_101 + "\nat 0.6 end\nexpect acked-positive 1\n",
                      connect="127.0.0.1:%d" % port)
    rc, summary = session.wait_sim(20)
    check(rc == 0, "the allowed exchange was not served: %s" % summary["expectations"])
    check(session.status()["peers allowed"] == "127.0.0.1", "status %s" % session.status())
    check(session.stop_host() == 0, "the host did not exit 0")

    # Listening beyond loopback without --peer is said at start and in status.
    session.start_host(["--listen", "0.0.0.0:%d" % free_port()])
    warning = session.status().get("warning", "")
    check(warning.startswith("listening on 0.0.0.0:") and "without --peer" in warning, "status warning %r" % warning)
    check("[warning] host: " + warning in session.log(), "the warning is not in the log at start")
    check("kelvaro-host: " + warning in read_text(session.host_err), "the warning is not on standard error at start")
    check(session.stop_host() == 0, "the host did not exit 0")

    host = os.path.join(session.bindir, "kelvaro-host")
    for args, reason in ((["--connect", "127.0.0.1:9", "--peer", "127.0.0.1"], b"--peer goes with --listen"),
                         (["--listen", "9", "--peer", "exchange.example"], b"numeric IP address")):
        result = subprocess.run([host] + args, capture_output=True, timeout=20)
        check(result.returncode == 2 and reason in result.stderr, "%s was taken: %r" % (args, result.stderr))


def notifications(sock, until, seconds):
    """The datagrams that reach sock within seconds, or until until(list) holds."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not until(got):
        try:
            got.append(sock.recv(4096).decode("utf-8"))
        except socket.timeout:
            pass
    return got


def case_service_notify(session):
    path = os.path.join(session.dir, "notify.sock")
    stall = os.path.join(session.dir, "stall")
    feeds = lambda got: sum(1 for m in got if m == "WATCHDOG=1")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(path)
        sock.settimeout(0.1)
        env = {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000", "KELVARO_STALL_FILE": stall}
        # Ready once up, fed while the driver's loop runs, stopping on SIGTERM.
        session.start_host(NO_EXCHANGE, ["--driver", session.stalling_driver], env=env)
        got = notifications(sock, lambda got: feeds(got) >= 3, 10)
        check(got and got[0].startswith("READY=1\n") and feeds(got) >= 3, "notifications %s" % got)
        session.host.send_signal(signal.SIGTERM)
        got = notifications(sock, lambda got: "STOPPING=1" in got, 10)
        check("STOPPING=1" in got, "no STOPPING=1 on SIGTERM: %s" % got)
        check(session.host.wait(STOP_GRACE) == 0, "the host did not exit 0")
        session.host = None

        # The driver's thread hangs: the feeding stops, so systemd restarts the host.
        session.start_host(NO_EXCHANGE, ["--driver", session.stalling_driver], env=env)
        got = notifications(sock, lambda got: feeds(got) >= 1, 10)
        check(feeds(got) >= 1, "not fed before the hang: %s" % got)
        open(stall, "w").close()
        session.wait_for(lambda: "[error] host: the driver's thread has made no progress" in session.log(), 10,
                         "the hang to be noticed")
        notifications(sock, lambda got: False, 0.1)
        got = notifications(sock, lambda got: False, 1.2)
        check(feeds(got) == 0, "the watchdog was fed while the driver's thread hung: %s" % got)
        check(session.command("status").endswith("ok"), "the control socket stopped answering")

def case_cp1250_texts(session):
    # The scenario is UTF-8; the driver reads cp1250.  What the simulator
    # sends must arrive as the same text, and what the driver sends must
    # read back as the same text in the simulator's summary.
    status = "NIJE ODGOVORENO \u2013 soba \u010d \u0160"
    scenario = "\n".join([
        'at 0.3 send WakeUpStatus Room=101 Date=15.03.2008 Time=06:30:00 Status="%s"' % status,
        # An escape still gives its byte unchanged: \x9A is cp1250's "s".
        'at 0.4 send WakeUpStatus Room=102 Date=15.03.2008 Time=06:30:00 Status="mi\\x9Aljenje"',
        ""])
    where = session.start_sim(scenario, ["--run-for", "40"])
    # Letters the driver does not transliterate, so they cross as cp1250.
    user = "J\u00fcrgen Wei\u00df"
    session.start_host(["--connect", where], env={"KELVARO_USER": user})
    session.wait_link_up()
    request_id = session.queue("checkin 101")
    check(session.wait_request(request_id)["outcome"] == "confirmed", "the check-in")
    reported = lambda: {w["room"]: w["text"] for w in session.records("wakeup-status") if w["code"] == "22"}
    session.wait_for(lambda: len(reported()) == 2, 10, "both wake-up statuses")
    texts = reported()
    check(texts.get("101") == status, "the simulator's text reached the host as %r" % texts.get("101"))
    check(texts.get("102") == "mi\u0161ljenje", "an escaped byte reached the host as %r" % texts.get("102"))
    check(status in session.log(), "the text is not in the event log as sent")
    rc, summary = session.stop_sim()
    sent = [m["fields"].get("Status") for m in summary["messages"] if m["command"] == "WakeUpStatus"]
    check(sent == [status, "mi\u0161ljenje"], "the summary shows the texts sent as %s" % sent)
    users = [c["fields"].get("Username") for c in summary["commands"]]
    check(users == [user], "the user name sent by the driver reads in the summary as %s" % users)
    check(session.stop_host() == 0, "the host did not exit 0")

    # What cp1250 cannot write is refused at load, naming file and line.
    sim = os.path.join(session.bindir, "exchange-sim")
    for text, why in (("Room=\u0416", "has no code in code page 1250"), ("Room=\udce8", "is not UTF-8")):
        path = os.path.join(session.dir, "bad.scenario")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("# line 1\nat 0.1 send RoomStatus %s\n" % text)
        result = subprocess.run([sim, "--scenario", path], capture_output=True, timeout=20)
        err = result.stderr.decode("utf-8", "replace")
        check(result.returncode == 2 and (path + ":2: ") in err and why in err,
              "scenario %r: exit %d, %r" % (text, result.returncode, err))


def case_command_line_errors(session):
    # One line saying what is wrong and a hint, not the whole usage text.
    for program, args in (("kelvaro-host", ["--bogus"]), ("kelvaro-host", ["--connect"]),
                          ("kelvaro-host", ["--connect", "127.0.0.1:9", "--baud", "7"]),
                          ("kelvaro-host", ["--connect", "127.0.0.1:9", "--no-store"]),
                          ("kelvaro-host", ["export", "--format", "xml"]),
                          ("exchange-sim", ["--bogus"]), ("exchange-sim", ["--seed"]),
                          ("exchange-sim", ["--ack", "never"])):
        result = subprocess.run([os.path.join(session.bindir, program)] + args, cwd=session.dir,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        lines = result.stderr.decode("utf-8", "replace").splitlines()
        check(result.returncode == 2 and len(lines) == 2 and lines[0].startswith(program + ": ")
              and lines[1] == "Try '%s --help' for the options." % program,
              "%s %s: exit %d, %s" % (program, " ".join(args), result.returncode, lines))

    # A credentials file with a key given twice is refused, naming the line.
    credentials = os.path.join(session.dir, "credentials")
    with open(credentials, "w") as f:
        f.write("user=prva\npassword=tajna-99\n# later\nuser=druga\n")
    os.chmod(credentials, 0o600)
    result = subprocess.run([os.path.join(session.bindir, "kelvaro-host"), "--connect", "127.0.0.1:9",
                             "--no-stdin", "--credentials", credentials], cwd=session.dir,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    err = result.stderr.decode("utf-8", "replace")
    check(result.returncode == 2 and (credentials + ":4: user= is given twice (first on line 1)") in err,
          "a repeated user= was taken: exit %d, %r" % (result.returncode, err))
    check("tajna-99" not in err and "druga" not in err, "the error quotes the file: %r" % err)
    # A host that cannot start leaves no store behind in its working folder
    # (the case's own folder: other cases' hosts run in the test's).
    check(not os.path.exists(os.path.join(session.dir, "kelvaro-host.db")), "a host that did not start made a store")


def find_case(name):
    """case_NAME from this file or from one of the cases_*.py beside it,
    which import their helpers from run_e2e (this very module, not a second
    copy, so that CaseFailed is one class)."""
    sys.modules.setdefault("run_e2e", sys.modules[__name__])
    here = os.path.dirname(os.path.abspath(__file__))
    found = globals().get("case_" + name)
    for file in sorted(os.listdir(here)):
        if found is None and file.startswith("cases_") and file.endswith(".py"):
            module = __import__(file[:-3])
            found = getattr(module, "case_" + name, None)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--timewarp", default="")
    parser.add_argument("--stalling-driver", default="")
    parser.add_argument("case")
    args = parser.parse_args()
    case = find_case(args.case)
    if case is None:
        print("no such case: %s" % args.case)
        return 2
    session = Session(os.path.abspath(args.bin), args.timewarp, args.stalling_driver, args.case)
    failed = True
    try:
        case(session)
        failed = False
    except CaseSkipped as reason:
        failed = False
        print("SKIPPED: %s" % reason)
        return 77
    except CaseFailed as failure:
        print("FAILED: %s" % failure)
        session.dump()
        return 1
    except Exception:
        session.dump()
        raise
    finally:
        session.cleanup(keep_files=failed)
    print("passed: %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
