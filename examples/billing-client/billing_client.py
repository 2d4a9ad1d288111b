#!/usr/bin/env python3
"""A billing client of kelvaro-host's HTTP API, in a few lines: it follows
the posting queue (one request held open with ?wait= until a call comes),
hands each charge to billing and posts it under billing's reference.  A
reference is billing's key for the charge, so a client that lost an answer
posts again with the same one and nothing changes.

  billing_client.py URL TOKEN_FILE [--idle SECONDS]

Here "billing" only prints the charge and makes up its reference; it ends
once no call has come for --idle seconds (default 5).  A charge that came
after its room's guest checked out is not billed to anyone: it stays
waiting, flagged vacant, for the front desk to resolve."""

import argparse
import json
import urllib.request

parser = argparse.ArgumentParser()
parser.add_argument("url")           # http://127.0.0.1:8080
parser.add_argument("token_file")
parser.add_argument("--idle", type=int, default=5)
args = parser.parse_args()
token = open(args.token_file).read().strip()


def api(method, path, body=None):
    request = urllib.request.Request(args.url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + token, "Kelvaro-Client": "demo-billing",
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=args.idle + 10) as answer:
        return json.load(answer)


after = 0
while True:
    page = api("GET", "/api/v1/charges?state=waiting&after=%d&wait=%d" % (after, args.idle))
    if not page["charges"]:
        break
    for charge in page["charges"]:
        guest = charge["guest"]
        who = ("%s %s" % (guest["first_name"], guest["second_name"])).strip()
        if guest["tie"] != "occupied":
            print("left for the front desk: call %d, room %s, %.2f: the room was vacant (last guest %s, left %s)"
                  % (charge["id"], charge["room"], charge["charge"], who or "none", guest["left_at"]))
            continue
        reference = "BILL-%06d" % charge["id"]   # what billing would give back
        api("POST", "/api/v1/charges/%d/posted" % charge["id"], {"reference": reference})
        print("posted call %d: room %s, %s, %.2f to %s as %s"
              % (charge["id"], charge["room"], charge["called_number"], charge["charge"], who, reference))
    after = page["next_after"]
