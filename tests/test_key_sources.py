"""Decryption of a package file with the key taken from hex text, a hex file or a keyfile."""

import io
import json
import os
import types

import pytest
from Crypto.Cipher import AES

from oracle import outcome, unseal_file
from vantorel.encryption import FileEncryptor
from vantorel.keymanager import KeyInfo, KeyManager

PLAIN = os.urandom(300)
PASSWORD = "pässword"


@pytest.fixture(scope="module")
def c(tmp_path_factory):
    """Packages, keyfiles and master-key files for the table below."""
    d = tmp_path_factory.mktemp("sources")
    record, key = KeyManager.generate_keyinfo(PASSWORD, 1000)
    keyfile = {"keyinfo": record.to_json(), "created_at": "2024-01-01T00:00:00+00:00"}
    short_key = os.urandom(16)

    def file(name, content):
        path = d / name
        (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
        return str(path)

    package = str(d / "model.enc")
    FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), package, key)
    short_package = str(d / "short.enc")
    FileEncryptor.encrypt_file_to_package(io.BytesIO(PLAIN), short_package, short_key)
    return types.SimpleNamespace(
        key=key,
        hex=key.hex(),
        record=record,
        keyfile=keyfile,
        package=package,
        short_package=short_package,
        short_hex=short_key.hex(),
        missing=str(d / "missing"),
        key_file=file("master_key.txt", key.hex()),
        key_file_crlf=file("crlf.txt", key.hex() + "\r\n"),
        key_file_blanks=file("blanks.txt", "  \t" + key.hex() + " \n\n"),
        key_file_bom=file("bom.txt", "\ufeff" + key.hex()),
    )


def ok(c):
    return "ok", PLAIN


