"""Fuzz targets of the key and package core: b64d, KeyInfo.from_json,
FileEncryptor.load_package_from_file, decrypt_package_to_memory and the key sources of
decrypt_file_with_keyfile.

Each property computes what the call must give with an independent reference (the
standard library and pycryptodome called directly), demands the very same value or the
very same exception type and text from the product, and checks that a failure is one that
the entry point lists for that input.
"""

import binascii
import io
import json
import os
import tempfile

from hypothesis import strategies as st

from fuzzing import (
    StrSub,
    attempt,
    b64_texts,
    catch,
    check_allowed,
    data_bytes,
    fuzz,
    hex_texts,
    json_junk,
    junk_values,
    keyfile_texts,
    mutated_text,
    outcome,
    package_bytes,
    packages,
    passwords,
    ref_b64d,
    ref_b64e,
    ref_decrypt_package,
    ref_derive_key,
    ref_from_json,
    ref_load_package,
    ref_master_key_file,
    seeded_bytes,
)
from vantorel.encryption import FileEncryptor
from vantorel.keymanager import KeyInfo
from vantorel.utilities import b64d, b64e

KEY = seeded_bytes(32, 7)


def int_digit_limit(e):
    # Well-formed JSON whose number has more digits than the interpreter converts.
    return type(e) is ValueError and "integer string conversion" in str(e)


# ------------------------------------------------------------------ b64d


@fuzz(st.one_of(b64_texts(), b64_texts().map(StrSub), st.text(), junk_values))
def test_b64d(s):
    """b64d is base64.b64decode(s.encode("utf-8")): the same bytes, or the same error,
    one of AttributeError (no encode), UnicodeEncodeError, binascii.Error."""
    got = outcome(b64d, s)
    assert got == outcome(ref_b64d, s)
    check_allowed(got, (AttributeError, UnicodeEncodeError, binascii.Error), "b64d")


@fuzz(data_bytes())
def test_b64d_of_b64e(raw):
    text = b64e(raw)
    assert text == ref_b64e(raw)
    assert b64d(text) == raw


# ------------------------------------------------------------------ KeyInfo.from_json


@st.composite
def record_texts(draw):
    text, _ = draw(keyfile_texts("pw"))
    value, error = catch(json.loads, text)
    js = value["keyinfo"] if isinstance(value, dict) and "keyinfo" in value else text
    form = draw(st.sampled_from(["as-is", "as-is", "bytes", "utf16", "invalid-bytes", "junk", "mutated"]))
    if form == "mutated" and isinstance(js, str):
        return draw(mutated_text(js))
    if form in ("bytes", "invalid-bytes", "utf16") and isinstance(js, str):
        raw = js.encode("utf-16" if form == "utf16" else "utf-8", "surrogatepass")
        if form == "invalid-bytes":
            at = draw(st.integers(0, len(raw)))
            raw = raw[:at] + draw(st.sampled_from([b"\xff", b"\xc3", b"\xed\xa0\x80"])) + raw[at:]
        return draw(st.sampled_from([bytes, bytearray]))(raw)
    if form == "junk":
        return draw(junk_values)
    return js


def from_json_listed(js, e):
    """The failures of from_json for outside input."""
    if isinstance(e, (TypeError, json.JSONDecodeError)):
        return True
    # json.loads decodes bytes before parsing them: bytes that are not text fail there.
    if isinstance(e, UnicodeDecodeError) and isinstance(js, (bytes, bytearray)):
        return True
    return int_digit_limit(e) or isinstance(e, RecursionError)


@fuzz(record_texts())
def test_from_json(js):
    """A record rebuilt from exactly the members that json.loads gives, or the error that
    json.loads or KeyInfo(**value) gives."""
    got, error = attempt(KeyInfo.from_json, js)
    want = outcome(ref_from_json, KeyInfo, js)
    if got[0] == want[0] == "ok":  # by repr: a NaN member is not equal to itself
        assert repr(got[1]) == repr(want[1])
    else:
        assert got == want
    if got[0] == "ok":
        value = json.loads(js)
        record = got[1]
        assert type(record) is KeyInfo
        fields = {"dklen": 32, "prf": "PBKDF2-HMAC-SHA256", **value}
        for name in ("salt", "iterations", "dklen", "prf"):
            got_value = getattr(record, name)
            assert type(got_value) is type(fields[name]) and repr(got_value) == repr(fields[name])
    else:
        assert from_json_listed(js, error), f"from_json: {error!r}"


