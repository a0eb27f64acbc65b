"""Each fast path for large buffers against the standard call it stands for.

The native code takes shortcuts for large regular input (pybase64, in-place cipher work,
package text written and read straight from its strs). Every case here computes the
expected outcome, value or exception, with the plain standard-library/pycryptodome call
and demands the very same from the product.
"""

import array
import base64
import io
import json
import os
import random
import threading

import pytest
from Crypto.Cipher import AES

import vantorel.encryption as encryption
from oracle import b64d as std_b64d
from oracle import b64e as std_b64e
from oracle import decrypt_package, load_package, outcome, seal, tampered
from vantorel import utilities
from vantorel.encryption import FileEncryptor

BIG = 3 * 4096 + 1  # above the size from which pybase64 takes over


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


rng = random.Random(1234)
data = bytes(rng.randrange(256) for _ in range(BIG))
text = std_b64e(data)


def spliced(at, piece, cut=0):
    return text[:at] + piece + text[at + cut :]


@pytest.mark.parametrize(
    "value",
    [
        b"",
        b"x",
        data[:4095],
        data[:4096],
        data[:4097],
        data,
        bytearray(data),
        memoryview(data),
        memoryview(data)[::2],
        BytesSub(data),
        array.array("i", range(3000)),
        os.urandom(1 << 20),
        "not bytes" * 1000,
        None,
        12345,
    ],
    ids=lambda v: f"{type(v).__name__}-{len(v) if hasattr(v, '__len__') else v}",
)
def test_b64e_is_the_standard_encoding(value):
    assert outcome(utilities.b64e, value) == outcome(std_b64e, value)


@pytest.mark.parametrize(
    "value",
    [
        "",
        text,
        text[:4096],
        text[:4100],
        text[:-4],
        std_b64e(os.urandom(1 << 20)),
        StrSub(text),
        # white space and line breaks are skipped
        spliced(5000, " "),
        spliced(5000, "\n"),
        spliced(len(text), "\r\n"),
        " " + text,
        base64.encodebytes(data).decode(),
        # characters outside the alphabet are dropped, never translated
        spliced(100, "-"),
        spliced(100, "_", 1),
        spliced(100, "-_", 2),
        text.replace("+", "-").replace("/", "_"),
        spliced(7, "é"),
        spliced(7, "\u20ac", 4),
        spliced(7, "\x00"),
        # padding in every wrong place
        text.rstrip("="),
        text + "=",
        text + "==",
        text + "====",
        spliced(4000, "===="),
        spliced(4000, "=", 1),
        text[:4096] + "QQ==" + text[:4096],
        text[:4096] + "Q===",
        text[:4096] + "A",
        # bits past the last byte that a canonical encoder leaves zero
        text[:4096] + "QR==",
        text[:4096] + "QUJ=",
        # lengths that are no multiple of four
        text[:4097],
        text[:4098],
        text[:4099],
        # not text at all
        text.encode(),
        None,
        42,
        "\ud800" * 4096,
    ],
    ids=lambda v: f"{type(v).__name__}-{len(v) if hasattr(v, '__len__') else v}",
)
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


# ---------------------------------------------------------------- packages

KEY = bytes(range(32))
NONCE = bytes(range(100, 116))
MIB = 1 << 20
# Around the sizes where the native code changes its strategy: pybase64 from 4096 bytes,
# buffers of their own from 1 MiB, base64 made in pieces of 3 MiB.
SIZES = [0, 1, 2, 3, 4095, 4096, MIB - 1, MIB, 3 * MIB - 1, 3 * MIB, 3 * MIB + 1, 6 * MIB + 2]


class FixedNonceAES:
    """AES whose GCM nonce is fixed, so that a package can be compared byte for byte."""

    MODE_GCM = AES.MODE_GCM

    @staticmethod
    def new(*args, **kwargs):
        kwargs.setdefault("nonce", NONCE)
        return AES.new(*args, **kwargs)


def reference_package(data, key=KEY):
    """The plain steps (encrypt_and_digest, base64 of each part, the dict in its order)
    under the fixed nonce."""
    return seal(key, data, nonce=NONCE)


