"""End-to-end cases of the HTTP API: a real HTTP client (http.client)
against the host and the simulator.  Every answer is checked against
docs/openapi.yaml: its status must be one the operation documents, its
Content-Type the documented one, its body valid under the documented
schema (python3-jsonschema, Draft 2020-12, which OpenAPI 3.1 uses)."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import time

import jsonschema
import yaml

from run_e2e import CaseFailed, CaseSkipped, check, free_port
from cases_store import hold_lock

TOKEN = "e2e-token-0123456789abcdef"
OPENAPI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.yaml")

with open(OPENAPI) as _f:
    API = yaml.safe_load(_f)


def operation_of(method, path):
    """The OpenAPI path item a request's path falls under and its
    operation for the method; None for either when there is none."""
    bare = path.split("?", 1)[0]
    for template, item in API["paths"].items():
        parts, given = template.strip("/").split("/"), bare.strip("/").split("/")
        if len(parts) == len(given) and all(p.startswith("{") or p == g for p, g in zip(parts, given)):
            return item, item.get(method.lower())
    return None, None


def conforms(method, path, status, headers, body):
    """Holds the answer to the document, where the document has the path."""
    item, operation = operation_of(method, path)
    if operation is None:
        # Paths the API does not have answer 404 problems, methods a path
        # does not take 405 problems (401 first under /api/).
        check(status in ((401, 405) if item else (401, 404)), "%s %s answered %d" % (method, path, status))
        documented = API["components"]["responses"]["Problem"]
    else:
        responses = operation["responses"]
        check(str(status) in responses, "%s %s answered %d, which the document does not list" % (method, path, status))
        documented = responses[str(status)]
        if "$ref" in documented:
            documented = API["components"]["responses"][documented["$ref"].rsplit("/", 1)[1]]
    media = headers.get("content-type")
    check(media in documented["content"], "%s %s: Content-Type %s, documented %s"
          % (method, path, media, list(documented["content"])))
    schema = dict(documented["content"][media]["schema"])
    schema["components"] = API["components"]
    try:
        jsonschema.Draft202012Validator(schema).validate(body)
    except jsonschema.ValidationError as error:
        raise CaseFailed("%s %s answered %d with a body the document refuses: %s\n%s"
                         % (method, path, status, error.message, json.dumps(body)))


class Api:
    """The host's HTTP API, one connection per call, every wait bounded."""

    def __init__(self, port, tls_context=None):
        self.port = port
        self.tls_context = tls_context

    def call(self, method, path, body=None, headers=None, token=TOKEN, raw=None, timeout=10, chunked=False):
        if self.tls_context is not None:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                                     context=self.tls_context)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        sent = dict(headers or {})
        if token is not None:
            sent["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            sent.setdefault("Content-Type", "application/json")
        if chunked:
            # No length said ahead: the server learns the size as it reads.
            data = iter([data[i:i + 4096] for i in range(0, len(data), 4096)])
        try:
            connection.request(method, path, body=data, headers=sent, encode_chunked=chunked)
            response = connection.getresponse()
            text = response.read()
        finally:
            connection.close()
        answer_headers = {k.lower(): v for k, v in response.getheaders()}
        parsed = json.loads(text)   # every answer is JSON
        conforms(method, path, response.status, answer_headers, parsed)
        return response.status, answer_headers, parsed

    def post(self, body, key=None, **kw):
        headers = {"Idempotency-Key": key} if key is not None else {}
        return self.call("POST", "/api/v1/requests", body, headers=headers, **kw)

    def get(self, request_id, wait=None, **kw):
        path = "/api/v1/requests/%s" % request_id + ("?wait=%s" % wait if wait is not None else "")
        return self.call("GET", path, timeout=75, **kw)


def token_file(session, mode=0o600, text=TOKEN + "\n"):
    path = os.path.join(session.dir, "http-%o-%d.token" % (mode, len(text)))
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def wait_listening(session, port):
    def up():
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", port)) == 0
    session.wait_for(up, 10, "the HTTP API to listen")


def start_http_host(session, where, extra=()):
    port = free_port()
    session.start_host(["--connect", where],
                       ["--http", "127.0.0.1:%d" % port, "--http-token-file", token_file(session)] + list(extra))
    wait_listening(session, port)
    return Api(port)


def requests_stored(session):
    return session.store("SELECT count(*) FROM requests")[0][0]


def case_http_idempotent_checkin(session):
    """A check-in sent twice with one key is queued once and reaches the
    exchange once; the same key with another body is 409; ?wait returns
    when the exchange confirms."""
    where = session.start_sim("expect commands 2\n", ["--exit-when-met", "--run-for", "30", "--linger", "1"])
    api = start_http_host(session, where)
    session.wait_link_up()
    body = {"command": "checkin", "room": "412", "first_name": "Ana", "second_name": "Đurđević"}
    status, headers, first = api.post(body, key="fo-0001")
    check(status == 201, "the first check-in answered %d %s" % (status, first))
    check(headers.get("location") == "/api/v1/requests/%d" % first["id"], "Location %s" % headers.get("location"))
    # The same body with its keys in another order and blanks is the same request.
    again_raw = json.dumps({"second_name": "Đurđević", "first_name": "Ana", "room": "412",
                            "command": "checkin"}, indent=2).encode()
    status, _, again = api.post(None, key="fo-0001", raw=again_raw)
    check(status == 200 and again["id"] == first["id"], "the repeat answered %d %s" % (status, again))
    status, _, conflict = api.post(dict(body, room="413"), key="fo-0001")
    check(status == 409 and str(first["id"]) in conflict["detail"], "another body under the key: %d %s"
          % (status, conflict))
    check(session.store("SELECT count(*) FROM requests WHERE room = '412'") == [(1,)], "the check-in was stored twice")
    check(session.store("SELECT idempotency_key FROM requests WHERE id = ?", (first["id"],)) == [("fo-0001",)],
          "the key is not kept with the request")

    status, _, done = api.get(first["id"], wait=20)
    check(status == 200 and done["state"] == "finished" and done["outcome"] == "confirmed",
          "the wait for the check-in's outcome: %d %s" % (status, done))
    check(done["first_name"] == "Ana" and done["second_name"] == "Đurđević" and done["finished_at"],
          "the finished check-in %s" % done)
    # And a request without a key is simply queued, with a wait that the
    # exchange's confirmation ends well before its limit.
    status, _, line = api.post({"command": "disable", "room": "412"})
    check(status == 201 and line["id"] == first["id"] + 1, "the disable answered %d %s" % (status, line))
    started = time.monotonic()
    status, _, line = api.get(line["id"], wait=30)
    check(status == 200 and line["outcome"] == "confirmed" and time.monotonic() - started < 15,
          "the wait for the disable: %d %s" % (status, line))
    status, _, repeat = api.post(body, key="fo-0001")
    check(status == 200 and repeat["state"] == "finished", "the repeat after the outcome: %s" % repeat)

    rc, summary = session.wait_sim(30)
    check(rc == 0, "the simulator's expectations failed: %s" % summary["expectations"])
    kinds = [c["command"] for c in summary["commands"]]
    check(kinds.count("CheckIn") == 1 and len(kinds) == 2, "the exchange saw %s" % kinds)
    check(session.status()["http"].endswith(" requests served"), "status %s" % session.status())
    check(TOKEN not in session.log() and TOKEN not in open(session.host_err).read(), "the token shows in the log")
    check(session.stop_host() == 0, "the host did not exit 0")


# (body, headers, status, words the detail must hold, why)
BAD_REQUESTS = [
    (b"{", {}, 400, "is not JSON", "not JSON"),
    (b"[1]", {}, 400, "one JSON object", "not an object"),
    (b"\"checkin\"", {}, 400, "one JSON object", "a string"),
    (b'{"command":"checkin","room":"1","colour":"red"}', {}, 400, "'colour' is unknown", "an unknown field"),
    (b'{"command":"checkin","room":101}', {}, 400, "room must be a string", "a room as a number"),
    (b'{"command":"checkin","room":"1","first_name":null}', {}, 400, "first_name must be a string", "null"),
    (b'{"room":"101"}', {}, 400, "command is missing", "no command"),
    (b'{"command":"status","room":"101"}', {}, 400, "'status' is unknown", "the operator's command"),
    (b'{"command":"checkout"}', {}, 400, "room is missing", "no room"),
    (b'{"command":"checkin","room":"1 01"}', {}, 422, "letters, digits", "a blank in the room"),
    (b'{"command":"checkin","room":"12345678901234567"}', {}, 422, "1 to 16 characters", "a room too long"),
    (b'{"command":"checkin","room":"101","first_name":"A\\u0007"}', {}, 422, "no control characters",
     "a bell in a name"),
    ('{"command":"checkin","room":"101","first_name":"李"}'.encode(), {}, 422, "code page 1250",
     "a name cp1250 cannot write"),
    (b'{"command":"checkin","room":"101","first_name":"' + b"x" * 65 + b'"}', {}, 422, "at most 64",
     "a name too long"),
    (b'{"command":"checkout","room":"101","first_name":"Ana"}', {}, 422, "goes only with checkin",
     "a name on a check-out"),
    (b'{"command":"wakeup","room":"101"}', {}, 422, "wake_up is missing", "a wake-up without its time"),
    (b'{"command":"wakeup","room":"101","wake_up":"2030-02-30T06:00"}', {}, 422, "no such date",
     "the 30th of February"),
    (b'{"command":"wakeup","room":"101","wake_up":"tomorrow"}', {}, 422, "YYYY-MM-DDTHH:MM", "no ISO time"),
    (b'{"command":"enable","room":"101"}', {"Idempotency-Key": "a b"}, 400, "Idempotency-Key", "a blank in the key"),
    (b'{"command":"enable","room":"101"}', {"Idempotency-Key": "k" * 129}, 400, "1 to 128", "a key too long"),
    (b'{"command":"enable","room":"101"}', {"Content-Type": "text/plain"}, 415, "application/json",
     "not JSON by its type"),
    (b'{"command":"enable","room":"101"}', {"Content-Type": "application/json-patch+json"}, 415,
     "application/json", "another JSON media type"),
    (b"{" + b" " * 70000 + b"}", {}, 413, "at most 65536", "a body over 64 KiB"),
]


def case_http_bad_requests(session):
    """Every bad request of the table answers its status and sentence,
    queues nothing and stores nothing; so do the token's faults, unknown
    paths and wrong methods."""
    where = session.start_sim("", ["--run-for", "30"])
    api = start_http_host(session, where)
    before = requests_stored(session)
    for body, headers, status, words, why in BAD_REQUESTS:
        got, _, problem = api.call("POST", "/api/v1/requests", raw=body, headers=headers)
        check(got == status and words in problem["detail"],
              "%s: answered %d %r, wanted %d with %r" % (why, got, problem["detail"], status, words))
        check(problem["detail"].endswith("."), "%s: the detail is no sentence: %r" % (why, problem["detail"]))
    got, _, problem = api.call("POST", "/api/v1/requests", raw=b"{" + b" " * 70000 + b"}", chunked=True)
    check(got == 413 and "65536" in problem["detail"], "a chunked body over 64 KiB: %d %s" % (got, problem))
    check(requests_stored(session) == before, "a bad request was stored")
    check(session.status()["requests pending"] == "0", "a bad request was queued")

    # The token: missing, wrong, another scheme; the check comes before the route.
    for token, path in ((None, "/api/v1/requests/1"), ("wrong-" + TOKEN[6:], "/api/v1/requests/1"),
                        (TOKEN + "x", "/api/v1/requests/1"), (None, "/api/v2/nothing")):
        got, headers, problem = api.call("GET", path, token=token)
        check(got == 401 and headers.get("www-authenticate") == "Bearer", "token %r: %d %s" % (token, got, headers))
    got, _, _ = api.call("GET", "/api/v1/requests/1", token=None, headers={"Authorization": "Basic " + TOKEN})
    check(got == 401, "another scheme was let in")
    got, _, _ = api.call("POST", "/api/v1/requests", {"command": "enable", "room": "1"}, token=None,
                         headers={"Authorization": "bearer " + TOKEN})
    check(got == 201, "the scheme's name in lower case was refused: %d" % got)
    got, _, _ = api.call("POST", "/api/v1/requests", raw=b'{"command":"enable",' + b" " * 9000 + b'"room":"3"}',
                         chunked=True)
    check(got == 201, "a chunked body within the bound: %d" % got)

    # Paths and methods.
    for method, path, status, allow in (("GET", "/api/v1/requests", 405, "POST"),
                                        ("DELETE", "/api/v1/requests/1", 405, "GET"),
                                        ("GET", "/api/v1/requests/999", 404, None),
                                        ("GET", "/api/v1/requests/x1", 404, None),
                                        ("GET", "/api/v1/nothing", 404, None),
                                        ("GET", "/nothing", 404, None)):
        got, headers, problem = api.call(method, path)
        check(got == status and headers.get("allow") == allow, "%s %s: %d %s" % (method, path, got, headers))
    for wait in ("61", "-1", "1.5", "x"):
        got, _, problem = api.get(1, wait=wait)
        check(got == 400 and "from 0 to 60" in problem["detail"], "wait=%s: %d %s" % (wait, got, problem))
    check(session.stop_host() == 0, "the host did not exit 0")


def case_http_start_checks(session):
    """Beyond loopback without TLS is refused at start, and taken with
    --http-insecure (which the log and status say); a token file others
    can read is refused; with TLS the API speaks HTTPS."""
    host = os.path.join(session.bindir, "kelvaro-host")
    base = [host, "--connect", "127.0.0.1:9", "--no-stdin", "--store", session.store_path, "--log", session.log_path]
    port = free_port()
    for extra, words, why in (
            (["--http", "0.0.0.0:%d" % port, "--http-token-file", token_file(session)], b"--http-insecure",
             "beyond loopback without TLS"),
            (["--http", str(port), "--http-token-file", token_file(session, 0o644)], b"group or others",
             "a token file others can read"),
            (["--http", str(port), "--http-token-file", token_file(session, 0o600, "short\n")], b"16 to 4096",
             "a short token"),
            (["--http", str(port)], b"--http-token-file", "no token file"),
            (["--http", str(port), "--http-token-file", token_file(session), "--no-store", "--records", "-"],
             b"needs the store", "no store")):
        result = subprocess.run(base + extra, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        check(result.returncode == 2 and words in result.stderr, "%s: rc %d %r" % (why, result.returncode,
                                                                                 result.stderr))
    check(not os.path.exists(session.store_path), "a host refused at start made its store")

    where = session.start_sim("", ["--run-for", "30"])
    session.start_host(["--connect", where], ["--http", "0.0.0.0:%d" % port, "--http-token-file", token_file(session),
                                              "--http-insecure"])
    wait_listening(session, port)
    check(Api(port).post({"command": "enable", "room": "7"})[0] == 201, "the insecure API did not queue")
    check("INSECURE" in session.status()["http"], "status %s" % session.status())
    check("INSECURE: no TLS" in session.log(), "the log does not say the API is insecure")
    check(session.stop_host() == 0, "the host did not exit 0")

    # HTTPS with a certificate made here.
    cert, key = os.path.join(session.dir, "cert.pem"), os.path.join(session.dir, "key.pem")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                          capture_output=True, timeout=60)
    if made.returncode != 0:
        raise CaseSkipped("openssl cannot make a certificate here: %s" % made.stderr.decode(errors="replace"))
    os.chmod(key, 0o600)
    os.unlink(session.control_path) if os.path.exists(session.control_path) else None
    port = free_port()
    session.start_host(["--connect", where], ["--http", "0.0.0.0:%d" % port, "--http-token-file", token_file(session),
                                              "--http-tls-cert", cert, "--http-tls-key", key])
    wait_listening(session, port)
    context = ssl.create_default_context(cafile=cert)
    status, _, queued = Api(port, context).post({"command": "enable", "room": "8"})
    check(status == 201, "over HTTPS: %d %s" % (status, queued))
    check(session.status()["http"].startswith("0.0.0.0:%d, TLS" % port), "status %s" % session.status())
    check(session.stop_host() == 0, "the host did not exit 0")


def case_http_store_locked(session):
    """A request to an idle host while another program holds the store's
    lock still gets its 201 at once (through the spool file), keeps its key
    there (a repeat finds it) and reaches the store with it afterwards."""
    where = session.start_sim("", ["--run-for", "40"])
    api = start_http_host(session, where)
    session.wait_link_up()
    locker = hold_lock(session, 5)
    started = time.monotonic()
    status, _, queued = api.post({"command": "checkin", "room": "305", "first_name": "Iva"}, key="locked-1")
    answered = time.monotonic() - started
    check(status == 201, "the check-in while the lock is held: %d %s" % (status, queued))
    check(answered < 2.0, "the check-in was answered after %.2f s" % answered)
    check(int(session.status()["spool"].split()[0]) > 0, "the request did not go to the spool file")
    status, _, again = api.post({"command": "checkin", "room": "305", "first_name": "Iva"}, key="locked-1")
    check(status == 200 and again["id"] == queued["id"], "the repeat while spooled: %d %s" % (status, again))
    status, _, other = api.post({"command": "checkout", "room": "305"}, key="locked-1")
    check(status == 409, "another body while spooled: %d %s" % (status, other))
    locker.wait(15)
    session.wait_for(lambda: session.status()["spool"] == "0 waiting", 15, "the spool to be replayed")
    check(session.store("SELECT id, idempotency_key FROM requests WHERE room = '305'")
          == [(queued["id"], "locked-1")], "the spooled request in the store")
    status, _, done = api.get(queued["id"], wait=20)
    check(status == 200 and done["outcome"] == "confirmed", "the spooled check-in's outcome: %s" % done)
    check(session.stop_host() == 0, "the host did not exit 0")
