"""End-to-end cases of the hotel group's centre: hosts with their
simulators forward their stores to a real PostgreSQL server (a throwaway
cluster of each case's own, support/pgcluster.py) through its crashes,
cut connections and a host's kill -9; the properties' roles are held to
their own rows; bad settings leave the host running and storing locally.

The comparison at the end is the point of every case: the centre holds
exactly the rows of each property's store, none twice, none missing, with
the calls' posting states as the store has them."""

import contextlib
import os
import stat
import subprocess
import sys
import time

from run_e2e import Session, CaseFailed, CaseSkipped, check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import pgcluster  # noqa: E402


# --- the centre ----------------------------------------------------------

def cluster_parent(session):
    """The build tree (beside the binaries), when the cluster's owner can
    reach it; the case's own folder otherwise."""
    parent = os.path.dirname(session.bindir)
    path = parent
    while path not in ("/", ""):
        if not os.stat(path).st_mode & stat.S_IXOTH:
            os.chmod(session.dir, 0o755)
            return session.dir
        path = os.path.dirname(path)
    return parent


@contextlib.contextmanager
def centre(session, fsync=False):
    """A started cluster with the group's database, stopped and removed on
    the way out whatever happens.  fsync is off: the cases crash the server
    process, not the machine, and the kernel keeps what it was given."""
    if pgcluster.server_bindir() is None or pgcluster.psql_path() is None:
        raise CaseSkipped("PostgreSQL is not installed (Debian's postgresql package)")
    cluster = pgcluster.PgCluster(cluster_parent(session), session.name, fsync=fsync)
    try:
        cluster.start()
        yield cluster
    except Exception:
        if os.path.exists(cluster.logfile):
            print("----- PostgreSQL's log -----")
            print(open(cluster.logfile, errors="replace").read()[-6000:])
        raise
    finally:
        cluster.cleanup()


def central_init(session, cluster, *codes):
    cmd = [os.path.join(session.bindir, "kelvaro-host"), "central-init", "--central",
           cluster.conninfo(pgcluster.ADMIN)]
    for code in codes:
        cmd += ["--property", code]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


password_of = pgcluster.password_of


def group(session, cluster, codes):
    """central-init for the codes, each role with its password, and a
    password file for the hosts (libpq's, mode 0600)."""
    try:
        return cluster.init_group(session.bindir, codes, session.dir)
    except RuntimeError as error:
        raise CaseFailed(str(error))


class Property:
    """One hotel: its own Session (host, simulator, store) forwarding as
    CODE."""

    def __init__(self, session, cluster, code, passfile, suffix):
        self.code = code
        self.cluster = cluster
        self.passfile = passfile
        self.session = Session(session.bindir, session.timewarp, session.stalling_driver,
                               "%s-%s" % (session.name, suffix))

    def start(self, scenario, extra=()):
        s = self.session
        where = s.start_sim(scenario, ["--run-for", "60", "--quiet"])
        if os.path.exists(s.control_path):
            os.unlink(s.control_path)   # left by a host killed with -9
        s.start_host(["--connect", where], ["--property", self.code, "--central",
                                            self.cluster.conninfo("kelvaro_" + self.code)] + list(extra),
                     env={"PGPASSFILE": self.passfile})

    def central_status(self):
        return self.session.status().get("central", "")


def calls_flood(tag, count, first=0.5, spacing=0.003):
    """count calls, the scenario's end a second after the last."""
    return "".join("at %.3f send PostCharge Room=%d CalledNumber=%s-%d Duration=%d Charge=%d.25 Impulses=%d "
                   "StartDate=14.03.2008 StartTime=\"14.03.2008 09:05:07\"\n"
                   % (first + spacing * i, 100 + i % 40, tag, i, 30 + i, i % 70, 1 + i % 5) for i in range(count)) + "at %.3f end\n" % (first + spacing * count + 1)


# What is compared, kind by kind: the store's columns and the centre's, in
# the same order, each side as text.
COMPARED = {
    "calls": ("id, received_at, room, called_number, charge, duplicate, posting_state, posting_reference, "
              "posting_reason, posted_at, guest, guest_first_name",
              "local_id, received_at, room, called_number, charge, duplicate::int, posting_state, posting_reference, "
              "posting_reason, posted_at, guest, guest_first_name"),
    "posting_changes": ("id, call, time, client, old_state, new_state, reference, reason",
                        "local_id, call, time, client, old_state, new_state, reference, reason"),
    "link_changes": ("id, time, state", "local_id, time, state"),
    "room_status": ("id, received_at, room, status", "local_id, received_at, room, status"),
    "wakeup_status": ("id, received_at, room, text", "local_id, received_at, room, text"),
}


