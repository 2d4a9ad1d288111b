#!/usr/bin/env python3
"""End-to-end cases: kelvaro-host and exchange-sim as two processes.

    run_e2e.py --bin BUILD/bin [--timewarp libkelvaro_timewarp.so] CASE

Every wait has a time limit, every process is killed on the way out, and
the logs of both sides are printed when a case fails.
"""

import argparse
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import demo_session

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STOP_GRACE = 15.0   # seconds a process gets to exit after SIGTERM


class CaseFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


class Session:
    """One case's processes and files; cleans up whatever happens."""

    def __init__(self, bindir, timewarp, name):
        self.bindir = bindir
        self.timewarp = timewarp
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="kelvaro-e2e-%s-" % name)
        self.sim = None
        self.host = None
        self.sim_where = None
        # The trace file goes beside the host executable: a name of its own
        # per case keeps parallel cases apart.
        self.interface = "e2e_%s_%d" % (name, os.getpid())
        self.records_path = os.path.join(self.dir, "records.json")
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
            "--log", self.log_path, "--interface-name", self.interface] + list(extra)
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

    def cleanup(self):
        for process in (self.host, self.sim):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait(5)
        trace = self.trace_path()
        if trace and os.path.exists(trace):
            os.unlink(trace)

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
        """Sends one command over the control socket; returns the reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control_path)
            s.sendall(line.encode("utf-8") + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode("utf-8").strip()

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
                          ("exchange-sim", ["--bogus"]), ("exchange-sim", ["--seed"]),
                          ("exchange-sim", ["--ack", "never"])):
        result = subprocess.run([os.path.join(session.bindir, program)] + args,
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
                             "--no-stdin", "--credentials", credentials],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    err = result.stderr.decode("utf-8", "replace")
    check(result.returncode == 2 and (credentials + ":4: user= is given twice (first on line 1)") in err,
          "a repeated user= was taken: exit %d, %r" % (result.returncode, err))
    check("tajna-99" not in err and "druga" not in err, "the error quotes the file: %r" % err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--timewarp", default="")
    parser.add_argument("case")
    args = parser.parse_args()
    case = globals().get("case_" + args.case)
    if case is None:
        print("no such case: %s" % args.case)
        return 2
    session = Session(os.path.abspath(args.bin), args.timewarp, args.case)
    try:
        case(session)
    except CaseFailed as failure:
        print("FAILED: %s" % failure)
        session.dump()
        return 1
    except Exception:
        session.dump()
        raise
    finally:
        session.cleanup()
    print("passed: %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
