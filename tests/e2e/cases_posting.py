"""End-to-end case of the posting queue's store: the calls of a stay are
tied to its guest, a call after the check-out comes out vacant with that
guest as the last, every call waits to be posted, a second copy is a
duplicate outside the queue."""

from run_e2e import CaseFailed, check


def charge(room, number, at):
    return ("at %.1f send PostCharge Room=%s CalledNumber=%s Duration=60 Charge=3.20 Impulses=2 "
            "StartDate=14.03.2008 StartTime=\"14.03.2008 09:%02d:00\"" % (at, room, number, int(at)))


def stay_with_late_call(session, room, during):
    """Checks Ana Horvat into the room, waits for the stay's `during`
    calls, checks her out and waits for the one call after; the check-in's
    and the check-out's request ids."""
    def calls():
        return session.store("SELECT count(*) FROM calls")[0][0]
    check_in = session.queue("checkin %d Ana Horvat" % room)
    check(session.wait_request(check_in)["outcome"] == "confirmed", "the check-in was not confirmed")
    session.wait_for(lambda: calls() == during, 15, "the stay's calls")
    check_out = session.queue("checkout %d" % room)
    check(session.wait_request(check_out)["outcome"] == "confirmed", "the check-out was not confirmed")
    session.wait_for(lambda: calls() == during + 1, 20, "the late call")
    return check_in, check_out


def case_posting_guest_tie(session):
    # The check-in goes in before the stay's calls (at 4 s), the check-out
    # is confirmed before the late call (at 10 s): a link comes up in well
    # under a second, a command is answered at once.
    scenario = "\n".join([
        charge(201, "0911", 4.0),
        charge(201, "0912", 4.1),
        charge(201, "0911", 4.2),   # the same call again: a duplicate
        charge(201, "0919", 10.0),  # late: the guest has gone
        "at 10.5 end",
        ""])
    where = session.start_sim(scenario, ["--run-for", "60"])
    session.start_host(["--connect", where])
    session.wait_link_up()
    check_in, check_out = stay_with_late_call(session, 201, 3)
    rc, summary = session.wait_sim(20)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])

    left_at = session.store("SELECT finished_at FROM requests WHERE id = ?", (check_out,))[0][0]
    late_at = session.store("SELECT received_at FROM calls WHERE called_number = '0919'")[0][0]
    if late_at < left_at:
        raise CaseFailed("the late call came before the check-out was confirmed (%s < %s): the case's timing "
                         "did not hold" % (late_at, left_at))
    rows = session.store("SELECT called_number, posting_state, guest, guest_check_in, guest_first_name, "
                         "guest_second_name, guest_left_at FROM calls ORDER BY id")
    expected = [
        ("0911", "waiting", "occupied", check_in, "Ana", "Horvat", None),
        ("0912", "waiting", "occupied", check_in, "Ana", "Horvat", None),
        ("0911", "duplicate", "occupied", check_in, "Ana", "Horvat", None),
        ("0919", "waiting", "vacant", check_in, "Ana", "Horvat", left_at),
    ]
    check(rows == expected, "the calls in the store:\n  %s\nexpected:\n  %s" % (rows, expected))
    check(session.store("SELECT count(*) FROM posting_changes") == [(0,)], "a change of state nobody asked for")
    check(session.stop_host() == 0, "the host did not exit 0")
