#!/usr/bin/env python3
"""The example Windows host (examples/windows-host) against exchange-sim,
the host under wine and the simulator on Linux.

    run_windows_host.py --sim LINUX/bin/exchange-sim --exe windows_host.exe
                        --source ROOT [--case CASE] -- EMULATOR...

Case demo plays the demo's session (after lines the host must refuse, each
with its reason); case flood gives the host more requests at once than its
queue holds; case locale runs the host in a decimal-comma locale; case
charge_text holds the charges' JSON text to the Linux host's; cases
exchange_absent and exchange_gone end the host's input with a request
queued while no exchange answers, and exchange_back with one that comes
back in time.

EMULATOR is the command that runs a Windows program (the build's wine with
its prefix).  Without a simulator (--sim empty or missing) the case is
skipped (exit 77): the Windows build does not build Linux programs, so the
native build's simulator is handed in.  In the demo, the host's records,
its event log and the trace file beside its .exe are held to
demo_session.check, the same expectations that kelvaro-host meets on Linux.
"""

import argparse
import decimal
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

import demo_session

SKIPPED = 77

# Lines the host must refuse, each with the reason it must give; none may
# reach the exchange (demo_session.check counts the commands there).
REFUSED = "windows_host: refused: "
BAD_LINES = [
    ("frobnicate 101", "no such command (checkin, checkout, enable, disable, wakeup, cancel-wakeup)"),
    ("checkin", "usage: checkin ROOM [FIRST [SECOND]]"),
    ("wakeup 101 2030-02-30 06:30", "no such date and time"),
    ("wakeup 101 2030-03-15 6h30", "the time is not HH:MM"),
    ("wakeup 101 15.03.2030 06:30", "the date is not YYYY-MM-DD"),
    ("cancel-wakeup 101 2030-03-15", "usage: cancel-wakeup ROOM [YYYY-MM-DD HH:MM]"),
    ("checkout 101 102", "usage: checkout ROOM"),
    ("enable 12345678901234567", "the room has 17 characters, at most 16 are allowed"),
    ("checkin 101 " + "A" * 65, "the first name has 65 characters, at most 64 are allowed"),
    ("checkin 101 Ana " + "Č" * 65, "the second name has 65 characters, at most 64 are allowed"),
    ("disable 101 " + "x" * 600, None),   # longer than the host reads at once: not echoed
]
LONG_LINE = "a line of more than 510 bytes"


def wait_for(predicate, timeout, what, host):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        if host.poll() is not None:
            raise demo_session.Failed("the host exited (%s) while waiting for %s" % (host.returncode, what))
        time.sleep(0.05)
    raise demo_session.Failed("timed out after %s s waiting for %s" % (timeout, what))


def read(path, mode="r"):
    try:
        with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8", "errors": "replace"})) as f:
            return f.read()
    except FileNotFoundError:
        return b"" if "b" in mode else ""


