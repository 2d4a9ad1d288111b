"""End-to-end cases of the charges and rooms endpoints: billing clients
that follow the posting queue over HTTP, the guest a late call belongs to,
a move and a resync through the API, a kill -9 between a posting and its
answer, the bad requests, and fifty clients at once for a minute.  Every
answer goes through Api.call, which holds it to docs/openapi.yaml."""

import json
import os
import random
import signal
import socket
import threading
import time

from run_e2e import CaseFailed, check, flood, free_port
from cases_http import TOKEN, start_http_host
from cases_posting import charge
from cases_rooms import sent

RUN_FOR = "80"      # the simulator's own bound; every case ends well before


def charges_path(state=None, tie=None, after=None, limit=None, wait=None):
    query = "&".join("%s=%s" % (k, v) for k, v in (("state", state), ("tie", tie), ("after", after),
                                                   ("limit", limit), ("wait", wait)) if v is not None)
    return "/api/v1/charges" + ("?" + query if query else "")


def list_charges(api, **query):
    status, _, listed = api.call("GET", charges_path(**query), timeout=75)
    check(status == 200, "the list %s answered %d %s" % (query, status, listed))
    return listed


def change(api, call_id, action, body=None, client=None, **kw):
    headers = {"Kelvaro-Client": client} if client is not None else {}
    return api.call("POST", "/api/v1/charges/%d/%s" % (call_id, action), body, headers=headers, **kw)


def queued_and_confirmed(api, bodies):
    """Queues each request through the API, then waits for each outcome."""
    ids = []
    for body in bodies:
        status, _, queued = api.post(body)
        check(status == 201, "%s answered %d %s" % (body, status, queued))
        ids.append(queued["id"])
    for request_id in ids:
        status, _, done = api.get(request_id, wait=20)
        check(status == 200 and done["outcome"] == "confirmed", "request %d: %s" % (request_id, done))
    return ids


def wait_all_finished(api, requests):
    for request in requests:
        status, _, done = api.get(request["id"], wait=20)
        check(status == 200 and done["outcome"] == "confirmed", "request %d: %s" % (request["id"], done))


def restart_exchange(session, port, times):
    """A new simulator on the same port, as an exchange that restarted;
    waits until the host has its link again."""
    session.stop_sim()
    where = session.start_sim("", ["--listen", "127.0.0.1:%d" % port, "--run-for", RUN_FOR])
    session.wait_link_up(times=times, timeout=60)
    return where


