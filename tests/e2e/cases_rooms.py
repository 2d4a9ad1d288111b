"""End-to-end cases of the rooms' commands against the simulator: a move
carries the guest's outside line and wake-ups to the new room in the order
the exchange needs them, and a resync gives an exchange that restarted
every occupied room's state again."""

from run_e2e import check, free_port

RUN_FOR = "60"      # the simulator's own bound; every case ends well before


def confirmed(session, lines):
    """Queues the lines and waits until the exchange has confirmed each."""
    ids = [session.queue(line) for line in lines]
    for request_id in ids:
        outcome = session.wait_request(request_id)["outcome"]
        check(outcome == "confirmed", "request %d: %s" % (request_id, outcome))
    return ids


def ids_of(reply):
    check(reply.startswith("ok"), "answered %r" % reply)
    return [int(word) for word in reply.split()[1:] if word.isdigit()]


def sent(summary, first_sequence=0):
    """The commands the simulator received, as (command, room, wake-up date
    and time) from the given position on."""
    out = []
    for c in summary["commands"][first_sequence:]:
        fields = c.get("fields", {})
        out.append((c["command"], fields.get("Room"),
                    " ".join(v for v in (fields.get("WakeUpDate"), fields.get("WakeUpTime")) if v) or None))
    return out


def case_rooms_move(session):
    """move carries the names, the barred line and the wake-ups: CheckIn of
    the new room, Disable, SetWakeUp new, CancelWakeUp old, CheckOut old."""
    where = session.start_sim("", ["--run-for", RUN_FOR])
    session.start_host(["--connect", where])
    session.wait_link_up()
    confirmed(session, ["checkin 701 Ana \"Đurđević\"", "disable 701", "wakeup 701 2030-03-15 06:30"])
    detail = session.command("rooms 701").splitlines()
    check(detail[0].startswith("701 occupied guest \"Ana\" \"Đurđević\"") and " line barred wake-ups 1 " in detail[0]
          and detail[1].startswith("  wake-up 2030-03-15T06:30:00") and detail[-1] == "ok",
          "rooms 701 answered %r" % detail)
    # Refusals say why and queue nothing.
    for line, sentence in (("move 701 701", "not to 701 itself"), ("move 709 702", "room 709 is vacant"),
                           ("move 701 \"7 02\"", "a room holds only letters"), ("move 701", "usage: move ROOM TO")):
        reply = session.command(line)
        check(reply.startswith("error:") and sentence in reply, "%s answered %r" % (line, reply))
    before = session.store("SELECT count(*) FROM requests")[0][0]
    check(before == 3, "refused moves queued requests: %d" % before)

    ids = ids_of(session.command("move 701 702"))
    check(ids == [4, 5, 6, 7, 8], "move answered ids %s" % ids)
    for request_id in ids:
        session.wait_request(request_id)
    rc, summary = session.stop_sim()
    got = sent(summary, 3)
    check(got == [("CheckIn", "702", None), ("Disable", "702", None), ("SetWakeUp", "702", "15.03.2030 06:30:00"),
                  ("CancelWakeUp", "701", "15.03.2030 06:30:00"), ("CheckOut", "701", None)],
          "the exchange got %s" % got)
    check("Prijava za  Ana Đurđević, za telefon 702" in session.log(), "the new room's check-in lacks the guest")
    rooms = session.command("rooms").splitlines()
    check(rooms[-1] == "ok" and any(r.startswith("702 occupied") for r in rooms) and
          not any(r.startswith("701 occupied") for r in rooms), "rooms after the move: %r" % rooms)


def case_rooms_resync(session):
    """After the exchange restarted (a new simulator on the same port),
    resync sends each occupied room's check-in, line and future wake-ups
    again; a room checked out gets nothing."""
    port = free_port()
    where = session.start_sim("", ["--listen", "127.0.0.1:%d" % port, "--run-for", RUN_FOR])
    session.start_host(["--connect", where])
    session.wait_link_up()
    confirmed(session, ["checkin 801 Ana", "enable 801", "wakeup 801 2030-03-15 06:30", "wakeup 801 2030-03-16 06:30",
                        "cancel-wakeup 801 2030-03-16 06:30", "checkin 802 Ivo", "checkin 803 Eva", "disable 803",
                        "checkout 803"])
    session.stop_sim()
    where = session.start_sim("", ["--listen", "127.0.0.1:%d" % port, "--run-for", RUN_FOR])
    session.wait_link_up(times=2, timeout=60)
    check(session.command("resync 803").startswith("error: room 803 is vacant"), "resync of a vacant room")
    ids = ids_of(session.command("resync"))
    check(len(ids) == 4, "resync answered %s" % ids)
    for request_id in ids:
        session.wait_request(request_id)
    rc, summary = session.stop_sim()
    got = sent(summary)
    check(got == [("CheckIn", "801", None), ("Enable", "801", None), ("SetWakeUp", "801", "15.03.2030 06:30:00"),
                  ("CheckIn", "802", None)], "the restarted exchange got %s" % got)
    ids = ids_of(session.command("resync 802"))
    check(len(ids) == 1, "resync 802 answered %s" % ids)
