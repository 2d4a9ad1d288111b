#!/usr/bin/env python3
"""Checks that the guides in docs/ still match the code.

event-texts   every text the driver logs or sends as a Croatian answer
              (the multi-word string literals of driver/ and protocol/)
              appears in docs/operations.md or docs/protocol.md
listing       the C listing of the guide is the example file, byte for byte
tcp-host      the guide's host (examples/tcp-host/tcp_host.c, built by
              CMake) runs against exchange-sim: it checks a guest in, bars
              the outside line and receives a call record, a room status
              and a wake-up status
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

# A literal is taken as a text for people when it holds a word and a blank
# or a printf conversion ("Razgovor %s: ..."); field names, types and the
# date formats hold neither.
WORDS = re.compile(rb"[A-Za-z\x80-\xff]{3}[^ %]*[ %]|[ %][^ %]*[A-Za-z\x80-\xff]{3}")


def literals(source):
    """The string literals of a C++ source, adjacent ones joined, as bytes
    with their escapes decoded; comments and character literals skipped."""
    out, i, n = [], 0, len(source)
    pending = None  # a literal that the next one may continue
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
        elif source.startswith("/*", i):
            i = source.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == "'":
            j = i + 1
            while j < n and source[j] != "'":
                j += 2 if source[j] == "\\" else 1
            i = j + 1
            if pending is not None:
                out.append(pending)
                pending = None
        elif c == '"':
            j, text = i + 1, bytearray()
            while j < n and source[j] != '"':
                if source[j] == "\\":
                    m = re.match(r"x([0-9A-Fa-f]+)", source[j + 1:])
                    if m:
                        text.append(int(m.group(1), 16) & 0xFF)
                        j += 1 + len(m.group(0))
                        continue
                    text.extend({"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0"}.get(
                        source[j + 1], source[j + 1].encode()))
                    j += 2
                else:
                    text.extend(source[j].encode("utf-8"))
                    j += 1
            i = j + 1
            pending = (pending or bytearray()) + text
        elif c.isspace():
            i += 1
        else:
            if pending is not None:
                out.append(pending)
                pending = None
            i += 1
    if pending is not None:
        out.append(pending)
    return [bytes(t) for t in out]


def check_event_texts(root):
    docs = ""
    for name in ("operations.md", "protocol.md"):
        with open(os.path.join(root, "docs", name), encoding="utf-8") as f:
            docs += f.read()
    missing, seen = [], 0
    for folder in ("driver", "protocol", "connection"):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    source = f.read()
                for text in literals(source):
                    if not WORDS.search(text):
                        continue
                    seen += 1
                    # The driver's texts are cp1250; the guides are UTF-8.
                    shown = text.decode("cp1250").rstrip("\n")
                    if shown not in docs:
                        missing.append(f"{os.path.relpath(path, root)}: {shown!r}")
    if seen < 40:
        print(f"only {seen} texts found in the sources: the scan is broken")
        return 1
    for line in missing:
        print("not in docs/operations.md or docs/protocol.md:", line)
    print(f"{seen} texts checked, {len(missing)} missing")
    return 1 if missing else 0


def check_listing(guide, path):
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    with open(path, encoding="utf-8") as f:
        code = f.read()
    name = os.path.basename(path)
    start = text.find("```c\n/* " + name)
    if start < 0:
        print(f"{guide}: no ```c block beginning with /* {name}")
        return 1
    start += len("```c\n")
    end = text.find("\n```", start)
    if text[start:end + 1] != code:
        print(f"the listing in {guide} is not {path}: copy the file into the guide")
        return 1
    return 0


def check_tcp_host(args):
    with tempfile.TemporaryDirectory() as scratch:
        ready = os.path.join(scratch, "address")
        sim = subprocess.Popen(
            [args.sim, "--scenario", args.scenario, "--ready-file", ready,
             "--run-for", "30", "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if time.monotonic() > deadline or sim.poll() is not None:
                sim.kill()
                print("exchange-sim did not start:", sim.communicate()[0])
                return 1
            time.sleep(0.05)
        with open(ready) as f:
            host_address, port = f.read().strip().rsplit(":", 1)
        host = subprocess.Popen([args.host, args.driver, host_address, port],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, encoding="cp1250")
        host.stdin.write("checkin 101 Ana Horvat\ndisable 101\n")
        host.stdin.flush()
        try:
            summary = sim.communicate(timeout=45)[0]
        except subprocess.TimeoutExpired:
            sim.kill()
            summary = sim.communicate()[0]
        # The end of its input (communicate closes it) tells the host to
        # finish and stop.
        try:
            output = host.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            host.kill()
            output = host.communicate()[0] + "\n(the host did not stop)"
    expected = [
        "Uspostavljena veza sa telefonskom centralom",
        "Poslano je: Prijava za  Ana Horvat, za telefon 101",
        "finished request 1 (76 101)",
        "finished request 2 (67 101)",
        "call from 101 to 0981234567 at 2008-03-14 09:05:07, 75 s, 3 impulses, charge 12.50",
        "room 101 status 3 (employer 7)",
        "wake-up 22 for room 101 at 2008-03-15 06:30:00: ODGOVORENO",
    ]
    absent = [line for line in expected if line not in output]
    if sim.returncode != 0 or host.returncode != 0 or absent:
        print("--- exchange-sim (exit %s) ---\n%s" % (sim.returncode, summary))
        print("--- tcp_host (exit %s) ---\n%s" % (host.returncode, output))
        for line in absent:
            print("missing from the host's output:", line)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["event-texts", "listing", "tcp-host"])
    parser.add_argument("--source")
    parser.add_argument("--host")
    parser.add_argument("--driver")
    parser.add_argument("--sim")
    parser.add_argument("--scenario")
    parser.add_argument("--guide")
    parser.add_argument("--file")
    args = parser.parse_args()
    if args.check == "event-texts":
        return check_event_texts(args.source)
    if args.check == "listing":
        return check_listing(args.guide, args.file)
    return check_tcp_host(args)


if __name__ == "__main__":
    sys.exit(main())
