"""What every fuzz target shares: the time budget, the outcome of a call, independent
reference implementations built from the standard library and pycryptodome alone, and the
strategies that make near-valid input (valid documents with one thing changed) as well as
random input.

Budget: each target runs batches of Hypothesis examples until FUZZ_SECONDS (default 15)
have passed, or FUZZ_EXAMPLES examples when that is set. Every example has a deadline of
FUZZ_DEADLINE_MS (default 5000); a hang is caught by pytest-timeout and, should the
interpreter itself be stuck, by the faulthandler watchdog that conftest.py arms.
"""

import base64
import json
import os
import random
import time
from datetime import timedelta

from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

# The test suite's oracle: outcomes, and references built from the standard library and
# pycryptodome alone.
# (Re-exported for the fuzz targets, hence the noqa marks.)
from oracle import attempt, outcome, pbkdf2, seal, unseal  # noqa: F401
from oracle import b64d as ref_b64d  # noqa: F401
from oracle import b64e as ref_b64e  # noqa: F401
from oracle import decrypt_package as ref_decrypt_package  # noqa: F401
from oracle import derive_key as ref_derive_key  # noqa: F401
from oracle import load_package as ref_load_package  # noqa: F401

FUZZ_SECONDS = float(os.environ.get("FUZZ_SECONDS", "15"))
FUZZ_EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "0"))
DEADLINE_MS = int(os.environ.get("FUZZ_DEADLINE_MS", "5000"))
BATCH = 50

FUZZ = settings(
    max_examples=BATCH,
    deadline=timedelta(milliseconds=DEADLINE_MS),
    database=None,
    phases=[Phase.generate, Phase.shrink],
    print_blob=True,
    suppress_health_check=list(HealthCheck),
)


def fuzz(*strategies):
    """Decorator for a property: `@fuzz(st_a, st_b) def test_x(a, b): ...` becomes a test
    that runs the property on fresh examples, batch after batch, for the time budget."""

    def wrap(prop):
        counter = {"n": 0}

        @FUZZ
        @given(st.tuples(*strategies))
        def one(args):
            counter["n"] += 1
            prop(*args)

        def test():
            end = time.monotonic() + FUZZ_SECONDS
            while True:
                one()
                if FUZZ_EXAMPLES and counter["n"] >= FUZZ_EXAMPLES:
                    break
                if not FUZZ_EXAMPLES and time.monotonic() >= end:
                    break
            print(f"{prop.__name__}: {counter['n']} examples")

        test.__name__ = prop.__name__
        test.__doc__ = prop.__doc__
        return test

    return wrap


# ------------------------------------------------------------------ outcomes


def catch(fn, *args, **kwargs):
    """(value, None) or (None, exception)."""
    try:
        return fn(*args, **kwargs), None
    except Exception as e:
        return None, e


def check_allowed(result, allowed, what):
    """A failing outcome must be one of the exception types listed for the entry point."""
    if result[0] != "ok":
        assert issubclass(result[0], allowed), f"{what}: {result[0].__name__}: {result[1]} is not a listed outcome"


# ------------------------------------------------------------------ references


def ref_from_json(keyinfo_class, js):
    return keyinfo_class(**json.loads(js))


def ref_key_from_keyfile_text(keyinfo_class, keyfile_content, password):
    keyfile = json.loads(keyfile_content)
    record = ref_from_json(keyinfo_class, keyfile["keyinfo"])
    return ref_derive_key(password, record)


def ref_master_key_file(path):
    with open(path, "r") as f:
        return bytes.fromhex(f.read().strip())


# ------------------------------------------------------------------ strategies


def seeded_bytes(n, seed):
    return random.Random(seed).randbytes(n)


# Sizes that reach every path: tiny, around the size from which pybase64 takes over
# (4096 characters, 3072 bytes), around the 4096-byte probe of the package reader, and
# now and then past the 1 MiB from which buffers are pages of their own.
sizes = st.one_of(
    st.integers(0, 48),
    st.sampled_from([3071, 3072, 3073, 3075, 4095, 4096, 4097, 1 << 20, (1 << 20) + 1, (3 << 20) + 1]),
    st.integers(2900, 6200),
    st.integers(0, 40000),
    st.integers(0, 300000),
)


@st.composite
def data_bytes(draw, size=sizes):
    return seeded_bytes(draw(size), draw(st.integers(0, 2**32 - 1)))