# ------------------------------------------------------------------ load_package_from_file


@st.composite
def package_files(draw):
    raw, _ = draw(package_bytes(KEY))
    return draw(st.sampled_from(["file"] * 8 + ["missing", "folder"])), raw


def load_listed(e):
    return isinstance(e, (OSError, UnicodeDecodeError, json.JSONDecodeError, RecursionError)) or int_digit_limit(e)


@fuzz(package_files())
def test_load_package_from_file(case):
    """The value json.load gives for the file read as UTF-8, or its error: OSError,
    UnicodeDecodeError, json.JSONDecodeError."""
    kind, raw = case
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.enc")
        if kind == "file":
            with open(path, "wb") as f:
                f.write(raw)
        elif kind == "folder":
            os.mkdir(path)
        got, error = attempt(FileEncryptor.load_package_from_file, path)
        want = outcome(ref_load_package, path)
    if got[0] == "ok":
        assert want[0] == "ok" and type(got[1]) is type(want[1]) and repr(got[1]) == repr(want[1])
    else:
        assert got == want
        assert load_listed(error), f"load_package_from_file: {error!r}"


# ------------------------------------------------------------------ decrypt_package_to_memory

keys = st.one_of(
    st.just(KEY),
    st.just(KEY),
    st.just(bytearray(KEY)),
    st.just(memoryview(KEY)),
    st.builds(seeded_bytes, st.sampled_from([0, 15, 16, 24, 31, 32, 33]), st.integers(0, 9)),
    st.just(KEY.hex()),
    st.none(),
    st.just([1, 2]),
)


@st.composite
def package_values(draw):
    form = draw(st.sampled_from(["package"] * 6 + ["parsed", "junk"]))
    if form == "package":
        return draw(packages(KEY, junk=junk_values))[0]
    if form == "parsed":
        value, _ = catch(json.loads, draw(package_bytes(KEY))[0])
        return value
    return draw(st.one_of(junk_values, st.text(max_size=20)))


@fuzz(package_values(), keys)
def test_decrypt_package_to_memory(package, key):
    """The plaintext that AES-GCM under the decoded nonce gives when the tag checks, or the
    error: KeyError (a member missing), the errors of b64d, binascii.Error, pycryptodome's
    ValueError or TypeError, the TypeError of subscripting a non-mapping."""
    before = json.dumps(package, default=repr)
    got = outcome(FileEncryptor.decrypt_package_to_memory, package, key)
    assert got == outcome(ref_decrypt_package, package, key)
    assert json.dumps(package, default=repr) == before  # the package is only read
    check_allowed(
        got, (KeyError, AttributeError, UnicodeEncodeError, ValueError, TypeError), "decrypt_package_to_memory"
    )


# ------------------------------------------------------------------ decrypt_file_with_keyfile


def ref_decrypt_file_with_keyfile(
    encrypted_path,
    keyfile_content=None,
    password=None,
    return_bytes_io=False,
    master_key_content=None,
    master_key_file=None,
):
    if master_key_content:
        key = bytes.fromhex(master_key_content)
    elif master_key_file:
        key = ref_master_key_file(master_key_file)
    else:
        keyfile = json.loads(keyfile_content)
        key = ref_derive_key(password, ref_from_json(KeyInfo, keyfile["keyinfo"]))
    data = ref_decrypt_package(ref_load_package(encrypted_path), key)
    return io.BytesIO(data) if return_bytes_io else data