def case_api_billing_flood(session):
    """Two billing clients follow the waiting list at once and post every
    call they see, each under a reference of its own.  Each call is posted
    once: one posted row per call in posting_changes, with the reference
    of the client that won.  The client that loses a race gets 409: the
    call is posted with another reference, and a second reference would be
    a second charge on the guest's bill, so the host refuses it and the
    loser drops its own invoice line.  (A client that posted under the same
    reference again would get 200 unchanged; the kill -9 case shows that.)"""
    count = 2000
    # No end in the scenario: on a loaded machine the host takes the calls
    # more slowly than they are sent, and an end would close the link on
    # those still in flight.
    where = session.start_sim(flood(0.5, count, "B"), ["--run-for", RUN_FOR])
    api = start_http_host(session, where)
    session.wait_link_up()
    stop = threading.Event()
    results = {}

    def client(name):
        won, lost, errors, after = [], [], [], 0
        try:
            while not stop.is_set():
                listed = list_charges(api, state="waiting", after=after, limit=100, wait=2)
                for c in listed["charges"]:
                    status, _, answer = change(api, c["id"], "posted", {"reference": "%s-%d" % (name, c["id"])},
                                               client=name)
                    if status == 200 and answer["changed"]:
                        won.append(c["id"])
                    elif status == 409 and "is posted with reference" in answer["detail"]:
                        lost.append(c["id"])
                    else:
                        errors.append((c["id"], status, answer))
                after = listed["next_after"]
        except Exception as error:      # reported by the main thread
            errors.append(("exception", repr(error)))
        results[name] = (won, lost, errors)

    threads = [threading.Thread(target=client, args=(name,)) for name in ("billing-a", "billing-b")]
    for t in threads:
        t.start()
    try:
        session.wait_for(lambda: session.store("SELECT count(*) FROM calls WHERE posting_state = 'posted'")[0][0]
                         >= count, 60, "every call to be posted")
    finally:
        stop.set()
        for t in threads:
            t.join(15)
    check(not any(t.is_alive() for t in threads), "a billing client did not end")
    for name, (won, lost, errors) in results.items():
        check(not errors, "%s: %s" % (name, errors[:5]))
        print("%s: posted %d, lost %d races" % (name, len(won), len(lost)))
    (won_a, lost_a, _), (won_b, lost_b, _) = results["billing-a"], results["billing-b"]
    check(sorted(won_a + won_b) == list(range(1, count + 1)), "the calls the clients posted")
    check(not set(won_a) & set(won_b), "a call posted by both clients")
    check(set(lost_a) <= set(won_b) and set(lost_b) <= set(won_a), "a race lost to no one")
    rows = session.store("SELECT call, client, reference FROM posting_changes WHERE new_state = 'posted' "
                         "ORDER BY call")
    check([r[0] for r in rows] == list(range(1, count + 1)), "posted rows per call: %d rows" % len(rows))
    check(all(r[2] == "%s-%d" % (r[1], r[0]) for r in rows), "a reference kept under another client")
    check(session.store("SELECT count(*) FROM posting_changes") == [(count,)], "changes beyond the postings")

    # A client still waiting for the next call does not hold up the stop:
    # its wait ends with the empty list.
    held = {}

    def wait_for_next():
        try:
            held["answer"] = list_charges(api, state="waiting", after=count, wait=60)
        except Exception as error:
            held["error"] = repr(error)
    waiter = threading.Thread(target=wait_for_next)
    waiter.start()
    session.wait_for(lambda: "requests served" in session.status()["http"], 5, "the status")
    time.sleep(0.5)     # the wait is under way (it would end at 60 s, not now)
    started = time.monotonic()
    check(session.stop_host() == 0, "the host did not exit 0")
    waiter.join(15)
    check(time.monotonic() - started < 8, "the stop waited for a client's wait")
    check(held.get("answer") == {"charges": [], "next_after": count}, "the waiting client got %s" % held)


def case_api_late_charge(session):
    """A call of the stay is tied to its guest; one that the exchange sends
    after the check-out was confirmed (here after its restart) comes out
    vacant with that guest as the last and the time the guest left."""
    port = free_port()
    where = session.start_sim(charge(301, "0911", 1.0), ["--listen", "127.0.0.1:%d" % port, "--run-for", RUN_FOR])
    api = start_http_host(session, where)
    session.wait_link_up()
    check_in, = queued_and_confirmed(api, [{"command": "checkin", "room": "301", "first_name": "Ana",
                                            "second_name": "Šimić"}])
    # The stay's call falls due a second after the link came up.
    session.wait_for(lambda: list_charges(api)["charges"], 15, "the stay's call")
    check_out, = queued_and_confirmed(api, [{"command": "checkout", "room": "301"}])
    session.stop_sim()
    session.start_sim(charge(301, "0919", 0.5), ["--listen", "127.0.0.1:%d" % port, "--run-for", RUN_FOR])
    listed = list_charges(api, after=1, wait=45)
    check(len(listed["charges"]) == 1, "the late call: %s" % listed)
    late = listed["charges"][0]
    status, _, stay = api.call("GET", "/api/v1/charges/1")
    check(status == 200, "the stay's call: %d" % status)
    left_at = api.get(check_out)[2]["finished_at"]
    check(stay["state"] == "waiting" and stay["guest"] == {"tie": "occupied", "check_in_request": check_in,
                                                           "first_name": "Ana", "second_name": "Šimić",
                                                           "left_at": None}, "the stay's call %s" % stay)
    check(late["called_number"] == "0919" and late["state"] == "waiting" and
          late["guest"] == {"tie": "vacant", "check_in_request": check_in, "first_name": "Ana",
                            "second_name": "Šimić", "left_at": left_at}, "the late call %s" % late)
    check(listed["next_after"] == late["id"], "next_after %s" % listed["next_after"])
    # The front desk's list: the late call alone, the stay's behind it.
    check([c["id"] for c in list_charges(api, state="waiting", tie="vacant")["charges"]] == [late["id"]] and
          [c["id"] for c in list_charges(api, tie="occupied")["charges"]] == [1], "the lists by tie")
    check(session.stop_host() == 0, "the host did not exit 0")


