"""End-to-end cases of the status page in a real browser: headless
Chromium from Debian's packages, driven by Selenium, against the host and
the simulator.  The page is used as an operator uses it: the token typed
into its form, the panels read, the buttons clicked.  Beside them, the
events stream as a script reads it (no browser).  Every wait has a
deadline.

KELVARO_PAGE_SCREENSHOT=FILE makes case page_live save a screenshot of
the page there (docs/status-page.png is made so)."""

import json
import os
import signal
import statistics
import sys
import time
import urllib.error
import urllib.request

from run_e2e import CaseFailed, CaseSkipped, check, free_port
from cases_http import TOKEN, conforms, operation_of, token_file, wait_listening

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def webdriver_module():
    """Selenium, from the interpreter's own packages or Debian's
    (python3-selenium) when the interpreter is another one."""
    try:
        from selenium import webdriver
    except ImportError:
        debian = "/usr/lib/python3/dist-packages"
        if debian not in sys.path and os.path.isdir(debian):
            sys.path.append(debian)
        try:
            from selenium import webdriver
        except ImportError:
            raise CaseFailed("Selenium is missing: install python3-selenium (scripts/install-deps does)")
    return webdriver


def browser(width=1280, height=1100):
    """Headless Chromium; skipped (77) only when it is not installed."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        raise CaseSkipped("chromium and chromium-driver are not installed")
    webdriver = webdriver_module()
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--lang=hr",
                "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver's path given, so that Selenium never looks for one online.
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    return driver


def wait_until(driver, predicate, timeout, what, poll=0.02):
    """predicate(driver) true within timeout seconds, or the case fails
    with what and the page's own messages."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate(driver)
            if value:
                return value
        except Exception as error:   # an element being redrawn: try again
            last_error = error
        time.sleep(poll)
    try:
        shown = driver.find_element("id", "message").get_attribute("textContent")
    except Exception:
        shown = None
    raise CaseFailed("timed out after %s s waiting for %s (last error: %s; the page's message: %r; its console: %s)"
                     % (timeout, what, last_error, shown, console(driver)))


def console(driver):
    try:
        return [entry["message"] for entry in driver.get_log("browser")]
    except Exception:
        return []


def click(driver, selector, what):
    """Clicks the element, found again if a refresh of its panel replaced
    it between the finding and the click."""
    from selenium.common.exceptions import StaleElementReferenceException

    def clicked(d):
        try:
            d.find_element("css selector", selector).click()
            return True
        except StaleElementReferenceException:
            return False
    wait_until(driver, clicked, 5, what)


def text_of(driver, element_id):
    return driver.find_element("id", element_id).text


def class_of(driver, element_id):
    return driver.find_element("id", element_id).get_attribute("class") or ""