@pytest.fixture
def fixed_nonce(monkeypatch):
    monkeypatch.setattr(encryption, "AES", FixedNonceAES)


@pytest.fixture(scope="module")
def payload():
    return os.urandom(SIZES[-1])


@pytest.mark.parametrize("n", SIZES)
def test_package_file_is_the_plain_package_and_json_dump(tmp_path, fixed_nonce, payload, n):
    src, out = tmp_path / "model.pt", tmp_path / "model.enc"
    src.write_bytes(payload[:n])
    package = FileEncryptor.encrypt_file_to_package(str(src), str(out), KEY)
    want = reference_package(payload[:n])
    assert list(package.items()) == list(want.items())
    assert all(type(v) is type(want[k]) for k, v in package.items())
    assert out.read_bytes() == json.dumps(want).encode()
    assert src.read_bytes() == payload[:n]  # the input is read, never touched


@pytest.mark.parametrize("n", [0, 5000, MIB, 3 * MIB + 7])
@pytest.mark.parametrize("skip", [0, 3])
def test_stream_package_is_the_plain_package(fixed_nonce, payload, n, skip):
    stream = io.BytesIO(payload[:n])
    stream.seek(skip)
    package = FileEncryptor.encrypt_file_to_package(stream, None, KEY)
    assert package == reference_package(payload[skip : max(n, skip)])
    assert stream.getvalue() == payload[:n]  # the caller's bytes are not encrypted in place


class OddStream(io.BytesIO):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def read(self, *args):
        return self.value


@pytest.mark.parametrize(
    "value",
    [
        bytearray(b"x" * 5000),
        memoryview(b"y" * 5000),
        BytesSub(b"z" * 5000),
        "text",
        None,
        12,
        array.array("d", [1.5] * 700),
    ],
    ids=lambda v: type(v).__name__,
)
def test_whatever_a_stream_returns_is_encrypted_or_refused_as_encrypt_and_digest_does(fixed_nonce, value):
    kept = bytes(value) if isinstance(value, (bytearray, array.array)) else None
    got = outcome(FileEncryptor.encrypt_file_to_package, OddStream(value), None, KEY)
    assert got == outcome(reference_package, value)
    if kept is not None:
        assert bytes(value) == kept  # a buffer the stream handed out is not overwritten


def test_input_that_is_not_a_regular_file_is_read_whole(tmp_path, fixed_nonce, payload):
    """A FIFO has no size to read into: it is read to its end all the same."""
    data = payload[: 2 * MIB + 3]
    path = tmp_path / "pipe"
    os.mkfifo(path)
    writer = threading.Thread(target=lambda: path.write_bytes(data))
    writer.start()
    try:
        assert FileEncryptor.encrypt_file_to_package(str(path), None, KEY) == reference_package(data)
    finally:
        writer.join(10)


def test_replaced_helpers_are_called_as_the_plain_steps_call_them(tmp_path, monkeypatch, fixed_nonce, payload):
    """With b64e, open or json.dump replaced, each is called with what the plain code passes."""
    data = payload[: 2 * MIB + 5]
    src, out = tmp_path / "model.pt", tmp_path / "model.enc"
    src.write_bytes(data)
    seen = []

    def b64e(b):
        seen.append(("b64e", type(b)))
        return std_b64e(b)

    def my_open(*args, **kwargs):
        seen.append(("open", args[1:]))
        return open(*args, **kwargs)

    class MyJson:
        @staticmethod
        def dump(obj, fp):
            seen.append(("dump", type(fp).__name__))
            json.dump(obj, fp)

    monkeypatch.setattr(encryption, "b64e", b64e)
    monkeypatch.setattr(encryption, "open", my_open, raising=False)
    monkeypatch.setattr(encryption, "json", MyJson)
    package = FileEncryptor.encrypt_file_to_package(str(src), str(out), KEY)
    assert package == reference_package(data)
    assert out.read_bytes() == json.dumps(package).encode()
    assert seen == [("open", ("rb",)), ("b64e", bytes), ("b64e", bytes), ("b64e", bytes), ("dump", "TextIOWrapper")]


