"""The suite's oracle: what the system must give, computed with the standard library and
pycryptodome alone (never with vantorel), and the outcome of a call in a form that
compares as a whole.

Each reference takes the steps the product is built to take, in the same order, so that
for bad input it fails with the very exception (type and text) the product must raise.
The fuzzer (faults/fuzz/) reuses these too.
"""

import base64
import json
import operator
from collections.abc import Mapping

from Crypto.Cipher import AES
from Crypto.Hash import SHA256
from Crypto.Protocol.KDF import PBKDF2


def outcome(call, *args, **kwargs):
    """("ok", result) or (exception type, message) of a call."""
    try:
        return "ok", call(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the very exception is what is compared
        return type(e), str(e)


def attempt(call, *args, **kwargs):
    """(outcome, the exception or None): the outcome, and the exception itself for checks
    of its kind."""
    try:
        return ("ok", call(*args, **kwargs)), None
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e)), e


# ---- base64, as the standard library gives it ------------------------------------------


def b64e(data):
    return base64.b64encode(data).decode("utf-8")


def b64d(text):
    return base64.b64decode(text.encode("utf-8"))


# ---- package documents ---------------------------------------------------------------


def seal(key, data, nonce=None):
    """A package document (a dictionary, members in their written order) holding `data`
    encrypted under `key`; the cipher draws the nonce unless one is given."""
    cipher = AES.new(key, AES.MODE_GCM) if nonce is None else AES.new(key, AES.MODE_GCM, nonce=nonce)
    ciphertext, tag = cipher.encrypt_and_digest(data)
    return {
        "version": 1,
        "cipher": "AES-GCM",
        "nonce": b64e(cipher.nonce),
        "tag": b64e(tag),
        "ciphertext": b64e(ciphertext),
    }


def decrypt_package(package, key):
    """The plaintext of a parsed package under `key`: each member decoded in the order
    nonce, tag, ciphertext, then the tag checked."""
    nonce = b64d(package["nonce"])
    tag = b64d(package["tag"])
    ciphertext = b64d(package["ciphertext"])
    return AES.new(key, AES.MODE_GCM, nonce=nonce).decrypt_and_verify(ciphertext, tag)


def load_package(path):
    """The parsed package file: its text read as UTF-8, then JSON."""
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def unseal(key, package):
    """The plaintext of a package (a dictionary, or its JSON text or bytes) under `key`."""
    if isinstance(package, (str, bytes, bytearray)):
        package = json.loads(package)
    return decrypt_package(package, key)


def unseal_file(key, path):
    """The plaintext of a package file under `key`."""
    return unseal(key, load_package(path))


def tampered(package, member):
    """The package with one bit of the decoded `member` flipped (in its middle byte)."""
    raw = bytearray(b64d(package[member]))
    raw[len(raw) // 2] ^= 1
    return {**package, member: b64e(bytes(raw))}


# ---- keys ---------------------------------------------------------------------------------


def pbkdf2(password, salt, iterations, dklen=32):
    """PBKDF2-HMAC-SHA256 of a text password (UTF-8) and salt bytes. A count of 2**64 or
    more, which PyCryptodome's C call would take modulo 2**64, is refused first."""
    secret = password.encode("utf-8")
    try:
        count = operator.index(iterations)
    except TypeError:
        count = None
    if count is not None and count >= 2**64:
        raise ValueError("iteration count must be less than 2**64")
    return PBKDF2(secret, salt, dkLen=dklen, count=iterations, hmac_hash_module=SHA256)


def derive_key(password, record):
    """The key of a key-derivation record (a KeyInfo, or its parsed JSON text) and a
    password: the salt is decoded first, then the password encoded."""
    get = record.__getitem__ if isinstance(record, Mapping) else record.__getattribute__
    salt = b64d(get("salt"))
    return pbkdf2(password, salt, get("iterations"), get("dklen"))


def keyfile_key(password, keyfile_text):
    """The key that a keyfile document (its JSON text) gives with `password`."""
    return derive_key(password, json.loads(json.loads(keyfile_text)["keyinfo"]))