# Characters that base64 and hex readers treat in every way there is: ASCII white space
# (skipped), other white space (kept, or removed by strip), the URL-safe alphabet
# (dropped), padding, non-ASCII letters and digits, a BOM, NUL, a lone surrogate.
odd_chars = st.sampled_from(
    [
        " ",
        "\n",
        "\r",
        "\t",
        "\x0b",
        "\x0c",
        "\r\n",
        "\x1c",
        "\x1f",
        "\x85",
        "\xa0",
        "\u2003",
        "\u2028",
        "\u3000",
        "-",
        "_",
        "=",
        "==",
        "===",
        "====",
        ".",
        "+",
        "/",
        "\x00",
        "\ufeff",
        "é",
        "\u20ac",
        "\U0001f600",
        "Ａ",
        "０",
        "٣",
        "\ud800",
        "\udcff",
        "g",
        "G",
        "0x",
        "x",
        "\\",
    ]
)
any_char = st.one_of(odd_chars, st.characters(), st.characters(max_codepoint=127))


@st.composite
def mutated_text(draw, text):
    """`text` with a few edits: insertions of odd characters, deletions, replacements,
    truncation, doubling, case changes."""
    for _ in range(draw(st.integers(0, 4))):
        op = draw(st.sampled_from(["insert", "delete", "replace", "truncate", "case", "double", "prefix", "suffix"]))
        n = len(text)
        at = draw(st.one_of(st.integers(0, n), st.sampled_from([0, n, max(0, n - 1), max(0, n - 2), min(n, 4096)])))
        if op == "insert":
            text = text[:at] + draw(any_char) + text[at:]
        elif op == "delete" and n:
            text = text[:at] + text[at + draw(st.integers(1, 4)) :]
        elif op == "replace" and n:
            text = text[:at] + draw(any_char) + text[at + 1 :]
        elif op == "truncate":
            text = text[:at]
        elif op == "case":
            text = text.swapcase() if draw(st.booleans()) else text.upper()
        elif op == "double":
            text = text[:at] + text[at : at + draw(st.integers(1, 8))] + text[at:]
        elif op == "prefix":
            text = draw(any_char) + text
        elif op == "suffix":
            text = text + draw(any_char)
    return text


@st.composite
def b64_texts(draw):
    """Base64 text of some bytes, as it is or near it: broken by white space, padding in
    the wrong place, other alphabets, truncated."""
    raw = draw(data_bytes())
    text = ref_b64e(raw)
    form = draw(st.sampled_from(["plain", "mutated", "urlsafe", "lines"]))
    if form == "urlsafe":
        text = base64.urlsafe_b64encode(raw).decode()
    elif form == "lines":
        text = base64.encodebytes(raw).decode()
    if form != "plain" or draw(st.booleans()):
        text = draw(mutated_text(text))
    return text


class StrSub(str):
    pass


junk_values = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.binary(max_size=64),
    st.lists(st.integers(), max_size=3),
    st.dictionaries(st.text(max_size=5), st.integers(), max_size=3),
)


@st.composite
def hex_texts(draw, key):
    """The hex text of `key` as it is or near it (upper case, white space between and
    inside pairs, other characters, an odd number of digits), or the text of a key of
    another length."""
    if draw(st.integers(0, 5)) == 0:
        key = seeded_bytes(
            draw(st.sampled_from([0, 1, 15, 16, 17, 23, 24, 31, 32, 33, 48, 64])), draw(st.integers(0, 99))
        )
    text = key.hex()
    form = draw(st.sampled_from(["plain", "upper", "spaced", "mutated", "mutated"]))
    if form == "upper":
        text = text.upper()
    elif form == "spaced":
        sep = draw(st.sampled_from([" ", "\n", "\t", "\r\n", "  ", "\x0b\x0c"]))
        text = sep.join(text[i : i + 2] for i in range(0, len(text), 2))
        if draw(st.booleans()):
            text = draw(st.sampled_from([" ", "\n", "\t"])) + text + draw(st.sampled_from([" ", "\n", "\r\n"]))
    elif form == "mutated":
        text = draw(mutated_text(text))
    return text


