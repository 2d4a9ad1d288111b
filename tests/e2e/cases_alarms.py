"""End-to-end cases of the alarms, the health checks and the metrics: each
alarm raised and cleared with the simulator and real faults (the link
dropped, a full file system, a wake-up the exchange refuses, a charge left
waiting), the alarm command run once per raise and once per clear, /livez
and /readyz without the token, /metrics behind it and held to Prometheus's
own checker.  Thresholds are seconds here; every wait has a deadline."""

import http.client
import json
import os
import shutil
import stat
import subprocess

from run_e2e import CaseSkipped, check, fill, free_port, read_text
from cases_http import TOKEN, Api, token_file, wait_listening
from cases_store import mount_tmpfs

CALL = ('send PostCharge Room=%s CalledNumber=%s Duration=60 Charge=3.20 Impulses=2 '
        'StartDate=14.03.2008 StartTime="14.03.2008 09:05:07"')


def alarm_program(session):
    """The alarm command: a program that appends its KELVARO_ environment
    as one JSON line to the file named by its argument.  Returns the
    options that give it to the host, and the file."""
    runs = os.path.join(session.dir, "alarm-runs.jsonl")
    program = os.path.join(session.dir, "on-alarm")
    with open(program, "w") as f:
        f.write("#!/usr/bin/env python3\n"
                "import json, os, sys\n"
                "with open(sys.argv[1], 'a') as f:\n"
                "    f.write(json.dumps({k: v for k, v in os.environ.items() if k.startswith('KELVARO_')}) + '\\n')\n"
                "print('told of', os.environ['KELVARO_ALARM_NAME'])\n")
    os.chmod(program, stat.S_IRWXU)
    return ["--alarm-command", "%s %s" % (program, runs)], runs


def runs_of(path, name):
    """The alarm command's runs for one alarm, in order: (state, environment)."""
    out = []
    for line in read_text(path).splitlines():
        run = json.loads(line)
        if run["KELVARO_ALARM_NAME"] == name:
            out.append((run["KELVARO_ALARM_STATE"], run))
    return out


def start_host(session, link_args, extra=(), env=None):
    port = free_port()
    session.start_host(link_args, ["--http", "127.0.0.1:%d" % port, "--http-token-file", token_file(session)]
                       + list(extra), env=env)
    wait_listening(session, port)
    return Api(port)


