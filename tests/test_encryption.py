import binascii
import inspect
import io
import json
import math
import os
import pathlib
from typing import Any, Dict, Optional

import pytest
from Crypto.Cipher import AES

import vantorel.encryption as encryption
from oracle import b64d, b64e, decrypt_package, load_package, outcome, seal, tampered
from vantorel.encryption import FileEncryptor

KEY = bytes(range(32))


# The class docstring is given character for character, on every interpreter (3.13's
# compiler would strip the indentation of one written in source).
FILE_ENCRYPTOR_DOC = "\n".join(
    [
        "",
        "    使用 master_key 对文件进行 AES-GCM 加密/解密。",
        "    输出文件格式（JSON包装，方便传输）:",
        "    {",
        '      "version": 1,',
        '      "cipher": "AES-GCM",',
        '      "nonce": base64,',
        '      "tag": base64,',
        '      "ciphertext": base64',
        "    }",
        "    ",
    ]
)


# The class's operations written in Python with the same docstrings and signatures: the
# interpreter's own layout is the reference.
class ReferenceFileEncryptor:
    @staticmethod
    def encrypt_file_to_package(input_path: str | io.BytesIO, output_path: str, master_key: bytes): ...

    @staticmethod
    def decrypt_package_to_memory(package: Dict[str, Any], master_key: bytes) -> bytes: ...

    @staticmethod
    def load_package_from_file(path: str) -> Dict[str, Any]: ...

    @staticmethod
    def decrypt_file_with_keyfile(
        encrypted_path: str,
        keyfile_content: Optional[str] = None,
        password: Optional[str] = None,
        return_bytes_io: bool = False,
        master_key_content: Optional[str] = None,
        master_key_file: Optional[str] = None,
    ) -> bytes:
        """
        便捷方法：直接从 keyfile 的内容解密文件。

        参数:
            encrypted_path: 加密文件（JSON 包装）的路径
            keyfile_content: keyfile 的 JSON 文本内容
            password: keyfile 对应的密码
            return_bytes_io: 是否以 io.BytesIO 的形式返回结果
            master_key_content: 十六进制文本形式的 master_key，给出时优先使用
            master_key_file: 保存十六进制 master_key 的文件路径

        返回:
            return_bytes_io 为 False 时返回解密后的 bytes；
            return_bytes_io 为 True 时返回包含解密内容的 io.BytesIO 对象

        异常:
            解密过程中出现其他错误时抛出异常
        """


OPERATIONS = [
    "encrypt_file_to_package",
    "decrypt_package_to_memory",
    "load_package_from_file",
    "decrypt_file_with_keyfile",
]


# How the input is read, written with the standard library: with the oracle's cipher
# steps, the source of every expected encryption error.
def reference_read(input_path):
    if isinstance(input_path, io.BytesIO):
        return input_path.read()
    with open(input_path, "rb") as f:
        return f.read()


@pytest.fixture
def plain(tmp_path):
    path = tmp_path / "model.pt"
    path.write_bytes(os.urandom(1000) + b"\0\n\r\xff")
    return path


# ---- the module and the class ------------------------------------------------------------


def test_class_layout_docstrings_and_signatures():
    assert FileEncryptor.__doc__ == FILE_ENCRYPTOR_DOC
    assert len(FILE_ENCRYPTOR_DOC.split("\n")) == 11
    assert (FileEncryptor.__module__, FileEncryptor.__qualname__) == ("vantorel.encryption", "FileEncryptor")
    assert FileEncryptor.__bases__ == (object,)
    assert [name for name in vars(FileEncryptor) if not name.startswith("__")] == OPERATIONS
    for name in OPERATIONS:
        ours, ref = getattr(FileEncryptor, name), getattr(ReferenceFileEncryptor, name)
        assert isinstance(vars(FileEncryptor)[name], staticmethod)
        assert inspect.signature(ours) == inspect.signature(ref)
        assert ours.__annotations__ == ref.__annotations__
        assert ours.__doc__ == ref.__doc__
        assert (ours.__name__, ours.__qualname__, ours.__module__) == (
            name,
            f"FileEncryptor.{name}",
            "vantorel.encryption",
        )
    assert inspect.signature(FileEncryptor.encrypt_file_to_package).parameters["input_path"].annotation == (
        str | io.BytesIO
    )