def case_api_move(session):
    """A move through the API answers its five requests in the exchange's
    order, and the exchange gets the new room's check-in, its barred line,
    the wake-up ordered there and cancelled in the old room, and the old
    room's check-out; the rooms then read that way."""
    where = session.start_sim("", ["--run-for", RUN_FOR])
    api = start_http_host(session, where)
    session.wait_link_up()
    queued_and_confirmed(api, [{"command": "checkin", "room": "701", "first_name": "Ana", "second_name": "Đurđević"},
                               {"command": "disable", "room": "701"},
                               {"command": "wakeup", "room": "701", "wake_up": "2030-03-15T06:30"}])
    status, _, old = api.call("GET", "/api/v1/rooms/701")
    check(status == 200 and old["occupied"] and old["line"] == "barred" and
          [w["time"] for w in old["wake_ups"]] == ["2030-03-15T06:30:00"], "room 701 before: %s" % old)
    status, _, moved = api.call("POST", "/api/v1/rooms/701/move", {"to": "702"})
    check(status == 201, "the move answered %d %s" % (status, moved))
    check([(r["command"], r["room"], r["wake_up"]) for r in moved["requests"]] ==
          [("checkin", "702", None), ("disable", "702", None), ("wakeup", "702", "2030-03-15T06:30:00"),
           ("cancel-wakeup", "701", "2030-03-15T06:30:00"), ("checkout", "701", None)],
          "the move's requests %s" % moved["requests"])
    check(moved["requests"][0]["first_name"] == "Ana" and moved["requests"][0]["second_name"] == "Đurđević",
          "the new room's check-in %s" % moved["requests"][0])
    wait_all_finished(api, moved["requests"])
    rc, summary = session.stop_sim()
    check(sent(summary, 3) == [("CheckIn", "702", None), ("Disable", "702", None),
                               ("SetWakeUp", "702", "15.03.2030 06:30:00"),
                               ("CancelWakeUp", "701", "15.03.2030 06:30:00"), ("CheckOut", "701", None)],
          "the exchange got %s" % sent(summary, 3))
    status, _, rooms = api.call("GET", "/api/v1/rooms")
    by_room = {r["room"]: r for r in rooms["rooms"]}
    new = by_room.get("702")
    check(new and new["occupied"] and new["guest"]["first_name"] == "Ana" and new["line"] == "barred" and
          [w["time"] for w in new["wake_ups"]] == ["2030-03-15T06:30:00"] and not new["pending"],
          "room 702 after: %s" % new)
    check("701" not in by_room or (not by_room["701"]["occupied"] and not by_room["701"]["wake_ups"]),
          "room 701 after: %s" % by_room.get("701"))
    check(session.stop_host() == 0, "the host did not exit 0")


def case_api_resync(session):
    """With no room occupied a resync queues nothing (200); after the
    exchange restarted, a resync through the API gives it each occupied
    room's check-in, line and wake-ups still to ring, and one room alone
    when named."""
    port = free_port()
    where = session.start_sim("", ["--listen", "127.0.0.1:%d" % port, "--run-for", RUN_FOR])
    api = start_http_host(session, where)
    session.wait_link_up()
    status, _, nothing = api.call("POST", "/api/v1/resync", {})
    check(status == 200 and nothing == {"requests": []}, "resync of no room: %d %s" % (status, nothing))
    queued_and_confirmed(api, [{"command": "checkin", "room": "801", "first_name": "Ana"},
                               {"command": "enable", "room": "801"},
                               {"command": "wakeup", "room": "801", "wake_up": "2030-03-15T06:30"},
                               {"command": "checkin", "room": "802", "first_name": "Ivo"}])
    restart_exchange(session, port, 2)
    status, _, again = api.call("POST", "/api/v1/resync", None)
    check(status == 201, "resync answered %d %s" % (status, again))
    wait_all_finished(api, again["requests"])
    status, _, one = api.call("POST", "/api/v1/resync", {"room": "802"})
    check(status == 201 and [(r["command"], r["room"]) for r in one["requests"]] == [("checkin", "802")],
          "resync of 802: %d %s" % (status, one))
    wait_all_finished(api, one["requests"])
    rc, summary = session.stop_sim()
    check(sent(summary) == [("CheckIn", "801", None), ("Enable", "801", None),
                            ("SetWakeUp", "801", "15.03.2030 06:30:00"), ("CheckIn", "802", None),
                            ("CheckIn", "802", None)], "the restarted exchange got %s" % sent(summary))
    check(session.stop_host() == 0, "the host did not exit 0")


