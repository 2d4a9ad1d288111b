#!/usr/bin/env python3
"""The status page's figures, in one run against the exchange simulator:

  - its first paint: the page opened again in the tab (the token kept),
    from the navigation to its panels drawn with the host's data, and the
    browser's first contentful paint, median of --reloads;
  - its update after a call: from the moment the simulator's traffic shows
    the call sent to the call's row on the page (the page's own clock,
    Date.now(), in a MutationObserver; both clocks are this machine's),
    median of --calls;
  - the host's CPU while linked to an idle simulator, over --seconds
    without the page and then over --seconds with the page open and idle
    (utime + stime of /proc/PID/stat), side by side.

    python3 bench/page/page_figures.py --bin build/bin [--seconds 30] [--reloads 9] [--calls 9]

Needs chromium, chromium-driver and python3-selenium (scripts/install-deps)."""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import run_e2e  # noqa: E402  (beside the cases it serves)
sys.modules.setdefault("run_e2e", run_e2e)
import cases_page  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from bench_e2e import cpu_seconds  # noqa: E402  (the host's CPU time, as the idle benchmark reads it)


def cpu_share(pid, seconds):
    """The share of one core the process used over the next seconds."""
    before, started = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - started)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--reloads", type=int, default=9)
    parser.add_argument("--calls", type=int, default=9)
    args = parser.parse_args()

    session = run_e2e.Session(os.path.abspath(args.bin), "", "", "page_figures")
    driver = None
    try:
        # Calls well after the idle runs (the scenario's clock starts at the
        # connection); the simulator is idle until then.
        first = 2 * args.seconds + 25
        rooms = [str(500 + i) for i in range(args.calls)]
        scenario = "\n".join(cases_page.charge(room, "0915559%03d" % i, first + 1.5 * i)
                             for i, room in enumerate(rooms)) + "\n"
        where = session.start_sim(scenario, ["--run-for", str(first + 2 * args.calls + 60)])
        page = cases_page.start_page_host(session, where)
        session.wait_link_up()
        pid = session.host.pid
        time.sleep(2)   # the start's own work done
        without = cpu_share(pid, args.seconds)

        driver = cases_page.browser()
        cases_page.open_page(driver, page)
        paints = [cases_page.first_paint(driver) for _ in range(args.reloads)]
        with_page = cpu_share(pid, args.seconds)

        driver.execute_script(cases_page.SEEN_ROWS)
        delays = []
        for room in rooms:
            sent = cases_page.sent_at(session, room, first + 60)
            seen = cases_page.wait_until(driver, lambda d: d.execute_script("return window.kelvaroSeen[%r]" % room),
                                         5, "the call for room %s" % room)
            delays.append(seen - sent)

        ready = [p[0] for p in paints]
        fcp = [p[1] for p in paints]
        print("first paint, the page opened again (%d reloads): panels drawn with data median %.0f ms "
              "(min %.0f, max %.0f); first contentful paint median %.0f ms"
              % (len(paints), statistics.median(ready), min(ready), max(ready), statistics.median(fcp)))
        print("update after a call (%d calls): median %.0f ms (min %.0f, max %.0f) from the simulator's send "
              "to the row on the page" % (len(delays), statistics.median(delays), min(delays), max(delays)))
        print("host CPU, idle link, %.0f s each: without the page %.2f %% of a core, with the page open %.2f %%"
              % (args.seconds, 100 * without, 100 * with_page))
    finally:
        if driver is not None:
            driver.quit()
        session.cleanup()


if __name__ == "__main__":
    main()