# ---- round trips ---------------------------------------------------------------------------


def test_file_round_trip(plain, tmp_path):
    out = tmp_path / "model.enc"
    package = FileEncryptor.encrypt_file_to_package(str(plain), str(out), KEY)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == plain.read_bytes()
    loaded = FileEncryptor.load_package_from_file(str(out))
    assert loaded == package
    assert FileEncryptor().decrypt_package_to_memory(loaded, KEY) == plain.read_bytes()


def test_stream_is_read_from_its_position_to_its_end(plain):
    data = plain.read_bytes()
    stream = io.BytesIO(b"skipped" + data)
    stream.seek(7)
    package = FileEncryptor.encrypt_file_to_package(stream, None, KEY)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == data
    assert stream.tell() == len(data) + 7 and not stream.closed

    class Stream(io.BytesIO):
        pass

    package = FileEncryptor.encrypt_file_to_package(Stream(data), None, KEY)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == data


def test_empty_input(tmp_path):
    empty, out = tmp_path / "empty", tmp_path / "empty.enc"
    empty.write_bytes(b"")
    package = FileEncryptor.encrypt_file_to_package(str(empty), str(out), KEY)
    assert package["ciphertext"] == ""
    assert out.stat().st_size == 125
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == b""
    assert (
        FileEncryptor.decrypt_package_to_memory(FileEncryptor.encrypt_file_to_package(io.BytesIO(), "", KEY), KEY)
        == b""
    )


def test_every_encryption_draws_a_new_nonce():
    a = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"same"), None, KEY)
    b = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"same"), None, KEY)
    assert all(a[m] != b[m] for m in ("nonce", "tag", "ciphertext"))
    assert FileEncryptor.decrypt_package_to_memory(a, KEY) == FileEncryptor.decrypt_package_to_memory(b, KEY)


@pytest.mark.parametrize("size", [16, 24])
def test_aes_128_and_192_keys(size):
    key = os.urandom(size)
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"short key"), None, key)
    assert FileEncryptor.decrypt_package_to_memory(package, key) == b"short key"


@pytest.mark.parametrize("path_type", [str, os.fsencode, pathlib.Path])
def test_paths_of_every_kind(plain, tmp_path, path_type):
    out = tmp_path / "out.enc"
    FileEncryptor.encrypt_file_to_package(path_type(str(plain)), path_type(str(out)), KEY)
    package = FileEncryptor.load_package_from_file(path_type(str(out)))
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == plain.read_bytes()


def test_raw_bytes_are_a_file_name_not_data(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").write_bytes(b"in the file")
    package = FileEncryptor.encrypt_file_to_package(b"data", None, KEY)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == b"in the file"


@pytest.mark.parametrize("output", [None, ""])
def test_no_output_path_writes_nothing(tmp_path, plain, output, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    package = FileEncryptor.encrypt_file_to_package(str(plain), output, KEY)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == plain.read_bytes()
    assert sorted(os.listdir(tmp_path)) == before


def test_encrypting_a_file_in_place(plain):
    data = plain.read_bytes()
    package = FileEncryptor.encrypt_file_to_package(str(plain), str(plain), KEY)
    assert FileEncryptor.load_package_from_file(str(plain)) == package
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == data


# ---- the package document --------------------------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 100, 4097])
def test_package_file_layout(tmp_path, n):
    out = tmp_path / "p.enc"
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(os.urandom(n)), str(out), KEY)
    raw = out.read_bytes()
    assert len(raw) == 125 + 4 * math.ceil(n / 3)
    assert raw.decode("ascii") == json.dumps(package)
    assert b"\n" not in raw and raw.startswith(b'{"version": 1, "cipher": "AES-GCM", "nonce": "')
    assert type(package) is dict and list(package) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    assert package["version"] == 1 and type(package["version"]) is int and package["cipher"] == "AES-GCM"
    for member, size in (("nonce", 16), ("tag", 16), ("ciphertext", n)):
        assert package[member] == b64e(b64d(package[member])) and len(b64d(package[member])) == size
    assert len(package["nonce"]) == len(package["tag"]) == 24


def test_cipher_calls(monkeypatch):
    calls = []

    class Recorder:
        MODE_GCM = AES.MODE_GCM

        @staticmethod
        def new(*args, **kwargs):
            calls.append((args, kwargs))
            return AES.new(*args, **kwargs)

    monkeypatch.setattr(encryption, "AES", Recorder)
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"x"), None, KEY)
    FileEncryptor.decrypt_package_to_memory(package, KEY)
    assert calls == [((KEY, AES.MODE_GCM), {}), ((KEY, AES.MODE_GCM), {"nonce": b64d(package["nonce"])})]


