"""Crash run: processes killed with SIGKILL in the middle of encrypting a large file onto
itself (and decrypting a package onto itself), then the file checked.

    python faults/crash.py [--size-mib 256] [--trials 6]

Each trial copies the original into a fresh folder and starts one operation onto its own
input in its own interpreter: the command line's encrypt, the library's
encrypt_file_to_package, or the command line's decrypt of a package. Those write a
temporary file beside the target and rename it; half of their trials are killed the
moment the temporary file has data in it, the others at a point spread over the
operation's measured running time. Afterwards the target must be exactly what it was, or
the complete result (a package that decrypts to the original, or the original itself
after a decryption); any other file in the folder must be a temporary file named
".<target name>.<random>.tmp".

The same operations onto a target with a second hard link are written in place (a rename
would cut the link). Their trials are killed before the overwrite (at a point spread over
the time the operation takes to reach it), the moment the overwrite has begun (the file's
first bytes changed), or once it is over (the file has its final length). Killed before
or after, the target must be as it was or complete; killed inside the overwrite, it must
hold the result's first bytes followed by the old content from there on, nothing else.
Either way the second link must still name the same file. Exit status 0 when every trial
holds and in-place trials were seen both as they were and complete.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

from Crypto.Cipher import AES

from vantorel import FileEncryptor

KEY = bytes(range(32))
NAME = "model.pt"
LINK = "second-link.pt"
TEMP_NAME = re.compile(r"^\." + re.escape(NAME) + r"\..+\.tmp$")

ENCRYPT_CLI = [
    sys.executable,
    "-m",
    "vantorel.cli",
    "encrypt",
    "--input",
    NAME,
    "--output",
    NAME,
    "--master-key",
    KEY.hex(),
]
ENCRYPT_LIBRARY = [
    sys.executable,
    "-c",
    "import sys; from vantorel import FileEncryptor; "
    "FileEncryptor.encrypt_file_to_package(sys.argv[1], sys.argv[1], bytes.fromhex(sys.argv[2]))",
    NAME,
    KEY.hex(),
]
DECRYPT_CLI = [
    sys.executable,
    "-m",
    "vantorel.cli",
    "decrypt",
    "--input",
    NAME,
    "--output",
    NAME,
    "--keyfile",
    "unused.json",
    "--password",
    "unused",
    "--master-key-content",
    KEY.hex(),
]

# name: (command, decrypts, written in place)
COMMANDS = {
    "cli encrypt": (ENCRYPT_CLI, False, False),
    "library encrypt": (ENCRYPT_LIBRARY, False, False),
    "cli decrypt": (DECRYPT_CLI, True, False),
    "library encrypt, linked": (ENCRYPT_LIBRARY, False, True),
    "cli decrypt, linked": (DECRYPT_CLI, True, True),
}


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def temp_files(folder):
    return [name for name in os.listdir(folder) if name not in (NAME, LINK)]


def first_bytes(path):
    with open(path, "rb") as f:
        return f.read(64)


def kill_when(process, condition, limit):
    """SIGKILL as soon as `condition()` holds; the time it took, or None when the process
    ended first."""
    started = time.monotonic()
    while process.poll() is None and time.monotonic() - started < limit:
        try:
            if condition():
                process.kill()
                return time.monotonic() - started
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    return None


def temp_has_data(folder):
    return any(os.path.getsize(os.path.join(folder, name)) > 0 for name in temp_files(folder))


def new_part(now, old):
    """The length j of the part of `now` that differs from `old`: now[j:] == old[j:]."""
    if len(now) > len(old):
        return len(now)
    view_now, view_old = memoryview(now), memoryview(old)
    end, block = len(now), 1 << 20
    while end > 0 and view_now[max(0, end - block) : end] == view_old[max(0, end - block) : end]:
        end = max(0, end - block)
    while end > 0 and now[end - 1] == old[end - 1]:
        end -= 1
    return end


def torn_as_described(now, old, plain, decrypts):
    """True when `now` is the result's first bytes followed by `old` from there on."""
    if len(now) < len(old):  # the old content past the written part was lost
        return False
    j = new_part(now, old)
    if decrypts:
        return now[:j] == plain[:j]
    head = re.match(
        rb'\{"version": 1, "cipher": "AES-GCM", "nonce": "([A-Za-z0-9+/=]{24})", '
        rb'"tag": "[A-Za-z0-9+/=]{24}", "ciphertext": "',
        now,
    )
    if not head or j < head.end():
        return False
    text = now[head.end() : j]
    text = text[: len(text) // 4 * 4]
    if not re.fullmatch(rb"[A-Za-z0-9+/=]*", text):
        return False
    # GCM is a counter mode: a prefix of the ciphertext decrypts to a prefix of the plaintext.
    prefix = AES.new(KEY, AES.MODE_GCM, nonce=base64.b64decode(head.group(1))).decrypt(base64.b64decode(text))
    return prefix == plain[: len(prefix)]


def judge(kind, folder, start, original_hash, package_hash, plain):
    """What the target became: 'as it was', 'complete' or (in place only) 'torn as
    described'; raises AssertionError otherwise."""
    _, decrypts, in_place = COMMANDS[kind]
    target = os.path.join(folder, NAME)
    assert os.path.exists(target), "the target is gone"
    for name in temp_files(folder):
        assert TEMP_NAME.match(name), f"an unrecognisable file was left beside the target: {name!r}"
    if in_place:
        assert os.path.samefile(target, os.path.join(folder, LINK)), "the second link no longer names the target"
    now = digest(target)
    if now == (package_hash if decrypts else original_hash):
        return "as it was"
    if decrypts and now == original_hash:
        return "complete"
    if not decrypts:
        try:
            data = FileEncryptor.decrypt_package_to_memory(FileEncryptor.load_package_from_file(target), KEY)
        except Exception as error:
            data = error
        if data == plain:
            return "complete"
    if in_place and torn_as_described(read(target), read(start), plain, decrypts):
        return "torn as described"
    raise AssertionError(
        "the target is neither as it was nor the complete result"
        + (", nor the result's first bytes followed by the old content" if in_place else "")
    )


def prepare(root, name, start_file, in_place):
    folder = os.path.join(root, name)
    os.mkdir(folder)
    shutil.copyfile(start_file, os.path.join(folder, NAME))
    if in_place:
        os.link(os.path.join(folder, NAME), os.path.join(folder, LINK))
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--trials", type=int, default=6, help="trials per operation")
    args = parser.parse_args()
    rng = random.Random(20240611)

    with tempfile.TemporaryDirectory(prefix="vantorel-crash-") as root:
        source = os.path.join(root, "original.pt")
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        plain = read(source)
        original_hash = digest(source)
        package_source = os.path.join(root, "original.enc")
        FileEncryptor.encrypt_file_to_package(source, package_source, KEY)
        package_hash = digest(package_source)
        package_size = os.path.getsize(package_source)

        failures, tally = [], {}
        for kind, (command, decrypts, in_place) in COMMANDS.items():
            start_file = package_source if decrypts else source
            start_head = first_bytes(start_file)
            final_size = len(plain) if decrypts else package_size
            # One undisturbed run gives the operation's running time (and, in place, the
            # moment its overwrite begins).
            folder = prepare(root, "timing", start_file, in_place)
            target = os.path.join(folder, NAME)
            began = time.monotonic()
            process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL)
            overwrite_at = None
            while process.poll() is None:
                if in_place and overwrite_at is None and first_bytes(target) != start_head:
                    overwrite_at = time.monotonic() - began
                time.sleep(0.0005)
            duration = time.monotonic() - began
            assert process.returncode == 0, f"{kind}: an undisturbed run failed"
            assert judge(kind, folder, start_file, original_hash, package_hash, plain) == "complete"
            assert not temp_files(folder), "a finished run left a file beside the target"
            shutil.rmtree(folder)
            if in_place and overwrite_at is None:
                overwrite_at = duration

            for trial in range(args.trials):
                folder = prepare(root, f"{kind.replace(' ', '-').replace(',', '')}-{trial}", start_file, in_place)
                target = os.path.join(folder, NAME)
                process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL)
                limit = duration * 3 + 10
                if not in_place and trial % 2 == 0:
                    when = kill_when(process, lambda: temp_has_data(folder), limit)
                    moment = "while writing" if when is not None else "(ended before its write was seen)"
                elif not in_place:
                    delay = duration * (0.25 + 0.8 * trial / args.trials)
                    time.sleep(delay)
                    process.kill()
                    moment = f"after {delay:.2f} s"
                elif trial % 3 == 0:
                    delay = overwrite_at * rng.uniform(0.1, 0.5)
                    time.sleep(delay)
                    process.kill()
                    moment = f"before the overwrite, after {delay:.2f} s"
                elif trial % 3 == 1:
                    when = kill_when(process, lambda: first_bytes(target) != start_head, limit)
                    moment = "inside the overwrite" if when is not None else "(ended before its overwrite was seen)"
                else:
                    when = kill_when(
                        process,
                        lambda: os.path.getsize(target) == final_size and first_bytes(target) != start_head,
                        limit,
                    )
                    moment = "after the overwrite" if when is not None else "(ended before its overwrite was seen)"
                process.wait()
                try:
                    outcome = judge(kind, folder, start_file, original_hash, package_hash, plain)
                    leftovers = temp_files(folder)
                    line = f"{kind}, killed {moment}: target {outcome}" + (
                        f", orphaned temporary file {leftovers[0]}" if leftovers else ""
                    )
                    tally[(kind, outcome)] = tally.get((kind, outcome), 0) + 1
                except AssertionError as error:
                    line = f"{kind}, killed {moment}: WRONG: {error}"
                    failures.append(line)
                print(line, flush=True)
                shutil.rmtree(folder)
            extra = f", its overwrite begins at {overwrite_at:.2f} s" if in_place else ""
            print(f"{kind}: an undisturbed run takes {duration:.2f} s{extra}", flush=True)

    killed_mid_write = sum(n for (kind, outcome), n in tally.items() if outcome == "as it was")
    if killed_mid_write == 0:
        failures.append("no trial was killed before its operation completed: the run proves nothing")
    for kind, (_, _, in_place) in COMMANDS.items():
        if in_place and args.trials >= 3:
            for outcome in ("as it was", "complete"):
                if not tally.get((kind, outcome)):
                    failures.append(f"{kind}: no trial ended with the target {outcome}: the run proves nothing")
    for failure in failures:
        print("PROBLEM:", failure)
    if failures:
        return 1
    print(f"crash run passed: {json.dumps({f'{k} / {o}': n for (k, o), n in tally.items()})}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