def raw_post(port, path, body, client):
    """Sends one POST and returns the socket without reading the answer."""
    data = json.dumps(body).encode()
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nKelvaro-Client: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (path, TOKEN, client, len(data)))
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(head.encode() + data)
    return s


def case_api_kill9_posted(session):
    """The host killed with kill -9 just after a billing client sent a
    posting, before the client read the answer, then started again on the
    same store: the call is either still waiting or posted with that
    reference (one audit row), and the client's retry with the same
    reference answers 200 and leaves one audit row."""
    rounds = 6
    where = session.start_sim("".join(charge(401, "09%02d" % i, 0.5 + 0.1 * i) + "\n" for i in range(rounds)),
                              ["--run-for", RUN_FOR])
    api = start_http_host(session, where)
    session.wait_for(lambda: len(list_charges(api)["charges"]) == rounds, 20, "the calls")
    rng = random.Random(int(os.environ.get("KELVARO_KILL_SEED", "20261225")))
    seen = []
    for call_id in range(1, rounds + 1):
        reference = "INV-%d" % call_id
        pid = session.host.pid
        s = raw_post(api.port, "/api/v1/charges/%d/posted" % call_id, {"reference": reference}, "billing")
        # Stopped first, so that the kill lands where the host was: before
        # the commit, between the commit and the answer, or after it.
        time.sleep(rng.choice((0, 0.0005, 0.001, 0.002, 0.005, 0.02)))
        os.kill(pid, signal.SIGSTOP)
        session.kill_host()
        s.close()
        check(session.store("PRAGMA integrity_check") == [("ok",)], "the store after kill %d" % call_id)
        if os.path.exists(session.control_path):
            os.unlink(session.control_path)
        api = start_http_host(session, where)
        status, _, found = api.call("GET", "/api/v1/charges/%d" % call_id)
        rows = session.store("SELECT new_state, reference, client FROM posting_changes WHERE call = ?", (call_id,))
        if found["state"] == "posted":
            check(found["reference"] == reference and rows == [("posted", reference, "billing")],
                  "call %d after the kill: %s, audit %s" % (call_id, found, rows))
        else:
            check(found["state"] == "waiting" and found["reference"] is None and rows == [],
                  "call %d after the kill: %s, audit %s" % (call_id, found, rows))
        status, _, retried = change(api, call_id, "posted", {"reference": reference}, client="billing")
        check(status == 200 and retried["charge"]["state"] == "posted" and
              retried["changed"] == (found["state"] == "waiting"), "the retry of %d: %d %s" % (call_id, status,
                                                                                            retried))
        check(session.store("SELECT count(*) FROM posting_changes WHERE call = ?", (call_id,)) == [(1,)],
              "audit rows of call %d after the retry" % call_id)
        seen.append(found["state"])
    print("after each kill: %s" % seen)
    check(session.store("SELECT count(*) FROM calls WHERE posting_state = 'posted'") == [(rounds,)],
          "every call posted once in the end")
    check(session.stop_host() == 0, "the host did not exit 0")


