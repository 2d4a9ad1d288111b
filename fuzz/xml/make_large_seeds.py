#!/usr/bin/env python3
"""Writes the seeds of fuzz_xml's run at message size into the folder given.

Each is a text of the 1 MiB bound in one of the shapes that once made the
reader quadratic, or that press hardest on its linear paths, so that the
fuzzer starts from there instead of growing inputs from a few bytes: a
mutation that makes one of them slow is a finding by libFuzzer's -timeout.
"""
import os
import sys

SIZE = 1 << 20
MSG = '<Msg Command="PostCharge" Sequence="1">'


def fill(head, unit, tail="</Msg>"):
    return head + unit * ((SIZE - len(head) - len(tail)) // len(unit)) + tail


SEEDS = {
    # Unclosed start tags, then end tags that match none of them.
    "unmatched-end-tags": fill(MSG + "<a>" * 170000, "</b>"),
    # Quotes left open in start tags: every read ran to the end of the text.
    "open-quotes": fill(MSG, '<Data x=y"z " />'),
    # The stack grows while every end tag strays; names closed by a prefix.
    "stray-end-tags": fill(MSG, "<a=b[c]></a=b></x>"),
    # A message's own fields, many of them.
    "fields": fill(MSG, '<Data Field="Room" Value="101&#49;&amp;" Type="String"/>'),
}

if __name__ == "__main__":
    folder = sys.argv[1]
    for name, text in SEEDS.items():
        with open(os.path.join(folder, name), "w", encoding="ascii") as out:
            out.write(text)
