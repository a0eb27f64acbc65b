"""Shared helpers of the service tests: the in-process import of the service module and
package documents made and opened with pycryptodome directly (independent of the core)."""

import base64
import importlib
import json
import os
import sys
import warnings

from Crypto.Cipher import AES


def import_service(work_dir):
    """Imports vantorel_serving.main once per process, with `work_dir` as the working
    directory and no VANTORELL_MASTER_KEY, and returns the module."""
    if "vantorel_serving.main" in sys.modules:
        return sys.modules["vantorel_serving.main"]
    saved_cwd = os.getcwd()
    saved_key = os.environ.pop("VANTORELL_MASTER_KEY", None)
    os.chdir(work_dir)
    try:
        return importlib.import_module("vantorel_serving.main")
    finally:
        os.chdir(saved_cwd)
        if saved_key is not None:
            os.environ["VANTORELL_MASTER_KEY"] = saved_key


def make_client(app):
    # Current Starlette prefers the httpx2 client and warns about httpx; either works.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from fastapi.testclient import TestClient
    return TestClient(app)


def seal(key, data):
    """A package document (as a dictionary) holding `data` encrypted under `key`."""
    cipher = AES.new(key, AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(data)
    b64 = lambda b: base64.b64encode(b).decode()
    return {"version": 1, "cipher": "AES-GCM", "nonce": b64(cipher.nonce), "tag": b64(tag), "ciphertext": b64(ciphertext)}


def unseal(key, package):
    """The plaintext of a package document (dictionary or JSON text) under `key`."""
    if not isinstance(package, dict):
        package = json.loads(package)
    b64d = base64.b64decode
    cipher = AES.new(key, AES.MODE_GCM, nonce=b64d(package["nonce"]))
    return cipher.decrypt_and_verify(b64d(package["ciphertext"]), b64d(package["tag"]))
