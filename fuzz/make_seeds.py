#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/<target>/. Run from anywhere; rewrites the seeds it
owns and leaves any other file in those folders alone."""
import datetime
import os
import plistlib
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ left beside the shared module
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
from bplist import array as b_array, ascii_string as b_ascii, bplist, dictionary as b_dict  # noqa: E402

XML_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            b'<plist version="1.0">\n')
XML_FOOT = b'</plist>\n'


def xml(body):
    return XML_HEAD + body.encode() + b'\n' + XML_FOOT


def nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


ALL_KINDS = {
    "HideStatusMenu": True,
    "Off": False,
    "Small": 7,
    "Negative": -42,
    "Int64Min": -(1 << 63),
    "Int64Max": (1 << 63) - 1,
    "Uint64Max": (1 << 64) - 1,
    "Real": 1.5,
    "NegativeZero": -0.0,
    "Huge": 1e300,
    "Tiny": 5e-324,
    "Text": "caf\u00e9 <&> \"quoted\" \U0001F600",
    "Empty": "",
    "Bytes": bytes(range(0, 200, 3)),
    "When": datetime.datetime(2024, 2, 29, 23, 59, 58),
    "Before1970": datetime.datetime(1901, 12, 13, 20, 45, 52),
    "List": [1, "two", 3.0, [False], {}],
    "Nested": {"name": "inner", "count": 3, "on": True, "deeper": {"x": []}},
}

PREFERENCES = {"HideStatusMenu": False, "LastVersion": "2.4.1", "LaunchCount": 12,
               "Window": {"x": 10, "y": 20}}

INFO = {
    "CFBundleExecutable": "Alpha",
    "CFBundleIdentifier": "com.keltorn.Morvanta.Alpha",
    "CFBundleName": "Alpha",
    "CFBundleVersion": "3.1.0",
    "NSPrincipalClass": "com_keltorn_PrefPaneVAKm",
    "NSMainNibFile": "Alpha",
    "Product": "Alpha",
    "ProductTitle": "Alpha Driver",
}

plist_xml = {
    "all-kinds.plist": plistlib.dumps(ALL_KINDS),
    "preferences.plist": plistlib.dumps(PREFERENCES),
    "array-root.plist": plistlib.dumps(["HideStatusMenu", True, 1]),
    "string-root.plist": xml("<string>alone</string>"),
    "deep-100.plist": plistlib.dumps(nested(100, {"leaf": 1})),
    "deep-511.plist": xml("<array>" * 510 + "<dict/>" + "</array>" * 510),
    "edge-numbers.plist": xml("<array>\n<real>nan</real>\n<real>+infinity</real>\n<real>-infinity</real>\n"
                          "<real>inf</real>\n<real>-0</real>\n<real>1e-320</real>\n<real>0x1p3</real>\n"
                          "<integer>+5</integer>\n<integer> 12 </integer>\n<integer>-0</integer>\n"
                          "<integer>0x10</integer>\n<integer>99999999999999999999</integer>\n"
                          "<integer>18446744073709551615</integer>\n<integer>-9223372036854775808</integer>\n"
                          "<date>0001-01-01T00:00:00Z</date>\n<date>9999-12-31T23:59:59Z</date>\n"
                          "<date>2001-01-01T00:00:00.5Z</date>\n<date>1969-12-31T23:59:59Z</date>\n"
                          "</array>"),
    "uid.plist": xml("<dict>\n<key>$objects</key>\n<array>\n<dict><key>CF$UID</key><integer>3</integer></dict>\n"
                     "<dict><key>CF$UID</key><integer>-1</integer></dict>\n"
                     "<dict><key>CF$UID</key><string>3</string></dict>\n</array>\n</dict>"),
    "markup.plist": (b'<?xml version="1.0" encoding="UTF-8"?>\n<!-- a comment -->\n'
                     b'<!DOCTYPE plist [ <!ENTITY e "expanded"> ]>\n<?pi target?>\n'
                     b'<plist version="1.0"><dict>\n<key>cdata</key><string><![CDATA[<not markup> & ]]></string>\n'
                     b'<key>refs</key><string>&amp;&lt;&gt;&quot;&apos;&#13;&#x1F600;&#65;</string>\n'
                     b'<key>entity</key><string>&e;</string>\n'
                     b'<!-- between --><key>cr</key><string>a\r\nb\rc</string>\n'
                     b'<key>data</key><data>\n\tAAEC\n\tAwQF Bg==\n</data>\n</dict></plist>\n'),
    # The markup above that every reader takes: it reads whole.
    "entities.plist": (b'<?xml version="1.0" encoding="UTF-8"?>\n<!-- a comment -->\n'
                       b'<!DOCTYPE plist [ <!ENTITY e "expanded"> ]>\n<?pi target?>\n'
                       b'<plist version="1.0"><dict>\n<key>cdata</key><string>a<![CDATA[<not markup> & ]]>b</string>\n'
                       b'<key>comment</key><string>a <!-- c --> b</string>\n'
                       b'<key>refs &amp; keys</key><string>&amp;&lt;&gt;&quot;&apos;&#13;&#x1F600;&#65;</string>\n'
                       b'<!-- between --><key>data</key><data>\n\tAAEC\n\tAwQF Bg==\n</data>\n</dict></plist>\n'),
    "bare.plist": b"<plist><dict><key>a</key><true/></dict></plist>",
    "no-plist-element.plist": b"<dict><key>a</key><false/></dict>",
    "duplicate-key.plist": xml("<dict>\n<key>a</key><true/>\n<key>a</key><false/>\n</dict>"),
    "key-without-value.plist": xml("<dict>\n<key>a</key>\n</dict>"),
    "broken.plist": xml("<dict>\n<key>a</key>\n<string>b")[:-20],
    "utf16.plist": '<?xml version="1.0" encoding="UTF-16"?>\n<plist version="1.0"><string>x</string></plist>\n'
                   .encode("utf-16"),
    "text.plist": b"{ HideStatusMenu = YES; }\n",
}

plist_binary = {
    "all-kinds.bplist": plistlib.dumps(dict(ALL_KINDS, Uid=plistlib.UID(7), BigUid=plistlib.UID(1 << 40)),
                                       fmt=plistlib.FMT_BINARY),
    "preferences.bplist": plistlib.dumps(PREFERENCES, fmt=plistlib.FMT_BINARY),
    "array-root.bplist": plistlib.dumps(["HideStatusMenu", True, 1], fmt=plistlib.FMT_BINARY),
    "deep-100.bplist": plistlib.dumps(nested(100, {"leaf": 1}), fmt=plistlib.FMT_BINARY),
    # Equal strings are written once and referred to many times.
    "shared.bplist": plistlib.dumps({f"k{i}": ["same", "same", {"same": "same"}] for i in range(20)},
                                    fmt=plistlib.FMT_BINARY),
    "long-strings.bplist": plistlib.dumps({"ascii": "a" * 300, "unicode": "\u00e9" * 300, "data": b"\0" * 300},
                                          fmt=plistlib.FMT_BINARY),
    "truncated.bplist": plistlib.dumps(PREFERENCES, fmt=plistlib.FMT_BINARY)[:-12],
    "bad-trailer.bplist": plistlib.dumps({"a": 1}, fmt=plistlib.FMT_BINARY)[:-8] + struct.pack(">Q", 1 << 40),
    "self-reference.bplist": bplist([b_dict([(1, 0)]), b_ascii("a")]),
    "indirect-cycle.bplist": bplist([b_dict([(1, 2)]), b_ascii("a"), b_array(0)]),
    "exponential.bplist": bplist([b_dict([(1, 2)]), b_ascii("a")]
                                 + [b_array(i + 1, i + 1) for i in range(2, 30)] + [b_ascii("x")]),
    "null-value.bplist": bplist([b_dict([(1, 2)]), b_ascii("a"), b"\x00"]),
    "fill-value.bplist": bplist([b_dict([(1, 2)]), b_ascii("a"), b"\x0f"]),
    "set-value.bplist": bplist([b_dict([(1, 2)]), b_ascii("a"), b"\xc1\x01"]),
    "integer-key.bplist": bplist([b_dict([(1, 2)]), b"\x10\x05", b"\x09"]),
    "scalars.bplist": bplist([b_array(1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
                              b"\x10\xff", b"\x11\xff\xfe", b"\x12\x80\x00\x00\x00",
                              b"\x13" + struct.pack(">q", -2), b"\x14" + bytes(8) + struct.pack(">Q", 1 << 63),
                              b"\x22" + struct.pack(">f", 0.25), b"\x23" + struct.pack(">d", float("nan")),
                              b"\x33" + struct.pack(">d", 1e9 + 0.75), b"\x62\x00\xe9\xd8\x3d",
                              b"\x80\x05"]),
    "wide-refs.bplist": bplist([b"\xa2\x00\x01\x00\x02", b_ascii("a"), b"\x09"], ref_size=2, offset_size=1),
    "extended-length.bplist": bplist([b"\x5f\x10\x03abc"]),
    # The epoch as -0: XML has one spelling for it, so it must read as 0 to come back bit for bit.
    "date-negative-zero.bplist": bplist([b_dict([(1, 2)]), b_ascii("v"), b"\x33" + struct.pack(">d", -0.0)]),
}

strings_table = {
    "classic.strings": ('/* The sheet\'s buttons */\n"Cancel" = "Cancel";\n"Uninstall" = "Uninstall";\n'
                        '// a line comment\n"UninstallConfirmation" = "Remove \\"%@\\"?\\nThis cannot be undone.";\n'
                        'unquoted_word = value.with/odd:chars-1;\n"SelfMapped";\n"Cancel" = "Later wins";\n'
                        '"Escapes" = "\\t\\r\\a\\b\\f\\v\\\\ \\\' \\U00e9 \\UD83D\\UDE00";\n').encode(),
    "utf8-bom.strings": b'\xef\xbb\xbf"Uninstall" = "D\xc3\xa9sinstaller";\n',
    "utf16le.strings": '\ufeff"Uninstall" = "\u30a2\u30f3\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb";\n'.encode("utf-16-le"),
    "utf16be.strings": '\ufeff"Cancel" = "Abbrechen";\n'.encode("utf-16-be"),
    "xml-plist.strings": plistlib.dumps({"Cancel": "Annuler", "Uninstall": "D\u00e9sinstaller"}),
    "binary-plist.strings": plistlib.dumps({"Cancel": "Annuler"}, fmt=plistlib.FMT_BINARY),
    "plist-number.strings": plistlib.dumps({"Cancel": 1}),
    "unterminated.strings": b'"Cancel" = "Cancel',
    "lone-surrogate.strings": b'"a" = "\\UD83D";\n',
    "odd-utf16.strings": b'\xff\xfe"\x00a\x00"',
    "latin1.strings": b'"a" = "caf\xe9";\n',
    "empty.strings": b"",
}

bundle_info = {
    "info.plist": plistlib.dumps(INFO),
    "info.bplist": plistlib.dumps(INFO, fmt=plistlib.FMT_BINARY),
    "odd-kinds.plist": plistlib.dumps({"CFBundleExecutable": 5, "NSPrincipalClass": ["x"], "Product": {"a": "b"}}),
    "escaping-executable.plist": plistlib.dumps(dict(INFO, CFBundleExecutable="../../../bin/sh")),
    "empty-executable.plist": plistlib.dumps(dict(INFO, CFBundleExecutable="")),
    "empty-dict.plist": plistlib.dumps({}),
    "array-root.plist": plistlib.dumps([INFO]),
}



def ui(widgets, top='<widget class="QWidget" name="PrefPane">'):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">\n <class>PrefPane</class>\n ' + top +
            '\n  <layout class="QVBoxLayout" name="paneLayout">\n' + widgets +
            '  </layout>\n </widget>\n</ui>\n').encode()


def ui_widget(cls, name, *properties):
    return f'   <item><widget class="{cls}" name="{name}">' + "".join(properties) + "</widget></item>\n"


def ui_property(name, value, dynamic=False):
    return f'<property name="{name}"' + (' stdset="0"' if dynamic else "") + f">{value}</property>"


PANE_WIDGETS = "".join([
    ui_widget("QLabel", "bannerImage", ui_property("pixmap", "<pixmap>AlphaBanner.png</pixmap>")),
    ui_widget("QLabel", "titleText", ui_property("text", "<string>Alpha Software</string>")),
    '   <item><layout class="QFormLayout" name="versionLayout">\n',
    '    <item row="0" column="1"><widget class="QLabel" name="driverVersion">'
    + ui_property("text", "<string>1.0</string>") + "</widget></item>\n",
    '    <item row="1" column="1"><widget class="QLabel" name="softwareVersion"/></item>\n',
    "   </layout></item>\n",
    ui_widget("QCheckBox", "menuVisibleChk", ui_property("text", "<string>Show the status menu</string>"),
              ui_property("checked", "<bool>true</bool>")),
    ui_widget("QPushButton", "uninstallButton", ui_property("text", "<string>Uninstall</string>")),
    ui_widget("QLabel", "uninstalledText", ui_property("visible", "<bool>false</bool>"),
              ui_property("enabled", "<bool>false</bool>")),
    ui_widget("QPushButton", "editorButton", ui_property("text", "<string>Open the editor</string>"),
              ui_property("action", "<string>openEditor</string>", dynamic=True)),
])

ui_loader = {
    "pane.ui": ui(PANE_WIDGETS),
    "wrong-kinds.ui": ui(ui_widget("QLabel", "uninstallButton") + ui_widget("QPushButton", "bannerImage")
                         + ui_widget("QCheckBox", "titleText") + ui_widget("QLineEdit", "driverVersion")),
    "actions.ui": ui(ui_widget("QPushButton", "a", ui_property("action", "<string>missing:</string>", True))
                     + ui_widget("QCheckBox", "menuVisibleChk",
                                 ui_property("action", "<string>setMenuVisible:</string>", True))
                     + ui_widget("QLabel", "b", ui_property("action", "<string>onUninstallClick:</string>", True))
                     + ui_widget("QFrame", "c", ui_property("action", "<string>openEditor</string>", True))),
    "pixmaps.ui": ui(ui_widget("QLabel", "bannerImage", ui_property("pixmap", "<pixmap>/abs/Banner.png</pixmap>"))
                     + ui_widget("QLabel", "x", ui_property("pixmap", "<pixmap></pixmap>"))
                     + ui_widget("QLabel", "y", ui_property("pixmap", "<pixmap>../../up.png</pixmap>"))),
    "duplicate-names.ui": ui(ui_widget("QLabel", "titleText") * 3 + ui_widget("QPushButton", "")),
    "nested.ui": ui("".join('   <item><widget class="QGroupBox" name="g%d"><layout class="QHBoxLayout">\n' % i
                            for i in range(40))
                    + ui_widget("QCheckBox", "menuVisibleChk")
                    + "   </layout></widget></item>\n" * 40),
    "no-top-widget.ui": b'<?xml version="1.0"?><ui version="4.0"><class>X</class></ui>',
    "not-ui.ui": b'<?xml version="1.0"?><html><widget class="QLabel" name="titleText"/></html>',
    "broken.ui": ui(PANE_WIDGETS)[:200],
    "entities.ui": ui(ui_widget("QLabel", "titleText&amp;",
                                ui_property("text", "<string>&lt;b&gt;&#x1F600;<![CDATA[ & ]]></string>"))),
}

# The round-trip target reads its bytes as choices (fuzz/PropertyListFuzz.cpp): entry counts,
# text pieces, value kinds and their payloads.
plist_roundtrip = {
    # One entry "a" holding true inside 170 * 3 arrays: 511 containers with the root, within the
    # nesting limit; one step more and it is past it.
    "deep-at-limit.bin": bytes([1, 1, 0, 9, 0, 1, 170]),
    "deep-past-limit.bin": bytes([1, 1, 0, 9, 0, 1, 171]),
    # A lone CF$UID key holding an integer: a dictionary the writer must refuse.
    "uid-shaped.bin": bytes([1, 1, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0, 5, 1]),
}
for i, size in enumerate([64, 256, 1024, 4096]):
    plist_roundtrip[f"random-{size}.bin"] = random.Random(i).randbytes(size)

for target, seeds in [("plist_xml", plist_xml), ("plist_binary", plist_binary), ("plist_roundtrip", plist_roundtrip),
                      ("strings_table", strings_table), ("bundle_info", bundle_info),
                      ("ui_loader", ui_loader)]:
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
