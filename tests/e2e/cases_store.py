"""End-to-end cases of the store's spool: no acknowledged call is lost or
doubled across kill -9, a full disk, another program's lock or a small
file system, and the exchange never waits long for an acknowledgement."""

import os
import random
import subprocess
import sys
import time

from run_e2e import CaseFailed, CaseSkipped, check, fill, positively_acked, read_text


def mount_tmpfs(session, name, size):
    """A tmpfs of its own under the case's folder (unmounted at cleanup);
    skips the case where this is not root or mounting is not allowed."""
    mount = os.path.join(session.dir, name)
    os.mkdir(mount)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", mount], capture_output=True)
    if result.returncode != 0:
        raise CaseSkipped("cannot mount a tmpfs here (%s)" % result.stderr.decode(errors="replace").strip())
    if not hasattr(session, "mounts"):
        session.mounts = []
    session.mounts.append(mount)
    return mount


def calls(first, count, tag, step):
    return "".join("at %.4f send PostCharge Room=%d CalledNumber=%s-%d Duration=%d Charge=%d.50 Impulses=1 "
                   "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\"\n"
                   % (first + step * i, 100 + i % 50, tag, i, 30 + i, i % 90) for i in range(count))


def restart_host(session, where, extra=()):
    """Starts the host again after a kill -9, which leaves its control
    socket's file behind: without it gone, the wait for the socket would
    end at once."""
    if os.path.exists(session.control_path):
        os.unlink(session.control_path)
    return session.start_host(["--connect", where], extra)


def check_acked_once(session, summary, tag, unacked_allowed):
    """Every call the simulator had a positive acknowledgement for is in the
    store exactly once, none marked a duplicate; a call stored without its
    acknowledgement (the one in hand when the host died) at most
    unacked_allowed times.  Returns how many calls were acknowledged."""
    acked = {m["fields"]["CalledNumber"] for m in positively_acked(summary)
             if m["fields"]["CalledNumber"].startswith(tag + "-")}
    rows = session.store("SELECT called_number, count(*), sum(duplicate = 0) FROM calls "
                         "WHERE called_number LIKE ? GROUP BY called_number", (tag + "-%",))
    stored = {number: (n, firsts) for number, n, firsts in rows}
    lost = sorted(acked - set(stored))
    check(not lost, "%d acknowledged calls are not in the store: %s" % (len(lost), lost[:10]))
    # A copy the exchange sent again after a kill is stored marked as a
    # duplicate; the call itself exactly once unmarked.
    twice = [(number, n, firsts) for number, (n, firsts) in stored.items() if firsts != 1]
    check(not twice, "calls not stored exactly once: %s" % twice[:10])
    extra = sorted(set(stored) - acked)
    check(len(extra) <= unacked_allowed, "calls stored that were never acknowledged: %s" % extra[:10])
    check(session.store("PRAGMA integrity_check") == [("ok",)], "integrity")
    return len(acked)


def hold_lock(session, seconds):
    """Another program holding the store's write lock (BEGIN EXCLUSIVE) for
    seconds; returns once it has it."""
    ready = os.path.join(session.dir, "locker.ready")
    if os.path.exists(ready):
        os.unlink(ready)
    code = ("import sqlite3, sys, time\n"
            "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)\n"
            "db.execute('BEGIN EXCLUSIVE')\n"
            "db.execute(\"INSERT INTO event_log (time, source, text) VALUES ('2026-12-25T00:00:00', 'host', 'x')\")\n"
            "open(sys.argv[2], 'w').close()\n"
            "time.sleep(float(sys.argv[3]))\n"
            "db.execute('COMMIT')\n")
    locker = subprocess.Popen([sys.executable, "-c", code, session.store_path, ready, str(seconds)])
    session.wait_for(lambda: os.path.exists(ready), 10, "the other program to hold the lock")
    return locker


