"""The demo's front-office session and what every host must show for it.

scripts/demo plays it by hand; run_e2e.py (case demo_session) plays it
with kelvaro-host, and run_windows_host.py with the example Windows host
under wine.  Both hands are held to the one check below, so a host on
either platform gives the same records, events and trace for it.

The exchange's side is sim/scenarios/demo.txt: a guest's calls, a room
status and a wake-up result, then a line drop in the middle of a frame;
the exchange sends the cut call again after the reconnection.
"""

import os
import re

SCENARIO = os.path.join("sim", "scenarios", "demo.txt")   # under the source tree
SIM_ARGS = ["--keepalive", "3", "--split-writes", "--run-for", "45"]

WAKE_UP_DAY = "2030-03-15"
BEFORE_DROP = [
    "checkin 101 Ana Horvat",
    "disable 101",
    "wakeup 101 %s 06:30" % WAKE_UP_DAY,
    "cancel-wakeup 101 %s 06:30" % WAKE_UP_DAY,
]
AFTER_RECONNECTION = ["enable 101", "checkout 101"]

CONNECTED = "Uspostavljena veza sa telefonskom centralom"
LOST = "Prekinuta je veza sa telefonskom centralom"
RECONNECTED = "Ponovo je uspostavljena veza sa telefonskom centralom"

# What the driver logs for the session, in UTF-8 as the hosts write it.
EVENTS = [
    CONNECTED, LOST, RECONNECTED,
    "Poslano je: Prijava za  Ana Horvat, za telefon 101",
    "Poslano je: Zabrana vanjske linije za telefon 101",
    "Poslano je: Buđenje za 101 u 06:30",
    "Primljena je potvrda postavljanja buđenja za 101",
    "Poslano je: Poništavanje buđenja za 101 u 06:30",
    "Primljena je potvrda poništavanja buđenja za 101",
    "Poslano je: Dozvola vanjske linije za telefon 101",
    "Poslano je: Odjava Ana Horvat, za telefon 101",
    "Razgovor 101: 0981234567 14.03.2008 09:05:07      12.50",
    "Status buđenja ODGOVORENO za 101",
]

REQUESTS = [("checkin", "76"), ("disable", "67"), ("wakeup", "64"), ("cancel-wakeup", "65"),
            ("enable", "66"), ("checkout", "77")]
COMMANDS = {1: [("CheckIn", 0), ("Disable", 1), ("SetWakeUp", 2), ("CancelWakeUp", 3)],
            2: [("Enable", 0), ("CheckOut", 1)]}
# (called number, seconds, charge, impulses, start); the call cut in mid-frame
# arrives again whole after the reconnection and is posted once.
CALLS = [("0981234567", 75, 12.5, 3, "2008-03-14T09:05:07"),
         ("014812345", 320, 4.8, 8, "2008-03-14T11:20:00"),
         ("00385912345678", 3725, 48.0, 80, "2008-03-14T15:00:00")]

# Plain trace lines, in this order.
TRACE_NOTES = ["Pokretanje komunikacije", "Komunikacija je uspostavljena",
               "Detektiran je prekid komunikacije", "Komunikacija je ponovo uspostavljena"]
TRACE_DAY_NAME = re.compile(r"^(\d{8})-(.+)-(\d+)\.trace$")


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


def play(send, log, wait_for):
    """Sends the session's commands with send(line): the first four at once,
    the other two once log() shows the reconnection.  wait_for(predicate,
    seconds, what) waits or fails."""
    for line in BEFORE_DROP:
        send(line)
    wait_for(lambda: RECONNECTED in log(), 30, "the reconnection")
    for line in AFTER_RECONNECTION:
        send(line)


