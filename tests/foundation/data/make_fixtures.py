#!/usr/bin/env python3
"""Writes the hostile and broken property lists the reader's tests use. Run from this folder."""
import os
import plistlib
import struct
import sys

sys.dont_write_bytecode = True  # no __pycache__ left beside the shared module
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "support"))
from bplist import array, ascii_string, bplist, dictionary, utf16_string  # noqa: E402


fixtures = {
    "empty.plist": b"",
    "text.plist": b"HideStatusMenu = YES;\n",
    "not-a-plist.xml": b'<?xml version="1.0" encoding="UTF-8"?>\n<html><body>hello</body></html>\n',
    "broken.xml": b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n\t<key>a</key>\n\t<string>b',
    # A reader in base 0 takes this for 8; it is 10.
    "integer-misread.plist": b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                             b"\t<key>Count</key>\n\t<integer>010</integer>\n</dict>\n</plist>\n",
    "array-root.plist": plistlib.dumps(["HideStatusMenu", True]),
    "array-root.bplist": plistlib.dumps(["HideStatusMenu", True], fmt=plistlib.FMT_BINARY),
    "truncated.bplist": plistlib.dumps({"HideStatusMenu": True, "Other": "x" * 40}, fmt=plistlib.FMT_BINARY)[:-12],
    "bad-trailer.bplist": plistlib.dumps({"a": 1}, fmt=plistlib.FMT_BINARY)[:-8] + struct.pack(">Q", 1 << 40),
    # A dictionary whose value is the dictionary itself.
    "self-reference.bplist": bplist([dictionary([(1, 0)]), ascii_string("a")]),
    # A dictionary holding an array that holds the dictionary.
    "indirect-cycle.bplist": bplist([dictionary([(1, 2)]), ascii_string("a"), array(0)]),
    # 60 arrays, each holding the next twice: 2^60 nodes once unfolded, from a few hundred bytes.
    "exponential.bplist": bplist([dictionary([(1, 2)]), ascii_string("a")]
                                 + [array(i + 1, i + 1) for i in range(2, 62)] + [ascii_string("x")]),
    # A null object (marker 0x00) has no value kind; the key must not vanish.
    "null-value.bplist": bplist([dictionary([(1, 2)]), ascii_string("a"), b"\x00"]),
    # A dictionary key that is an integer.
    "integer-key.bplist": bplist([dictionary([(1, 2)]), b"\x10\x05", b"\x09"]),
    "duplicate-key.bplist": bplist([dictionary([(1, 2), (1, 3)]), ascii_string("a"), b"\x09", b"\x08"]),
    # A NUL, which XML cannot carry: read and kept for the save to refuse; a reader of C strings
    # would cut "a\0b" to "a".
    "nul-in-key.bplist": plistlib.dumps({"a\0b": True}, fmt=plistlib.FMT_BINARY),
    "nul-in-utf16-key.bplist": plistlib.dumps({"\u00e9\0": True}, fmt=plistlib.FMT_BINARY),
    # Unpaired surrogates, which UTF-8 cannot hold: read and kept for the save to refuse; a reader
    # that drops them changes the key or value.
    "lone-surrogate-key.bplist": bplist([dictionary([(1, 2)]), utf16_string([0x61, 0xD800]), b"\x09"]),
    "lone-surrogate-value.bplist": bplist([dictionary([(1, 2)]), ascii_string("a"), utf16_string([0xDC00, 0x61])]),
    # A 16-byte integer above 2^64: a reader keeping its low 64 bits would change it.
    "integer-128-bits.bplist": bplist([dictionary([(1, 2)]), ascii_string("a"), b"\x14" + (2**64 + 5).to_bytes(16, "big")]),
    "duplicate-key.plist": b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                           b"\t<key>a</key>\n\t<true/>\n\t<key>a</key>\n\t<false/>\n</dict>\n</plist>\n",
}

for name, data in fixtures.items():
    with open(name, "wb") as f:
        f.write(data)