def case_store_kill9_flood(session):
    """Calls at 2,000 a second, the host killed with kill -9 at random
    moments (a third of them while another program holds the store's lock, so that
    records wait in the spool file) and started again each time: every call
    the exchange had a positive acknowledgement for is in the store exactly
    once."""
    rng = random.Random(int(os.environ.get("KELVARO_KILL_SEED", "20261225")))
    count, step = 16000, 0.0005
    # The simulator waits up to --linger after its end for what it still
    # has to send, so that a host started again late, on a loaded machine,
    # still finds it; the kills stop with the flood for the same reason.
    where = session.start_sim(calls(0.3, count, "Q", step) + "at %.1f end\n" % (0.3 + count * step + 1),
                              ["--run-for", "70", "--linger", "15"])
    flood_ends = time.monotonic() + 0.3 + count * step
    session.start_host(["--connect", where])
    kills = 0
    while kills < 10 and time.monotonic() < flood_ends:
        session.wait_link_up(times=kills + 1, timeout=20)
        locker = hold_lock(session, 0.6 + rng.random()) if kills % 3 == 1 else None
        time.sleep(0.15 + rng.random() * 0.5)
        session.kill_host()
        kills += 1
        if locker is not None:
            locker.wait(10)
        restart_host(session, where)
    session.wait_link_up(times=kills + 1, timeout=20)
    rc, summary = session.wait_sim(60)
    session.wait_for(lambda: session.status()["spool"] == "0 waiting", 20, "the spool to be replayed")
    check(session.stop_host() == 0, "the host did not exit 0")
    acked = check_acked_once(session, summary, "Q", kills)
    # How many depends on how long the host took to come back each time
    # (under load, a tenth of the flood); enough to have been a flood.
    check(acked > 200, "only %d of %d calls acknowledged" % (acked, count))
    print("%d kills, %d of %d calls acknowledged, each stored once" % (kills, acked, count))


def case_store_full_disk_kill9(session):
    """The store's file system full, the spool file on another: the calls go
    on being acknowledged and wait in the spool file; kill -9 then, and a
    restart once there is space again, leaves every acknowledged call in the
    store once."""
    small = mount_tmpfs(session, "small", "2m")
    spool_dir = mount_tmpfs(session, "spool", "8m")
    session.store_path = os.path.join(small, "store.db")
    count = 300
    where = session.start_sim(calls(1.5, count, "D", 0.004) + "at 4 end\n", ["--run-for", "40", "--linger", "1"])
    session.start_host(["--connect", where], ["--spool-dir", spool_dir])
    session.wait_link_up()
    filler = fill(small)
    session.wait_for(lambda: int(session.status()["spool"].split()[0]) > 50, 20, "records to wait in the spool")
    status = session.status()
    check(status["store"].startswith("failing since ") and "full" in status["store"], "status %s" % status)
    check(status["spool file"].startswith(os.path.join(spool_dir, "store.db.spool") + ", "), "status %s" % status)
    check("the oldest since" in status["spool"], "status %s" % status)
    time.sleep(0.3)
    session.kill_host()
    rc, summary = session.stop_sim()
    check(os.path.getsize(os.path.join(spool_dir, "store.db.spool")) > 0, "no spool file after the kill")
    os.unlink(filler)
    where = session.start_sim("", ["--run-for", "20"])
    restart_host(session, where, ["--spool-dir", spool_dir])
    session.wait_for(lambda: session.status()["spool"] == "0 waiting", 20, "the spool to be replayed")
    check(not os.path.exists(os.path.join(spool_dir, "store.db.spool")), "the spool file is still there")
    check(session.stop_host() == 0, "the host did not exit 0")
    acked = check_acked_once(session, summary, "D", 1)
    check(acked > 50, "only %d calls acknowledged" % acked)
    print("%d calls acknowledged through the full disk and the kill, each stored once" % acked)


