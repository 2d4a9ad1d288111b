#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_run and fuzz_requests.

Each seed is a small hand-made input in the decoding that the fuzzer's
source describes (fuzz/run/FuzzRun.cpp, fuzz/requests/FuzzRequests.cpp):
together they reach every message kind, every request code and every
answer of the exchange.  Run it from anywhere; it rewrites
fuzz/corpus/run/ and fuzz/corpus/requests/ beside itself.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

FRAME, NOBYTE, LINKFAIL, CLOCK, ANSWER, REPEAT, LITERAL = 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9


def msg(command, sequence, fields=(), tag="Msg"):
    text = '<%s Command="%s" Sequence="%s">' % (tag, command, sequence)
    for field, value in fields:
        text += '<Data Field="%s" Value="%s" Type="String"/>' % (field, value)
    return (text + "</Msg>\n").encode("cp1250")


def frame(*texts):
    return bytes([FRAME]) + b"".join(t.rstrip(b"\n") for t in texts) + b"\n"


CALL = [("Room", "101"), ("CallingNumber", "201"), ("CalledNumber", "0915551234"), ("Duration", "75"),
        ("Charge", "12.50"), ("Impulses", "3"), ("StartDate", "14.03.2008"),
        ("StartTime", "14.03.2008 09:05:07")]


def run_seed(link, polls=(), fetch=None, sends=(), setup=0, stops=()):
    """link bytes at the front; the control bytes, in the order the host
    draws them, at the back (the input is read from both ends)."""
    control = [setup, 0xF0]  # set-up, then the link comes up
    control += list(polls)
    if fetch is not None:
        control += [0x00, 0xF0 | fetch, 0x00, 0x00]  # a pass: poll 0, fetch, no stop, sent
    control += list(stops) + [0x00] * 160
    return bytes(link) + bytes(reversed(control))


def run_corpus():
    seeds = {}
    seeds["keepalive"] = run_seed(frame(msg("KeepAlive", 1, [("Date", "14.03.2008"), ("Time", "09:05:07")])))
    seeds["postcharge"] = run_seed(frame(msg("PostCharge", 1, CALL)))
    seeds["postcharge-checks"] = run_seed(
        frame(msg("PostCharge", 2, [("CalledNumber", "1"), ("Charge", "1")])) +
        frame(msg("PostCharge", 3, [("CallingNumber", "205"), ("Charge", "0"), ("Impulses", "0")])) +
        frame(msg("PostCharge", 4, [("Room", "101"), ("Duration", "75"), ("StartDate", "31.02.2008")])) +
        frame(msg("PostCharge", 5, [("Room", "101"), ("Impulses", "1"), ("StartDate", "31.02.2008")])) +
        frame(msg("postcharge", 6, [("ROOM", "7"), ("charge", "1e400"), ("Charge", "-0,5")])))
    seeds["roomstatus"] = run_seed(
        frame(msg("RoomStatus", 1, [("Room", "101"), ("Employer", "7"), ("Status", "3")])) +
        frame(msg("RoomStatus", 2, [("Room", "101")])) + frame(msg("RoomStatus", 3, [("Status", "3")])))
    seeds["wakeupstatus"] = run_seed(
        frame(msg("WakeUpStatus", 1, [("Room", "101"), ("Date", "14.03.2008"), ("Time", "06:30"),
                                      ("Status", "OK")])) +
        frame(msg("WakeUpStatus", 2, [("Status", "OK")])) + frame(msg("WakeUpStatus", 3, [("Room", "1")])))
    seeds["odd-messages"] = run_seed(
        frame(msg("Acknowledgement", 7, [("Success", "True")])) + frame(msg("Keep Alive", 8)) +
        frame(msg("KeepAlive", 9, tag="MSG")) + frame(b'<Msg Command="KeepAlive" Sequence="x"><Data</Msg>\n') +
        frame(msg("KeepAlive", 20)) + frame(msg("KeepAlive", "0042")))
    both = msg("KeepAlive", 1) + msg("RoomStatus", 2, [("Room", "1"), ("Status", "2")])
    seeds["two-in-one-frame"] = run_seed(frame(both))
    seeds["split-frames"] = run_seed(bytes([FRAME]) + both[:30] + b"\n" + bytes([NOBYTE]) + frame(both[30:]))
    seeds["raw-framing"] = run_seed(b"noise\x03\x02AB" + msg("KeepAlive", 1) + b"\x02CD" + b"\x03" +
                                    bytes([LITERAL, 0xFF, LINKFAIL, 0xF8, 0x05]))
    seeds["link-fail-in-frame"] = run_seed(b"\x0200<Msg Command=\"KeepAlive\" Sequence=\"1\"></Msg>" +
                                           bytes([LINKFAIL]) + b"\n\x03")
    seeds["silence"] = run_seed(frame(msg("KeepAlive", 1)) + bytes([CLOCK, 122, NOBYTE, CLOCK, 122, NOBYTE]))
    seeds["link-drops"] = run_seed(frame(msg("KeepAlive", 1)), polls=[0xE0, 0xE0, 0x00, 0xE0, 0xF0, 0xF9])
    # Found by fuzz_run: every receive call ends in a link failure after its
    # bytes, which once let the receive buffer grow without bound.  It also
    # takes an unfinished message past the size bound (the one costly seed:
    # about a second per run).
    seeds["link-fails-after-every-burst"] = run_seed(bytes([FRAME]) + b"<Msg " +
                                                     bytes([REPEAT, 0xFE, ord("a"), LINKFAIL]) * 20)
    seeds["wrap-and-credentials"] = run_seed(frame(msg("KeepAlive", 1)) + bytes([CLOCK, 200, NOBYTE]),
                                             setup=0x03, stops=[0x05])
    for code in range(8):
        seeds["request-%d" % code] = run_seed(bytes([ANSWER, code % 4]) + frame(msg("KeepAlive", 1)), fetch=code)
    seeds["request-silent"] = run_seed(bytes([CLOCK, 17, NOBYTE]), fetch=4)
    seeds["request-stop"] = run_seed(b"", fetch=0, stops=[0xFF])
    return seeds


