"""The examples that use the HTTP API, run as a user would run them
against the host and the simulator, so that the guides' code keeps
working as the API grows."""

import os
import subprocess
import sys

from run_e2e import check
from cases_http import start_http_host, token_file
from cases_posting import charge, stay_with_late_call

BILLING_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                              "billing-client", "billing_client.py")


def case_billing_client_example(session):
    """The demo's billing client posts the guest's calls once each and
    leaves the call after the check-out waiting for the front desk."""
    scenario = "\n".join([charge(201, "0911", 3.0), charge(201, "0912", 3.1), charge(201, "0919", 8.0),
                          "at 8.5 end", ""])
    where = session.start_sim(scenario, ["--run-for", "40"])
    api = start_http_host(session, where)
    session.wait_link_up()
    stay_with_late_call(session, 201, 2)

    client = subprocess.run([sys.executable, BILLING_CLIENT, "http://127.0.0.1:%d" % api.port, token_file(session),
                             "--idle", "1"], capture_output=True, text=True, timeout=30)
    check(client.returncode == 0, "the billing client failed: %s" % client.stderr)
    lines = client.stdout.splitlines()
    check(len(lines) == 3 and lines[0].startswith("posted call 1: room 201, 0911") and "Ana Horvat" in lines[1]
          and lines[2].startswith("left for the front desk: call 3"), "the billing client printed %s" % lines)
    rows = session.store("SELECT id, posting_state, posting_reference, guest FROM calls ORDER BY id")
    check(rows == [(1, "posted", "BILL-000001", "occupied"), (2, "posted", "BILL-000002", "occupied"),
                   (3, "waiting", None, "vacant")], "the calls after the billing client: %s" % rows)
    check(session.store("SELECT DISTINCT client FROM posting_changes") == [("demo-billing",)],
          "the audit does not name the client")
    check(session.stop_host() == 0, "the host did not exit 0")
