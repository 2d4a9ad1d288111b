#!/usr/bin/env python3
"""The centre's figures on this machine: starts a throwaway PostgreSQL
cluster (fsync on, as a centre runs), makes the benchmark's properties with
their passwords in a libpq password file, and runs central_bench.

    run_central_bench.py --bin BUILD/bin [central_bench's options...]
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "support"))
import pgcluster  # noqa: E402

PROPERTIES = ("bench-catchup", "bench-rows", "bench-batched-rows", "bench-flow")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    if pgcluster.server_bindir() is None:
        print("PostgreSQL is not installed (Debian's postgresql package)")
        return 77
    work = tempfile.mkdtemp(prefix="kelvaro-central-bench-", dir=os.path.dirname(os.path.abspath(args.bin)))
    os.chmod(work, 0o755)
    cluster = pgcluster.PgCluster(work, "bench", fsync=True)
    try:
        cluster.start()
        passfile = cluster.init_group(args.bin, PROPERTIES, work)
        env = dict(os.environ, PGPASSFILE=passfile)
        central = "host=127.0.0.1 port=%d dbname=%s" % (cluster.port, pgcluster.DATABASE)
        return subprocess.run([os.path.join(args.bin, "central_bench"), "--central", central, "--admin",
                               cluster.conninfo(pgcluster.ADMIN), "--folder", work] + rest, env=env).returncode
    finally:
        cluster.cleanup()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