class Run:
    """One run of the host under the emulator against exchange-sim: the
    processes, their files, and the trace file, removed whatever happens."""

    def __init__(self, args, scratch):
        self.args = args
        self.name = "winhost_%d" % os.getpid()   # the trace file's name: one of its own per run
        self.exe_dir = os.path.dirname(os.path.abspath(args.exe))
        self.files = {k: os.path.join(scratch, k) for k in
                      ("scenario", "ready", "summary.json", "sim.out", "sim.err", "host.log", "records.json",
                       "host.out")}
        self.sim = self.host = None

    def start(self, scenario, sim_args, host_args=()):
        """Starts exchange-sim with scenario, then the host against it, and
        waits for the link."""
        address, port = self.start_sim(scenario, sim_args)
        self.start_host(address, port, host_args)
        # Wine takes a few seconds to start a program; the simulator's clock
        # only runs from the first connection.
        self.wait_for(lambda: demo_session.CONNECTED in self.log(), 60, "the link")

    def start_sim(self, scenario, sim_args):
        """Starts exchange-sim (after an earlier one has ended: they share
        the files) and returns where it listens."""
        files = self.files
        with open(files["scenario"], "w") as f:
            f.write(scenario)
        for name in ("ready", "summary.json"):
            if os.path.exists(files[name]):
                os.unlink(files[name])
        self.sim = subprocess.Popen(
            [self.args.sim, "--scenario", files["scenario"], "--ready-file", files["ready"],
             "--summary-json", files["summary.json"]] + sim_args,
            stdout=open(files["sim.out"], "w"), stderr=open(files["sim.err"], "w"))
        deadline = time.monotonic() + 10
        while not read(files["ready"]).strip():
            if time.monotonic() > deadline or self.sim.poll() is not None:
                raise demo_session.Failed("exchange-sim did not start")
            time.sleep(0.05)
        return read(files["ready"]).strip().rsplit(":", 1)

    def start_host(self, address, port, host_args=()):
        files = self.files
        self.address, self.port = address, port
        self.day = time.strftime("%Y%m%d")
        self.host = subprocess.Popen(
            self.args.emulator + [self.args.exe, "--log", files["host.log"], "--records", files["records.json"],
                                  "--name", self.name] + list(host_args) + [address, str(port)],
            stdin=subprocess.PIPE, stdout=open(files["host.out"], "w"), stderr=subprocess.STDOUT,
            start_new_session=True)   # a group of its own: see cleanup

    def out(self):
        """What the host wrote on standard error (its standard output goes
        nowhere with --log and --records)."""
        return read(self.files["host.out"])

    def send(self, line):
        self.host.stdin.write(line.encode("utf-8") + b"\n")
        self.host.stdin.flush()

    def wait_for(self, predicate, timeout, what):
        wait_for(predicate, timeout, what, self.host)

    def log(self):
        return read(self.files["host.log"])

    def records(self):
        return [json.loads(line) for line in read(self.files["records.json"]).splitlines()]

    def finish(self, sim_timeout):
        """Waits for the scenario's end, then ends the host's input: the host
        must finish what it has and exit 0.  Returns the summary."""
        try:
            self.sim.wait(sim_timeout)
        except subprocess.TimeoutExpired:
            raise demo_session.Failed("the exchange's scenario did not end within %s s" % sim_timeout)
        summary = json.loads(read(self.files["summary.json"]))
        self.host.stdin.close()
        try:
            rc = self.host.wait(30)
        except subprocess.TimeoutExpired:
            raise demo_session.Failed("the host did not stop within 30 s of the end of its input")
        demo_session.expect(rc == 0, "the host exited %s" % rc)
        return summary

    def trace(self):
        trace, trace_day = demo_session.trace_file(self.exe_dir, self.name)
        demo_session.expect(trace is not None, "no trace file YYYYMMDD-%s-1.trace beside %s" % (self.name, self.args.exe))
        demo_session.expect(trace_day in (self.day, time.strftime("%Y%m%d")), "the trace is named for %s" % trace_day)
        return read(trace, "rb")

    def dump(self):
        for title in ("host.log", "records.json", "host.out", "sim.err", "sim.out"):
            print("----- %s -----\n%s" % (title, read(self.files[title])[-12000:]))
        trace, _ = demo_session.trace_file(self.exe_dir, self.name)
        if trace:
            print("----- trace -----\n%s" % read(trace, "rb")[-6000:].decode("cp1250"))

    def cleanup(self):
        # The emulator's script runs the program in a subshell of a pipeline,
        # under wine's start.exe: killing the script alone would leave the
        # host running, so its whole process group goes.
        if self.host is not None and self.host.poll() is None:
            try:
                os.killpg(self.host.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.host.wait(10)
        if self.sim is not None and self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait(10)
        trace, _ = demo_session.trace_file(self.exe_dir, self.name)
        if trace:
            os.unlink(trace)


def case_demo(run):
    """The demo's session, after the bad lines, held to demo_session.check."""
    with open(os.path.join(run.args.source, demo_session.SCENARIO)) as f:
        run.start(f.read(), demo_session.SIM_ARGS)
    for line, _ in BAD_LINES:
        run.send(line)
    demo_session.play(run.send, run.log, run.wait_for)
    summary = run.finish(40)
    refusals = [line[len(REFUSED):] for line in run.out().splitlines() if line.startswith(REFUSED)]
    expected = [LONG_LINE if why is None else "%s: %s" % (why, line) for line, why in BAD_LINES]
    for got, want in zip(refusals, expected):
        demo_session.expect(got == want, "refused with %r, not %r" % (got[:160], want[:160]))
    demo_session.expect(len(refusals) == len(BAD_LINES), "%d of %d bad lines refused" % (len(refusals), len(BAD_LINES)))
    demo_session.check(summary, run.records(), run.log(), run.trace())


FLOOD = 80   # requests, more than the host's queue holds (64)


def case_flood(run):
    """More requests at once than the host's queue holds: the input waits
    for room, and every request reaches the exchange, in order."""
    run.start("expect commands %d\nexpect sequence-errors 0\n" % FLOOD, ["--exit-when-met", "--run-for", "60"])
    for _ in range(FLOOD):
        run.send("enable 101")
    summary = run.finish(60)
    demo_session.expect(summary["ok"], "the exchange's expectations failed: %s" % summary["expectations"])
    requests = [r for r in run.records() if r.get("type") == "request"]
    demo_session.expect([r["id"] for r in requests] == list(range(1, FLOOD + 1)), "request ids %s" % requests[-3:])
    demo_session.expect(all(r["outcome"] == "confirmed" for r in requests), "an unconfirmed request")


def case_locale(run):
    """A host on the driver's C runtime (msvcrt.dll) in a decimal-comma
    locale: the driver's call line follows it across the DLL boundary; the
    charge handed to the host is the same number."""
    run.start('at 0.2 send PostCharge Room=101 CalledNumber=0981234567 Duration=75 Charge=12.50 Impulses=3 '
              'StartDate=14.03.2008 StartTime="14.03.2008 09:05:07"\nat 0.5 end\nexpect acked-positive 1\n',
              [], ["--locale", "Croatian_Croatia.1250"])
    summary = run.finish(30)
    demo_session.expect(summary["ok"], "the exchange's expectations failed: %s" % summary["expectations"])
    demo_session.expect("Razgovor 101: 0981234567 14.03.2008 09:05:07      12,50" in run.log(),
                        "the call line has no decimal comma")
    calls = [r for r in run.records() if r.get("type") == "call"]
    demo_session.expect([c["charge"] for c in calls] == [12.5], "calls %s" % calls)
    demo_session.expect('"charge":12.5,' in read(run.files["records.json"]), "the charge's text in this locale")


# (the wire's Charge, the JSON text kelvaro-host writes for it, why)
CHARGES = [
    ("4.80", "4.8", "the demo's second call: %.17g would write 4.7999999999999998"),
    ("0.10", "0.1", "no double is a tenth exactly"),
    ("12.345", "12.345", "three decimals"),
    ("1234567.89", "1234567.89", "ten digits"),
    ("48.00", "48", "a whole number: no point"),
    ("-2.50", "-2.5", "a refund"),
    ("0,35", "0.35", "a decimal comma on the wire"),
    ("0.00001", "1e-05", "the exponent form where it is shorter"),
    ("0.000000059604644775390625", "5.960464477539063e-08",
     "2^-24: the shortest digits are not the rounded ones (the gap below a power of two is half the gap above)"),
]


def to_chars_text(value):
    """The text kelvaro-host writes for a double (std::to_chars): the
    shortest digits that read back, which Python's repr finds too, in plain
    or exponent form, whichever is shorter (plain on a tie); a whole number
    with all its digits."""
    sign, digits, last = decimal.Decimal(repr(value)).normalize().as_tuple()
    digits = "".join(map(str, digits))
    count, exponent = len(digits), last + len(digits) - 1   # the first digit's place
    exponent_form = count + (count > 1) + 2 + (3 if abs(exponent) >= 100 else 2)
    plain = exponent + 1 if exponent >= count - 1 else count + 1 if exponent >= 0 else count + 1 - exponent
    minus = "-" if sign else ""
    if plain <= exponent_form and exponent >= count - 1:
        return format(value, ".0f")
    if plain <= exponent_form and exponent >= 0:
        return minus + digits[:exponent + 1] + "." + digits[exponent + 1:]
    if plain <= exponent_form:
        return minus + "0." + "0" * (-exponent - 1) + digits
    return minus + digits[0] + ("." + digits[1:] if count > 1 else "") + "e%s%02d" % ("-+"[exponent >= 0], abs(exponent))


def generated_charges():
    """Powers of two (where the digits next to the rounded ones count) and
    random values of every size, each against the Linux host's text."""
    rng = random.Random(19)
    values = [2.0 ** k for k in range(-60, 61, 6)]
    values += [rng.choice((1, -1)) * rng.random() * 10.0 ** rng.randint(-9, 21) for _ in range(24)]
    return [(repr(v), to_chars_text(v), "generated") for v in values]


def case_charge_text(run):
    """Each charge is written as the shortest text that reads back as the
    same number, laid out as the Linux host's records write it."""
    charges = CHARGES + generated_charges()
    scenario = ["at %.2f send PostCharge Room=101 CalledNumber=%d Duration=60 Charge=%s Impulses=1 "
                'StartDate=14.03.2008 StartTime="14.03.2008 09:05:07"' % (0.2 + 0.05 * i, 100 + i, wire)
                for i, (wire, _, _) in enumerate(charges)]
    scenario += ["at %.2f end" % (0.4 + 0.05 * len(charges)), "expect acked-positive %d" % len(charges)]
    # Under wine the host takes the messages in more slowly than they are
    # sent here: the last answers come seconds after the scenario's end.
    run.start("\n".join(scenario) + "\n", ["--linger", "30"])
    summary = run.finish(60)
    demo_session.expect(summary["ok"], "the exchange's expectations failed: %s" % summary["expectations"])
    texts = {}
    for line in read(run.files["records.json"]).splitlines():
        record = json.loads(line)
        if record.get("type") == "call":
            texts[record["calledNumber"]] = line.split('"charge":', 1)[1].split(",", 1)[0]
    for i, (wire, text, why) in enumerate(charges):
        got = texts.get(str(100 + i))
        demo_session.expect(got == text, "Charge=%s written %s, not %s (%s)" % (wire, got, text, why))


END_WAIT = 3   # seconds the host's --end-wait gives a link that is down


def free_port():
    """A loopback port where nobody listens: bound, then let go."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_input_unanswered(run):
    """Queues a request while the link is down and ends the input: the host
    must stop within a deadline, having said once where it tries to connect,
    and report the request not sent (record, event and standard error)."""
    run.send("enable 101")
    run.host.stdin.close()
    ended = time.monotonic()
    try:
        rc = run.host.wait(END_WAIT + 30)
    except subprocess.TimeoutExpired:
        raise demo_session.Failed("the host did not stop within %d s of the end of its input" % (END_WAIT + 30))
    took = time.monotonic() - ended
    demo_session.expect(rc == 1, "the host exited %s with a request not sent" % rc)
    # The link had END_WAIT seconds to come back, with an attempt a second.
    demo_session.expect(took >= END_WAIT, "the host stopped %.1f s after the end of its input" % took)
    out = run.out()
    trying = [line for line in out.splitlines() if line.startswith("windows_host: trying to connect")]
    demo_session.expect(len(trying) == 1 and " at %s:%s," % (run.address, run.port) in trying[0],
                        "what the host said about connecting: %s" % trying)
    demo_session.expect("windows_host: end of input, and the link to the exchange at %s:%s did not come back within "
                        "%d s: stopping" % (run.address, run.port, END_WAIT) in out, "no word of why the host stopped")
    demo_session.expect("windows_host: not sent: request 1 (enable 101)" in out, "no not-sent report on stderr")
    demo_session.expect("host: not sent: request 1 (enable 101)" in run.log(), "no not-sent event")
    requests = [r for r in run.records() if r.get("type") == "request"]
    demo_session.expect(requests == [{"type": "request", "id": 1, "command": "enable", "code": "66", "room": "101",
                                      "outcome": "not-sent-at-stop"}], "request records %s" % requests)


def case_exchange_absent(run):
    """No exchange at all: the link never comes up."""
    run.start_host("127.0.0.1", free_port(), ["--end-wait", str(END_WAIT)])
    run.wait_for(lambda: demo_session.LOST in run.log(), 60, "the driver's report of the link down")
    end_input_unanswered(run)


def case_exchange_back(run):
    """The exchange goes away and comes back on the same port while a
    request waits at the end of the input: the host reconnects, sends it,
    says after how many attempts it connected, and ends with every request
    dealt with."""
    run.start("at 0.3 end\nexpect connections 1\n", [], ["--end-wait", "60"])
    try:
        run.sim.wait(30)
    except subprocess.TimeoutExpired:
        raise demo_session.Failed("the first exchange's scenario did not end")
    run.wait_for(lambda: "windows_host: trying to connect" in run.out(), 30, "the host trying to connect again")
    run.send("enable 101")
    run.host.stdin.close()
    run.start_sim("expect commands 1\nexpect sequence-errors 0\n",
                  ["--listen", "%s:%s" % (run.address, run.port), "--exit-when-met", "--run-for", "60"])
    try:
        rc = run.host.wait(60)
    except subprocess.TimeoutExpired:
        raise demo_session.Failed("the host did not stop within 60 s of the end of its input")
    demo_session.expect(rc == 0, "the host exited %s" % rc)
    requests = [r for r in run.records() if r.get("type") == "request"]
    demo_session.expect([(r["id"], r["outcome"]) for r in requests] == [(1, "confirmed")], "requests %s" % requests)
    connected = [line for line in run.out().splitlines() if line.startswith("windows_host: connected to the exchange")]
    demo_session.expect(len(connected) == 1 and " at %s:%s after " % (run.address, run.port) in connected[0],
                        "what the host said on connecting again: %s" % connected)
    demo_session.expect(run.out().count("windows_host: trying to connect") == 1, "trying to connect said more than once")


def case_exchange_gone(run):
    """The exchange was there and went away: the host tries to connect again."""
    run.start("at 0.3 end\nexpect connections 1\n", [], ["--end-wait", str(END_WAIT)])
    try:
        run.sim.wait(30)
    except subprocess.TimeoutExpired:
        raise demo_session.Failed("the exchange's scenario did not end")
    run.wait_for(lambda: demo_session.LOST in run.log(), 30, "the driver's report of the link lost")
    end_input_unanswered(run)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", default="")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--case", choices=[name[5:] for name in globals() if name.startswith("case_")], default="demo")
    parser.add_argument("emulator", nargs="*")
    args = parser.parse_args()
    if not args.sim or not os.access(args.sim, os.X_OK):
        print("skipped: no Linux exchange-sim given (configure with -DKELVARO_LINUX_SIM=NATIVE/bin/exchange-sim)")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="kelvaro-winhost-") as scratch:
        run = Run(args, scratch)
        try:
            globals()["case_" + args.case](run)
        except demo_session.Failed as failure:
            print("FAILED: %s" % failure)
            run.dump()
            return 1
        finally:
            run.cleanup()
    print("passed: the Windows host, case %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
