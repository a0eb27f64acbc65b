"""Fuzz targets of the command functions' hex key paths: encrypt_file_with_master_key
(hex text or the path of a master-key file) and decrypt_file (master_key_content,
master_key_file, and the keyfile path when neither is given).

A reference computes the key and the outcome from the standard library and pycryptodome
alone; the product must give the same files, the same lines and the same exception.
"""

import contextlib
import io
import json
import os
import tempfile

from Crypto.Cipher import AES
from hypothesis import strategies as st
from test_fuzz_core import write_master_key_file

from fuzzing import (
    attempt,
    data_bytes,
    fuzz,
    hex_texts,
    package_bytes,
    packages,
    ref_decrypt_package,
    ref_load_package,
    ref_master_key_file,
    seeded_bytes,
    unseal,
)
from vantorel.command import decrypt_file, encrypt_file_with_master_key

KEY = seeded_bytes(32, 11)


def run_quietly(fn, *args, **kwargs):
    """The outcome of the call, its exception and the lines it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        got, error = attempt(fn, *args, **kwargs)
    return got, error, out.getvalue()


@st.composite
def master_key_args(draw):
    """The master_key argument: hex text near that of KEY, or the path of a master-key file
    holding such text (also with a BOM, CRLF, a legacy encoding), or of a folder."""
    text = draw(hex_texts(KEY))
    form = draw(st.sampled_from(["text"] * 4 + ["file", "file", "missing-file", "folder"]))
    if form == "file":
        return ("file", text, draw(st.sampled_from(["utf-8", "bom", "latin-1", "crlf"])))
    if form == "folder":
        return "folder"
    return text


def ref_master_key(given):
    if os.path.exists(given):
        return ref_master_key_file(given)
    return bytes.fromhex(given)


@fuzz(master_key_args(), data_bytes())
def test_encrypt_file_with_master_key(master_key, data):
    """A package that decrypts under the key the reference reads, and one printed line; or
    the ValueError of bytes.fromhex, the OSError of reading the key file, the cipher's
    ValueError for a key length, with nothing written and nothing printed."""
    with tempfile.TemporaryDirectory() as folder:
        given = write_master_key_file(folder, master_key) if not isinstance(master_key, str) else master_key
        input_path, output_path = os.path.join(folder, "model.bin"), os.path.join(folder, "model.enc")
        with open(input_path, "wb") as f:
            f.write(data)
        key, key_error = attempt(ref_master_key, given)
        if key_error is None:
            key_error = attempt(AES.new, key[1], AES.MODE_GCM)[1]
        got, error, printed = run_quietly(encrypt_file_with_master_key, input_path, output_path, given)
        if key_error is None:
            assert got == ("ok", None), got
            with open(output_path) as f:
                assert unseal(key[1], f.read()) == data
            assert printed == f"File encrypted and saved to {output_path}\n"
        else:
            assert got == (type(key_error), str(key_error))
            # fromhex; reading the key file (OSError, or text that does not decode); the cipher.
            assert isinstance(error, (ValueError, OSError)), repr(error)
            assert printed == "" and not os.path.exists(output_path)
        with open(input_path, "rb") as f:
            assert f.read() == data


@st.composite
def decrypt_cases(draw):
    package_key = KEY if draw(st.integers(0, 5)) else seeded_bytes(32, 12)
    if draw(st.integers(0, 3)) == 0:
        raw, _ = draw(package_bytes(package_key))
    else:
        raw = json.dumps(draw(packages(package_key))[0]).encode()
    content = draw(st.one_of(hex_texts(KEY), st.sampled_from([None, ""])))
    key_file = draw(st.one_of(master_key_args().filter(lambda a: not isinstance(a, str)), st.sampled_from([None, ""])))
    return raw, content, key_file


def ref_decrypt_key(master_key_content, master_key_file, keyfile_path):
    if master_key_content:
        return bytes.fromhex(master_key_content)
    if master_key_file:
        return ref_master_key_file(master_key_file)
    with open(keyfile_path) as f:  # not there: its OSError
        json.load(f)
    raise AssertionError("unreachable: the keyfile never exists here")


@fuzz(decrypt_cases())
def test_decrypt_file_hex_paths(case):
    """The hex sources win over the keyfile (which is never opened then). Key errors and
    package-loading errors propagate with nothing printed; a failed decryption prints one
    line and raises SystemExit(1); success writes the plaintext and two lines."""
    raw, content, key_file = case
    with tempfile.TemporaryDirectory() as folder:
        input_path, output_path = os.path.join(folder, "model.enc"), os.path.join(folder, "model.out")
        keyfile_path = os.path.join(folder, "no-keyfile.json")
        with open(input_path, "wb") as f:
            f.write(raw)
        key_file = write_master_key_file(folder, key_file) if key_file not in (None, "") else key_file
        key, key_error = attempt(ref_decrypt_key, content, key_file, keyfile_path)
        package, load_error = (None, None)
        if key_error is None:
            package, load_error = attempt(ref_load_package, input_path)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                decrypt_file(input_path, output_path, keyfile_path, "pw", content, key_file)
                got = ("ok",)
            except SystemExit as e:
                got = ("exit", e.code, type(e.__context__), str(e.__context__))
            except Exception as e:
                got = (type(e), str(e))
        printed = out.getvalue()
        if key_error is not None or load_error is not None:
            error = key_error or load_error
            assert got == (type(error), str(error))
            assert isinstance(error, (ValueError, OSError, RecursionError)), repr(error)
            assert printed == "" and not os.path.exists(output_path)
            return
        plain, decrypt_error = attempt(ref_decrypt_package, package[1], key[1])
        if decrypt_error is not None:
            assert got == ("exit", 1, type(decrypt_error), str(decrypt_error))
            assert printed == f"Error decrypting file: {decrypt_error}\n"
            assert not os.path.exists(output_path)
        else:
            assert got == ("ok",)
            with open(output_path, "rb") as f:
                assert f.read() == plain[1]
            assert printed == (f"File decrypted and saved to {output_path}\nDecrypted size: {len(plain[1])} bytes\n")
