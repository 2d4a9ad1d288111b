#!/usr/bin/env python3
"""The example Windows host (examples/windows-host) plays the demo's session
against exchange-sim, the host under wine and the simulator on Linux.

    run_windows_host.py --sim LINUX/bin/exchange-sim --exe windows_host.exe
                        --source ROOT -- EMULATOR...

EMULATOR is the command that runs a Windows program (the build's wine with
its prefix).  Without a simulator (--sim empty or missing) the case is
skipped (exit 77): the Windows build does not build Linux programs, so the
native build's simulator is handed in.  The host's records, its event log
and the trace file beside its .exe are held to demo_session.check, the same
expectations that kelvaro-host meets on Linux.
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


def run(args, scratch):
    name = "winhost_%d" % os.getpid()   # the trace file's name: one of its own per run
    exe_dir = os.path.dirname(os.path.abspath(args.exe))
    files = {k: os.path.join(scratch, k) for k in
             ("ready", "summary.json", "sim.out", "sim.err", "host.log", "records.json", "host.out")}
    sim = host = None
    try:
        sim = subprocess.Popen(
            [args.sim, "--scenario", os.path.join(args.source, demo_session.SCENARIO),
             "--ready-file", files["ready"], "--summary-json", files["summary.json"]] + demo_session.SIM_ARGS,
            stdout=open(files["sim.out"], "w"), stderr=open(files["sim.err"], "w"))
        deadline = time.monotonic() + 10
        while not read(files["ready"]).strip():
            if time.monotonic() > deadline or sim.poll() is not None:
                raise demo_session.Failed("exchange-sim did not start")
            time.sleep(0.05)
        address, port = read(files["ready"]).strip().rsplit(":", 1)

        day = time.strftime("%Y%m%d")
        host = subprocess.Popen(
            args.emulator + [args.exe, "--log", files["host.log"], "--records", files["records.json"],
                             "--name", name, address, port],
            stdin=subprocess.PIPE, stdout=open(files["host.out"], "w"), stderr=subprocess.STDOUT)

        def send(line):
            host.stdin.write(line.encode("utf-8") + b"\n")
            host.stdin.flush()

        def waiting(predicate, timeout, what):
            wait_for(predicate, timeout, what, host)

        # Wine takes a few seconds to start a program; the simulator's clock
        # only runs from the first connection.
        waiting(lambda: demo_session.CONNECTED in read(files["host.log"]), 60, "the link")
        for line, _ in BAD_LINES:
            send(line)
        demo_session.play(send, lambda: read(files["host.log"]), waiting)
        try:
            sim.wait(40)
        except subprocess.TimeoutExpired:
            raise demo_session.Failed("the exchange's scenario did not end within 40 s")
        summary = json.loads(read(files["summary.json"]))
        # The end of its input tells the host to finish what it has and stop.
        host.stdin.close()
        try:
            rc = host.wait(30)
        except subprocess.TimeoutExpired:
            raise demo_session.Failed("the host did not stop within 30 s of the end of its input")
        demo_session.expect(rc == 0, "the host exited %s" % rc)
        refused = read(files["host.out"]).count("windows_host: not a command: ")
        demo_session.expect(refused == len(BAD_LINES), "%d of %d bad lines refused" % (refused, len(BAD_LINES)))

        trace, trace_day = demo_session.trace_file(exe_dir, name)
        demo_session.expect(trace is not None, "no trace file YYYYMMDD-%s-1.trace beside %s" % (name, args.exe))
        demo_session.expect(trace_day in (day, time.strftime("%Y%m%d")), "the trace is named for %s" % trace_day)
        records = [json.loads(line) for line in read(files["records.json"]).splitlines()]
        demo_session.check(summary, records, read(files["host.log"]), read(trace, "rb"))
    except demo_session.Failed as failure:
        print("FAILED: %s" % failure)
        for title in ("host.log", "records.json", "host.out", "sim.err", "sim.out"):
            print("----- %s -----\n%s" % (title, read(files[title])[-12000:]))
        trace, _ = demo_session.trace_file(exe_dir, name)
        if trace:
            print("----- trace -----\n%s" % read(trace, "rb")[-6000:].decode("cp1250"))
        return 1
    finally:
        for process in (host, sim):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait(10)
        trace, _ = demo_session.trace_file(exe_dir, name)
        if trace:
            os.unlink(trace)
    print("passed: the Windows host's demo session")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", default="")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("emulator", nargs="*")
    args = parser.parse_args()
    if not args.sim or not os.access(args.sim, os.X_OK):
        print("skipped: no Linux exchange-sim given (configure with -DKELVARO_LINUX_SIM=NATIVE/bin/exchange-sim)")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="kelvaro-winhost-") as scratch:
        return run(args, scratch)


if __name__ == "__main__":
    sys.exit(main())
