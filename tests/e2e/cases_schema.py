"""End-to-end cases of the store as the host finds it at start, and of
kelvaro-host import: a store the host cannot keep (read-only to its user,
or damaged) stops the host before the exchange gets a single
acknowledgement; an import takes a file whole or not at all, keeps each
record's time of receipt, and adds nothing the second time."""

import json
import os
import shutil
import sqlite3
import subprocess

from run_e2e import CaseFailed, CaseSkipped, POSTCHARGE_101, POSTCHARGE_102, check, positively_acked, read_text

HOST_EXIT_WAIT = 20.0   # seconds a refusing host gets to exit


def host_command(session, link_args):
    return [os.path.join(session.bindir, "kelvaro-host")] + list(link_args) + [
        "--no-stdin", "--control", session.control_path, "--records", session.records_path,
        "--store", session.store_path, "--log", session.log_path, "--interface-name", session.interface]


def refused_start(session, prefix=()):
    """Runs the host (after prefix, e.g. to become another user) against a
    simulator with calls to send; returns the host's exit status and
    standard error, and the calls the simulator saw acknowledged."""
    scenario = "at 0.3 %s\nat 0.4 %s\nat 0.5 send RoomStatus Room=101 Employer=7 Status=3\n" % (
        POSTCHARGE_101, POSTCHARGE_102)
    where = session.start_sim(scenario, ["--run-for", "4"])
    environment = dict(os.environ)
    environment.pop("KELVARO_USER", None)
    environment.pop("KELVARO_PASSWORD", None)
    with open(session.host_err, "w") as err:
        host = subprocess.Popen(list(prefix) + host_command(session, ["--connect", where]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=environment)
    try:
        rc = host.wait(HOST_EXIT_WAIT)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait(5)
        raise CaseFailed("the host started on a store it cannot keep")
    _, summary = session.wait_sim(15)
    return rc, read_text(session.host_err), summary


def make_store(session, path, calls):
    """A store of the host's own making with calls in it, through an import
    of a records file of the previous release."""
    records = os.path.join(session.dir, "fill.json")
    with open(records, "w") as f:
        for i in range(calls):
            f.write(json.dumps({"type": "call", "code": 105, "room": str(100 + i % 50),
                                "start": "2026-12-24T08:%02d:%02d" % (i // 60 % 60, i % 60), "startStatus": "valid",
                                "duration": 30 + i, "calledNumber": "09812%05d" % i, "charge": 1.5,
                                "impulses": 1, "duplicate": False}) + "\n")
    result = subprocess.run([os.path.join(session.bindir, "kelvaro-host"), "import", "--store", path, records],
                            capture_output=True, timeout=60)
    check(result.returncode == 0, "filling the store failed: %r" % result.stderr)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def case_read_only_store(session):
    """A store its user may not write: SQLite would open it read-only
    without a word and the host acknowledge calls it cannot store.  Root
    writes anything, so the host runs as nobody."""
    if os.geteuid() != 0:
        raise CaseSkipped("needs root to run the host as another user")
    become = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    probe = subprocess.run(become + [os.path.join(session.bindir, "kelvaro-host"), "--help"], capture_output=True)
    if probe.returncode != 0:
        raise CaseSkipped("cannot run the host as nobody here: %r" % probe.stderr[-300:])
    # The host's other files in a folder of nobody's own; the store
    # read-only, in a folder nobody may write (SQLite then fails at once),
    # and in one nobody may write (SQLite then opens the file read-only
    # without a word, and every write fails later: the case that lost calls).
    shutil.chown(session.dir, "nobody", "nogroup")
    for folder_mode in (0o755, 0o777):
        store_dir = os.path.join(session.dir, "store-%o" % folder_mode)
        os.mkdir(store_dir)
        session.store_path = os.path.join(store_dir, "store.db")
        make_store(session, session.store_path, 20)
        os.chmod(session.store_path, 0o444)
        os.chmod(store_dir, folder_mode)
        before = file_bytes(session.store_path)

        rc, err, summary = refused_start(session, become)
        where = "store folder mode %o" % folder_mode
        check(rc != 0, "%s: the host exited 0" % where)
        check(("cannot use the store %s: it is read-only for this user (uid " % session.store_path) in err,
              "%s: no clear reason on standard error: %r" % (where, err))
        check("give the host's user write access to the file and to its folder" in err,
              "%s: no remedy: %r" % (where, err))
        check(len(err.strip().splitlines()) == 1, "%s: more than one line: %r" % (where, err))
        check(positively_acked(summary) == [], "%s: the exchange had acknowledgements" % where)
        check(file_bytes(session.store_path) == before, "%s: the store was written" % where)


def scribble(path, page):
    with open(path, "r+b") as f:
        f.seek((page - 1) * 4096)
        f.write(b"\xa5garbage" * 512)


def case_damaged_store(session):
    """Garbage over a page of the calls table, and over a page of the
    unique key's index: the host refuses to start, names the damage, and the
    exchange gets no acknowledgement."""
    sound = os.path.join(session.dir, "sound.db")
    make_store(session, sound, 4000)
    db = sqlite3.connect(sound)
    try:
        pages = {
            "a page of the calls table": db.execute(
                "SELECT pageno FROM dbstat WHERE name = 'calls' AND pagetype = 'leaf' LIMIT 1 OFFSET 10").fetchone(),
            "the unique key's index": db.execute(
                "SELECT rootpage FROM sqlite_master WHERE name = 'calls_once'").fetchone(),
        }
    except sqlite3.OperationalError as missing:
        raise CaseSkipped("this SQLite has no dbstat table to find the pages: %s" % missing)
    finally:
        db.close()
    for what, (page,) in pages.items():
        session.store_path = os.path.join(session.dir, "damaged-%d.db" % page)
        shutil.copyfile(sound, session.store_path)
        scribble(session.store_path, page)
        before = file_bytes(session.store_path)
        rc, err, summary = refused_start(session)
        check(rc != 0, "garbage over %s: the host exited 0" % what)
        check(("cannot use the store %s: it is damaged (PRAGMA quick_check: " % session.store_path) in err,
              "garbage over %s: no clear reason: %r" % (what, err))
        check("keep the file with its -wal file and the spool" in err, "garbage over %s: no remedy: %r" % (what, err))
        check(positively_acked(summary) == [], "garbage over %s: the exchange had acknowledgements" % what)
        check(file_bytes(session.store_path) == before, "garbage over %s: the damaged store was written" % what)
        check(not os.path.exists(session.records_path) or read_text(session.records_path) == "",
              "garbage over %s: records streamed" % what)


def run_import(session, store, *files):
    result = subprocess.run([os.path.join(session.bindir, "kelvaro-host"), "import", "--store", store] + list(files),
                            capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace")


def rows(path, sql):
    db = sqlite3.connect(path)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def case_import_all_or_nothing(session):
    """The host's own store, exported and imported into a new one: the times
    of receipt are kept; the same file again adds nothing and says so; a
    file with two records on one line, or with one bad line among good ones,
    is refused whole, with the line's number."""
    scenario = "\n".join([
        "at 0.3 " + POSTCHARGE_101,
        "at 0.4 " + POSTCHARGE_102,
        "at 0.45 " + POSTCHARGE_102,     # the exchange sent it twice
        "at 0.5 send RoomStatus Room=101 Employer=7 Status=3",
        "at 0.6 send WakeUpStatus Room=101 Date=15.03.2008 Time=06:30:00 Status=ODGOVORENO",
        "expect acked-positive 5",
        ""])
    where = session.start_sim(scenario, ["--exit-when-met", "--run-for", "20"])
    session.start_host(["--connect", where])
    rc, summary = session.wait_sim(15)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    session.wait_for(lambda: len(session.records()) >= 5, 10, "the five records")
    check(session.stop_host() == 0, "the host did not exit 0")

    exported = os.path.join(session.dir, "export.jsonl")
    with open(exported, "wb") as f:
        result = subprocess.run([os.path.join(session.bindir, "kelvaro-host"), "export", "--store",
                                 session.store_path, "--kind", "all"], stdout=f, timeout=30)
    check(result.returncode == 0, "export failed")
    with open(exported) as f:
        lines = f.read().splitlines()
    check(len(lines) >= 5, "the export holds %d lines" % len(lines))
    calls = "SELECT received_at, room, called_number, impulses, duplicate FROM calls ORDER BY id"
    statuses = ("SELECT received_at, room, status FROM room_status UNION ALL "
                "SELECT received_at, room, text FROM wakeup_status ORDER BY 1, 2")
    rebuilt = os.path.join(session.dir, "rebuilt.db")
    rc, said = run_import(session, rebuilt, exported)
    check(rc == 0, "import failed: %s" % said)
    check("%d records, %d added, 0 already in the store" % (len(lines), len(lines)) in said, "import said %r" % said)
    check(rows(rebuilt, calls) == rows(session.store_path, calls),
          "the calls differ: %s against %s" % (rows(rebuilt, calls), rows(session.store_path, calls)))
    check(rows(rebuilt, statuses) == rows(session.store_path, statuses), "the statuses or their times differ")

    rc, said = run_import(session, rebuilt, exported)
    check(rc == 0, "the second import exited %d: %s" % (rc, said))
    check("already imported at " in said and
          "%d records, %d of them added then; nothing added now" % (len(lines), len(lines)) in said,
          "the second import said %r" % said)
    check(rows(rebuilt, "SELECT count(*) FROM calls") == [(3,)] and
          rows(rebuilt, "SELECT count(*) FROM room_status") == [(1,)], "the second import added records")

    glued = os.path.join(session.dir, "glued.jsonl")
    with open(glued, "w") as f:
        f.write(lines[0] + "\n" + lines[1] + lines[2] + "\n" + "\n".join(lines[3:]) + "\n")
    bad = os.path.join(session.dir, "bad.jsonl")
    spoiled = max(i for i, line in enumerate(lines) if '"room":"101"' in line)
    with open(bad, "w") as f:
        f.write("\n".join(lines[:spoiled] + [lines[spoiled].replace('"room":"101"', '"room":101')] +
                          lines[spoiled + 1:]) + "\n")
    fresh = os.path.join(session.dir, "fresh.db")
    for path, line, reason in ((glued, 2, "two records on one line"), (bad, spoiled + 1, '"room" must be a string')):
        rc, said = run_import(session, fresh, path)
        check(rc == 1, "%s: import exited %d" % (path, rc))
        check(("%s:%d: " % (path, line)) in said and reason in said and "nothing of %s was imported" % path in said,
              "%s: import said %r" % (path, said))
        check(rows(fresh, "SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM room_status) + "
                          "(SELECT count(*) FROM wakeup_status) + (SELECT count(*) FROM imported_files)") == [(0,)],
              "%s: something of a refused file was written" % path)