# Each row: the keywords of the call, and what it gives (the plaintext, or the outcome of
# the same library call that must fail).
SOURCES = {
    "hex text": (lambda c: dict(master_key_content=c.hex), ok),
    "hex text wins over a missing key file": (lambda c: dict(master_key_content=c.hex, master_key_file=c.missing), ok),
    "empty hex text falls through to the key file": (
        lambda c: dict(master_key_content="", master_key_file=c.key_file),
        ok,
    ),
    "hex text wins over a keyfile that is not JSON": (
        lambda c: dict(master_key_content=c.hex, keyfile_content="{not json", password=None),
        ok,
    ),
    "hex text with blanks between pairs": (
        lambda c: dict(master_key_content=" ".join(c.hex[i : i + 2] for i in range(0, 64, 2))),
        ok,
    ),
    "upper-case hex text": (lambda c: dict(master_key_content=c.hex.upper()), ok),
    "hex text with a line feed": (lambda c: dict(master_key_content=c.hex + "\n"), ok),
    "key file": (lambda c: dict(master_key_file=c.key_file), ok),
    "key file ending in CR LF": (lambda c: dict(master_key_file=c.key_file_crlf), ok),
    "key file with blanks around": (lambda c: dict(master_key_file=c.key_file_blanks), ok),
    "empty key file name falls through to the keyfile": (
        lambda c: dict(master_key_file="", keyfile_content=json.dumps(c.keyfile), password=PASSWORD),
        ok,
    ),
    "keyfile on one line": (lambda c: dict(keyfile_content=json.dumps(c.keyfile), password=PASSWORD), ok),
    "keyfile indented": (lambda c: dict(keyfile_content=json.dumps(c.keyfile, indent=2), password=PASSWORD), ok),
    "keyfile as bytes": (lambda c: dict(keyfile_content=json.dumps(c.keyfile).encode(), password=PASSWORD), ok),
    "keyfile as bytearray": (
        lambda c: dict(keyfile_content=bytearray(json.dumps(c.keyfile).encode()), password=PASSWORD),
        ok,
    ),
    "16-byte hex key": (lambda c: dict(encrypted_path=c.short_package, master_key_content=c.short_hex), ok),
    # failures
    "no key source, package missing": (lambda c: dict(encrypted_path=c.missing), lambda c: outcome(json.loads, None)),
    "empty hex sources and no keyfile": (
        lambda c: dict(master_key_content="", master_key_file=""),
        lambda c: outcome(json.loads, None),
    ),
    "keyfile without password, package missing": (
        lambda c: dict(encrypted_path=c.missing, keyfile_content=json.dumps(c.keyfile)),
        lambda c: outcome(lambda: None.encode("utf-8")),
    ),
    "keyfile already parsed": (
        lambda c: dict(keyfile_content=c.keyfile, password=PASSWORD),
        lambda c: outcome(json.loads, c.keyfile),
    ),
    "keyfile not JSON": (
        lambda c: dict(keyfile_content="{not json", password=PASSWORD),
        lambda c: outcome(json.loads, "{not json"),
    ),
    "keyfile without keyinfo": (
        lambda c: dict(keyfile_content='{"created_at": "x"}', password=PASSWORD),
        lambda c: outcome(lambda: {"created_at": "x"}["keyinfo"]),
    ),
    "keyfile not an object": (
        lambda c: dict(keyfile_content="[1]", password=PASSWORD),
        lambda c: outcome(lambda: json.loads("[1]")["keyinfo"]),
    ),
    "keyinfo not a record": (
        lambda c: dict(keyfile_content=json.dumps({"keyinfo": '{"salt": "c2FsdA=="}'}), password=PASSWORD),
        lambda c: outcome(lambda: KeyInfo(**{"salt": "c2FsdA=="})),
    ),
    "keyinfo parsed into an object": (
        lambda c: dict(keyfile_content=json.dumps({"keyinfo": json.loads(c.record.to_json())}), password=PASSWORD),
        lambda c: outcome(json.loads, json.loads(c.record.to_json())),
    ),
    "wrong password": (
        lambda c: dict(keyfile_content=json.dumps(c.keyfile), password=PASSWORD + "!"),
        lambda c: outcome(unseal_file, KeyManager.derive_key(PASSWORD + "!", c.record), c.package),
    ),
    "another hex key": (
        lambda c: dict(master_key_content="00" * 32),
        lambda c: outcome(unseal_file, bytes(32), c.package),
    ),
    "hex text that is not hex": (
        lambda c: dict(master_key_content="zz" + c.hex[2:]),
        lambda c: outcome(bytes.fromhex, "zz" + c.hex[2:]),
    ),
    "odd number of digits": (lambda c: dict(master_key_content=c.hex[1:]), lambda c: outcome(bytes.fromhex, c.hex[1:])),
    "31-byte hex key": (
        lambda c: dict(master_key_content=c.hex[:62]),
        lambda c: outcome(AES.new, c.key[:31], AES.MODE_GCM),
    ),
    "key file with a byte-order mark": (
        lambda c: dict(master_key_file=c.key_file_bom),
        lambda c: outcome(bytes.fromhex, "\ufeff" + c.hex),
    ),
    "key file missing": (lambda c: dict(master_key_file=c.missing), lambda c: outcome(open, c.missing, "r")),
    "package missing": (
        lambda c: dict(encrypted_path=c.missing, master_key_content=c.hex),
        lambda c: outcome(open, c.missing, "r", encoding="utf-8"),
    ),
}


@pytest.mark.parametrize("kwargs, expected", SOURCES.values(), ids=SOURCES.keys())
def test_key_sources(c, kwargs, expected):
    call = {"encrypted_path": c.package, **kwargs(c)}
    want = expected(c)
    assert want == ("ok", PLAIN) or want[0] != "ok"
    assert outcome(FileEncryptor.decrypt_file_with_keyfile, **call) == want


@pytest.mark.parametrize("flag, stream", [(None, False), (False, False), (0, False), (True, True), (1, True)])
def test_result_forms(c, flag, stream):
    call = dict(encrypted_path=c.package, master_key_content=c.hex)
    if flag is not None:
        call["return_bytes_io"] = flag
    result = FileEncryptor.decrypt_file_with_keyfile(**call)
    if stream:
        assert type(result) is io.BytesIO and result.tell() == 0 and result.read() == PLAIN
    else:
        assert type(result) is bytes and result == PLAIN


def test_positional_call_on_an_instance(c):
    result = FileEncryptor().decrypt_file_with_keyfile(c.package, json.dumps(c.keyfile), PASSWORD, True)
    assert result.getvalue() == PLAIN