# Key-derivation records: every member right, or one wrong in type or value. Counts are
# kept where a derivation is quick: PBKDF2 takes any size, and an honest count of 10**9 is
# just slow, not an error. Counts of 2**64 and above are refused before any derivation,
# so they stay quick too.
iteration_values = st.one_of(
    st.integers(1, 40),
    st.sampled_from(
        [
            0,
            -1,
            -(2**63),
            2**64,
            2**64 + 1,
            2**65 + 3,
            1.0,
            2.5,
            float("inf"),
            float("nan"),
            True,
            False,
            None,
            "5",
            "",
            [],
            {},
        ]
    ),
)
dklen_values = st.one_of(
    st.sampled_from([32, 32, 32, 16, 24]),
    st.integers(-3, 70),
    st.sampled_from([1.0, 32.5, float("nan"), True, None, "32", [], {}]),
)
# The same, for members of JSON documents.
json_junk = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.text(max_size=8),
    st.lists(st.integers(), max_size=3),
    st.dictionaries(st.text(max_size=5), st.integers(), max_size=3),
)
salt_values = st.one_of(st.just(None), b64_texts(), json_junk)


@st.composite
def keyfile_texts(draw, password, iterations=None):
    """(keyfile text, the key it gives with `password`, or None when the record is not a
    clean one). The record and the keyfile are written by the JSON writer, then changed."""
    salt = seeded_bytes(16, draw(st.integers(0, 2**32 - 1)))
    count = iterations if iterations is not None else draw(st.integers(1, 30))
    record = {"salt": ref_b64e(salt), "iterations": count, "dklen": 32, "prf": "PBKDF2-HMAC-SHA256"}
    clean = True
    for _ in range(draw(st.integers(0, 2))):
        clean = False
        change = draw(st.sampled_from(["drop", "extra", "iterations", "dklen", "salt", "prf"]))
        if change == "drop":
            record.pop(draw(st.sampled_from(["salt", "iterations", "dklen", "prf"])), None)
        elif change == "extra":
            record[draw(st.sampled_from(["x", "", "self", "salt ", "Salt", "created_at"]))] = draw(json_junk)
        elif change == "iterations":
            record["iterations"] = draw(iteration_values)
        elif change == "dklen":
            record["dklen"] = draw(dklen_values)
        elif change == "salt":
            record["salt"] = draw(st.one_of(st.just(ref_b64e(salt)[:-2]), salt_values))
        elif change == "prf":
            record["prf"] = draw(st.one_of(json_junk, st.text(max_size=10)))
    record_text = json.dumps(record)
    form = draw(
        st.sampled_from(
            [
                "string",
                "string",
                "string",
                "object",
                "missing",
                "array",
                "text-mutated",
                "record-mutated",
                "not-object",
                "bigint",
                "deep",
            ]
        )
    )
    keyfile = {"keyinfo": record_text, "created_at": "2024-01-01T00:00:00+00:00"}
    if form == "object":
        keyfile["keyinfo"] = record
    elif form == "missing":
        del keyfile["keyinfo"]
    elif form == "array":
        keyfile["keyinfo"] = [record_text]
    elif form == "record-mutated":
        keyfile["keyinfo"] = draw(mutated_text(record_text))
    elif form == "bigint":
        keyfile["keyinfo"] = record_text.replace(
            f'"iterations": {json.dumps(record.get("iterations"))}',
            '"iterations": ' + "7" * draw(st.integers(4301, 4400)),
        )
    elif form == "deep":
        keyfile["keyinfo"] = nested(draw)
    indent = draw(st.sampled_from([None, None, 2]))
    text = json.dumps(keyfile, indent=indent)
    if form == "not-object":
        text = json.dumps(draw(st.sampled_from([[keyfile], record_text, 5, None, "keyinfo"])))
    elif form == "text-mutated":
        text = draw(mutated_text(text))
    if form != "string" or not clean or not isinstance(count, int):
        return text, None
    return text, pbkdf2(password, salt, count)


def nested(draw):
    """Arrays nested well within or far beyond the interpreter's recursion limit (near it,
    whether the parser runs out depends on how deep the caller's own stack is)."""
    depth = draw(st.sampled_from([50, 400, 20000, 100000]))
    return "[" * depth + "]" * draw(st.sampled_from([0, 1, depth]))


passwords = st.one_of(st.sampled_from(["pw", "", "pässwörd", "\U0001f511"]), st.text(max_size=12))


# ------------------------------------------------------------------ package texts


