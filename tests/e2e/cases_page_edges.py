"""End-to-end cases of the status page at the edges of its host: what an
operator sees when the host cannot give the page all it asks for.  In a
real browser (headless Chromium driven by Selenium), every wait with a
deadline."""

from run_e2e import check
from cases_page import EventStream, browser, charge, click, open_page, start_page_host, text_of, wait_until


def case_page_without_a_stream(session):
    """Every event stream the host serves is taken (other tabs, scripts):
    a page opened then still shows the host's state and keeps it current,
    saying it is not live."""
    where = session.start_sim(charge("501", "0915555001", 2.0) + "\n", ["--run-for", "60", "--linger", "50"])
    page = start_page_host(session, where)
    session.wait_link_up()
    session.wait_for(lambda: session.store("SELECT count(*) FROM calls")[0][0] == 1, 15, "the call")
    streams = []
    driver = None
    try:
        while True:   # as many as the host serves: the next is refused
            try:
                streams.append(EventStream(page))
            except Exception:
                break
            check(len(streams) <= 64, "the host took more than 64 streams")
        driver = browser()
        open_page(driver, page)
        wait_until(driver, lambda d: "good" in (d.find_element("id", "link").get_attribute("class") or ""), 5,
                   "the link panel to show the link up")
        check(driver.find_elements("css selector", "#calls-rows tr[id]"), "the call is not on the page")
        check(text_of(driver, "live") == "nije spojeno", "the page says it is live: %r" % text_of(driver, "live"))
        # Without a stream the page still follows the host: a request
        # queued now shows with its outcome.
        check_in = session.queue("checkin 501 Ana Kovač")
        wait_until(driver, lambda d: str(check_in) in text_of(d, "requests-rows") and
                   "potvrđen" in text_of(d, "requests-rows"), 8, "the check-in on the page")
    finally:
        for stream in streams:
            stream.close()
        if driver is not None:
            driver.quit()
    session.stop_sim()
    check(session.stop_host() == 0, "the host did not exit 0")


def case_page_action_refused(session):
    """An operator's action that the host refuses (another client resolved
    the charge while the page asked for the note) is said on the page and
    stays said once the page has drawn the charge anew."""
    where = session.start_sim(charge("502", "0915555002", 2.0) + "\n", ["--run-for", "60", "--linger", "50"])
    page = start_page_host(session, where)
    session.wait_link_up()
    session.wait_for(lambda: session.store("SELECT count(*) FROM calls")[0][0] == 1, 15, "the call")
    call = session.store("SELECT id FROM calls")[0][0]
    status, _ = page.call("POST", "/api/v1/charges/%d/failed" % call, {"reason": "račun zatvoren"})
    check(status == 200, "marking the charge failed answered %d" % status)
    driver = None
    try:
        driver = browser()
        open_page(driver, page)
        row = "charge-%d" % call
        wait_until(driver, lambda d: d.find_elements("css selector", "#%s button.resolve" % row), 5,
                   "the failed charge's Resolve button")
        click(driver, "#%s button.resolve" % row, "the Resolve button")
        prompt = wait_until(driver, lambda d: d.switch_to.alert, 3, "the note's prompt")
        # Meanwhile the front desk's other screen resolves it with its own note.
        status, _ = page.call("POST", "/api/v1/charges/%d/resolve" % call, {"note": "riješeno na recepciji"})
        check(status == 200, "the other client's resolve answered %d" % status)
        prompt.send_keys("otpisano")
        prompt.accept()
        wait_until(driver, lambda d: d.find_element("id", "call-%d" % call).get_attribute("data-state") == "resolved"
                   and not d.find_elements("id", row), 5, "the charge drawn anew as resolved")
        message = driver.find_element("id", "message")
        check(message.is_displayed() and "Radnja nije uspjela" in message.text and "another note" in message.text,
              "the refusal is not on the page: %r" % message.get_attribute("textContent"))
        check(session.store("SELECT posting_note FROM calls WHERE id = ?", (call,)) == [("riješeno na recepciji",)],
              "the note in the store changed")
    finally:
        if driver is not None:
            driver.quit()
    session.stop_sim()
    check(session.stop_host() == 0, "the host did not exit 0")