def package_text(data, indent=None, key=KEY):
    return json.dumps(reference_package(data, key), indent=indent)


ONE = package_text(os.urandom(5000))
IND = package_text(os.urandom(5000), indent=2)
BIG_ONE = package_text(os.urandom(MIB + 3))


def edited(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


LOAD_CASES = {
    "one line": ONE,
    "indented": IND,
    "one line, large": BIG_ONE,
    "empty ciphertext": package_text(b""),
    "tiny": package_text(b"ab"),
    "line end after": ONE + "\n",
    "blank after": ONE + " ",
    "CR LF": IND.replace("\n", "\r\n"),
    "byte-order mark": "\ufeff" + ONE,
    "compact separators": json.dumps(json.loads(ONE), separators=(",", ":")),
    "indent 4": json.dumps(json.loads(ONE), indent=4),
    "members reordered": json.dumps(dict(reversed(list(json.loads(ONE).items())))),
    "member missing": json.dumps({k: v for k, v in json.loads(ONE).items() if k != "tag"}),
    "member added": json.dumps({**json.loads(ONE), "extra": 1}),
    "member added after ciphertext, same tail": ONE[:-1] + ', "x": "y"}',
    "duplicate member": edited(ONE, '"cipher"', '"version": 2, "cipher"'),
    "version 2": edited(ONE, '"version": 1', '"version": 2'),
    "version 0": edited(ONE, '"version": 1', '"version": 0'),
    "version 01": edited(ONE, '"version": 1', '"version": 01'),
    "version -1": edited(ONE, '"version": 1', '"version": -1'),
    "version 1.0": edited(ONE, '"version": 1', '"version": 1.0'),
    "version 1e3": edited(ONE, '"version": 1', '"version": 1e3'),
    "version huge": edited(ONE, '"version": 1', '"version": 123456789012345678901234'),
    "version string": edited(ONE, '"version": 1', '"version": "1"'),
    "version null": edited(ONE, '"version": 1', '"version": null'),
    "cipher escaped": edited(ONE, '"AES-GCM"', '"AES\\u002dGCM"'),
    "cipher with quote": edited(ONE, '"AES-GCM"', '"AES\\"GCM"'),
    "cipher non-ASCII": edited(ONE, '"AES-GCM"', '"AES-GCM\u00e9"'),
    "cipher with DEL": edited(ONE, '"AES-GCM"', '"AES-GCM\x7f"'),
    "nonce with tab": edited(ONE, '"nonce": "', '"nonce": "\t'),
    "ciphertext escaped slash": edited(ONE, '"ciphertext": "', '"ciphertext": "\\/'),
    "ciphertext with newline": edited(ONE, '"ciphertext": "', '"ciphertext": "\n'),
    "ciphertext non-ASCII": edited(ONE, '"ciphertext": "', '"ciphertext": "\u20ac'),
    "ciphertext with DEL": edited(ONE, '"ciphertext": "', '"ciphertext": "\x7f'),
    "ciphertext not a string": json.dumps({**json.loads(ONE), "ciphertext": 5}),
    "truncated": ONE[:-2],
    "no closing brace": ONE[:-1],
    "only a brace": "{",
    "empty file": "",
    "array": "[1, 2, 3]",
    "not JSON": "hello",
    "long head": edited(ONE, '"AES-GCM"', '"' + "A" * 5000 + '"'),
}


@pytest.mark.parametrize("name", list(LOAD_CASES))
def test_load_package_is_json_load(tmp_path, name):
    path = tmp_path / "model.enc"
    path.write_bytes(LOAD_CASES[name].encode("utf-8"))

    def typed(result):
        kind, value = result
        if kind == "ok" and isinstance(value, dict):
            return kind, [(k, type(v), v) for k, v in value.items()]
        return result

    assert typed(outcome(FileEncryptor.load_package_from_file, str(path))) == typed(outcome(load_package, path))


@pytest.mark.parametrize("raw", [b'{"version": 1, "cipher": "\xff"}', ONE.encode()[:60] + b"\xc3" + ONE.encode()[60:]])
def test_load_package_of_invalid_utf8_is_json_load(tmp_path, raw):
    path = tmp_path / "model.enc"
    path.write_bytes(raw)

    assert outcome(FileEncryptor.load_package_from_file, str(path)) == outcome(load_package, path)


def test_load_package_from_a_fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    writer = threading.Thread(target=lambda: path.write_text(ONE))
    writer.start()
    try:
        assert FileEncryptor.load_package_from_file(str(path)) == json.loads(ONE)
    finally:
        writer.join(10)


def altered(package, member, fn):
    return {**package, member: fn(package[member])}


GOOD = reference_package(os.urandom(2 * MIB + 1))
SMALL = reference_package(b"small plaintext")
DECRYPT_CASES = {
    "good": (GOOD, KEY),
    "small": (SMALL, KEY),
    "empty": (reference_package(b""), KEY),
    "wrong key": (GOOD, bytes(32)),
    "key of 31 bytes": (GOOD, KEY[:31]),
    "ciphertext altered": (tampered(GOOD, "ciphertext"), KEY),
    "tag altered": (tampered(GOOD, "tag"), KEY),
    "nonce altered": (tampered(GOOD, "nonce"), KEY),
    "short tag": (altered(GOOD, "tag", lambda t: std_b64e(std_b64d(t)[:12])), KEY),
    "empty nonce": (altered(GOOD, "nonce", lambda t: ""), KEY),
    "ciphertext with line breaks": (
        altered(GOOD, "ciphertext", lambda t: "\n".join(t[i : i + 76] for i in range(0, len(t), 76))),
        KEY,
    ),
    "ciphertext bad padding": (altered(GOOD, "ciphertext", lambda t: t + "="), KEY),
    "ciphertext not text": (altered(GOOD, "ciphertext", lambda t: t.encode()), KEY),
    "ciphertext missing": ({k: v for k, v in GOOD.items() if k != "ciphertext"}, KEY),
}


@pytest.mark.parametrize("name", list(DECRYPT_CASES))
def test_decrypt_package_is_decrypt_and_verify(name):
    package, key = DECRYPT_CASES[name]
    assert outcome(FileEncryptor.decrypt_package_to_memory, package, key) == outcome(decrypt_package, package, key)


def test_decrypted_bytes_are_an_ordinary_bytes_object():
    plain = FileEncryptor.decrypt_package_to_memory(GOOD, KEY)
    assert type(plain) is bytes and plain == decrypt_package(GOOD, KEY)
    assert hash(plain) == hash(bytes(plain)) and plain[:10] + b"" == bytes(plain[:10])


def test_a_ciphertext_held_elsewhere_is_never_decrypted_in_place(monkeypatch):
    """A replaced b64d may hand out bytes it keeps: those must come back unchanged."""
    cache = {}

    def b64d(s):
        return cache.setdefault(s, std_b64d(s))

    monkeypatch.setattr(encryption, "b64d", b64d)
    plain = FileEncryptor.decrypt_package_to_memory(GOOD, KEY)
    assert plain == decrypt_package(GOOD, KEY)
    assert cache[GOOD["ciphertext"]] == std_b64d(GOOD["ciphertext"])


@pytest.mark.parametrize("n", [0, 4097, MIB, 3 * MIB + 2])
def test_file_round_trip_through_the_fast_paths(tmp_path, payload, n):
    src, out = tmp_path / "model.pt", tmp_path / "model.enc"
    src.write_bytes(payload[:n])
    FileEncryptor.encrypt_file_to_package(str(src), str(out), KEY)
    package = FileEncryptor.load_package_from_file(str(out))
    assert package == json.loads(out.read_text(encoding="utf-8"))
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == payload[:n]


# ---------------------------------------------------------------- service

from service_support import import_service, make_client  # noqa: E402


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    main = import_service(tmp_path_factory.mktemp("service-cwd"))
    return main, make_client(main.app)


@pytest.mark.parametrize("n", [0, 5000, MIB + 1])
def test_encrypt_download_is_json_dumps_indent_2(service, fixed_nonce, payload, n):
    main, client = service
    answer = client.post("/encrypt-file", files={"file": ("m.pt", payload[:n])}, data={"master_key_content": KEY.hex()})
    assert answer.status_code == 200
    assert answer.content == json.dumps(reference_package(payload[:n]), indent=2).encode("utf-8")


def test_service_calls_a_replaced_json_as_the_plain_steps_do(service, monkeypatch):
    main, client = service
    calls = []

    class RecordingJson:
        @staticmethod
        def dumps(obj, **kwargs):
            calls.append(("dumps", kwargs))
            return json.dumps(obj, **kwargs)

        @staticmethod
        def loads(text):
            calls.append(("loads", type(text)))
            return json.loads(text)

        @staticmethod
        def dump(obj, fp):
            calls.append(("dump", type(obj)))
            return json.dump(obj, fp)

    monkeypatch.setattr(main, "json", RecordingJson)
    body = client.post(
        "/encrypt-file", files={"file": ("m.pt", b"abc")}, data={"master_key_content": KEY.hex()}
    ).content
    assert json.loads(body)["cipher"] == "AES-GCM"
    plain = client.post("/decrypt-file", files={"file": ("m.enc", body)}, data={"master_key_content": KEY.hex()})
    assert plain.content == b"abc"
    assert calls == [("dumps", {"indent": 2}), ("loads", bytes), ("dump", dict)]


UPLOAD_PLAIN = os.urandom(3000)
UP_ONE = package_text(UPLOAD_PLAIN)
UP_IND = package_text(UPLOAD_PLAIN, indent=2)
UPLOADS = {
    "indented": UP_IND.encode(),
    "one line": UP_ONE.encode(),
    "large": package_text(os.urandom(MIB + 5), indent=2).encode(),
    "CR LF": UP_IND.replace("\n", "\r\n").encode(),
    "byte-order mark": b"\xef\xbb\xbf" + UP_ONE.encode(),
    "UTF-16": UP_ONE.encode("utf-16-le"),
    "line end after": (UP_IND + "\n").encode(),
    "escaped cipher": edited(UP_ONE, '"AES-GCM"', '"AES\\u002dGCM"').encode(),
    "non-ASCII cipher": edited(UP_ONE, '"AES-GCM"', '"AES-GCM\u00e9"').encode(),
    "escaped slash in ciphertext": edited(UP_ONE, '"ciphertext": "', '"ciphertext": "\\/').encode(),
    "line break in ciphertext": edited(UP_ONE, '"ciphertext": "', '"ciphertext": "\n').encode(),
    "version 1.0": edited(UP_IND, '"version": 1', '"version": 1.0').encode(),
    "member added": json.dumps({**json.loads(UP_ONE), "extra": [1]}, indent=2).encode(),
    "member missing": json.dumps({k: v for k, v in json.loads(UP_ONE).items() if k != "nonce"}).encode(),
    "altered": json.dumps(tampered(json.loads(UP_ONE), "ciphertext"), indent=2).encode(),
    "invalid UTF-8": UP_ONE.encode()[:50] + b"\xff" + UP_ONE.encode()[50:],
    "array": b"[1, 2]",
    "not JSON": b"model weights",
    "empty": b"",
}


@pytest.mark.parametrize("name", list(UPLOADS))
def test_decrypt_upload_is_handled_as_json_loads_then_json_dump(service, name):
    main, client = service
    upload = UPLOADS[name]

    def plain_steps():
        stored = json.dumps(json.loads(upload))
        return decrypt_package(json.loads(stored), KEY)

    kind, value = outcome(plain_steps)
    answer = client.post("/decrypt-file", files={"file": ("m.enc", upload)}, data={"master_key_content": KEY.hex()})
    if kind == "ok":
        assert (answer.status_code, answer.content) == (200, value)
    else:
        assert (answer.status_code, answer.json()) == (500, {"detail": value})