def request(selector, flags=0, extra=b"", dates=(0, 0), sent=0, answer=0):
    out = bytes([selector, flags]) + extra + bytes(dates)
    if selector % 16 in (0, 1, 2, 3, 4, 5, 12, 13, 14, 15):
        out += bytes([sent, answer])
    return out


def requests_corpus():
    seeds = {}
    names = bytes([3]) + b"Ana" + bytes([5]) + "Šimić".encode("cp1250")
    for selector in range(16):
        extra = names if selector in (0, 1, 14) else (bytes([2]) + b"6x" if selector == 11 else b"")
        seeds["code-%d" % selector] = request(selector, extra=extra)
    for answer in range(16):
        tail = bytes([4]) + b"<>\x02&" if answer == 15 else b""
        seeds["answer-%d" % answer] = request(4, answer=answer) + tail + request(5, answer=answer) + tail
    for kind in range(16):
        extra = bytes(range(8)) if kind == 12 else (bytes([0xFE]) if kind == 14 else b"")
        dates = bytes([kind]) + extra + bytes([kind]) + extra
        seeds["dates-%d" % kind] = (bytes([5, 0]) + dates + bytes([0, 0]) + bytes([4, 0]) + dates +
                                    bytes([0, 0]))
    seeds["rooms"] = (request(2, flags=1, extra=bytes([6]) + b"1\x00&<\"x") + request(3, flags=2) +
                      request(0, flags=3, extra=names))
    seeds["stop-after-fetch"] = request(0, flags=0x1C, extra=names) + request(4)
    seeds["link-drop"] = request(2, flags=0x20) + request(3)
    seeds["send-failures"] = request(2, sent=0xE5) + request(3, sent=0xF5) + request(4, sent=0xF5)
    seeds["many"] = b"".join(request(s % 6, answer=s % 16) for s in range(40))
    return seeds


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("run", run_corpus())
    write("requests", requests_corpus())
