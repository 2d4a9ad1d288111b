"""A throwaway PostgreSQL cluster for the cases and benchmarks of the
hotel group's centre.

initdb refuses to run as root, and the tests run as root: the cluster
belongs to an unprivileged user (the `postgres` user Debian's package
makes, or `nobody`), lives in a folder of its own under the given one,
listens on 127.0.0.1 at a free port and on a socket in its folder, and is
stopped (killed if need be) and removed by cleanup(), whatever happened.
Every wait has a deadline.

The administrator role (ADMIN) is trusted on the socket and on loopback;
every other role logs in with a password (scram-sha-256), so that a wrong
password is refused as at a real centre.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time

ADMIN = "kelvaro_admin"
DATABASE = "kelvaro_group"


def password_of(code):
    """The password a test or benchmark gives property CODE's role."""
    return "pw-%s-7" % code.lower()


def server_bindir():
    """The newest installed server's binaries (Debian keeps them per major
    version), or None when no server is installed."""
    found = []
    for initdb in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = os.path.basename(os.path.dirname(os.path.dirname(initdb)))
        try:
            found.append((float(version), os.path.dirname(initdb)))
        except ValueError:
            pass
    return max(found)[1] if found else None


def psql_path():
    bindir = server_bindir()
    for candidate in ([os.path.join(bindir, "psql")] if bindir else []) + [shutil.which("psql") or ""]:
        if candidate and os.path.exists(candidate):
            return candidate
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def owner():
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise RuntimeError("no unprivileged user (postgres or nobody) to own the cluster")


class PgCluster:
    def __init__(self, parent, name, fsync=True):
        self.bindir = server_bindir()
        self.folder = os.path.join(os.path.abspath(parent), "pg-%s-%d" % (name, os.getpid()))
        self.data = os.path.join(self.folder, "data")
        self.logfile = os.path.join(self.folder, "server.log")
        self.port = free_port()
        self.fsync = fsync
        self.user = owner()

    # --- the server --------------------------------------------------------

    def _as_owner(self, cmd, timeout):
        return subprocess.run(cmd, user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[],
                              cwd=self.folder, capture_output=True, timeout=timeout, text=True)

    def start(self):
        """initdb (the first time), then the server; returns once it takes
        connections."""
        if not os.path.exists(self.data):
            if os.path.exists(self.folder):
                shutil.rmtree(self.folder)
            os.makedirs(self.folder)
            os.chown(self.folder, self.user.pw_uid, self.user.pw_gid)
            os.chmod(self.folder, 0o755)
            result = self._as_owner([os.path.join(self.bindir, "initdb"), "-D", self.data, "-U", ADMIN,
                                     "--auth=trust", "-E", "UTF8", "--locale=C"], 120)
            if result.returncode != 0:
                raise RuntimeError("initdb failed: %s" % result.stderr)
            with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                f.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                        "max_connections = 30\nshared_buffers = 32MB\nfsync = %s\n"
                        % (self.port, self.folder, "on" if self.fsync else "off"))
            with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
                f.write("local all %s trust\nhost all %s 127.0.0.1/32 trust\n"
                        "local all all scram-sha-256\nhost all all 127.0.0.1/32 scram-sha-256\n" % (ADMIN, ADMIN))
            # The free port may be taken by another test between its choice
            # and the server's bind: a few tries, each with a port of its own
            # (the last port = line is the one the server reads).
            for attempt in range(3):
                try:
                    self._pg_ctl("start")
                    break
                except RuntimeError:
                    if attempt == 2:
                        raise
                    self.port = free_port()
                    with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                        f.write("port = %d\n" % self.port)
            self.admin("CREATE DATABASE %s" % DATABASE, database="postgres")
            return
        self._pg_ctl("start")

    def _pg_ctl(self, action, mode=None):
        cmd = [os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-w", "-t", "30", "-l", self.logfile, action]
        if mode:
            cmd += ["-m", mode]
        result = self._as_owner(cmd, 60)
        if result.returncode != 0:
            raise RuntimeError("pg_ctl %s failed: %s %s" % (action, result.stdout, result.stderr))

    def stop(self, mode="fast"):
        """mode immediate: the server's crash (no checkpoint, no goodbye to
        the clients)."""
        self._pg_ctl("stop", mode)

    def running(self):
        return os.path.exists(os.path.join(self.data, "postmaster.pid"))

    def cleanup(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            try:
                self.stop("immediate")
            except Exception:
                self._kill_postmaster()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _kill_postmaster(self):
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                os.kill(int(f.readline()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    # --- talking to it -----------------------------------------------------

    def init_group(self, bindir, codes, folder):
        """central-init for the property codes, each property's role with
        its password (password_of), and a libpq password file for the
        hosts in folder (mode 0600); its path.  Raises RuntimeError with
        central-init's output when it fails."""
        cmd = [os.path.join(bindir, "kelvaro-host"), "central-init", "--central", self.conninfo(ADMIN)]
        for code in codes:
            cmd += ["--property", code]
        result = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("central-init failed: %s %s" % (result.stdout, result.stderr))
        passfile = os.path.join(folder, "pgpass")
        with open(passfile, "w") as f:
            for code in codes:
                # The caller's own constants: a role name and a password it chose.
                self.admin("ALTER ROLE \"kelvaro_%s\" PASSWORD '%s'" % (code, password_of(code)))
                f.write("127.0.0.1:%d:%s:kelvaro_%s:%s\n" % (self.port, DATABASE, code, password_of(code)))
        os.chmod(passfile, 0o600)
        return passfile

    def conninfo(self, user, database=DATABASE):
        return "host=127.0.0.1 port=%d dbname=%s user=%s" % (self.port, database, user)

    def psql(self, sql, user=ADMIN, password=None, database=DATABASE, timeout=60):
        """Runs sql through psql on the socket; returns (rc, stdout, stderr),
        rows as tab-separated lines."""
        env = dict(os.environ)
        env.pop("PGPASSFILE", None)
        if password is not None:
            env["PGPASSWORD"] = password
        result = subprocess.run([psql_path(), "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                                 "-h", self.folder, "-p", str(self.port), "-U", user, "-d", database, "-c", sql],
                                capture_output=True, text=True, timeout=timeout, env=env)
        return result.returncode, result.stdout, result.stderr

    def admin(self, sql, database=DATABASE):
        rc, out, err = self.psql(sql, database=database)
        if rc != 0:
            raise RuntimeError("psql %r failed: %s" % (sql, err))
        return out

    def rows(self, sql):
        """The rows of a query as tuples of text (NULL as None: the query
        must say coalesce where it matters)."""
        out = self.admin(sql)
        return [tuple(line.split("\t")) for line in out.splitlines() if line != ""]

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.psql("SELECT 1", timeout=10)[0] == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the cluster did not take connections within %s s" % timeout)