@st.composite
def key_sources(draw):
    """The keyword arguments of one call: each of the three key sources given, near
    valid, broken or absent, and the package file sealed under the key the right source
    gives."""
    password = draw(passwords)
    keyfile_text, derived = draw(keyfile_texts(password))
    key = derived if derived is not None and draw(st.booleans()) else seeded_bytes(32, draw(st.integers(0, 9)))
    kwargs = {}
    if draw(st.booleans()):
        kwargs["master_key_content"] = draw(st.one_of(hex_texts(key), st.sampled_from([None, ""])))
    if draw(st.booleans()):
        kwargs["master_key_file"] = (
            "file",
            draw(hex_texts(key)),
            draw(st.sampled_from(["utf-8", "bom", "latin-1", "crlf"])),
        )
        if draw(st.integers(0, 5)) == 0:
            kwargs["master_key_file"] = draw(st.sampled_from(["", None, "missing", "folder"]))
    if draw(st.integers(0, 4)):
        kwargs["keyfile_content"] = draw(
            st.one_of(
                st.just(keyfile_text),
                st.just(keyfile_text.encode("utf-8", "surrogatepass")),
                st.just(bytearray(keyfile_text.encode("utf-16", "surrogatepass"))),
                st.none(),
                json_junk,
            )
        )
    if draw(st.integers(0, 4)):
        kwargs["password"] = draw(
            st.one_of(st.just(password), passwords, st.none(), st.just(password.encode("utf-8", "surrogatepass")))
        )
    if draw(st.booleans()):
        kwargs["return_bytes_io"] = draw(st.sampled_from([True, False, 1, 0, "", "yes", None]))
    package_key = key if draw(st.integers(0, 5)) else seeded_bytes(32, 99)
    raw, _ = (
        draw(package_bytes(package_key))
        if draw(st.integers(0, 3)) == 0
        else (json.dumps(draw(packages(package_key))[0]).encode(), None)
    )
    return kwargs, raw


def write_master_key_file(folder, wanted):
    path = os.path.join(folder, "master_key.txt")
    if wanted in ("", None):
        return wanted
    if wanted == "folder":
        os.mkdir(path)
    if wanted in ("missing", "folder"):
        return path
    _, text, form = wanted
    raw = text.encode("utf-8", "surrogatepass")
    if form == "bom":
        raw = b"\xef\xbb\xbf" + raw
    elif form == "latin-1":
        raw = text.encode("latin-1", "replace")
    elif form == "crlf":
        raw = raw + b"\r\n"
    with open(path, "wb") as f:
        f.write(raw)
    return path


def decrypt_listed(e):
    # Key source: TypeError (no source; keyfile not an object; record), ValueError
    # (fromhex, JSON, pycryptodome), OSError, KeyError, AttributeError and
    # UnicodeEncodeError (password, b64d); package: the errors of loading and decrypting.
    return isinstance(e, (TypeError, ValueError, OSError, KeyError, AttributeError, RecursionError))


@fuzz(key_sources())
def test_decrypt_file_with_keyfile(case):
    kwargs, raw = case
    with tempfile.TemporaryDirectory() as folder:
        encrypted_path = os.path.join(folder, "model.enc")
        with open(encrypted_path, "wb") as f:
            f.write(raw)
        kwargs = dict(kwargs)
        if "master_key_file" in kwargs:
            kwargs["master_key_file"] = write_master_key_file(folder, kwargs["master_key_file"])
        got, error = attempt(FileEncryptor.decrypt_file_with_keyfile, encrypted_path=encrypted_path, **kwargs)
        want = outcome(ref_decrypt_file_with_keyfile, encrypted_path=encrypted_path, **kwargs)
        assert sorted(os.listdir(folder)) == sorted(
            ["model.enc"] + (["master_key.txt"] if os.path.exists(os.path.join(folder, "master_key.txt")) else [])
        )
    if got[0] == "ok":
        assert want[0] == "ok"
        if isinstance(want[1], io.BytesIO):
            assert type(got[1]) is io.BytesIO and got[1].tell() == 0 and got[1].getvalue() == want[1].getvalue()
        else:
            assert type(got[1]) is bytes and got[1] == want[1]
    else:
        assert got == want
        assert decrypt_listed(error), f"decrypt_file_with_keyfile: {error!r}"
