#!/usr/bin/env python3
"""The example Windows host (examples/windows-host) against exchange-sim,
the host under wine and the simulator on Linux.

    run_windows_host.py --sim LINUX/bin/exchange-sim --exe windows_host.exe
                        --source ROOT [--case demo|flood|locale] -- EMULATOR...

Case demo plays the demo's session (after lines the host must refuse);
case flood gives the host more requests at once than its queue holds;
case locale runs the host in a decimal-comma locale.

EMULATOR is the command that runs a Windows program (the build's wine with
its prefix).  Without a simulator (--sim empty or missing) the case is
skipped (exit 77): the Windows build does not build Linux programs, so the
native build's simulator is handed in.  In the demo, the host's records,
its event log and the trace file beside its .exe are held to
demo_session.check, the same expectations that kelvaro-host meets on Linux.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import demo_session

SKIPPED = 77

# Lines the host must refuse, each with why; none may reach the exchange
# (demo_session.check counts the commands there).
BAD_LINES = [
    ("frobnicate 101", "no such command"),
    ("checkin", "no room"),
    ("wakeup 101 2030-02-30 06:30", "no such day"),
    ("wakeup 101 2030-03-15 6h30", "no such time"),
    ("cancel-wakeup 101 2030-03-15", "a day without its time"),
    ("checkout 101 102", "one word too many"),
    ("enable 12345678901234567", "a room of 17 bytes"),
    ("checkin 101 " + "A" * 65, "a name of 65 bytes"),
    ("disable 101 " + "x" * 600, "a line longer than the host reads at once"),
]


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
        files = self.files
        with open(files["scenario"], "w") as f:
            f.write(scenario)
        self.sim = subprocess.Popen(
            [self.args.sim, "--scenario", files["scenario"], "--ready-file", files["ready"],
             "--summary-json", files["summary.json"]] + sim_args,
            stdout=open(files["sim.out"], "w"), stderr=open(files["sim.err"], "w"))
        deadline = time.monotonic() + 10
        while not read(files["ready"]).strip():
            if time.monotonic() > deadline or self.sim.poll() is not None:
                raise demo_session.Failed("exchange-sim did not start")
            time.sleep(0.05)
        address, port = read(files["ready"]).strip().rsplit(":", 1)
        self.day = time.strftime("%Y%m%d")
        self.host = subprocess.Popen(
            self.args.emulator + [self.args.exe, "--log", files["host.log"], "--records", files["records.json"],
                                  "--name", self.name] + list(host_args) + [address, port],
            stdin=subprocess.PIPE, stdout=open(files["host.out"], "w"), stderr=subprocess.STDOUT)
        # Wine takes a few seconds to start a program; the simulator's clock
        # only runs from the first connection.
        self.wait_for(lambda: demo_session.CONNECTED in self.log(), 60, "the link")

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
        for process in (self.host, self.sim):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait(10)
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
    refused = read(run.files["host.out"]).count("windows_host: not a command: ")
    demo_session.expect(refused == len(BAD_LINES), "%d of %d bad lines refused" % (refused, len(BAD_LINES)))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", default="")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--case", choices=["demo", "flood", "locale"], default="demo")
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
