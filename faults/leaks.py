"""Leak run: many rounds of every key and package path in one process, failing calls
included, with the process's memory and live objects measured before and after.

    python faults/leaks.py [--rounds 10000] [--warmup 500]

One round generates a keyfile record (low iteration count), round-trips it through JSON,
derives the key again, encrypts from a file and from a stream, loads and decrypts in
memory, decrypts through every key source of decrypt_file_with_keyfile, runs the keyfile,
encryption and decryption commands, drives the service's handler coroutines every way a
coroutine is driven (send, throw, close, __await__), and makes one call of each kind that
must fail. After
the warm-up the run records the resident set, the bytes that malloc has handed out, the
bytes that the interpreter's allocator traces, the number of objects the collector
tracks and the number of blocks the interpreter's allocator holds; at the end each must stay under its bound. Exit status 0 when every bound holds.
"""

import argparse
import binascii
import contextlib
import ctypes
import gc
import io
import json
import logging
import os
import sys
import tempfile
import tracemalloc

import vantorel.command as command
from vantorel import FileEncryptor, KeyInfo, KeyManager, b64d, b64e
from vantorel.lock import unlock_file

try:
    import fastapi  # noqa: F401 - the service's handlers need its dependencies
except ImportError:
    fastapi = None

MIB = 1 << 20
# Bounds on the growth from the end of the warm-up to the end of the run. A leak of one
# object per round shows as thousands of objects; a native leak of 100 bytes per round
# as a megabyte of malloc'ed memory over 10,000 rounds.
BOUNDS = {
    "rss": 8 * MIB,
    "malloc": 1 * MIB,
    "traced": 256 * 1024,
    "gc_objects": 200,
    "py_blocks": 1000,
}


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = MallInfo2


def malloc_in_use():
    """Bytes that malloc has handed out and not had back (glibc), or None elsewhere."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure():
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] if tracemalloc.is_tracing() else 0
    overhead = tracemalloc.get_tracemalloc_memory() if tracemalloc.is_tracing() else 0
    # tracemalloc's own bookkeeping is malloc'ed too; it is not ours.
    used = malloc_in_use()
    return {
        "rss": rss() - overhead,
        "malloc": None if used is None else used - overhead,
        "traced": traced,
        "gc_objects": len(gc.get_objects()),
        # Every live object the interpreter's allocator has handed out, tracked by the
        # collector or not (bytes, ints, plain objects).
        "py_blocks": sys.getallocatedblocks(),
    }


class Tick:
    """Yields once, as an event loop's trap does."""

    def __await__(self):
        return (yield "tick")


class Upload:
    def __init__(self, content):
        self.content = content

    async def read(self):
        await Tick()
        return self.content


def returned(call, *args):
    """The result of a coroutine resumption that ends it."""
    try:
        call(*args)
    except StopIteration as stop:
        return stop.value
    raise AssertionError(f"{call.__name__} did not end the coroutine")