# GCM after NIST SP 800-38D, written out: a check of the package format that does not
# trust the cipher library.
def _gf_mult(x, y):
    r, z = 0xE1 << 120, 0
    for i in range(127, -1, -1):
        if (y >> i) & 1:
            z ^= x
        x = (x >> 1) ^ r if x & 1 else x >> 1
    return z


def _ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        y = _gf_mult(y ^ int.from_bytes(data[i : i + 16].ljust(16, b"\0"), "big"), h)
    return y


def _pad(data):
    return data + bytes(-len(data) % 16)


def gcm_open(key, iv, ciphertext):
    """Plaintext and tag of a GCM ciphertext with no additional data."""
    ecb = AES.new(key, AES.MODE_ECB)
    h = int.from_bytes(ecb.encrypt(bytes(16)), "big")
    if len(iv) == 12:
        j0 = iv + b"\0\0\0\1"
    else:
        j0 = _ghash(h, _pad(iv) + bytes(8) + (8 * len(iv)).to_bytes(8, "big")).to_bytes(16, "big")
    counter, plaintext = int.from_bytes(j0[12:], "big"), bytearray()
    for i in range(0, len(ciphertext), 16):
        counter = (counter + 1) % 2**32
        stream = ecb.encrypt(j0[:12] + counter.to_bytes(4, "big"))
        plaintext += bytes(a ^ b for a, b in zip(ciphertext[i : i + 16], stream))
    s = _ghash(h, _pad(ciphertext) + bytes(8) + (8 * len(ciphertext)).to_bytes(8, "big"))
    tag = (int.from_bytes(ecb.encrypt(j0), "big") ^ s).to_bytes(16, "big")
    return bytes(plaintext), tag


def test_the_whole_16_byte_nonce_is_the_gcm_iv():
    data = os.urandom(100)
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(data), None, KEY)
    nonce, tag, ciphertext = (b64d(package[m]) for m in ("nonce", "tag", "ciphertext"))
    assert len(nonce) == 16
    assert AES.new(KEY, AES.MODE_GCM, nonce=nonce).decrypt_and_verify(ciphertext, tag) == data
    assert gcm_open(KEY, nonce, ciphertext) == (data, tag)
    assert gcm_open(KEY, nonce[:12], ciphertext)[1] != tag


@pytest.mark.parametrize(
    "change",
    [
        lambda p: p.update(version=2),
        lambda p: p.update(cipher="ChaCha20"),
        lambda p: (p.pop("version"), p.pop("cipher")),
        lambda p: p.update(extra=[1, 2], comment="x"),
    ],
)
def test_version_cipher_and_further_members_play_no_part(change):
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), None, KEY)
    change(package)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == b"data"


def test_any_layout_of_the_document_loads(tmp_path):
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), None, KEY)
    path = tmp_path / "indented.enc"
    path.write_text(json.dumps(dict(reversed(list(package.items()))), indent=2) + "\r\n", encoding="utf-8")
    assert FileEncryptor.decrypt_package_to_memory(FileEncryptor.load_package_from_file(str(path)), KEY) == b"data"


def test_load_returns_the_parsed_value_untested(tmp_path):
    path = tmp_path / "list.json"
    path.write_text("[1, 2]", encoding="utf-8")
    assert FileEncryptor.load_package_from_file(str(path)) == [1, 2]


