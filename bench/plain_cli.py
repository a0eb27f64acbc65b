"""The encrypt/decrypt path of the command line, written in plain Python.

This is the yardstick the native build is measured against: the same steps, the same
standard-library and pycryptodome calls, nothing optimised. It imports what the plain
package and its command-line module would import.
"""

import argparse
import base64
import dataclasses  # noqa: F401  (imported by the key module)
import io
import json
import logging
import os
import sys
from datetime import datetime, timezone  # noqa: F401
from pathlib import Path  # noqa: F401
from typing import Any, Dict, Optional  # noqa: F401

from Crypto.Cipher import AES
from Crypto.Hash import SHA256  # noqa: F401
from Crypto.Protocol.KDF import PBKDF2  # noqa: F401
from Crypto.Random import get_random_bytes  # noqa: F401

logging.getLogger("vantorel_plain").addHandler(logging.NullHandler())
logging.info("Welcom Vantorel!")


def b64e(b):
    return base64.b64encode(b).decode("utf-8")


def b64d(s):
    return base64.b64decode(s.encode("utf-8"))


def encrypt_file_to_package(input_path, output_path, master_key):
    if isinstance(input_path, io.BytesIO):
        data = input_path.read()
    else:
        with open(input_path, "rb") as f:
            data = f.read()
    cipher = AES.new(master_key, AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(data)
    package = {
        "version": 1,
        "cipher": "AES-GCM",
        "nonce": b64e(cipher.nonce),
        "tag": b64e(tag),
        "ciphertext": b64e(ciphertext),
    }
    if output_path:
        with open(output_path, "w", encoding="utf-8") as f:
            json.dump(package, f)
    return package


def decrypt_package_to_memory(package, master_key):
    nonce = b64d(package["nonce"])
    tag = b64d(package["tag"])
    ciphertext = b64d(package["ciphertext"])
    cipher = AES.new(master_key, AES.MODE_GCM, nonce=nonce)
    return cipher.decrypt_and_verify(ciphertext, tag)


def load_package_from_file(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def decrypt_file_with_keyfile(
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
        with open(master_key_file, "r") as f:
            key = bytes.fromhex(f.read().strip())
    else:
        raise SystemExit("the benchmark passes a master key")
    package = load_package_from_file(encrypted_path)
    plain = decrypt_package_to_memory(package, key)
    return io.BytesIO(plain) if return_bytes_io else plain


def encrypt_file_with_master_key(input_path, output_path, master_key):
    if os.path.exists(master_key):
        with open(master_key, "r") as f:
            hex_key = f.read().strip()
    else:
        hex_key = master_key
    key = bytes.fromhex(hex_key)
    encrypt_file_to_package(input_path, output_path, key)
    print(f"File encrypted and saved to {output_path}")


def decrypt_file(input_path, output_path, keyfile_path, password, master_key_content=None, master_key_file=None):
    if master_key_content:
        key = bytes.fromhex(master_key_content)
    elif master_key_file:
        with open(master_key_file, "r") as f:
            key = bytes.fromhex(f.read().strip())
    else:
        raise SystemExit("the benchmark passes a master key")
    package = load_package_from_file(input_path)
    try:
        plain = decrypt_package_to_memory(package, key)
    except Exception as e:
        print(f"Error decrypting file: {e}")
        sys.exit(1)
    with open(output_path, "wb") as f:
        f.write(plain)
    print(f"File decrypted and saved to {output_path}")
    print(f"Decrypted size: {len(plain)} bytes")


def main():
    parser = argparse.ArgumentParser(description="plain-Python reference")
    sub = parser.add_subparsers(dest="command", help="Available commands")
    enc = sub.add_parser("encrypt")
    enc.add_argument("--input", required=True)
    enc.add_argument("--output", required=True)
    group = enc.add_mutually_exclusive_group(required=True)
    group.add_argument("--keyfile")
    group.add_argument("--master-key")
    enc.add_argument("--password")
    dec = sub.add_parser("decrypt")
    dec.add_argument("--input", required=True)
    dec.add_argument("--output", required=True)
    dec.add_argument("--keyfile", required=True)
    dec.add_argument("--password", required=True)
    keys = dec.add_mutually_exclusive_group()
    keys.add_argument("--master-key-content")
    keys.add_argument("--master-key-file")
    args = parser.parse_args()
    if args.command == "encrypt":
        encrypt_file_with_master_key(args.input, args.output, args.master_key)
    elif args.command == "decrypt":
        decrypt_file(
            input_path=args.input,
            output_path=args.output,
            keyfile_path=args.keyfile,
            password=args.password,
            master_key_content=args.master_key_content,
            master_key_file=args.master_key_file,
        )
    else:
        parser.print_help()


if __name__ == "__main__":
    main()
