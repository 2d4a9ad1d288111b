#!/usr/bin/env python3
"""The zip of a Windows build: made with cpack, listed, unpacked and used.

    check_zip.py --cpack CPACK --build BUILD --scratch DIR --compiler CC
                 --source ROOT --bits 32|64 -- EMULATOR...

It checks that the zip holds exactly the files a Windows host needs (and
nothing of the Linux installation), that its headers are the tree's, that
the example host builds from the unpacked zip with the command line its
README gives, and that the host so built loads the zip's driver and runs it
under EMULATOR (wine).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import zipfile

EXPECTED = {
    "README.txt",
    "bin/KelvaroXml.dll", "bin/KelvaroClassLib.dll", "bin/windows_host.exe",
    "lib/KelvaroXml.dll.a", "lib/KelvaroClassLib.dll.a", "lib/KelvaroXml.def", "lib/KelvaroClassLib.def",
    "include/kelvaro/kelvaro.h", "include/kelvaro/classlib.h",
    "examples/windows-host/windows_host.c",
}   # and the guides, docs/*.md of the tree


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


def make_zip(args):
    out = os.path.join(args.scratch, "out")
    subprocess.run([args.cpack, "-G", "ZIP", "--config", os.path.join(args.build, "CPackConfig.cmake"),
                    "-B", out], check=True, stdout=subprocess.DEVNULL, timeout=300)
    zips = [name for name in os.listdir(out) if name.endswith(".zip")]
    expect(zips == ["KelvaroXml-1.0.0-win%s.zip" % args.bits], "the zips made: %s" % zips)
    return os.path.join(out, zips[0])


def check_listing(archive, source):
    with zipfile.ZipFile(archive) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        top = {n.split("/", 1)[0] for n in names}
        expect(len(top) == 1, "the zip has more than one top folder: %s" % top)
        files = {n.split("/", 1)[1] for n in names}
        guides = {"docs/" + n for n in os.listdir(os.path.join(source, "docs")) if n.endswith(".md")}
        expected = EXPECTED | guides
        expect(files == expected, "missing %s, unexpected %s" % (sorted(expected - files), sorted(files - expected)))
        return z, top.pop()


# The mingw-w64 compiler the README names for each zip.
MINGW_COMPILERS = {"32": "i686-w64-mingw32-gcc", "64": "x86_64-w64-mingw32-gcc"}


def readme_command(readme, bits, compiler):
    """The README's mingw command line for this zip, as written.  Its
    compiler must be this build's (Debian also has it with a -posix or
    -win32 suffix); where the plain name is not installed, the build's own
    runs the line."""
    name = MINGW_COMPILERS[bits]
    lines = [line.strip() for line in readme.splitlines() if line.strip().startswith(name + " ")]
    expect(len(lines) == 1, "the README has no single %s command line: %s" % (name, lines))
    expect(not any(line.strip().startswith("gcc ") for line in readme.splitlines()),
           "the README names a plain gcc, which is no cross-compiler's name")
    expect(os.path.basename(compiler).startswith(name), "the build's compiler %s is not %s" % (compiler, name))
    words = lines[0].split()
    return ([words[0]] if shutil.which(words[0]) else [compiler]) + words[1:]


def run_host(folder, emulator):
    """Runs the unpacked host against a closed port until the driver has
    reported the link down, then ends its input: it must stop and exit 0."""
    log = os.path.join(folder, "host.log")
    with open(os.path.join(folder, "host.out"), "w") as out:
        host = subprocess.Popen(emulator + [os.path.join(folder, "bin", "built_host.exe"), "--log", log,
                                            "--records", os.path.join(folder, "records.json"), "127.0.0.1", "9"],
                                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    def reported_down():
        try:
            with open(log, encoding="utf-8") as f:
                return "Prekinuta je veza sa telefonskom centralom" in f.read()
        except FileNotFoundError:
            return False

    try:
        deadline = time.monotonic() + 60
        while not reported_down():
            expect(host.poll() is None and time.monotonic() < deadline,
                   "the unpacked host did not run the driver: %s" % open(os.path.join(folder, "host.out")).read())
            time.sleep(0.1)
        host.stdin.close()
        expect(host.wait(30) == 0, "the unpacked host exited %s" % host.returncode)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait(10)
    traces = [n for n in os.listdir(os.path.join(folder, "bin")) if n.endswith("-windows-host-1.trace")]
    expect(len(traces) == 1, "no trace file beside the unpacked host: %s" % os.listdir(os.path.join(folder, "bin")))
    with open(os.path.join(folder, "bin", traces[0]), "rb") as f:
        expect(b" Pokretanje komunikacije\r\n" in f.read(), "the trace of the unpacked host")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--cpack", "--build", "--scratch", "--compiler", "--source", "--bits"):
        parser.add_argument(name, required=True)
    parser.add_argument("emulator", nargs="*")
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    try:
        archive = make_zip(args)
        _, top = check_listing(archive, args.source)
        with zipfile.ZipFile(archive) as z:
            z.extractall(args.scratch)
        folder = os.path.join(args.scratch, top)
        for header in ("kelvaro.h", "classlib.h"):
            with open(os.path.join(folder, "include", "kelvaro", header), "rb") as a, \
                    open(os.path.join(args.source, "include", "kelvaro", header), "rb") as b:
                expect(a.read() == b.read(), "the zip's %s is not the tree's" % header)
        with open(os.path.join(folder, "README.txt")) as f:
            command = readme_command(f.read(), args.bits, args.compiler)
        command[command.index("-o") + 1] = os.path.join("bin", "built_host.exe")
        built = subprocess.run(command + ["-Werror"], cwd=folder, capture_output=True, text=True, timeout=120)
        expect(built.returncode == 0, "the README's command line failed:\n%s\n%s" % (" ".join(command), built.stderr))
        if args.emulator:
            run_host(folder, args.emulator)
    except Failed as failure:
        print("FAILED: %s" % failure)
        return 1
    print("passed: the win%s zip" % args.bits)
    return 0


if __name__ == "__main__":
    sys.exit(main())