class Page:
    """The host's HTTP side for a case: the page's address, and the API for
    the case's own calls (never through the page)."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, method, path, body=None, timeout=10):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Authorization": "Bearer " + TOKEN,
                                                  "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                status, headers, text = response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            status, headers, text = error.code, error.headers, error.read()
        body = json.loads(text or b"null")
        if operation_of(method, path)[0] is not None:   # the paths docs/openapi.yaml describes
            conforms(method, path, status, {k.lower(): v for k, v in headers.items()}, body)
        return status, body


def start_page_host(session, where, extra=()):
    port = free_port()
    session.start_host(["--connect", where],
                       ["--http", "127.0.0.1:%d" % port, "--http-token-file", token_file(session)] + list(extra))
    wait_listening(session, port)
    return Page(port)


def open_page(driver, page):
    """Opens the page, gives it the token through its form, and waits for
    the panels to be drawn."""
    driver.get(page.base + "/")
    field = wait_until(driver, lambda d: d.find_element("id", "token"), 10, "the token form")
    wait_until(driver, lambda d: field.is_displayed(), 10, "the token form to show")
    field.send_keys(TOKEN)
    driver.find_element("css selector", "#token-form button").click()
    wait_until(driver, lambda d: d.execute_script("return document.body.dataset.ready === '1'"), 10,
               "the panels to be drawn")
    # Croatian, whatever the browser's own language (headless: English).
    click(driver, "#lang-hr", "the Croatian button")
    check(TOKEN not in driver.current_url, "the token shows in the address %s" % driver.current_url)
    check(driver.execute_script("return sessionStorage.getItem('kelvaro-host-token')") == TOKEN,
          "the token is not kept in the tab's sessionStorage")
    check(driver.execute_script("return localStorage.getItem('kelvaro-host-token')") is None,
          "the token was kept beyond the tab")


def first_paint(driver):
    """Reloads the page (the token kept by the tab) and gives how long after
    the navigation its panels were drawn with the host's data, and its
    first paint, in ms."""
    driver.refresh()
    wait_until(driver, lambda d: d.execute_script("return document.body.dataset.ready === '1'"), 10,
               "the panels drawn again")
    check(not driver.find_element("id", "login").is_displayed(), "the token was asked again in the same tab")
    return tuple(driver.execute_script(
        "const ready = performance.getEntriesByName('kelvaro-ready')[0].startTime;"
        "const paint = performance.getEntriesByName('first-contentful-paint');"
        "return [ready, paint.length ? paint[0].startTime : -1];"))


def no_policy_violations(driver):
    refused = [m for m in console(driver) if "Content Security Policy" in m or "Refused to" in m]
    check(not refused, "the page broke its own Content-Security-Policy: %s" % refused)


def charge(room, number, at):
    return ("at %.1f send PostCharge Room=%s CalledNumber=%s Duration=60 Charge=3.20 Impulses=2 "
            "StartDate=14.03.2008 StartTime=\"14.03.2008 09:%02d:%02d\"" % (at, room, number, int(at) // 60,
                                                                            int(at) % 60))


SEEN_ROWS = """
window.kelvaroSeen = {};
const note = () => {
  for (const row of document.querySelectorAll('#calls-rows tr[id]')) {
    const room = row.children[1].textContent;
    if (!(room in window.kelvaroSeen)) window.kelvaroSeen[room] = Date.now();
  }
};
new MutationObserver(note).observe(document.getElementById('calls-rows'), {childList: true});
note();
"""


def sent_at(session, room, timeout):
    """The wall-clock moment (ms) the simulator's traffic shows the call
    for room sent, watched as it happens."""
    deadline = time.monotonic() + timeout
    pattern = "-> PostCharge #"
    while time.monotonic() < deadline:
        for line in session.sim_traffic().splitlines():
            if pattern in line and " Room=%s " % room in line:
                return time.time() * 1000.0
        time.sleep(0.005)
    raise CaseFailed("the simulator did not send the call for room %s within %s s" % (room, timeout))


def case_page_live(session):
    """The page shows the link up; each call from the simulator appears
    within 2 s of its sending; a link drop turns the link panel red and
    raises the link alarm; the page speaks Croatian and English."""
    rooms = ["301", "302", "303", "304", "305"]
    scenario = "\n".join([charge(room, "09155500%d" % i, 6.0 + 1.5 * i) for i, room in enumerate(rooms)] +
                         ["at 16 end", ""])
    driver = None
    try:
        driver = browser()
        where = session.start_sim(scenario, ["--run-for", "90", "--linger", "60"])
        page = start_page_host(session, where, ["--alarm-link-down", "1s"])
        session.wait_link_up()
        started = time.monotonic()
        check_in = session.queue("checkin 301 Ivana Šimić")
        open_page(driver, page)
        wait_until(driver, lambda d: "good" in class_of(d, "link"), 5, "the link panel to show the link up")
        check(text_of(driver, "link-state") == "radi", "the link panel says %r" % text_of(driver, "link-state"))
        check("127.0.0.1:" in text_of(driver, "link-exchange"), "the exchange %r" % text_of(driver, "link-exchange"))
        check("ispravno" in text_of(driver, "store-state"), "the store panel says %r" % text_of(driver, "store-state"))
        # Opened again in the tab: the token is not asked twice.
        paint = first_paint(driver)
        print("figure: the page opened again drew its panels %.0f ms after navigation (first paint %.0f ms)" % paint)
        check(time.monotonic() - started < 5.5, "the calls came before the page was open: the case's timing did not hold")

        driver.execute_script(SEEN_ROWS)
        delays = []
        for room in rooms:
            sent = sent_at(session, room, 20)
            seen = wait_until(driver, lambda d: d.execute_script("return window.kelvaroSeen[%r]" % room), 2.0,
                              "the call for room %s on the page within 2 s of its sending" % room)
            delays.append(seen - sent)
        print("figure: a call on the page %s ms after the simulator sent it (median %.0f ms)"
              % ([round(d) for d in delays], statistics.median(delays)))
        code, state = page.call("GET", "/api/v1/status")
        check(code == 200 and state["link"]["up"] and state["store"]["calls_today"] == len(rooms) and
              state["requests"]["last"][0]["id"] == check_in and state["central"] is None,
              "the status: %d %s" % (code, state))
        check(not driver.find_element("id", "store-central").is_displayed(), "a centre's line without --central")
        row = driver.find_element("css selector", "#calls-rows tr[id]")
        check(row.get_attribute("data-state") == "waiting", "a new call's posting state: %s" % row.text)
        guest = driver.find_element("css selector", "#calls-rows tr:last-child").text
        check("Ivana Šimić" in guest, "the first call's guest: %r" % guest)
        requests = text_of(driver, "requests-rows")
        check(str(check_in) in requests and "potvrđen" in requests, "the check-in in the requests: %r" % requests)

        # The language is the page's choice; Croatian with its letters.
        check("Današnji pozivi" in driver.find_element("id", "calls").text, "the Croatian panel title")
        click(driver, "#lang-en", "the English button")
        wait_until(driver, lambda d: "Today's calls" in d.find_element("id", "calls").text, 2, "the English page")
        check(text_of(driver, "link-state") == "up", "the English link panel says %r" % text_of(driver, "link-state"))
        check(driver.execute_script("return document.documentElement.lang") == "en", "the page's lang")
        screenshot = os.environ.get("KELVARO_PAGE_SCREENSHOT")
        if screenshot:
            driver.set_window_size(1280, 1250)
            driver.save_screenshot(screenshot)
            print("screenshot: %s" % screenshot)
        click(driver, "#lang-hr", "the Croatian button")

        # The link drops for good: the simulator ends.
        session.stop_sim()
        wait_until(driver, lambda d: "bad" in class_of(d, "link"), 5, "the link panel to turn red")
        check(text_of(driver, "link-state") == "PREKINUTA", "the link panel says %r" % text_of(driver, "link-state"))
        wait_until(driver, lambda d: d.find_elements("css selector", "#alarms-body li[data-alarm*='link']"), 10,
                   "the link alarm raised on the page")
        check("bad" in class_of(driver, "alarms"), "the alarms panel is not red")
        status, raised = page.call("GET", "/api/v1/alarms")
        check(status == 200 and [a["name"] for a in raised["alarms"]] == ["link-down"],
              "/api/v1/alarms answered %d %s" % (status, raised))
        no_policy_violations(driver)
    finally:
        if driver is not None:
            driver.quit()
    check(session.stop_host() == 0, "the host did not exit 0")


def case_page_charges(session):
    """A failed charge shows with its Retry and Resolve buttons; Retry puts
    it back to waiting, Resolve with the note asked in the page resolves
    it; a vacant room's call shows there too; a wrong token is asked
    again."""
    scenario = "\n".join([charge("401", "0915550001", 3.0), charge("402", "0915550002", 3.2), "at 4 end", ""])
    driver = None
    try:
        driver = browser(420, 900)   # a phone's width
        where = session.start_sim(scenario, ["--run-for", "60", "--linger", "50"])
        page = start_page_host(session, where)
        session.wait_link_up()
        # Room 401 has a guest before its call comes; 402 stays vacant.
        check(session.wait_request(session.queue("checkin 401 Marko Perić"))["outcome"] == "confirmed",
              "the check-in was not confirmed")
        session.wait_for(lambda: session.store("SELECT count(*) FROM calls")[0][0] == 2, 15, "the two calls")
        check(session.store("SELECT guest FROM calls ORDER BY id") == [("occupied",), ("vacant",)],
              "the case's timing did not hold: the check-in came after the calls")
        ids = [row[0] for row in session.store("SELECT id FROM calls ORDER BY id")]
        status, body = page.call("POST", "/api/v1/charges/%d/failed" % ids[0], {"reason": "račun zatvoren"})
        check(status == 200 and body["charge"]["state"] == "failed", "marking a charge failed: %d %s" % (status, body))

        # A wrong token first: the page says so and asks again.
        driver.get(page.base + "/")
        field = wait_until(driver, lambda d: d.find_element("id", "token"), 10, "the token form")
        field.send_keys("wrong-token-000000")
        driver.find_element("css selector", "#token-form button").click()
        wait_until(driver, lambda d: d.find_element("id", "token-error").is_displayed(), 10,
                   "the page to say the token is wrong")
        check(driver.execute_script("return sessionStorage.getItem('kelvaro-host-token')") is None,
              "a wrong token was kept")
        open_page(driver, page)

        failed = "charge-%d" % ids[0]
        wait_until(driver, lambda d: d.find_element("id", failed).get_attribute("data-state") == "failed", 5,
                   "the failed charge in its panel")
        check("račun zatvoren" in driver.find_element("id", failed).get_attribute("textContent"),
              "the reason is not shown")
        click(driver, "#%s button.retry" % failed, "the Retry button")
        wait_until(driver, lambda d: not d.find_elements("id", failed), 3, "the retried charge to leave the panel")
        wait_until(driver, lambda d: d.find_element("id", "call-%d" % ids[0]).get_attribute("data-state") == "waiting",
                   3, "the retried call back to waiting")
        check(session.store("SELECT posting_state FROM calls WHERE id = ?", (ids[0],)) == [("waiting",)],
              "the store does not have the call waiting")
        client = session.store("SELECT client FROM posting_changes ORDER BY id DESC LIMIT 1")
        check(client == [("status page",)], "the page did not name itself in the audit: %s" % client)

        # The vacant room's call waits there too, to be resolved.
        vacant = driver.find_element("id", "charge-%d" % ids[1])
        check(vacant.get_attribute("data-state") == "waiting" and "prazna soba" in vacant.text,
              "the vacant room's call: %r" % vacant.text)
        check(not vacant.find_elements("css selector", "button.retry"), "a waiting call offers Retry")

        # Failed again by another client, and the page opened again: the
        # token is still the tab's, not asked twice.
        page.call("POST", "/api/v1/charges/%d/failed" % ids[0], {"reason": "opet"})
        driver.refresh()
        wait_until(driver, lambda d: d.find_elements("css selector", "#%s button.resolve" % failed), 5,
                   "the charge failed again on the page opened again")
        check(not driver.find_element("id", "login").is_displayed(), "the token was asked again in the same tab")
        click(driver, "#%s button.resolve" % failed, "the Resolve button")
        prompt = wait_until(driver, lambda d: d.switch_to.alert, 3, "the note's prompt")
        prompt.send_keys("otpisano, gost je platio na recepciji")
        prompt.accept()
        wait_until(driver, lambda d: d.find_element("id", "call-%d" % ids[0]).get_attribute("data-state") == "resolved",
                   3, "the resolved call")
        note = session.store("SELECT posting_note FROM calls WHERE id = ?", (ids[0],))
        check(note == [("otpisano, gost je platio na recepciji",)], "the note in the store: %s" % note)
        no_policy_violations(driver)
    finally:
        if driver is not None:
            driver.quit()
    session.stop_sim()
    check(session.stop_host() == 0, "the host did not exit 0")


class EventStream:
    """A script's reading of /api/v1/events: the events as (id, type, data),
    each wait bounded."""

    def __init__(self, page, last_id=None):
        import http.client
        port = int(page.base.rsplit(":", 1)[1])
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        headers = {"Authorization": "Bearer " + TOKEN}
        if last_id is not None:
            headers["Last-Event-ID"] = str(last_id)
        self.connection.request("GET", "/api/v1/events", headers=headers)
        self.response = self.connection.getresponse()
        check(self.response.status == 200, "the stream answered %d" % self.response.status)
        check(self.response.getheader("Content-Type", "").startswith("text/event-stream"),
              "the stream's type %s" % self.response.getheader("Content-Type"))

    def next(self, timeout=10):
        """The next event, skipping comments; None when the stream ended."""
        self.connection.sock.settimeout(timeout)
        fields = {}
        while True:
            line = self.response.readline()
            if not line:
                return None
            line = line.decode("utf-8").rstrip("\n")
            if line == "":
                if "event" in fields:
                    return (int(fields["id"]) if "id" in fields else None, fields["event"],
                            json.loads(fields.get("data", "null")))
                fields = {}
            elif not line.startswith(":"):
                name, _, value = line.partition(": ")
                fields[name] = value

    def until(self, wanted, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            event = self.next(max(0.1, deadline - time.monotonic()))
            check(event is not None, "the stream ended while waiting for %s" % what)
            if wanted(event):
                return event
        raise CaseFailed("no %s on the stream within %s s" % (what, timeout))

    def close(self):
        self.connection.close()


def case_events_for_scripts(session):
    """/api/v1/events as a script reads it (no browser): a request's
    outcome, a stored call with the store's id, the link's drop; the same
    again after Last-Event-ID; the stream's end at the host's stop."""
    where = session.start_sim(charge("601", "0915556001", 3.0) + "\nat 4 end\n", ["--run-for", "60", "--linger", "50"])
    page = start_page_host(session, where)
    session.wait_link_up()
    stream = EventStream(page)
    try:
        request_id = session.queue("checkin 601 Ana Horvat")
        _, _, outcome = stream.until(lambda e: e[1] == "request", "the check-in's outcome")
        check(outcome == {"id": request_id, "command": "checkin", "room": "601", "outcome": "confirmed"},
              "the request event %s" % outcome)
        first_id, _, call = stream.until(lambda e: e[1] == "call", "the call")
        stored = session.store("SELECT id, called_number FROM calls")
        check(stored == [(call["id"], "0915556001")] and call["room"] == "601" and call["duplicate"] is False,
              "the call event %s, the store %s" % (call, stored))
        session.stop_sim()
        _, _, link = stream.until(lambda e: e[1] == "link", "the link's drop")
        check(link["state"] == "down" and link["exchange"] == where and link["since"], "the link event %s" % link)
    finally:
        stream.close()
    again = EventStream(page, last_id=first_id - 1)
    try:
        event_id, kind, data = again.next()
        check((event_id, kind, data["id"]) == (first_id, "call", call["id"]),
              "after Last-Event-ID %d: %s" % (first_id - 1, (event_id, kind, data)))
        again.until(lambda e: e[1] == "link" and e[2]["state"] == "down", "the drop again")
        session.host.send_signal(signal.SIGTERM)
        check(again.next(15) is None, "the stream did not end at the host's stop")
    finally:
        again.close()
    check(session.host.wait(20) == 0, "the host did not exit 0")
    session.host = None
