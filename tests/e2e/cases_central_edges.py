"""End-to-end cases of the centre at its edges: a centre that takes the
forwarder's statement but does not finish it (a lock held there, a
synchronous standby gone), and central-init run while another is at work.
Each against a real PostgreSQL cluster of the case's own; every wait has a
deadline."""

import contextlib
import os
import re
import subprocess
import time

from run_e2e import CaseFailed, check
from cases_central import Property, calls_flood, central_init, centre, group, wait_same
import pgcluster


@contextlib.contextmanager
def held_open(cluster, statements, granted_sql, what):
    """A psql session of the administrator's that runs statements in an open
    transaction and keeps it open (its locks held) until the block ends,
    then commits.  granted_sql, run from another session, says when the
    session has got where it should (a count above 0)."""
    psql = subprocess.Popen([pgcluster.psql_path(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", cluster.folder,
                             "-p", str(cluster.port), "-U", pgcluster.ADMIN, "-d", pgcluster.DATABASE],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        psql.stdin.write("BEGIN;\n" + statements + "\n")
        psql.stdin.flush()
        deadline = time.monotonic() + 15
        while int(cluster.admin(granted_sql).strip() or 0) == 0:
            if psql.poll() is not None or time.monotonic() > deadline:
                raise CaseFailed("%s: not held (%s)" % (what, psql.stderr.read() if psql.poll() is not None else
                                                       "no sign of it within 15 s"))
            time.sleep(0.05)
        yield
        psql.stdin.write("COMMIT;\n")
        psql.stdin.close()
        psql.wait(15)
    finally:
        if psql.poll() is None:
            psql.kill()
            psql.wait(5)


def rows_behind(prop):
    found = re.search(r", (\d+) rows behind", prop.central_status())
    return int(found.group(1)) if found else -1


def forwarder_waiting_on_lock(cluster):
    return int(cluster.admin("SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'kelvaro-host %' "
                             "AND wait_event_type = 'Lock'").strip())


def case_central_stuck_statement(session):
    """The centre takes the batch's INSERT and leaves it waiting on a lock
    (an administrator's LOCK TABLE, a long migration): the store goes on,
    and status and the alarm tell the rows and seconds behind while the
    statement waits, not the figures of before it; the host stops at once;
    the lock released, the rows go."""
    with centre(session) as cluster:
        passfile = group(session, cluster, ["P1"])
        prop = Property(session, cluster, "P1", passfile, "stuck")
        s = prop.session
        lock = ("LOCK TABLE kelvaro.calls IN SHARE ROW EXCLUSIVE MODE;")
        granted = ("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                   "WHERE c.relname = 'calls' AND l.mode = 'ShareRowExclusiveLock' AND l.granted")
        try:
            with held_open(cluster, lock, granted, "the lock on kelvaro.calls"):
                prop.start(calls_flood("K", 30), ["--central-lag-alarm", "1"])
                s.wait_for(lambda: s.store("SELECT count(*) FROM calls")[0][0] == 30, 20, "the calls stored")
                s.wait_for(lambda: forwarder_waiting_on_lock(cluster) > 0, 15,
                           "the forwarder's batch to wait on the lock")
                s.wait_for(lambda: rows_behind(prop) >= 30, 10,
                           "status to count the 30 calls as behind while the batch waits")
                s.wait_for(lambda: "central-lag" in s.status().get("alarms", ""), 15,
                           "the alarm while the batch waits")
                # A stop does not wait for the centre.
                started = time.monotonic()
                check(s.stop_host() == 0, "the host did not exit 0")
                check(time.monotonic() - started < 5, "the stop waited %.1f s" % (time.monotonic() - started))
                s.stop_sim()
            prop.start("at 0.5 end\n")
            wait_same(prop, 30)
            s.wait_for(lambda: " 0 rows behind" in prop.central_status(), 10, "status to say caught up")
            check(s.stop_host() == 0, "the host did not exit 0")
        except Exception:
            s.dump()
            raise
        finally:
            s.cleanup()


def case_central_init_concurrent(session):
    """central-init run by several at once, each naming the same new
    properties in an order of its own (an operator's script started twice,
    a configuration tool on two machines): each exits 0, and each property
    is there once with its role."""
    import random
    with centre(session) as cluster:
        chooser = random.Random(7)
        for round in range(10):
            codes = ["C%d-%d" % (round, i) for i in range(40)]
            runs = []
            for _ in range(10):
                chooser.shuffle(codes)
                cmd = [os.path.join(session.bindir, "kelvaro-host"), "central-init", "--central",
                       cluster.conninfo(pgcluster.ADMIN)]
                for code in codes:
                    cmd += ["--property", code]
                runs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            for run in runs:
                try:
                    out, err = run.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    run.kill()
                    run.communicate()
                    raise CaseFailed("a central-init did not end within 60 s")
                check(run.returncode == 0, "round %d: central-init exited %d: %s" % (round, run.returncode, err))
            held = cluster.rows("SELECT p.code, p.role, r.rolcanlogin FROM kelvaro.properties p "
                                "JOIN pg_roles r ON r.rolname = p.role WHERE p.code LIKE 'C%d-%%' ORDER BY p.code"
                                % round)
            check(sorted(held) == sorted((c, "kelvaro_" + c, "t") for c in codes),
                  "round %d: the properties at the centre: %s" % (round, held))
        result = central_init(session, cluster, "C0-1")
        check(result.returncode == 0 and "(there already)" in result.stdout, "again: %r" % result.stdout)