# ---- failures -----------------------------------------------------------------------------------


GOOD = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"secret model weights"), None, KEY)


@pytest.mark.parametrize(
    "package, key",
    [
        ({k: v for k, v in GOOD.items() if k != "nonce"}, KEY),
        ({k: v for k, v in GOOD.items() if k != "tag"}, KEY),
        ({"version": 1}, KEY),  # the first missing member is named
        ({**GOOD, "ciphertext": None}, KEY),
        ({**GOOD, "nonce": 16}, KEY),
        ({**GOOD, "tag": "abc"}, KEY),
        ({**GOOD, "ciphertext": "a"}, KEY),
        ({**GOOD, "nonce": ""}, KEY),
        ({**GOOD, "tag": b64e(b64d(GOOD["tag"])[:12])}, KEY),
        (tampered(GOOD, "nonce"), KEY),
        (tampered(GOOD, "tag"), KEY),
        (tampered(GOOD, "ciphertext"), KEY),
        (GOOD, bytes(32)),
        (GOOD, KEY[:31]),
        (GOOD, KEY + b"!"),
        (GOOD, KEY.hex()[:32]),
        (GOOD, None),
        (list(GOOD.values()), KEY),
        ("text", KEY),
    ],
)
def test_decryption_failures_are_the_libraries_own(package, key):
    expected = outcome(decrypt_package, package, key)
    assert expected[0] != "ok"
    assert outcome(FileEncryptor.decrypt_package_to_memory, package, key) == expected


def test_tag_check_failure_is_a_value_error():
    with pytest.raises(ValueError, match="MAC check failed"):
        FileEncryptor.decrypt_package_to_memory(tampered(GOOD, "ciphertext"), KEY)
    with pytest.raises(binascii.Error):
        FileEncryptor.decrypt_package_to_memory({**GOOD, "nonce": "abc"}, KEY)


def _closed():
    stream = io.BytesIO(b"x")
    stream.close()
    return stream


@pytest.mark.parametrize(
    "make_input, key",
    [
        (lambda d: str(d / "missing"), KEY),
        (lambda d: str(d), KEY),  # a folder
        (lambda d: io.BufferedReader(io.BytesIO(b"x")), KEY),  # a file object is not a path
        (lambda d: None, KEY),
        (lambda d: _closed(), KEY),
        (lambda d: io.BytesIO(b"x"), KEY[:31]),
        (lambda d: io.BytesIO(b"x"), KEY + b"!"),
        (lambda d: io.BytesIO(b"x"), KEY.hex()),
        (lambda d: io.BytesIO(b"x"), None),
    ],
)
def test_encryption_failures_are_the_libraries_own_and_write_nothing(tmp_path, make_input, key):
    out = tmp_path / "out.enc"

    expected = outcome(lambda value: seal(key, reference_read(value)), make_input(tmp_path))
    assert expected[0] != "ok"
    assert outcome(FileEncryptor.encrypt_file_to_package, make_input(tmp_path), str(out), key) == expected
    assert not out.exists() and [p.name for p in tmp_path.iterdir()] == []


@pytest.mark.parametrize(
    "make_output",
    [lambda d: d / "no such folder" / "out.enc", lambda d: d],
)
def test_unwritable_output_gives_the_error_of_open(tmp_path, make_output):
    out = str(make_output(tmp_path))
    expected = outcome(open, out, "w", encoding="utf-8")
    assert expected[0] != "ok" and issubclass(expected[0], OSError)
    assert outcome(FileEncryptor.encrypt_file_to_package, io.BytesIO(b"x"), out, KEY) == expected
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "content",
    [None, b"\xff\xfe not utf-8", b"not json", b"", b"\xef\xbb\xbf" + json.dumps(GOOD).encode(), b'{"a": 1'],
)
def test_load_failures_are_the_libraries_own(tmp_path, content):
    path = tmp_path / "package.enc"
    if content is not None:
        path.write_bytes(content)
    expected = outcome(load_package, str(path))
    assert expected[0] != "ok"
    assert outcome(FileEncryptor.load_package_from_file, str(path)) == expected