def check(summary, records, log, trace):
    """Raises Failed unless the simulator's summary (its JSON), the host's
    records (a list of dicts), its event log (UTF-8 text) and the trace file
    (bytes) show the whole session."""
    expect(summary["ok"], "the exchange's expectations failed: %s" % summary["expectations"])
    by_connection = {}
    for c in summary["commands"]:
        by_connection.setdefault(c["connection"], []).append((c["command"], c["sequence"]))
    expect(by_connection == COMMANDS, "commands per connection %s" % by_connection)

    requests = [r for r in records if r.get("type") == "request"]
    expect([(r.get("command"), r.get("code")) for r in requests] == REQUESTS, "requests %s" % requests)
    expect(all(r["outcome"] == "confirmed" and r["room"] == "101" for r in requests), "outcomes %s" % requests)
    expect([r.get("wakeUp") for r in requests[2:4]] == ["%sT06:30:00" % WAKE_UP_DAY] * 2,
           "wake-up moments %s" % requests[2:4])
    expect([r for r in records if r.get("type") == "request-error"] == [], "a request failed")

    calls = [(c["calledNumber"], c["duration"], c["charge"], c["impulses"], c["start"])
             for c in records if c.get("type") == "call"]
    expect(calls == CALLS, "calls %s" % calls)
    expect(all(c["room"] == "101" and c["code"] == 105 and c["startStatus"] == "valid"
               for c in records if c.get("type") == "call"), "call fields %s" % records)

    statuses = [(s["room"], s["employer"], s["status"], s["code"]) for s in records if s.get("type") == "room-status"]
    expect(statuses == [("101", "7", "3", "21")], "room statuses %s" % statuses)
    wakeups = [(w["code"], w["wakeUp"], w["text"]) for w in records if w.get("type") == "wakeup-status"]
    expected = [("14", "2008-03-15T06:30:00", ""), ("22", "2008-03-15T06:30:00", "ODGOVORENO"),
                ("14", "%sT06:30:00" % WAKE_UP_DAY, ""), ("15", "%sT06:30:00" % WAKE_UP_DAY, "")]
    expect(sorted(wakeups) == sorted(expected), "wake-up statuses %s" % wakeups)

    for text in EVENTS:
        expect(text in log, "the event log lacks %r" % text)
    expect(log.count(CONNECTED) == 1 and log.count(RECONNECTED) == 1, "connections in the log")

    check_trace(trace)


def check_trace(trace):
    # Every line ends in CR LF, written in binary: a text-mode file would
    # turn them into CR CR LF.
    expect(trace.endswith(b"\r\n") and b"\r\r" not in trace, "trace line ends %r" % trace[-40:])
    lines = trace.decode("cp1250").split("\r\n")[:-1]
    stamp = re.compile(r"^\d\d:\d\d:\d\d ")
    expect(all(stamp.match(line) for line in lines), "a trace line without its time")
    # The exchange hangs up at the end, which a host may or may not see
    # before it stops: a last loss may follow.
    notes = [line[9:] for line in lines if line[9:] in TRACE_NOTES]
    expect(notes[:4] == TRACE_NOTES and set(notes[4:]) <= {TRACE_NOTES[2]}, "plain trace lines %s" % notes)
    sent = re.findall(r'TX: <Msg Command="(\w+)"', "\n".join(lines))
    kinds = [kind for pairs in COMMANDS.values() for kind, _ in pairs]
    expect([s for s in sent if s != "Acknowledgement"] == kinds, "commands in the trace %s" % sent)
    received = [line for line in lines if line[9:].startswith("RX: ") and "PostCharge" in line]
    expect(len(received) >= 3, "call records in the trace: %d" % len(received))
    # A sent message ends with its line feed, so its dump follows on the
    # next line: "... (3C 4D 73 67 ... 0A )".
    expect(re.search(r"\n \((?:[0-9A-F]{2} )+\)", "\n".join(lines)) is not None, "no dump in the trace")


def trace_file(folder, name, number=1):
    """The one trace file of interface name and number in folder, and its
    day as YYYYMMDD; (None, None) when there is none."""
    found = []
    for entry in os.listdir(folder):
        m = TRACE_DAY_NAME.match(entry)
        if m and m.group(2) == name and m.group(3) == str(number):
            found.append((os.path.join(folder, entry), m.group(1)))
    return found[0] if len(found) == 1 else (None, None)