MOVE = "/api/v1/rooms/301/move"
POSTED = "/api/v1/charges/1/posted"
TEXT = {"Content-Type": "text/plain"}
# (method, path, body, headers, status, words the detail must hold, why).
# Before the table: a call (1) is stored and posted as INV-1 by "billing",
# rooms 301 and 302 are occupied, 303 is vacant.
BAD_API_REQUESTS = [
    ("GET", "/api/v1/charges?state=open", None, {}, 400, "one of waiting, posted, failed, resolved, duplicate",
     "an unknown state"),
    ("GET", "/api/v1/charges?state=", None, {}, 400, "one of waiting", "an empty state"),
    ("GET", "/api/v1/charges?tie=empty", None, {}, 400, "tie parameter must be one of occupied, vacant, unknown",
     "an unknown tie"),
    ("GET", "/api/v1/charges?state=waiting&tie=", None, {}, 400, "one of occupied", "an empty tie"),
    ("GET", "/api/v1/charges?after=-1", None, {}, 400, "after parameter must be a charge's id", "a negative after"),
    ("GET", "/api/v1/charges?after=1e3", None, {}, 400, "after parameter", "after not a whole number"),
    ("GET", "/api/v1/charges?after=1234567890123456789", None, {}, 400, "after parameter", "after over 18 digits"),
    ("GET", "/api/v1/charges?limit=0", None, {}, 400, "from 1 to 1000", "a limit of 0"),
    ("GET", "/api/v1/charges?limit=1001", None, {}, 400, "from 1 to 1000", "a limit over 1000"),
    ("GET", "/api/v1/charges?limit=ten", None, {}, 400, "from 1 to 1000", "a limit in words"),
    ("GET", "/api/v1/charges?wait=61", None, {}, 400, "from 0 to 60", "a wait over 60"),
    ("GET", "/api/v1/charges?wait=0.5", None, {}, 400, "from 0 to 60", "a wait with a fraction"),
    ("GET", "/api/v1/charges/abc", None, {}, 404, "whole number", "an id not a number"),
    ("GET", "/api/v1/charges/0", None, {}, 404, "There is no charge 0", "id 0"),
    ("GET", "/api/v1/charges/-1", None, {}, 404, "whole number", "a negative id"),
    ("GET", "/api/v1/charges/999", None, {}, 404, "There is no call 999", "no such call"),
    ("POST", "/api/v1/charges/999/posted", b'{"reference":"X"}', {}, 404, "There is no call 999",
     "posting no such call"),
    ("POST", "/api/v1/charges/x/posted", b'{"reference":"X"}', {}, 404, "whole number", "posting an id not a number"),
    ("POST", "/api/v1/charges/1/bill", b"{}", {}, 404, "posted, failed, retry or resolve", "an unknown action"),
    ("POST", POSTED, b"{}", {}, 400, "The field reference is missing", "no reference"),
    ("POST", POSTED, b"", {}, 400, "reference is missing", "no body"),
    ("POST", POSTED, b'{"reference":7}', {}, 400, "reference must be a string", "a reference as a number"),
    ("POST", POSTED, b'{"reference":null}', {}, 400, "reference must be a string", "a null reference"),
    ("POST", POSTED, b'{"reference":"INV-1","amount":"3"}', {}, 400, "'amount' is unknown; allowed: reference",
     "an unknown field"),
    ("POST", POSTED, b'{"reference":"INV-1"', {}, 400, "not JSON", "not JSON"),
    ("POST", POSTED, b'["INV-1"]', {}, 400, "one JSON object with string fields among reference", "an array"),
    ("POST", POSTED, b'{"reference":""}', {}, 422, "reference is empty", "an empty reference"),
    ("POST", POSTED, b'{"reference":"' + b"R" * 201 + b'"}', {}, 422, "201 bytes: at most 200",
     "a reference too long"),
    ("POST", POSTED, b'{"reference":"INV\\u00071"}', {}, 422, "control character", "a bell in the reference"),
    ("POST", POSTED, b'{"reference":"INV\\n1"}', {}, 422, "control character", "a line feed in the reference"),
    ("POST", POSTED, b'{"reference":"INV-1"}', {"Kelvaro-Client": ""}, 422, "client's name is empty",
     "an empty client's name"),
    ("POST", POSTED, b'{"reference":"INV-1"}', {"Kelvaro-Client": "b" * 101}, 422,
     "client's name has 101 bytes: at most 100", "a client's name too long"),
    ("POST", POSTED, b'{"reference":"INV-1"}', {"Kelvaro-Client": "bill\x01ing"}, 422,
     "client's name holds a control character", "a control character in the client's name"),
    ("POST", POSTED, b'{"reference":"INV-1"}', {"Kelvaro-Client": "bill\xe9"}, 422, "client's name is not UTF-8",
     "a client's name in Latin-1"),
    ("POST", POSTED, b'{"reference":"INV-2"}', {}, 409, 'Call 1 is posted with reference "INV-1"',
     "another reference for a posted call"),
    ("POST", "/api/v1/charges/1/failed", b'{"reason":"no such guest"}', {}, 409, "it cannot be marked failed",
     "a posted call failed"),
    ("POST", "/api/v1/charges/1/retry", b"", {}, 409, "it cannot be retried", "a posted call retried"),
    ("POST", "/api/v1/charges/1/resolve", b'{"note":"free"}', {}, 409, "it cannot be resolved",
     "a posted call resolved"),
    ("POST", "/api/v1/charges/1/failed", b"{}", {}, 400, "The field reason is missing", "no reason"),
    ("POST", "/api/v1/charges/1/resolve", b'{"note":["a"]}', {}, 400, "note must be a string", "a note as a list"),
    ("POST", "/api/v1/charges/1/resolve", b'{"note":"' + b"n" * 1001 + b'"}', {}, 422, "at most 1000",
     "a note too long"),
    ("POST", "/api/v1/charges/1/retry", b'{"why":"x"}', {}, 400, "this body takes none", "a field for retry"),
    ("POST", POSTED, b'{"reference":"INV-1"}', TEXT, 415, "must be application/json", "a posting as text"),
    ("GET", POSTED, None, {}, 405, "only POST", "GET of an action"),
    ("POST", "/api/v1/charges", b"{}", {}, 405, "only GET", "POST of the list"),
    ("DELETE", "/api/v1/charges/1", None, {}, 405, "only GET", "DELETE of a charge"),
    ("GET", "/api/v1/rooms/3%2001", None, {}, 422, "only letters, digits, '-' and '_'", "a blank in the room"),
    ("GET", "/api/v1/rooms/12345678901234567", None, {}, 422, "1 to 16 characters", "a room too long"),
    ("GET", "/api/v1/rooms/301/guest", None, {}, 404, "a room takes GET, or POST to move", "an unknown room path"),
    ("POST", "/api/v1/rooms/301", b"{}", {}, 405, "only GET", "POST of a room"),
    ("PUT", "/api/v1/rooms", b"{}", {}, 405, "only GET", "PUT of the rooms"),
    ("GET", MOVE, None, {}, 405, "only POST", "GET of a move"),
    ("POST", MOVE, b"{}", {}, 400, "The field to is missing", "a move nowhere"),
    ("POST", MOVE, b'{"to":302}', {}, 400, "to must be a string", "a room as a number"),
    ("POST", MOVE, b'{"to":"304","guest":"Ana"}', {}, 400, "'guest' is unknown; allowed: to", "an unknown field"),
    ("POST", MOVE, b'{"to":"3 04"}', {}, 422, "only letters, digits", "a blank in the new room"),
    ("POST", MOVE, b'{"to":""}', {}, 422, "1 to 16 characters", "an empty new room"),
    ("POST", "/api/v1/rooms/3%0A01/move", b'{"to":"304"}', {}, 422, "only letters, digits",
     "a line feed in the room"),
    ("POST", MOVE, b'{"to":"301"}', {}, 409, "not to 301 itself", "a move to the same room"),
    ("POST", "/api/v1/rooms/303/move", b'{"to":"304"}', {}, 409, "Room 303 is vacant: there is no guest to move",
     "a move from a vacant room"),
    ("POST", MOVE, b'{"to":"302"}', {}, 409, "Room 302 is occupied: check its guest out first",
     "a move to an occupied room"),
    ("POST", MOVE, b'{"to":"304"}', TEXT, 415, "must be application/json", "a move as text"),
    ("POST", "/api/v1/resync", b'{"room":"303"}', {}, 409, "Room 303 is vacant: nothing to send again",
     "a resync of a vacant room"),
    ("POST", "/api/v1/resync", b'{"room":"a/b"}', {}, 422, "only letters, digits", "a resync of a bad room"),
    ("POST", "/api/v1/resync", b'{"rooms":["301"]}', {}, 400, "'rooms' is unknown; allowed: room",
     "a resync of a list"),
    ("POST", "/api/v1/resync", b'{"room":301}', {}, 400, "room must be a string", "a resync of a number"),
    ("GET", "/api/v1/resync", None, {}, 405, "only POST", "GET of resync"),
    ("POST", "/api/v1/resync", b"{}", TEXT, 415, "must be application/json", "a resync as text"),
]