def case_store_lock_held(session):
    """Another program holds the store's write lock for 8 s: no
    acknowledgement waits more than a second, a check-in is answered at once
    and goes out with its guest's name, and afterwards every call and the
    request are in the store once.  A stop while the lock is held exits 3
    and says where the records are; the next start stores them."""
    count = 1200
    where = session.start_sim(calls(1.0, count, "L", 0.01) + "at 14 end\nexpect unanswered 0\n",
                              ["--run-for", "40", "--linger", "2"])
    session.start_host(["--connect", where])
    session.wait_link_up()
    time.sleep(1.5)
    locker = hold_lock(session, 8)
    time.sleep(1.0)
    started = time.monotonic()
    reply = session.command("checkin 301 Ana \"Đurđević\"")
    answered = time.monotonic() - started
    check(reply.startswith("ok "), "the check-in while the lock is held: %r" % reply)
    check(answered < 1.0, "the check-in was answered after %.2f s" % answered)
    request = int(reply.split()[1])
    status = session.status()
    check(status["store"].startswith("failing since ") and status["store"].endswith(": database is locked"),
          "status %s" % status)
    check(int(status["spool"].split()[0]) > 0, "status %s" % status)
    locker.wait(15)
    rc, summary = session.wait_sim(30)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    delays = [m["ackDelayMs"] for m in positively_acked(summary)]
    print("acknowledgement waits: median %d ms, at most %d ms over %d calls"
          % (summary["ack-delay-median-ms"], summary["ack-delay-max-ms"], len(delays)))
    check(summary["ack-delay-max-ms"] < 1000, "an acknowledgement waited %d ms" % summary["ack-delay-max-ms"])
    session.wait_for(lambda: session.status()["spool"] == "0 waiting", 15, "the spool to be replayed")
    check("Prijava za  Ana Đurđević, za telefon 301" in session.log(), "the check-in went out without its guest")
    session.wait_for(lambda: session.store("SELECT id, command, room, outcome FROM requests WHERE id = ?",
                                           (request,)) == [(request, "checkin", "301", "confirmed")],
                     10, "the check-in and its outcome in the store")
    check(session.store("SELECT first_name, second_name, check_in_request FROM guests WHERE room = '301'")
          == [("Ana", "Đurđević", request)], "the guest in the store")
    check(check_acked_once(session, summary, "L", 0) == count, "not every call was acknowledged")

    # A stop while the lock is held: the records stay in the spool file.
    check(session.stop_host() == 0, "the host did not exit 0")
    where = session.start_sim(calls(0.5, 50, "S", 0.01) + "at 2 end\n", ["--run-for", "20", "--linger", "1"])
    restart_host(session, where)
    session.wait_link_up()
    locker = hold_lock(session, 6)
    rc, summary = session.wait_sim(15)
    rc = session.stop_host()
    told = read_text(session.host_err)
    check(rc == 3, "a stop with records not stored exited %s" % rc)
    check("records not in the store at exit: " in told and session.store_path + ".spool" in told,
          "the stop did not say where the records are: %r" % told[-2000:])
    locker.wait(10)
    where = session.start_sim("", ["--run-for", "20"])
    restart_host(session, where)
    session.wait_for(lambda: session.status()["spool"] == "0 waiting", 15, "the spool to be replayed")
    check(session.stop_host() == 0, "the host did not exit 0")
    check_acked_once(session, summary, "S", 0)


def case_store_small_disk(session):
    """A 1 MiB file system holding only the store (and its spool file):
    the bounded log and a checkpoint on a full disk keep it working through
    400 calls, each stored once."""
    small = mount_tmpfs(session, "tiny", "1m")
    session.store_path = os.path.join(small, "store.db")
    count = 400
    where = session.start_sim(calls(0.5, count, "T", 0.01) + "at 6 end\nexpect acked-positive %d\n" % count,
                              ["--run-for", "40", "--linger", "2"])
    session.start_host(["--connect", where])
    rc, summary = session.wait_sim(30)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    session.wait_for(lambda: session.status()["spool"] == "0 waiting", 15, "the spool to be replayed")
    wal = os.path.getsize(session.store_path + "-wal") if os.path.exists(session.store_path + "-wal") else 0
    check(wal < 600 * 1024, "the log has grown to %d bytes" % wal)
    check(session.stop_host() == 0, "the host did not exit 0")
    check(check_acked_once(session, summary, "T", 0) == count, "not every call was acknowledged")
    told = read_text(session.host_err)
    print("400 calls on 1 MiB; log %d bytes; %s" % (wal, "the disk filled once at least" if "full" in told
                                                     else "the disk never filled"))
