"""Binary property lists built object by object, for files no ordinary writer makes: cycles,
shared objects that unfold exponentially, markers without a value kind, unpaired surrogates.

Each function gives the encoded bytes of one object; references are indices into the list that
bplist() is given. Shared by fuzz/make_seeds.py and tests/foundation/data/make_fixtures.py."""
import struct


def bplist(objects, top=0, ref_size=1, offset_size=2):
    """A binary property list from already-encoded objects (bytes), in order."""
    out = bytearray(b"bplist00")
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    for off in offsets:
        out += off.to_bytes(offset_size, "big")
    out += bytes(6) + bytes([offset_size, ref_size])
    out += struct.pack(">QQQ", len(objects), top, table)
    return bytes(out)


def array(*refs):
    return bytes([0xA0 | len(refs)]) + bytes(refs)


def dictionary(pairs):
    """pairs: (key reference, value reference), in order."""
    keys = bytes(k for k, _ in pairs)
    values = bytes(v for _, v in pairs)
    return bytes([0xD0 | len(pairs)]) + keys + values


def ascii_string(s):
    return bytes([0x50 | len(s)]) + s.encode()


def utf16_string(units):
    """units: UTF-16 code units, so a surrogate may stand alone."""
    return bytes([0x60 | len(units)]) + b"".join(u.to_bytes(2, "big") for u in units)