def case_api_bad_requests(session):
    """Every bad request of the table answers its status and sentence (a
    405 with its Allow header), and none queues a request or changes a
    call's posting state."""
    where = session.start_sim(charge(301, "0911", 0.5), ["--run-for", RUN_FOR])
    api = start_http_host(session, where)
    session.wait_link_up()
    queued_and_confirmed(api, [{"command": "checkin", "room": "301", "first_name": "Ana"},
                               {"command": "checkin", "room": "302", "first_name": "Ivo"}])
    session.wait_for(lambda: list_charges(api)["charges"], 15, "the call")
    status, _, posted = change(api, 1, "posted", {"reference": "INV-1"}, client="billing")
    check(status == 200 and posted["changed"], "the posting before the table: %d %s" % (status, posted))
    requests_before = session.store("SELECT count(*) FROM requests")
    wrong = []
    for method, path, body, headers, status, words, why in BAD_API_REQUESTS:
        got, answer_headers, problem = api.call(method, path, raw=body, headers=headers)
        if got != status or words not in problem["detail"] or not problem["detail"].endswith("."):
            wrong.append("%s: %s %s answered %d %r, wanted %d with %r" % (why, method, path, got, problem["detail"],
                                                                         status, words))
        elif status == 405 and answer_headers.get("allow") != problem["detail"].split()[-1].rstrip("."):
            wrong.append("%s: Allow %s" % (why, answer_headers.get("allow")))
    check(not wrong, "\n".join(wrong))
    check(session.store("SELECT count(*) FROM requests") == requests_before, "a bad request queued requests")
    check(session.store("SELECT call, client, new_state FROM posting_changes") == [(1, "billing", "posted")],
          "a bad request changed a posting")
    check(session.store("SELECT posting_state, posting_reference FROM calls") == [("posted", "INV-1")],
          "the call after the table")
    check(session.stop_host() == 0, "the host did not exit 0")


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise CaseFailed("no VmRSS for process %d" % pid)


