"""Each fast path for large buffers against the standard call it stands for.

The native code takes shortcuts for large regular input (pybase64, in-place cipher work,
package text written and read straight from its strs). Every case here computes the
expected outcome, value or exception, with the plain standard-library/pycryptodome call
and demands the very same from the product.
"""
import array
import base64
import os
import random

import pytest

from vantorel import utilities

BIG = 3 * 4096 + 1  # above the size from which pybase64 takes over


def outcome(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as e:  # the type and the text are what must match
        return (type(e), str(e))


def std_b64e(b):
    return base64.b64encode(b).decode("utf-8")


def std_b64d(s):
    return base64.b64decode(s.encode("utf-8"))


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


rng = random.Random(1234)
data = bytes(rng.randrange(256) for _ in range(BIG))
text = std_b64e(data)


def spliced(at, piece, cut=0):
    return text[:at] + piece + text[at + cut:]


@pytest.mark.parametrize("value", [
    b"", b"x", data[:4095], data[:4096], data[:4097], data, bytearray(data), memoryview(data),
    memoryview(data)[::2], BytesSub(data), array.array("i", range(3000)), os.urandom(1 << 20),
    "not bytes" * 1000, None, 12345,
], ids=lambda v: f"{type(v).__name__}-{len(v) if hasattr(v, '__len__') else v}")
def test_b64e_is_the_standard_encoding(value):
    assert outcome(utilities.b64e, value) == outcome(std_b64e, value)


@pytest.mark.parametrize("value", [
    "", text, text[:4096], text[:4100], text[:-4], std_b64e(os.urandom(1 << 20)),
    StrSub(text),
    # white space and line breaks are skipped
    spliced(5000, " "), spliced(5000, "\n"), spliced(len(text), "\r\n"), " " + text,
    base64.encodebytes(data).decode(),
    # characters outside the alphabet are dropped, never translated
    spliced(100, "-"), spliced(100, "_", 1), spliced(100, "-_", 2), text.replace("+", "-").replace("/", "_"),
    spliced(7, "é"), spliced(7, "\u20ac", 4), spliced(7, "\x00"),
    # padding in every wrong place
    text.rstrip("="), text + "=", text + "==", text + "====", spliced(4000, "===="), spliced(4000, "=", 1),
    text[:4096] + "QQ==" + text[:4096], text[:4096] + "Q===", text[:4096] + "A",
    # bits past the last byte that a canonical encoder leaves zero
    text[:4096] + "QR==", text[:4096] + "QUJ=",
    # lengths that are no multiple of four
    text[:4097], text[:4098], text[:4099],
    # not text at all
    text.encode(), None, 42, "\ud800" * 4096,
], ids=lambda v: f"{type(v).__name__}-{len(v) if hasattr(v, '__len__') else v}")
def test_b64d_is_the_standard_lenient_decoding(value):
    assert outcome(utilities.b64d, value) == outcome(std_b64d, value)


def test_b64d_random_corruptions_match_the_standard_library():
    alphabet = "ABCxyz019+/=-_ \n\t.é"
    for trial in range(300):
        chars = list(text[: 4096 + trial % 9])
        for _ in range(rng.randrange(1, 4)):
            chars.insert(rng.randrange(len(chars) + 1), rng.choice(alphabet))
        if trial % 3 == 0:
            del chars[rng.randrange(len(chars))]
        s = "".join(chars)
        assert outcome(utilities.b64d, s) == outcome(std_b64d, s), s[-12:]


def test_b64_round_trip_of_random_sizes():
    for n in [0, 1, 2, 3, 4095, 4096, 4097, 3 * 4096, 65537, 1 << 20]:
        b = os.urandom(n)
        s = utilities.b64e(b)
        assert s == std_b64e(b)
        assert utilities.b64d(s) == b