def metrics(api, token=TOKEN):
    """GET /metrics: (status, content type, text)."""
    connection = http.client.HTTPConnection("127.0.0.1", api.port, timeout=10)
    try:
        connection.request("GET", "/metrics", headers={"Authorization": "Bearer " + token} if token else {})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def samples(text):
    """The exposition's samples: {'name{labels}': value}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def promtool_check(text):
    """Prometheus's own checker of the exposition (Debian's prometheus
    package); the case is skipped without it."""
    promtool = shutil.which("promtool")
    if promtool is None:
        raise CaseSkipped("promtool is not installed (Debian's prometheus package)")
    result = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    check(result.returncode == 0, "promtool check metrics: %s %s\n%s"
          % (result.stdout.decode(), result.stderr.decode(), text))


def raised(api):
    status, _, body = api.call("GET", "/api/v1/alarms")
    check(status == 200, "GET /api/v1/alarms answered %d" % status)
    return {a["name"]: a for a in body["alarms"]}


def wait_alarm(session, name, state, times=1, timeout=15):
    line = "[error] host: ALARM %s %s: " % (name, state)
    session.wait_for(lambda: session.log_count(line) >= times, timeout, "the alarm %s to be %s" % (name, state))


def check_told_once(session, runs, name):
    """One raise and one clear, in the event log and through the command,
    the clear telling what it clears."""
    for state in ("raised", "cleared"):
        told = session.log_count("[error] host: ALARM %s %s: " % (name, state))
        check(told == 1, "the event log tells %s %s %d times" % (name, state, told))
    session.wait_for(lambda: len(runs_of(runs, name)) >= 2, 15, "the alarm command's runs for %s" % name)
    told = runs_of(runs, name)
    check([state for state, _ in told] == ["raised", "cleared"], "the command's runs for %s: %s" % (name, told))
    up, down = told[0][1], told[1][1]
    check(up["KELVARO_ALARM_TEXT"] and up["KELVARO_ALARM_TEXT"] == down["KELVARO_ALARM_TEXT"]
          and up["KELVARO_ALARM_SINCE"] == down["KELVARO_ALARM_SINCE"]
          and len(up["KELVARO_ALARM_SINCE"]) == 19 and up["KELVARO_ALARM_SINCE"][10] == "T",
          "the alarm in the command's environment: %s" % told)
    check("KELVARO_PASSWORD" not in up, "the exchange's password was handed to the alarm command")
    check("alarm command for %s raised: exit status 0, output: told of %s" % (name, name) in session.log(),
          "the command's status and output are not in the event log")


def case_metrics_exposition(session):
    """/metrics behind the token, in the text format Prometheus's own
    checker passes, counting the link, the calls by duplicate flag, the
    charges by state and the requests by outcome, with no label per room;
    /livez and /readyz without the token."""
    scenario = "at 0.5 %s\nat 0.6 %s\n" % (CALL % (101, "0911"), CALL % (101, "0911"))
    where = session.start_sim(scenario, ["--run-for", "60"])
    api = start_host(session, ["--connect", where])
    session.wait_link_up()
    check(session.wait_request(session.queue("checkin 101 Ana"))["outcome"] == "confirmed", "the check-in")
    session.wait_for(lambda: session.store("SELECT count(*) FROM calls")[0][0] == 2, 10, "the call and its copy")

    status, _, ready = api.call("GET", "/readyz", token=None)
    check(status == 200 and ready == {"status": "ready", "reasons": []}, "readyz with the link up: %d %s"
          % (status, ready))
    status, _, live = api.call("GET", "/livez", token=None)
    check(status == 200 and live["status"] == "alive", "livez: %d %s" % (status, live))
    check(metrics(api, token=None)[0] == 401 and metrics(api, token="wrong")[0] == 401,
          "/metrics answered without the token")
    session.wait_for(lambda: samples(metrics(api)[2]).get('kelvaro_requests_total{outcome="confirmed"}') == 1, 15,
                     "the check-in to be counted")
    status, media, text = metrics(api)
    check(status == 200 and media == "text/plain; version=0.0.4; charset=utf-8", "metrics %d %s" % (status, media))
    values = samples(text)
    for name, value in [("kelvaro_link_up", 1), ("kelvaro_link_changes_total", 1),
                        ('kelvaro_calls_total{duplicate="false"}', 1), ('kelvaro_calls_total{duplicate="true"}', 1),
                        ('kelvaro_charges{state="waiting"}', 1), ('kelvaro_charges{state="duplicate"}', 1),
                        ('kelvaro_requests_total{outcome="refused"}', 0), ("kelvaro_requests_pending", 0),
                        ('kelvaro_alarm_raised{alarm="link-down"}', 0), ('kelvaro_build_info{version="1.0.0"}', 1),
                        ("kelvaro_store_healthy", 1)]:
        check(values.get(name) == value, "%s is %s, not %s" % (name, values.get(name), value))
    for name in ("kelvaro_last_call_timestamp_seconds", "kelvaro_store_wal_bytes",
                 'kelvaro_charges_oldest_timestamp_seconds{state="waiting"}'):
        check(name in values, "%s is missing" % name)
    labelled = [line for line in text.splitlines() if "{" in line and not line.startswith("#")]
    check(not any("101" in line.split("}")[0] for line in labelled), "a label names a room: %s" % labelled)
    promtool_check(text)
    check(session.stop_host() == 0, "the host did not exit 0")


def case_alarm_link_down(session):
    """The link dropped longer than the threshold: raised once, in the
    event log, the API, the metrics, the status command and the alarm
    command; /readyz 503 with the reason; the link back clears it once."""
    port = free_port()
    command, runs = alarm_program(session)
    api = start_host(session, ["--listen", "127.0.0.1:%d" % port],
                     ["--alarm-link-down", "1s"] + command,
                     env={"KELVARO_USER": "recepcija", "KELVARO_PASSWORD": "tajna-77"})
    session.start_sim("", ["--connect", "127.0.0.1:%d" % port, "--run-for", "60"])
    session.wait_link_up()
    check(api.call("GET", "/readyz", token=None)[0] == 200, "readyz with the link up")

    # The link drops: nothing for the threshold, then the alarm.
    session.stop_sim()
    wait_alarm(session, "link-down", "raised")
    status, _, ready = api.call("GET", "/readyz", token=None)
    check(status == 503 and ready["status"] == "not ready" and any("link" in r for r in ready["reasons"]),
          "readyz with the link down: %d %s" % (status, ready))
    alarm = raised(api).get("link-down")
    check(alarm is not None and "down since" in alarm["text"] and alarm["since"], "the API's alarms: %s" % alarm)
    values = samples(metrics(api)[2])
    check(values['kelvaro_alarm_raised{alarm="link-down"}'] == 1 and values["kelvaro_link_up"] == 0
          and values["kelvaro_link_changes_total"] == 2, "the metrics with the link down: %s" % values)
    check("link-down" in session.status()["alarms"], "the status command does not show the alarm")

    # Back: cleared once.
    session.start_sim("", ["--connect", "127.0.0.1:%d" % port, "--run-for", "60"])
    wait_alarm(session, "link-down", "cleared")
    check("link-down" not in raised(api), "the alarm is still listed once cleared")
    check_told_once(session, runs, "link-down")
    values = samples(metrics(api)[2])
    check(values['kelvaro_alarm_raised{alarm="link-down"}'] == 0
          and values['kelvaro_alarm_raises_total{alarm="link-down"}'] == 1, "the metrics once cleared")
    check(session.status()["alarms"] == "none", "the status command once cleared")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_alarm_calls_and_charges(session):
    """No call for the threshold raises no-calls, the call clears it; the
    call left waiting raises charge-waiting, and posting it clears that."""
    command, runs = alarm_program(session)
    where = session.start_sim("at 4.5 %s\n" % (CALL % (205, "0955")), ["--run-for", "60"])
    api = start_host(session, ["--connect", where], ["--alarm-no-calls", "2s", "--alarm-charge-age", "2s"] + command)
    wait_alarm(session, "no-calls", "raised")
    check("no call record for" in raised(api)["no-calls"]["text"], "the no-calls alarm's text")
    wait_alarm(session, "no-calls", "cleared")
    wait_alarm(session, "charge-waiting", "raised")
    check(session.log().index("ALARM no-calls cleared") < session.log().index("ALARM charge-waiting raised"),
          "the alarms came in another order")
    check("holds 1 waiting and 0 failed charges" in raised(api)["charge-waiting"]["text"], "the charge-waiting alarm's text")
    call = session.store("SELECT id FROM calls")[0][0]
    # Straight through http.client: the charges' endpoints are another
    # part's, checked against the document by that part's cases.
    connection = http.client.HTTPConnection("127.0.0.1", api.port, timeout=10)
    connection.request("POST", "/api/v1/charges/%d/posted" % call, body=json.dumps({"reference": "INV-1"}),
                       headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    posted = connection.getresponse()
    posted.read()
    connection.close()
    check(posted.status == 200, "posting the charge answered %d" % posted.status)
    wait_alarm(session, "charge-waiting", "cleared")
    check_told_once(session, runs, "charge-waiting")
    told = runs_of(runs, "no-calls")
    check([state for state, _ in told[:2]] == ["raised", "cleared"], "the command's runs for no-calls: %s" % told)
    check(session.stop_host() == 0, "the host did not exit 0")


def case_alarm_wakeup_unconfirmed(session):
    """A wake-up the exchange refuses raises wakeup-unconfirmed naming its
    room; the wake-up cancelled (and confirmed) clears it."""
    command, runs = alarm_program(session)
    where = session.start_sim("", ["--ack", "SetWakeUp=refuse", "--run-for", "60"])
    api = start_host(session, ["--connect", where], command)
    session.wait_link_up()
    wake = session.queue("wakeup 301 2030-03-15 06:30")
    check(session.wait_request(wake)["outcome"] == "refused", "the wake-up was not refused")
    wait_alarm(session, "wakeup-unconfirmed", "raised")
    text = raised(api)["wakeup-unconfirmed"]["text"]
    check("request %d of room 301" % wake in text, "the alarm's text: %s" % text)
    check(samples(metrics(api)[2])["kelvaro_wakeups_unconfirmed"] == 1, "the metrics' unconfirmed wake-ups")
    cancel = session.queue("cancel-wakeup 301 2030-03-15 06:30")
    check(session.wait_request(cancel)["outcome"] == "confirmed", "the cancel was not confirmed")
    wait_alarm(session, "wakeup-unconfirmed", "cleared")
    check_told_once(session, runs, "wakeup-unconfirmed")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_alarm_store_failing(session):
    """A full file system under the store and its spool file: the records
    wait in memory, store-failing and spool-filling are raised and /readyz
    says the store cannot write; space freed clears both."""
    mount = mount_tmpfs(session, "small", "2m")
    session.store_path = os.path.join(mount, "store.db")
    command, runs = alarm_program(session)
    calls = "".join("at %.1f %s\n" % (2.0 + 0.1 * i, CALL % (110 + i, "07%d" % i)) for i in range(5))
    where = session.start_sim(calls, ["--run-for", "60"])
    # 0.002 % of the spool's bound of 50,000 records is one record.
    api = start_host(session, ["--connect", where],
                     ["--alarm-store-failing", "1s", "--alarm-spool", "0.002"] + command)
    session.wait_link_up()
    filler = fill(mount)
    wait_alarm(session, "store-failing", "raised")
    wait_alarm(session, "spool-filling", "raised")
    status, _, ready = api.call("GET", "/readyz", token=None)
    check(status == 503 and any("store cannot write" in r for r in ready["reasons"]),
          "readyz with the store failing: %d %s" % (status, ready))
    alarms = raised(api)
    check("cannot write" in alarms["store-failing"]["text"] and "in memory only" in alarms["spool-filling"]["text"],
          "the alarms' texts: %s" % alarms)
    check(samples(metrics(api)[2])["kelvaro_store_healthy"] == 0, "the metrics' store health")
    # The calls come while the disk is full (acknowledged, so the host has
    # them), not after the space is freed: on a slow machine the alarms
    # can be raised before the first call falls due.
    session.wait_for(lambda: session.sim_traffic().count("<- Acknowledgement #") >= 5, 20,
                     "the five calls to be acknowledged")
    os.unlink(filler)
    wait_alarm(session, "store-failing", "cleared", timeout=20)
    wait_alarm(session, "spool-filling", "cleared", timeout=20)
    status, _, ready = api.call("GET", "/readyz", token=None)
    check(status == 200, "readyz once the store writes again: %d %s" % (status, ready))
    check_told_once(session, runs, "store-failing")
    check_told_once(session, runs, "spool-filling")
    check(session.stop_host() == 0, "the host did not exit 0")
    check(session.store("SELECT count(*) FROM calls") == [(5,)], "calls lost")


def case_health_driver_stuck(session):
    """/livez answers 200 while the driver's thread makes callbacks and 503
    once it hangs; /readyz is 503 while the link is down, with the reason."""
    stall = os.path.join(session.dir, "stall")
    api = start_host(session, ["--listen", "127.0.0.1:0"],
                     ["--driver", session.stalling_driver, "--stall-seconds", "1"],
                     env={"KELVARO_STALL_FILE": stall})
    status, _, live = api.call("GET", "/livez", token=None)
    check(status == 200 and live["status"] == "alive" and live["reasons"] == [], "livez: %d %s" % (status, live))
    status, _, ready = api.call("GET", "/readyz", token=None)
    check(status == 503 and ready["reasons"] and "link to the exchange is down" in ready["reasons"][0],
          "readyz with no exchange: %d %s" % (status, ready))
    open(stall, "w").close()
    session.wait_for(lambda: api.call("GET", "/livez", token=None)[0] == 503, 10, "livez to tell the hang")
    status, _, live = api.call("GET", "/livez", token=None)
    check(live["status"] == "stuck" and "no callback for" in live["reasons"][0], "livez once stuck: %s" % live)
    check(session.command("status").endswith("ok"), "the control socket stopped answering")
    session.kill_host()   # a driver that hangs never lets the host stop
