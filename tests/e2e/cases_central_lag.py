"""End-to-end case of the centre's lag as one of the host's alarms: a real
PostgreSQL centre stopped for longer than a short --central-lag-alarm while
the store takes new rows, then started again.  central-lag is raised once
and cleared once, and /api/v1/alarms, /metrics and the status JSON say the
same as the event log, and the status page's line of the centre turns red.
Every wait has a deadline."""

from run_e2e import check, free_port
from cases_alarms import metrics, promtool_check, raised, samples, wait_alarm
from cases_central import Property, calls_flood, centre, group, post_some, wait_same
from cases_http import Api, token_file, wait_listening
from cases_page import Page, browser, class_of, open_page, text_of, wait_until


def case_central_lag_alarm(session):
    """Caught up: no alarm, the centre up in the metrics.  The centre down
    and the billing client's changes stored: raised past the threshold,
    with the rows and seconds behind and the last error.  The centre back:
    caught up and cleared, each told once."""
    with centre(session) as cluster:
        passfile = group(session, cluster, ["P1"])
        prop = Property(session, cluster, "P1", passfile, "lag")
        s = prop.session
        try:
            port = free_port()
            prop.start(calls_flood("L", 20), ["--central-lag-alarm", "2", "--http", "127.0.0.1:%d" % port,
                                               "--http-token-file", token_file(s)])
            wait_listening(s, port)
            api = Api(port)
            s.wait_for(lambda: s.store("SELECT count(*) FROM calls")[0][0] == 20, 20, "the calls stored")
            wait_same(prop, 20)
            s.wait_for(lambda: samples(metrics(api)[2]).get("kelvaro_central_behind_rows") == 0, 10,
                       "the metrics to say the centre has caught up")
            values = samples(metrics(api)[2])
            check(values.get("kelvaro_central_up") == 1 and values.get("kelvaro_central_forwarded_total", 0) >= 20
                  and "kelvaro_central_last_success_timestamp_seconds" in values
                  and values.get('kelvaro_alarm_raised{alarm="central-lag"}') == 0,
                  "the centre caught up, in the metrics: %s" % values)

            # The centre goes; the billing client's changes wait in the store.
            cluster.stop("immediate")
            post_some(prop, 2, "R")
            wait_alarm(s, "central-lag", "raised", timeout=15)
            alarm = raised(api).get("central-lag")
            check(alarm is not None and " rows and " in alarm["text"] and " behind, " in alarm["text"]
                  and "the last error: none" not in alarm["text"], "central-lag on /api/v1/alarms: %s" % alarm)
            status, _, text = metrics(api)
            values = samples(text)
            check(status == 200 and values.get('kelvaro_alarm_raised{alarm="central-lag"}') == 1
                  and values.get("kelvaro_central_up") == 0 and values.get("kelvaro_central_behind_rows", 0) > 0
                  and values.get("kelvaro_central_behind_seconds", 0) > 2
                  and values.get("kelvaro_central_errors_total", 0) >= 1, "the lag in the metrics: %s" % values)
            promtool_check(text)
            code, _, state = api.call("GET", "/api/v1/status")
            central = state["central"] if code == 200 else None
            check(central is not None and central["property"] == "P1" and not central["connected"]
                  and central["rows_behind"] > 0 and central["last_error"], "the status JSON: %d %s" % (code, state))
            driver = browser()
            try:
                open_page(driver, Page(port))
                wait_until(driver, lambda d: "bad" in class_of(d, "store-central")
                           and "NIJE SPOJENA" in text_of(d, "store-central"), 5,
                           "the page's line of the centre in red")

                # The centre returns: the rows go, and the alarm clears.
                cluster.start()
                wait_same(prop, 20)
                wait_alarm(s, "central-lag", "cleared", timeout=15)
                wait_until(driver, lambda d: "bad" not in class_of(d, "store-central")
                           and "spojena, 0 redaka" in text_of(d, "store-central"), 5,
                           "the page's line of the centre back to normal")
            finally:
                driver.quit()
            for state in ("raised", "cleared"):
                told = s.log_count("[error] host: ALARM central-lag %s: " % state)
                check(told == 1, "central-lag %s told %d times" % (state, told))
            check("central: ALARM" not in s.log(), "the forwarder told an alarm of its own")
            values = samples(metrics(api)[2])
            check(values.get('kelvaro_alarm_raised{alarm="central-lag"}') == 0
                  and values.get('kelvaro_alarm_raises_total{alarm="central-lag"}') == 1
                  and values.get("kelvaro_central_up") == 1, "the metrics after the return: %s" % values)
            check("central-lag" not in raised(api), "central-lag still on /api/v1/alarms")
            check(s.stop_host() == 0, "the host did not exit 0")
        except Exception:
            s.dump()
            raise
        finally:
            s.cleanup()