def as_text(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def differences(prop):
    """What the centre holds of the property that the store does not, and
    the other way round, kind by kind; {} when they agree exactly."""
    found = {}
    for table, (local, central) in COMPARED.items():
        mine = [tuple(as_text(v) for v in row) for row in prop.session.store("SELECT %s FROM %s ORDER BY id"
                                                                             % (local, table))]
        theirs = []
        for row in prop.cluster.rows("SELECT %s FROM kelvaro.%s WHERE property = '%s' ORDER BY local_id"
                                     % (central, table, prop.code)):
            theirs.append(tuple(repr(float(v)) if table == "calls" and i == 4 else v for i, v in enumerate(row)))
        if mine != theirs:
            missing = sorted(set(mine) - set(theirs))
            extra = sorted(set(theirs) - set(mine))
            found[table] = "%d in the store, %d at the centre; missing %s; not in the store %s" % (
                len(mine), len(theirs), missing[:3], extra[:3])
    return found


def wait_same(prop, timeout):
    """Until the centre holds exactly the property's store (the forwarder
    catches up on its own time: the deadline is the only wait)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = differences(prop)
        if not last:
            return
        time.sleep(0.25)
    raise CaseFailed("the centre does not hold property %s's store exactly after %s s: %s"
                     % (prop.code, timeout, last))


def post_some(prop, every, reference):
    """A billing client's changes, written to the store as the posting queue
    writes them: the call's state and its audit row in one transaction."""
    import sqlite3
    db = sqlite3.connect(prop.session.store_path, timeout=10)
    try:
        ids = [r[0] for r in db.execute("SELECT id FROM calls WHERE posting_state = 'waiting' ORDER BY id")]
        for n, call in enumerate(ids[::every]):
            now = time.strftime("%Y-%m-%dT%H:%M:%S")
            with db:
                if n % 3 == 2:
                    db.execute("UPDATE calls SET posting_state = 'failed', posting_reason = 'no folio' WHERE id = ?",
                               (call,))
                    db.execute("INSERT INTO posting_changes (call, time, client, old_state, new_state, reason) "
                               "VALUES (?, ?, 'billing', 'waiting', 'failed', 'no folio')", (call, now))
                else:
                    db.execute("UPDATE calls SET posting_state = 'posted', posting_reference = ?, posted_at = ? "
                               "WHERE id = ?", ("%s-%d" % (reference, call), now, call))
                    db.execute("INSERT INTO posting_changes (call, time, client, old_state, new_state, reference) "
                               "VALUES (?, ?, 'billing', 'waiting', 'posted', ?)", (call, now, "%s-%d" % (reference, call)))
    finally:
        db.close()


def cut_in_mid_batch(cluster, session, times):
    """Slows every batch of calls at the centre (a trigger that sleeps
    after the INSERT, inside its transaction) and ends the sessions caught
    in one: each cut is certainly between a batch's INSERT and its COMMIT."""
    cluster.admin("CREATE FUNCTION public.slow_batch() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$ BEGIN PERFORM pg_sleep(0.4); RETURN NULL; END $$; "
                  "CREATE TRIGGER slow_batch AFTER INSERT ON kelvaro.calls FOR EACH STATEMENT "
                  "EXECUTE FUNCTION public.slow_batch()")
    cut = 0
    deadline = time.monotonic() + 30
    try:
        while cut < times and time.monotonic() < deadline:
            cut += int(cluster.admin(
                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                "WHERE application_name LIKE 'kelvaro-host %' AND state = 'active' "
                "AND query LIKE 'INSERT INTO kelvaro.calls %'").strip())
            time.sleep(0.05)
    finally:
        cluster.admin("DROP TRIGGER slow_batch ON kelvaro.calls; DROP FUNCTION public.slow_batch()")
    check(cut >= times, "only %d batches were caught in mid-flight" % cut)


def cut_connections(cluster):
    """Ends the hosts' sessions at the centre wherever they are: in the
    middle of a batch, as often as not."""
    return cluster.admin("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                         "WHERE application_name LIKE 'kelvaro-host %'").strip()


# --- the cases -----------------------------------------------------------

def case_central_outages(session):
    """Two properties flood calls while the centre crashes and comes back,
    their connections are cut in mid-batch, one host is killed with -9 and
    restarted, and a billing client changes posting states: at the end the
    centre holds exactly each store."""
    with centre(session) as cluster:
        passfile = group(session, cluster, ["Zagreb-1", "split_2"])
        props = [Property(session, cluster, "Zagreb-1", passfile, "p1"),
                 Property(session, cluster, "split_2", passfile, "p2")]
        try:
            # 7.5 s of calls: enough left, on a loaded machine too, for the
            # centre's crash and the calls stored meanwhile.
            for n, prop in enumerate(props):
                prop.start(calls_flood("F%d" % n, 1500, spacing=0.005))
            for prop in props:
                prop.session.wait_link_up()
            props[0].session.wait_for(lambda: props[0].session.store("SELECT count(*) FROM calls")[0][0] > 200,
                                      20, "the flood to start")
            # The centre crashes and stays away a while: the hosts store on.
            cluster.stop("immediate")
            before = [p.session.store("SELECT count(*) FROM calls")[0][0] for p in props]
            props[0].session.wait_for(
                lambda: props[0].session.store("SELECT count(*) FROM calls")[0][0] > before[0] + 200, 20,
                "calls stored while the centre is down")
            check("never reached" not in props[0].central_status(), "status: %s" % props[0].central_status())
            cluster.start()
            # Cut in mid-batch, a few times, and wherever they are.
            cut_in_mid_batch(cluster, session, 3)
            for _ in range(2):
                cut_connections(cluster)
                time.sleep(0.3)
            # kill -9 of one host mid-flood; a new simulator goes on with
            # more calls for the same store.
            props[0].session.kill_host()
            props[0].session.stop_sim()
            props[0].start(calls_flood("F0b", 400))
            post_some(props[1], 7, "INV")
            for prop in props:
                rc, summary = prop.session.wait_sim(40)
            post_some(props[0], 5, "R")
            cut_connections(cluster)
            for prop in props:
                wait_same(prop, 60)
                status = prop.central_status()
                prop.session.wait_for(lambda: " 0 rows behind" in prop.central_status(), 10,
                                      "status to say the centre has caught up")
                check("last error" in status and "forwarded" in status, "the status line: %r" % status)
            calls = [int(cluster.rows("SELECT count(*) FROM kelvaro.calls WHERE property = '%s'" % p.code)[0][0])
                     for p in props]
            # The killed host's first flood ended at its kill; its second
            # went whole.
            check(calls[1] == 1500 and calls[0] >= 400, "calls at the centre %s" % calls)
            log = props[0].session.log()
            check(log.count("central: connected to") >= 3, "reconnections not in the event log:\n%s"
                  % "\n".join(l for l in log.splitlines() if "central:" in l))
            check("the rows wait in the store" in props[1].session.log(), "the outage not told in the event log")
            for prop in props:
                check(prop.session.stop_host() == 0, "host %s did not exit 0" % prop.code)
            # The group's views read the same rows.
            per_day = cluster.rows("SELECT property, sum(calls) FROM kelvaro.calls_per_property_day "
                                   "GROUP BY property ORDER BY property")
            expected = sorted((p.code, str(p.session.store("SELECT count(*) FROM calls WHERE duplicate = 0")[0][0]))
                              for p in props)
            check(per_day == expected, "calls per property and day %s, stores %s" % (per_day, expected))
            failed = cluster.rows("SELECT count(*) FROM kelvaro.charges_open WHERE posting_state = 'failed'")
            check(int(failed[0][0]) > 0, "no failed charge in the group's open charges")
        except Exception:
            for prop in props:
                prop.session.dump()
            raise
        finally:
            for prop in props:
                prop.session.cleanup()


def case_central_roles(session):
    """A property's role reads and writes its own rows only: another's
    calls are invisible, an insert in its name is refused, an update or a
    delete changes nothing; the role of one property cannot forward as
    another; central-init twice changes nothing."""
    with centre(session) as cluster:
        group(session, cluster, ["A1", "B2"])
        again = central_init(session, cluster, "A1")
        check(again.returncode == 0 and "there already" in again.stdout, "central-init again: %s" % again.stdout)
        cluster.admin("INSERT INTO kelvaro.calls (property, local_id, received_at, code, room, start_status, "
                      "called_number, charge, impulses, duplicate, posting_state, guest) VALUES "
                      "('B2', 1, '2026-01-02T10:00:00', 1, '101', 'valid', '0911', 3.5, 2, false, 'waiting', 'vacant')")
        as_a = lambda sql: cluster.psql(sql, user="kelvaro_A1", password=password_of("A1"))
        row = ("INSERT INTO kelvaro.calls (property, local_id, received_at, code, room, start_status, called_number, "
               "charge, impulses, duplicate, posting_state, guest) VALUES ('%s', %d, '2026-01-02T10:00:00', 1, '7', "
               "'valid', '1', 1, 1, false, 'waiting', 'vacant')")
        cases = [
            # (what, SQL as A1, succeeds, what its output or error must hold)
            ("its own row", row % ("A1", 5), True, ""),
            ("a row in B2's name", row % ("B2", 6), False, "row-level security"),
            ("B2's calls read", "SELECT count(*) FROM kelvaro.calls WHERE property = 'B2'", True, "0"),
            ("B2's posting state changed", "UPDATE kelvaro.calls SET posting_state = 'posted' WHERE property = 'B2'",
             True, ""),
            ("its own row moved to B2", "UPDATE kelvaro.calls SET posting_state = 'posted', property = 'B2' "
             "WHERE property = 'A1'", False, "permission denied"),
            ("a delete", "DELETE FROM kelvaro.calls WHERE property = 'A1'", False, "permission denied"),
            ("a charge changed", "UPDATE kelvaro.calls SET charge = 0 WHERE property = 'A1'", False,
             "permission denied"),
            ("another property made", "SELECT kelvaro.add_property('C3')", False, "permission denied"),
            ("the wrong password", None, False, "password authentication failed"),
        ]
        for what, sql, succeeds, holds in cases:
            if sql is None:
                rc, out, err = cluster.psql("SELECT 1", user="kelvaro_A1", password="not-it")
            else:
                rc, out, err = as_a(sql)
            check((rc == 0) == succeeds and holds in (out if succeeds else err),
                  "%s: rc %d, %r %r" % (what, rc, out, err))
        check(cluster.rows("SELECT posting_state, charge FROM kelvaro.calls WHERE property = 'B2'")
              == [("waiting", "3.5")], "B2's call was changed by A1")


def case_central_bad_settings(session):
    """A password on the command line is refused at start; a string libpq
    cannot read, a wrong password, a role of another property and a centre
    of a newer schema are each told plainly while the host runs on and
    stores its calls; put right, the rows go."""
    host = os.path.join(session.bindir, "kelvaro-host")
    refused = [
        (["--property", "P1", "--central", "host=127.0.0.1 password=s3cret-x"], "carries a password"),
        (["--property", "P1", "--central", "postgresql://kelvaro_P1:s3cret-x@127.0.0.1/db"], "carries a password"),
        (["--property", "P1", "--central", "host='127.0.0.1 password=s3cret-x"], "seems to carry a password"),
        (["--central", "host=127.0.0.1"], "go together"),
        (["--property", "P 1", "--central", "host=127.0.0.1"], "holds a character"),
        (["--property", "P1", "--central", "host=127.0.0.1", "--no-store", "--records", "-"], "needs the store"),
        (["--central-lag-alarm", "10"], "goes with --central"),
    ]
    for args, says in refused:
        result = subprocess.run([host, "--connect", "127.0.0.1:9", "--no-stdin"] + args, cwd=session.dir,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        check(result.returncode == 2 and says in result.stderr, "%s: exit %d, %r" % (args, result.returncode,
                                                                                   result.stderr))
        check("s3cret-x" not in result.stderr, "the password was echoed: %r" % result.stderr)

    with centre(session) as cluster:
        passfile = group(session, cluster, ["P1", "P2"])
        wrong = os.path.join(session.dir, "pgpass-wrong")
        with open(passfile) as f:
            good = f.read()
        with open(wrong, "w") as f:
            f.write(good.replace(password_of("P1"), "not-the-password"))
        os.chmod(wrong, 0o600)

        def calls_stored(prop, n):
            prop.session.wait_for(lambda: prop.session.store("SELECT count(*) FROM calls")[0][0] >= n, 20,
                                  "%d calls stored locally" % n)

        prop = Property(session, cluster, "P1", wrong, "wrong")
        unreadable = Property(session, cluster, "P2", passfile, "unreadable")
        try:
            # A wrong password: told, and the calls stored; the right one in
            # the same file later, and they go.
            # The alarm's threshold at a second, so that the lag passes it.
            prop.start(calls_flood("W", 30), ["--central-lag-alarm", "1"])
            calls_stored(prop, 30)
            prop.session.wait_for(lambda: "password authentication failed" in prop.central_status(), 15,
                                  "the wrong password in the status")
            check("rows behind" in prop.central_status() and " 0 rows behind" not in prop.central_status(),
                  "the lag: %s" % prop.central_status())
            # Never reached for the threshold: the host's alarm central-lag.
            prop.session.wait_for(lambda: "central-lag" in prop.session.status().get("alarms", ""), 20,
                                  "the alarm in the status")
            with open(wrong, "w") as f:
                f.write(good)
            wait_same(prop, 40)
            prop.session.wait_for(lambda: "ALARM central-lag cleared" in prop.session.log(), 15,
                                  "the alarm's end in the event log")
            raised = [l for l in prop.session.log().splitlines() if "ALARM central-lag raised" in l]
            check(len(raised) == 1 and "[error]" in raised[0] and "password authentication failed" in raised[0],
                  "the alarm is told once, at error level, with the last error: %s" % raised)
            check(prop.session.log_count("ALARM central-lag cleared") == 1, "the alarm's end told more than once")

            # A newer centre: refused with the reason, nothing written; the
            # rows go once it is its own version again.
            cluster.admin("INSERT INTO kelvaro.schema_version (version) VALUES (99)")
            result = central_init(session, cluster)
            check(result.returncode == 1 and "newer than this program's" in result.stderr,
                  "central-init on a newer centre: %d %r" % (result.returncode, result.stderr))
            cut_connections(cluster)
            prop.session.stop_sim()
            prop.session.stop_host()
            prop.start(calls_flood("N", 20))
            prop.session.wait_for(lambda: "newer than this program's" in prop.central_status(), 20,
                                  "the newer centre in the status")
            calls_stored(prop, 50)
            cluster.admin("DELETE FROM kelvaro.schema_version WHERE version = 99")
            wait_same(prop, 40)
            check(prop.session.stop_host() == 0, "the host did not exit 0")

            # A string libpq cannot read, and then another property's role:
            # the host runs on.
            s = unreadable.session
            where = s.start_sim(calls_flood("U", 10), ["--run-for", "60", "--quiet"])
            s.start_host(["--connect", where], ["--property", "P2", "--central", "host=127.0.0.1 port"],
                         env={"PGPASSFILE": passfile})
            calls_stored(unreadable, 10)
            status = unreadable.central_status()
            check("cannot be read" in status, "the unreadable string in the status: %r" % status)
            check(s.stop_host() == 0, "the host did not exit 0")
            s.start_host(["--connect", where], ["--property", "P2", "--central", cluster.conninfo("kelvaro_P1")],
                         env={"PGPASSFILE": passfile})
            s.wait_for(lambda: "is property P1's, not P2's" in unreadable.central_status(), 20,
                       "the other property's role in the status")
            check(int(cluster.rows("SELECT count(*) FROM kelvaro.calls WHERE property = 'P2'")[0][0]) == 0,
                  "rows forwarded under another property's role")
            check(s.stop_host() == 0, "the host did not exit 0")

            # A new store under P1's code: the centre holds ids it never
            # reached, and its own rows would be taken for those.
            s.start_host(["--connect", where], ["--property", "P1", "--central", cluster.conninfo("kelvaro_P1")],
                         env={"PGPASSFILE": passfile})
            s.wait_for(lambda: "not the one that fed it" in unreadable.central_status(), 20,
                       "the other store in the status")
            check(s.stop_host() == 0, "the host did not exit 0")

            # Put right through a libpq service file that holds the
            # password: the rows go.
            services = os.path.join(session.dir, "pg_service.conf")
            with open(services, "w") as f:
                f.write("[group]\nhost=127.0.0.1\nport=%d\ndbname=%s\nuser=kelvaro_P2\npassword=%s\n"
                        % (cluster.port, pgcluster.DATABASE, password_of("P2")))
            os.chmod(services, 0o600)
            s.start_host(["--connect", where], ["--property", "P2", "--central", "service=group"],
                         env={"PGSERVICEFILE": services, "PGPASSFILE": os.devnull})
            wait_same(unreadable, 40)
            check(password_of("P2") not in unreadable.session.log(), "the password reached the event log")
            check(s.stop_host() == 0, "the host did not exit 0")
        except Exception:
            for p in (prop, unreadable):
                p.session.dump()
            raise
        finally:
            for p in (prop, unreadable):
                p.session.cleanup()
