"""The floor: pycryptodome's one-call GCM operations alone, timed inside one process.

Usage: floor.py encrypt|decrypt FILE HEXKEY. Prints the seconds the call took.
"""

import sys
import time

from Crypto.Cipher import AES

what, path, hex_key = sys.argv[1:4]
key = bytes.fromhex(hex_key)
with open(path, "rb") as f:
    data = f.read()
if what == "encrypt":
    cipher = AES.new(key, AES.MODE_GCM)
    t = time.perf_counter()
    ciphertext, tag = cipher.encrypt_and_digest(data)
    elapsed = time.perf_counter() - t
else:
    # Decrypt what was just encrypted: the timed call is the verified decryption.
    enc = AES.new(key, AES.MODE_GCM)
    ciphertext, tag = enc.encrypt_and_digest(data)
    del data
    cipher = AES.new(key, AES.MODE_GCM, nonce=enc.nonce)
    t = time.perf_counter()
    plain = cipher.decrypt_and_verify(ciphertext, tag)
    elapsed = time.perf_counter() - t
print(f"{elapsed:.6f}")
