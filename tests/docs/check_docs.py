#!/usr/bin/env python3
"""Checks that the guides in docs/ still match the code.

event-texts   every text the driver logs or sends as a Croatian answer
              (the multi-word string literals of driver/ and protocol/)
              appears in docs/operations.md or docs/protocol.md
listing       the C listing of the guide is the example file, byte for byte
links         every relative link of the Markdown files under --docs (build
              and hidden folders skipped) names a file inside --inside, and
              every #anchor a heading of the file it names
prometheus    the guide's Prometheus scrape and alert rules pass promtool
              check config, and every kelvaro_ metric they name is one the
              host exposes (skipped, 77, without promtool)
tcp-host      the guide's host (examples/tcp-host/tcp_host.c, built by
              CMake) runs against exchange-sim: it checks a guest in, bars
              the outside line and receives a call record, a room status
              and a wake-up status
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

# A literal is taken as a text for people when it holds a word and a blank
# or a printf conversion ("Razgovor %s: ..."); field names, types and the
# date formats hold neither.
WORDS = re.compile(rb"[A-Za-z\x80-\xff]{3}[^ %]*[ %]|[ %][^ %]*[A-Za-z\x80-\xff]{3}")


def literals(source):
    """The string literals of a C++ source, adjacent ones joined, as bytes
    with their escapes decoded; comments and character literals skipped."""
    out, i, n = [], 0, len(source)
    pending = None  # a literal that the next one may continue
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
        elif source.startswith("/*", i):
            i = source.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == "'":
            j = i + 1
            while j < n and source[j] != "'":
                j += 2 if source[j] == "\\" else 1
            i = j + 1
            if pending is not None:
                out.append(pending)
                pending = None
        elif c == '"':
            j, text = i + 1, bytearray()
            while j < n and source[j] != '"':
                if source[j] == "\\":
                    m = re.match(r"x([0-9A-Fa-f]+)", source[j + 1:])
                    if m:
                        text.append(int(m.group(1), 16) & 0xFF)
                        j += 1 + len(m.group(0))
                        continue
                    text.extend({"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0"}.get(
                        source[j + 1], source[j + 1].encode()))
                    j += 2
                else:
                    text.extend(source[j].encode("utf-8"))
                    j += 1
            i = j + 1
            pending = (pending or bytearray()) + text
        elif c.isspace():
            i += 1
        else:
            if pending is not None:
                out.append(pending)
                pending = None
            i += 1
    if pending is not None:
        out.append(pending)
    return [bytes(t) for t in out]


def check_event_texts(root):
    docs = ""
    for name in ("operations.md", "protocol.md"):
        with open(os.path.join(root, "docs", name), encoding="utf-8") as f:
            docs += f.read()
    missing, seen = [], 0
    for folder in ("driver", "protocol", "connection"):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    source = f.read()
                for text in literals(source):
                    if not WORDS.search(text):
                        continue
                    seen += 1
                    # The driver's texts are cp1250; the guides are UTF-8.
                    shown = text.decode("cp1250").rstrip("\n")
                    if shown not in docs:
                        missing.append(f"{os.path.relpath(path, root)}: {shown!r}")
    if seen < 40:
        print(f"only {seen} texts found in the sources: the scan is broken")
        return 1
    for line in missing:
        print("not in docs/operations.md or docs/protocol.md:", line)
    print(f"{seen} texts checked, {len(missing)} missing")
    return 1 if missing else 0


def check_listing(guide, path):
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    with open(path, encoding="utf-8") as f:
        code = f.read()
    name = os.path.basename(path)
    start = text.find("```c\n/* " + name)
    if start < 0:
        print(f"{guide}: no ```c block beginning with /* {name}")
        return 1
    start += len("```c\n")
    end = text.find("\n```", start)
    if text[start:end + 1] != code:
        print(f"the listing in {guide} is not {path}: copy the file into the guide")
        return 1
    return 0


LINK = re.compile(r"\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)|^\s{0,3}\[[^\]]+\]:\s*(\S+)", re.M)
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def markdown_prose(text, spans=True):
    """The text with fenced blocks (and code spans, unless spans is False)
    blanked, so that what looks like a link inside code is not taken for
    one."""
    out, fence = [], None
    for line in text.split("\n"):
        marker = re.match(r"\s{0,3}(```+|~~~+)", line)
        if fence:
            if marker and marker.group(1)[0] == fence[0] and len(marker.group(1)) >= len(fence):
                fence = None
            out.append("")
        elif marker:
            fence = marker.group(1)
            out.append("")
        else:
            out.append(re.sub(r"(`+)(?:(?!\1).)+?\1", "``", line) if spans else line)
    return "\n".join(out)


def anchors(path):
    """The anchors of a Markdown file's headings, as the usual renderers
    make them: lower case, punctuation dropped, blanks as '-', and '-1',
    '-2' ... for repeated headings."""
    with open(path, encoding="utf-8") as f:
        prose = markdown_prose(f.read(), spans=False)
    seen, out = {}, set()
    for line in prose.split("\n"):
        heading = re.match(r"\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        out.add(slug if count == 0 else "%s-%d" % (slug, count))
    return out


def check_links(docs, inside):
    inside = os.path.realpath(inside)
    broken, checked = [], 0
    for folder, subfolders, files in os.walk(docs):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith((".", "build")))
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                prose = markdown_prose(f.read())
            for match in LINK.finditer(prose):
                target = match.group(1) or match.group(2)
                if SCHEME.match(target):
                    continue
                checked += 1
                file_part, _, anchor = target.partition("#")
                named = os.path.normpath(os.path.join(folder, file_part)) if file_part else path
                where = "%s: (%s)" % (os.path.relpath(path, docs), target)
                real = os.path.realpath(named)
                if os.path.commonpath([real, inside]) != inside or not os.path.exists(real):
                    broken.append(where + " names no file inside " + inside)
                elif anchor and (not real.endswith(".md") or anchor not in anchors(real)):
                    broken.append(where + " names no heading of " + os.path.relpath(real, inside))
    for line in broken:
        print("broken link:", line)
    print(f"{checked} relative links checked, {len(broken)} broken")
    if checked == 0:
        print("no relative links found under", docs, ": the scan is broken")
        return 1
    return 1 if broken else 0


def check_tcp_host(args):
    with tempfile.TemporaryDirectory() as scratch:
        ready = os.path.join(scratch, "address")
        sim = subprocess.Popen(
            [args.sim, "--scenario", args.scenario, "--ready-file", ready,
             "--run-for", "30", "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if time.monotonic() > deadline or sim.poll() is not None:
                sim.kill()
                print("exchange-sim did not start:", sim.communicate()[0])
                return 1
            time.sleep(0.05)
        with open(ready) as f:
            host_address, port = f.read().strip().rsplit(":", 1)
        host = subprocess.Popen([args.host, args.driver, host_address, port],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, encoding="cp1250")
        # A room longer than its field is refused whole, not cut into a
        # shorter room and a first name.
        host.stdin.write("checkin 10112345678901234567 Ana Horvat\ncheckin 101 Ana Horvat\ndisable 101\n")
        host.stdin.flush()
        try:
            summary = sim.communicate(timeout=45)[0]
        except subprocess.TimeoutExpired:
            sim.kill()
            summary = sim.communicate()[0]
        # The end of its input (communicate closes it) tells the host to
        # finish and stop.
        try:
            output = host.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            host.kill()
            output = host.communicate()[0] + "\n(the host did not stop)"
    expected = [
        "Uspostavljena veza sa telefonskom centralom",
        "refused: checkin 10112345678901234567 Ana Horvat",
        "Poslano je: Prijava za  Ana Horvat, za telefon 101",
        "finished request 1 (76 101)",
        "finished request 2 (67 101)",
        "call from 101 to 0981234567 at 2008-03-14 09:05:07, 75 s, 3 impulses, charge 12.50",
        "room 101 status 3 (employer 7)",
        "wake-up 22 for room 101 at 2008-03-15 06:30:00: ODGOVORENO",
    ]
    absent = [line for line in expected if line not in output]
    if sim.returncode != 0 or host.returncode != 0 or absent:
        print("--- exchange-sim (exit %s) ---\n%s" % (sim.returncode, summary))
        print("--- tcp_host (exit %s) ---\n%s" % (host.returncode, output))
        for line in absent:
            print("missing from the host's output:", line)
        return 1
    return 0


def check_prometheus(guide, metrics_source):
    """The blocks of the guide that begin "# prometheus.yml" and
    "# kelvaro-rules.yml", written beside each other as the guide has them
    and checked with Prometheus's own tool."""
    import shutil
    promtool = shutil.which("promtool")
    if promtool is None:
        print("promtool is not installed (Debian's prometheus package)")
        return 77
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    blocks = {}
    for block in re.findall(r"```yaml\n(.*?)```", text, re.S):
        first = block.split("\n", 1)[0]
        if first.startswith("# ") and first.endswith(".yml"):
            blocks[first[2:]] = block
    if set(blocks) != {"prometheus.yml", "kelvaro-rules.yml"}:
        print("the guide's Prometheus blocks: %s" % sorted(blocks))
        return 1
    with open(metrics_source, encoding="utf-8") as f:
        exposed = set(re.findall(r'"(kelvaro_[a-z_]+)"', f.read()))
    unknown = sorted(set(re.findall(r"kelvaro_[a-z_]+", blocks["kelvaro-rules.yml"])) - exposed)
    if unknown:
        print("the guide's rules name metrics the host does not expose: %s" % unknown)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        token = os.path.join(folder, "kelvaro.token")
        with open(token, "w") as f:
            f.write("token\n")
        for name, block in blocks.items():
            # The scrape's token file is the guide's path; here one of the test's.
            block = re.sub(r"credentials_file: \S+", "credentials_file: " + token, block)
            with open(os.path.join(folder, name), "w") as f:
                f.write(block)
        result = subprocess.run([promtool, "check", "config", os.path.join(folder, "prometheus.yml")],
                                capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        print(result.stdout, result.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["event-texts", "listing", "links", "tcp-host", "prometheus"])
    parser.add_argument("--metrics-source")
    parser.add_argument("--source")
    parser.add_argument("--host")
    parser.add_argument("--driver")
    parser.add_argument("--sim")
    parser.add_argument("--scenario")
    parser.add_argument("--guide")
    parser.add_argument("--file")
    parser.add_argument("--docs")
    parser.add_argument("--inside")
    args = parser.parse_args()
    if args.check == "event-texts":
        return check_event_texts(args.source)
    if args.check == "listing":
        return check_listing(args.guide, args.file)
    if args.check == "links":
        return check_links(args.docs, args.inside or args.docs)
    if args.check == "prometheus":
        return check_prometheus(args.guide, args.metrics_source)
    return check_tcp_host(args)


if __name__ == "__main__":
    sys.exit(main())