def trickle(seconds, every, tag):
    """A call every `every` seconds for `seconds`, over fifty rooms."""
    count = int(seconds / every)
    return "".join("at %.2f send PostCharge Room=%d CalledNumber=%s-%d Duration=%d Charge=1.%02d Impulses=1 "
                   "StartDate=25.12.2026 StartTime=\"25.12.2026 09:00:00\"\n"
                   % (0.5 + every * i, 100 + i % 50, tag, i, 10 + i % 300, i % 100) for i in range(count))


def sanitized(pid):
    """Whether the process runs under AddressSanitizer, whose allocator
    keeps freed memory back for a while and caches it per thread."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


LOAD_SECONDS = 60       # the whole load, warm-up included
WARM_UP_SECONDS = 8     # the host's threads, caches and arenas settle in this
RSS_MARGIN_KIB = 4096   # what the resident memory may grow by over the rest


def case_api_fifty_clients(session):
    """Fifty clients at once for a minute: billing clients following the
    waiting list (with waits) and posting what they see, front desks
    reading rooms and queuing requests, readers listing and reading
    charges, each now and then with a bad request.  Every answer conforms
    to the document and none is a server error; the host's resident memory
    at the end of the minute is within RSS_MARGIN_KIB of what it was after
    the warm-up (a leak of a KiB in each answer would exceed it).
    Under AddressSanitizer the bound is not held: its own tables (the
    stack depot, which keeps every new allocation's stack for good) grow
    by some MiB a minute whatever the host does, so its leak check at the
    host's exit stands in for it there."""
    where = session.start_sim(trickle(LOAD_SECONDS + 10, 0.05, "L"), ["--run-for", str(LOAD_SECONDS + 30)])
    api = start_http_host(session, where)
    session.wait_link_up()
    pid = session.host.pid
    bounded = not sanitized(pid)
    started = time.monotonic()
    end = started + LOAD_SECONDS
    lock = threading.Lock()
    statuses = {}
    failures = []
    served = [0] * 50

    def call(index, method, path, body=None, headers=None, raw=None, timeout=10):
        status, _, answer = api.call(method, path, body, headers=headers, raw=raw, timeout=timeout)
        check(status < 500, "%s %s answered %d %s" % (method, path, status, answer))
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
        served[index] += 1
        return status, answer

    def billing(index, rng):
        after = 0
        while time.monotonic() < end:
            status, listed = call(index, "GET", charges_path("waiting", after=after, limit=rng.choice((10, 50)), wait=1))
            for c in listed["charges"]:
                call(index, "POST", "/api/v1/charges/%d/posted" % c["id"], {"reference": "C%d-%d" % (index, c["id"])},
                     headers={"Kelvaro-Client": "billing-%d" % index})
            after = listed["next_after"]

    def front_desk(index, rng):
        mine = []
        while time.monotonic() < end:
            room = str(500 + rng.randrange(50))
            pick = rng.random()
            if pick < 0.3:
                call(index, "GET", "/api/v1/rooms")
            elif pick < 0.6:
                call(index, "GET", "/api/v1/rooms/" + room)
            elif pick < 0.75:
                body = rng.choice(({"command": "checkin", "room": room, "first_name": "Gost %d" % index},
                                   {"command": "enable", "room": room}, {"command": "checkout", "room": room},
                                   {"command": "wakeup", "room": room, "wake_up": "2030-01-01T07:00"}))
                status, queued = call(index, "POST", "/api/v1/requests", body)
                if status == 201:
                    mine.append(queued["id"])
            elif pick < 0.85 and mine:
                call(index, "GET", "/api/v1/requests/%d?wait=1" % rng.choice(mine))
            elif pick < 0.9:
                call(index, "POST", "/api/v1/rooms/%s/move" % room, {"to": str(500 + rng.randrange(50))})
            else:
                call(index, "POST", "/api/v1/rooms/%s/move" % room, raw=b'{"to":5}')
            time.sleep(0.01)

    def reader(index, rng):
        last = 0
        while time.monotonic() < end:
            pick = rng.random()
            if pick < 0.4:
                status, listed = call(index, "GET", charges_path(rng.choice((None, "waiting", "posted")),
                                                                 after=rng.randrange(max(last, 1)),
                                                                 limit=rng.choice((1, 100))))
                last = max([last] + [c["id"] for c in listed["charges"]])
            elif pick < 0.6:
                # From the newest call seen: held until the next arrives
                # (one every 50 ms), or at once when one has.
                call(index, "GET", charges_path(after=last, wait=1), timeout=15)
            elif pick < 0.9:
                call(index, "GET", "/api/v1/charges/%d" % rng.randrange(1, last + 2))
            else:
                call(index, "GET", charges_path(limit=rng.choice(("0", "x", "5000"))))

    def run(index):
        rng = random.Random(index)
        kind = billing if index < 10 else front_desk if index < 20 else reader
        try:
            kind(index, rng)
        except Exception as error:
            with lock:
                failures.append("client %d (%s): %s" % (index, kind.__name__, error))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    time.sleep(WARM_UP_SECONDS)
    samples = [resident_kib(pid)]
    while time.monotonic() < end:
        time.sleep(min(5, max(0.0, end - time.monotonic())))
        samples.append(resident_kib(pid))
    for t in threads:
        t.join(20)
    check(not any(t.is_alive() for t in threads), "a client did not end")
    check(not failures, "\n".join(failures[:10]))
    print("answers by status %s, %d in all; RSS KiB every 5 s after the warm-up: %s"
          % (dict(sorted(statuses.items())), sum(served), samples))
    check(min(served) > 0, "a client was never answered")
    check(statuses.get(200, 0) > 1000, "too few answers: %s" % statuses)
    if bounded:
        check(samples[-1] - samples[0] <= RSS_MARGIN_KIB, "the host grew from %d to %d KiB, more than %d"
              % (samples[0], samples[-1], RSS_MARGIN_KIB))
    else:
        print("under AddressSanitizer: the resident memory is not held to a bound")
    posted = session.store("SELECT call, count(*) FROM posting_changes WHERE new_state = 'posted' GROUP BY call "
                           "HAVING count(*) > 1")
    check(posted == [], "calls posted twice: %s" % posted[:5])
    check(session.stop_host() == 0, "the host did not exit 0")