def expect_failure(kinds, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kinds:
        return
    raise AssertionError(f"{call.__name__} did not fail with {kinds}")


class Rounds:
    """The fixed inputs of every round, in a scratch folder."""

    def __init__(self, folder):
        self.folder = folder
        self.plain = os.urandom(4096)
        self.plain_path = os.path.join(folder, "model.pt")
        with open(self.plain_path, "wb") as f:
            f.write(self.plain)
        self.package_path = os.path.join(folder, "model.enc")
        self.out_path = os.path.join(folder, "model.out")
        self.key_path = os.path.join(folder, "master_key.txt")
        self.keyfile_path = os.path.join(folder, "key.json")
        self.bad_json_path = os.path.join(folder, "bad.enc")
        with open(self.bad_json_path, "w") as f:
            f.write("{not json")
        self.missing = os.path.join(folder, "missing.enc")
        self.sink = io.StringIO()
        self.main = None
        if fastapi is not None:
            tempfile.tempdir = folder  # the decryption route's temporary package files
            here = os.getcwd()
            os.chdir(folder)  # the service makes tmp/ where it is imported
            try:
                import vantorel_serving.main as main
            finally:
                os.chdir(here)
            self.main = main

    def run_handlers(self, key, package_text):
        main = self.main
        assert returned(main.health_check().send, None) == {"status": "ok"}
        coroutine = main.encrypt_file(Upload(self.plain), None, None, key.hex())
        assert coroutine.send(None) == "tick"
        returned(coroutine.send, None)
        waiting = main.decrypt_file(Upload(package_text), None, None, key.hex()).__await__()
        assert next(waiting) == "tick"
        returned(waiting.__next__)
        coroutine = main.encrypt_file(Upload(self.plain), None, None, key.hex())
        coroutine.send(None)
        expect_failure(main.HTTPException, coroutine.throw, ValueError("thrown in"))
        coroutine = main.decrypt_file(Upload(b"{not json"), None, None, key.hex())
        coroutine.send(None)
        expect_failure(main.HTTPException, coroutine.send, None)
        coroutine = main.encrypt_file(Upload(self.plain), None, None, key.hex())
        coroutine.send(None)
        coroutine.close()
        expect_failure(RuntimeError, coroutine.send, None)
        coroutine = main.health_check()
        expect_failure(KeyError, coroutine.throw, KeyError("k"))
        expect_failure(TypeError, main.health_check().send, 1)

    def run_one(self, i):
        password = f"pw-{i % 7}"
        info, key = KeyManager.generate_keyinfo(password, iterations=10)
        text = info.to_json()
        again = KeyInfo.from_json(text)
        assert again == info and KeyManager.derive_key(password, again) == key
        assert b64d(b64e(self.plain[:48])) == self.plain[:48]

        package = FileEncryptor.encrypt_file_to_package(self.plain_path, self.package_path, key)
        assert FileEncryptor.decrypt_package_to_memory(package, key) == self.plain
        loaded = FileEncryptor.load_package_from_file(self.package_path)
        assert FileEncryptor.decrypt_package_to_memory(loaded, key) == self.plain
        stream_package = FileEncryptor.encrypt_file_to_package(io.BytesIO(self.plain), None, key)
        assert FileEncryptor.decrypt_package_to_memory(stream_package, key) == self.plain

        with open(self.key_path, "w") as f:
            f.write(key.hex() + "\n")
        keyfile = json.dumps({"keyinfo": text, "created_at": "2026-01-01T00:00:00+00:00"})
        decrypt = FileEncryptor.decrypt_file_with_keyfile
        assert decrypt(self.package_path, master_key_content=key.hex()) == self.plain
        assert decrypt(self.package_path, master_key_file=self.key_path, return_bytes_io=True).getvalue() == self.plain
        assert decrypt(self.package_path, keyfile_content=keyfile, password=password) == self.plain
        assert unlock_file(self.package_path, key.hex(), return_bytes_io=False) == self.plain

        with contextlib.redirect_stdout(self.sink):
            command.generate_keyfile(password, self.keyfile_path, iterations=10)
            command.encrypt_file(self.plain_path, self.package_path, self.keyfile_path, password)
            command.decrypt_file(self.package_path, self.out_path, self.keyfile_path, password)
            expect_failure(
                SystemExit,
                command.decrypt_file,
                self.package_path,
                self.out_path,
                self.keyfile_path,
                "wrong " + password,
            )
            expect_failure(SystemExit, unlock_file, self.bad_json_path, key.hex())
        self.sink.seek(0)
        self.sink.truncate()
        with open(self.out_path, "rb") as f:
            assert f.read() == self.plain

        wrong = bytes(32)
        expect_failure(ValueError, FileEncryptor.decrypt_package_to_memory, package, wrong)
        expect_failure(KeyError, FileEncryptor.decrypt_package_to_memory, {"tag": package["tag"]}, key)
        expect_failure(AttributeError, FileEncryptor.decrypt_package_to_memory, {**package, "nonce": 7}, key)
        expect_failure(binascii.Error, b64d, "abc")
        expect_failure(ValueError, decrypt, self.package_path, master_key_content="zz" * 32)
        expect_failure(OSError, decrypt, self.missing, master_key_content=key.hex())
        expect_failure(TypeError, decrypt, self.package_path)
        expect_failure(json.JSONDecodeError, FileEncryptor.load_package_from_file, self.bad_json_path)
        expect_failure(TypeError, KeyInfo.from_json, "[1, 2]")
        expect_failure(TypeError, KeyInfo.from_json, '{"salt": "", "iterations": 1, "extra": 0}')
        expect_failure(ValueError, FileEncryptor.encrypt_file_to_package, io.BytesIO(b"x"), None, key[:31])
        expect_failure(ValueError, KeyManager.generate_keyinfo, password, 2**64 + 1)

        if self.main is not None:
            self.run_handlers(key, json.dumps(package).encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10000)
    parser.add_argument("--warmup", type=int, default=500)
    args = parser.parse_args()
    # The commands log a line per call; the run measures memory, not the log.
    logging.disable(logging.CRITICAL)

    # Memory-backed scratch space where there is one: the run measures memory, and the
    # commands' fsync of every output would otherwise set its pace.
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="vantorel-leaks-", dir=scratch) as folder:
        rounds = Rounds(folder)
        tracemalloc.start()
        for i in range(args.warmup):
            rounds.run_one(i)
        start = measure()
        checkpoints = []
        step = max(1, args.rounds // 10)
        for i in range(args.rounds):
            rounds.run_one(i)
            if (i + 1) % step == 0:
                checkpoints.append((i + 1, measure()))
        end = checkpoints[-1][1] if checkpoints and checkpoints[-1][0] == args.rounds else measure()
        tracemalloc.stop()

    def fmt(name, value):
        return (
            "n/a"
            if value is None
            else (str(value) if name in ("gc_objects", "py_blocks") else f"{value / MIB:.2f} MiB")
        )

    print(f"leak run: {args.rounds} rounds after {args.warmup} warm-up rounds")
    print("round      " + "  ".join(f"{name:>14}" for name in BOUNDS))
    print("start      " + "  ".join(f"{fmt(n, start[n]):>14}" for n in BOUNDS))
    for done, values in checkpoints:
        print(f"{done:<10} " + "  ".join(f"{fmt(n, values[n]):>14}" for n in BOUNDS))
    failed = []
    for name, bound in BOUNDS.items():
        if start[name] is None:
            print(f"{name}: not measurable here")
            continue
        growth = end[name] - start[name]
        verdict = "ok" if growth <= bound else "TOO MUCH"
        print(f"{name}: grew by {fmt(name, growth)} (bound {fmt(name, bound)}): {verdict}")
        if growth > bound:
            failed.append(name)
    if failed:
        snapshot_note = "growth beyond the bound in: " + ", ".join(failed)
        print(snapshot_note)
        return 1
    print("leak run passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
