import base64
import binascii
import datetime as dt
import os

import pytest

from vantorel.utilities import b64d, b64e, parse_iso, utc_now_iso


@pytest.mark.parametrize("data", [b"", b"a", b"ab", b"abc", bytes(range(256)), os.urandom(3000)])
def test_b64_round_trip_matches_stdlib(data):
    text = b64e(data)
    assert isinstance(text, str)
    assert text == base64.b64encode(data).decode()
    assert "\n" not in text
    assert b64d(text) == data


def test_b64e_lengths_and_bytearray():
    assert len(b64e(bytes(16))) == 24 and b64e(bytes(16)).endswith("==")
    assert len(b64e(bytes(12))) == 16 and "=" not in b64e(bytes(12))
    assert b64e(bytearray(b"xyz")) == "eHl6"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("YW Jj\nZGVm", b"abcdef"),  # white space and line breaks are dropped
        ("YWJj-_ZGVm", b"abcdef"),  # URL-safe characters are dropped, never translated
    ],
)
def test_b64d_is_lenient(text, expected):
    assert b64d(text) == expected


@pytest.mark.parametrize(
    "call, value",
    [
        (b64e, "text"),
        (b64e, None),
        (b64d, b"YWJj"),
        (b64d, None),
        (b64d, "\ud800"),
        (b64d, "YWJ"),
        (b64d, "Y"),
        (parse_iso, 20200101),
        (parse_iso, "not a date"),
    ],
)
def test_errors_are_the_libraries_own(call, value):
    reference = {
        b64e: lambda v: base64.b64encode(v).decode("utf-8"),
        b64d: lambda v: base64.b64decode(v.encode("utf-8")),
        parse_iso: dt.datetime.fromisoformat,
    }[call]
    with pytest.raises(Exception) as expected:
        reference(value)
    with pytest.raises(type(expected.value)) as got:
        call(value)
    assert str(got.value) == str(expected.value)
    if call is b64d and isinstance(value, str) and value.isalpha():
        assert isinstance(got.value, binascii.Error)


def test_utc_now_iso_form():
    before = dt.datetime.now(dt.timezone.utc)
    text = utc_now_iso()
    after = dt.datetime.now(dt.timezone.utc)
    assert text.endswith("+00:00") and text[10] == "T"
    moment = parse_iso(text)
    assert len(text) == (25 if moment.microsecond == 0 else 32)
    assert moment.utcoffset() == dt.timedelta(0)
    assert before <= moment <= after


def test_parse_iso_naive_and_aware():
    assert parse_iso("2024-05-06T07:08:09").tzinfo is None
    assert parse_iso("2024-05-06T07:08:09.000001+00:00") == dt.datetime(2024, 5, 6, 7, 8, 9, 1, tzinfo=dt.timezone.utc)


def test_functions_look_like_python_functions():
    import inspect

    import vantorel.utilities as u

    assert str(inspect.signature(u.b64e)) == "(b: bytes) -> str"
    assert str(inspect.signature(u.parse_iso)) == "(s: str) -> datetime.datetime"
    assert str(inspect.signature(u.utc_now_iso)) == "() -> str"
    assert u.b64d(s="YWJj") == b"abc"
    for name in ("b64e", "b64d", "utc_now_iso", "parse_iso"):
        f = getattr(u, name)
        assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, "vantorel.utilities", None)