def package_layouts(draw, package):
    """The package document laid out in one of the ways a reader must accept."""
    form = draw(
        st.sampled_from(
            [
                "one-line",
                "one-line",
                "indented",
                "indent4",
                "compact",
                "sorted",
                "shuffled",
                "crlf",
                "no-version",
                "extra",
            ]
        )
    )
    if form == "indented":
        return json.dumps(package, indent=2)
    if form == "indent4":
        return json.dumps(package, indent=4)
    if form == "compact":
        return json.dumps(package, separators=(",", ":"))
    if form == "sorted":
        return json.dumps(package, sort_keys=True)
    if form == "shuffled":
        items = list(package.items())
        random.Random(draw(st.integers(0, 999))).shuffle(items)
        return json.dumps(dict(items))
    if form == "crlf":
        return json.dumps(package, indent=2).replace("\n", "\r\n")
    if form == "no-version":
        return json.dumps({k: v for k, v in package.items() if k not in ("version", "cipher")})
    if form == "extra":
        return json.dumps({**package, "comment": draw(st.text(max_size=8))})
    return json.dumps(package)


@st.composite
def packages(draw, key, junk=json_junk):
    """(package dictionary, plaintext): a package sealed under `key` (or a key of another
    length when that one has none), maybe with one member changed: decoded and altered,
    retyped, dropped, or its text edited."""
    data = draw(data_bytes())
    package = seal(key, data)
    for _ in range(draw(st.integers(0, 2))):
        member = draw(st.sampled_from(["nonce", "tag", "ciphertext", "version", "cipher"]))
        change = draw(st.sampled_from(["flip", "resize", "retype", "drop", "text", "empty"]))
        if member in ("version", "cipher"):
            package[member] = draw(junk)
            continue
        if change == "drop":
            package.pop(member, None)
        elif change == "retype":
            package[member] = draw(junk)
        elif change == "empty":
            package[member] = ""
        elif not isinstance(package.get(member), str):
            continue
        elif change == "text":
            package[member] = draw(mutated_text(package[member]))
        else:
            decoded, error = catch(ref_b64d, package[member])
            if error is not None:
                continue
            raw = bytearray(decoded)
            if change == "flip" and raw:
                at = draw(st.integers(0, len(raw) - 1))
                raw[at] ^= 1 << draw(st.integers(0, 7))
            elif change == "resize":
                cut = draw(st.integers(0, 20))
                raw = raw[:cut] if draw(st.booleans()) else raw + bytes(cut)
            package[member] = ref_b64e(bytes(raw))
    return package, data


@st.composite
def package_bytes(draw, key):
    """The bytes of a package file or upload: a package in some layout, its text or bytes
    edited, or JSON that is no package, or no JSON at all."""
    package, data = draw(packages(key))
    text = package_layouts(draw, package)
    form = draw(
        st.sampled_from(
            [
                "as-is",
                "as-is",
                "as-is",
                "text",
                "bytes",
                "bom",
                "version",
                "escape",
                "other-json",
                "random",
                "utf16",
                "deep",
                "bigint",
            ]
        )
    )
    if form == "text":
        text = draw(mutated_text(text))
    elif form == "version":
        text = text.replace(
            '"version": 1',
            '"version": '
            + draw(
                st.sampled_from(
                    [
                        "01",
                        "-1",
                        "1.0",
                        "1e3",
                        "0",
                        "999999999999999999",
                        "9999999999999999999",
                        "true",
                        '"1"',
                        "1" * 5000,
                        "null",
                    ]
                )
            ),
        )
    elif form == "escape" and text.count('"') > 12:
        # One character of a string written as a \u escape, as another writer may do.
        at = draw(st.integers(0, len(text) - 1))
        if text[at].isalnum():
            text = text[:at] + "\\u%04x" % ord(text[at]) + text[at + 1 :]
    elif form == "other-json":
        text = json.dumps(
            draw(
                st.one_of(
                    json_junk,
                    st.lists(st.dictionaries(st.text(max_size=3), st.integers())),
                    st.just([package]),
                    st.just(package.get("ciphertext", "")),
                )
            )
        )
    elif form == "deep":
        text = nested(draw)
    elif form == "bigint":
        text = '{"nonce": ' + "9" * 5000 + "}"
    try:
        raw = text.encode("utf-8", "surrogatepass")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "replace")
    if form == "bytes":
        for _ in range(draw(st.integers(1, 3))):
            at = draw(st.integers(0, len(raw)))
            raw = (
                raw[:at]
                + draw(
                    st.sampled_from(
                        [b"\xff", b"\xc3", b"\x80", b"\xed\xa0\x80", b"\x00", b"\r", b"\xef\xbb\xbf", b'"', b"\\"]
                    )
                )
                + raw[at:]
            )
    elif form == "bom":
        raw = b"\xef\xbb\xbf" + raw
    elif form == "random":
        raw = draw(st.one_of(st.binary(max_size=300), data_bytes()))
    elif form == "utf16":
        raw = text.encode("utf-16", "surrogatepass")
    return raw, data
