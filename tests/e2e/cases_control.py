"""End-to-end cases of the control socket and of the host's own client of
it, kelvaro-host ctl: idle clients cannot lock the operator out, the last
line of an input is answered whatever its shape, a client's bytes that are
not UTF-8 leave the event log UTF-8, and a check-out the exchange did not
confirm keeps the guest's names for the check-out sent again."""

import os
import socket
import subprocess
import time

from run_e2e import CaseFailed, NO_EXCHANGE, check

CROWD = 16          # the host's bound on control connections
WAIT = 5            # seconds any answer may take here, far above what it needs


def connect(session):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(session.control_path)
    return s


def read_to_end(s):
    """Everything until the host closes the connection (within WAIT s)."""
    data = b""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return data
        data += chunk
    raise CaseFailed("the host did not close the connection within %s s; it sent %r" % (WAIT, data[-200:]))


def still_open(s):
    s.setblocking(False)
    try:
        s.recv(1)
        return False            # a byte or the end: closed, or told something
    except BlockingIOError:
        return True
    finally:
        s.settimeout(WAIT)


def last_line(session, data):
    """The answer to an input that ends without its line feed."""
    with connect(session) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return read_to_end(s).decode("utf-8")


def ctl(session, *words, control=None):
    result = subprocess.run([os.path.join(session.bindir, "kelvaro-host"), "ctl",
                             "--control", control or session.control_path] + list(words),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


def case_control_idle_clients(session):
    # The idle bound at its default (30 s): in this first part only the
    # place kept free can let the operator in.
    session.start_host(NO_EXCHANGE)
    crowd = [connect(session) for _ in range(CROWD)]
    started = time.monotonic()
    status = session.status()
    took = time.monotonic() - started
    check(took < 2, "the operator's status took %.1f s behind %d silent clients" % (took, CROWD))
    print("status answered in %.1f ms behind %d silent clients" % (took * 1000, CROWD))
    check(status["control connections"] == "16 of 16, idle ones closed after 30 s", "status %s" % status)
    farewell = read_to_end(crowd[0]).decode("utf-8")
    check(farewell.startswith("error: closed: idle for ") and "the longest of the 16 control connections served at once" in farewell,
          "the client silent longest was told %r" % farewell)
    check(all(still_open(s) for s in crowd[1:]), "a client other than the one silent longest was closed")
    session.wait_for(lambda: "[warning] host: closed a connection from the control socket (pid %d, uid %d): idle for "
                     % (os.getpid(), os.getuid()) in session.log(), WAIT, "the closing in the log")
    # ctl gets in too, and so do the operators after it.
    for _ in range(3):
        rc, out, err = ctl(session, "status")
        check(rc == 0 and out.endswith("\nok\n"), "ctl status behind the crowd: %d %r %r" % (rc, out, err))
    for s in crowd:
        s.close()
    check(session.stop_host() == 0, "the host did not exit 0")

    # A short bound: a client that sends nothing, or half a line, is closed
    # once it has passed, with the reason.
    session.start_host(NO_EXCHANGE, ["--control-idle-seconds", "1"])
    silent, partial = connect(session), connect(session)
    partial.sendall(b"checkin 10")
    for s in (silent, partial):
        farewell = read_to_end(s).decode("utf-8")
        check(farewell.startswith("error: closed: no command for ") and farewell.endswith("(the bound is 1 s)\n"),
              "an idle client was told %r" % farewell)
        s.close()
    check(session.status()["requests pending"] == "0", "half a line was taken for a request")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_control_input(session):
    session.start_host(NO_EXCHANGE)
    # The last line of an input without its line feed is answered like any
    # other, an over-long one included; the limit is named.
    check(last_line(session, b"enable 101") == "ok 1 (waiting for link)\n", "a last request without a line feed")
    check(last_line(session, b"status").endswith("\nok\n"), "a last status without a line feed")
    too_long = "error: line too long: a command line is at most 4096 bytes\n"
    check(last_line(session, b"x" * 5000) == too_long, "an over-long last line without a line feed")
    check(last_line(session, b"enable 102\n" + b"y" * 9000 + b"\nenable 103\n") ==
          "ok 2 (waiting for link)\n" + too_long + "ok 3 (waiting for link)\n", "an over-long line between two")

    # cp1250 bytes, as a front-office program might write them: refused,
    # and the answer and the event log show them as \xNN in UTF-8.
    answer = last_line(session, b"checkin 104 \xc8ime \x8aimi\xe6\n")
    check(answer == "error: the name '\\xC8ime' is not UTF-8 text that code page 1250 can write\n",
          "a cp1250 name was answered %r" % answer)
    with open(session.log_path, "rb") as f:
        log = f.read()
    try:
        log.decode("utf-8")
    except UnicodeDecodeError as bad:
        raise CaseFailed("the event log is not UTF-8: %s" % bad)
    check(b"rejected a command from the control socket (pid %d, uid %d): the name '\\xC8ime'"
          % (os.getpid(), os.getuid()) in log, "the rejection is not in the event log as \\xNN")
    # The store's copy of the event log (written a moment later, in a batch).
    session.wait_for(lambda: len(session.store("SELECT text FROM event_log WHERE text LIKE '%\\xC8ime%'")) == 1,
                     WAIT, "the rejection as \\xNN in the store's event_log")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_control_client(session):
    host = os.path.join(session.bindir, "kelvaro-host")
    # Asked for a command, the host itself points at its client.
    result = subprocess.run([host, "status"], cwd=session.dir, capture_output=True, timeout=20)
    err = result.stderr.decode("utf-8")
    check(result.returncode == 2 and "kelvaro-host ctl status" in err.splitlines()[0],
          "kelvaro-host status: exit %d, %r" % (result.returncode, err))
    # No host: a clear message and exit 2.
    rc, out, err = ctl(session, "status")
    check(rc == 2 and out == "" and ("cannot reach the host's control socket %s" % session.control_path) in err,
          "ctl without a host: %d %r %r" % (rc, out, err))

    where = session.start_sim("", ["--run-for", "40"])
    session.start_host(["--connect", where])
    session.wait_link_up()
    # Exit status 0 on ok; a name with a blank arrives as one name, with
    # its letters.
    rc, out, err = ctl(session, "checkin", "101", "Ana Marija", "Đurđević")
    check(rc == 0 and out.startswith("ok "), "ctl checkin: %d %r %r" % (rc, out, err))
    record = session.wait_request(int(out.split()[1]))
    check(record["outcome"] == "confirmed", "the check-in sent with ctl: %s" % record)
    check("Prijava za  Ana Marija Đurđević, za telefon 101" in session.log(), "the names as ctl gave them")
    rc, out, err = ctl(session, "status")
    check(rc == 0 and out.startswith("link: up since ") and out.endswith("\nok\n"), "ctl status: %d %r" % (rc, out))
    rc, out, err = ctl(session, "help")
    check(rc == 0 and "(names go to the event log, not the exchange)" in out, "ctl help: %d %r" % (rc, out))
    # Exit status 1 on error:, the answer printed all the same.
    rc, out, err = ctl(session, "checkout", "101", "102")
    check(rc == 1 and out == "error: usage: checkout ROOM\n", "ctl with a bad command: %d %r %r" % (rc, out, err))
    # A word the command language cannot carry is refused before sending.
    rc, out, err = ctl(session, "checkin", "102", 'Ana "Mala"')
    check(rc == 2 and "double quote" in err, "ctl with a quote: %d %r %r" % (rc, out, err))
    rc, summary = session.stop_sim()
    check([c["command"] for c in summary["commands"]] == ["CheckIn"], "commands %s" % summary["commands"])
    check(session.stop_host() == 0, "the host did not exit 0")

    # export says what is wrong with --kind all as CSV, and what would do.
    result = subprocess.run([host, "export", "--store", session.store_path, "--kind", "all", "--format", "csv"],
                            capture_output=True, timeout=20)
    err = result.stderr.decode("utf-8")
    check(result.returncode == 2 and "--kind all cannot be written as CSV" in err and
          "--kind calls, room-status or wakeup-status, or --format jsonl" in err,
          "export --kind all --format csv: exit %d, %r" % (result.returncode, err))


def case_checkout_keeps_guest(session):
    # Check-outs go unanswered; the host's clock runs 8 times faster, so
    # the driver's 16 s wait takes two seconds here.
    where = session.start_sim("", ["--ack", "CheckOut=silent", "--run-for", "60"])
    session.start_host(["--connect", where], warp=8)
    session.wait_link_up()
    check(session.wait_request(session.queue('checkin 201 Ana Horvat'))["outcome"] == "confirmed", "the check-in")
    first = session.wait_request(session.queue("checkout 201"), timeout=30)
    check(first["outcome"] == "unconfirmed", "the unanswered check-out: %s" % first)
    session.wait_link_up(times=2, timeout=20)
    # Sent again, it still names the guest, who stays in the store.
    check(session.store("SELECT first_name, second_name FROM guests WHERE room = '201'") == [("Ana", "Horvat")],
          "the guest left the store after an unconfirmed check-out")
    session.queue("checkout 201")
    session.wait_for(lambda: session.log_count("Poslano je: Odjava Ana Horvat, za telefon 201") == 2, 20,
                     "the second check-out, naming the guest")
    check("Odjava  , za telefon 201" not in session.log(), "a check-out went out without the names")
    session.stop_sim()
    check(session.stop_host() == 0, "the host did not exit 0")
