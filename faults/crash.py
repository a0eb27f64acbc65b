"""Crash run: processes killed with SIGKILL in the middle of encrypting a large file onto
itself (and decrypting a package onto itself), then the file checked.

    python faults/crash.py [--size-mib 256] [--trials 6]

Each trial copies the original into a fresh folder and starts one in-place operation in
its own interpreter: the command line's encrypt, the library's encrypt_file_to_package
with the input as its output, or the command line's decrypt of a package onto itself.
Half of the trials are killed the moment the temporary output beside the target has
data in it (the write is under way); the others at a point spread over the operation's
measured running time. Afterwards the target must be exactly what it was, or the complete
result (a package that decrypts to the original, or the original itself after a
decryption); any other file in the folder must be a temporary file named
".<target name>.<random>.tmp". Exit status 0 when every trial holds.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from vantorel import FileEncryptor

KEY = bytes(range(32))
NAME = "model.pt"
TEMP_NAME = re.compile(r"^\." + re.escape(NAME) + r"\..+\.tmp$")

COMMANDS = {
    "cli encrypt": [sys.executable, "-m", "vantorel.cli", "encrypt", "--input", NAME, "--output", NAME,
                    "--master-key", KEY.hex()],
    "library encrypt": [sys.executable, "-c",
                        "import sys; from vantorel import FileEncryptor; "
                        "FileEncryptor.encrypt_file_to_package(sys.argv[1], sys.argv[1], bytes.fromhex(sys.argv[2]))",
                        NAME, KEY.hex()],
    "cli decrypt": [sys.executable, "-m", "vantorel.cli", "decrypt", "--input", NAME, "--output", NAME,
                    "--keyfile", "unused.json", "--password", "unused", "--master-key-content", KEY.hex()],
}


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def temp_files(folder):
    return [name for name in os.listdir(folder) if name != NAME]


def kill_when_writing(process, folder, limit):
    """SIGKILL as soon as a temporary output beside the target holds data; the time it
    took, or None when the process ended first."""
    started = time.monotonic()
    while process.poll() is None and time.monotonic() - started < limit:
        for name in temp_files(folder):
            try:
                if os.path.getsize(os.path.join(folder, name)) > 0:
                    process.kill()
                    return time.monotonic() - started
            except FileNotFoundError:
                pass
        time.sleep(0.0005)
    return None


def judge(kind, folder, original_hash, package_hash, plain):
    """What the target became: 'as it was' or 'complete'; raises AssertionError otherwise."""
    target = os.path.join(folder, NAME)
    assert os.path.exists(target), "the target is gone"
    for name in temp_files(folder):
        assert TEMP_NAME.match(name), f"an unrecognisable file was left beside the target: {name!r}"
    now = digest(target)
    if kind == "cli decrypt":
        if now == package_hash:
            return "as it was"
        assert now == original_hash, "the target is neither the package nor its complete plaintext"
        return "complete"
    if now == original_hash:
        return "as it was"
    # Anything else must be a whole package of the original.
    try:
        package = FileEncryptor.load_package_from_file(target)
        data = FileEncryptor.decrypt_package_to_memory(package, KEY)
    except Exception as error:
        raise AssertionError(f"the target is neither the original nor a complete package: {error!r}")
    assert data == plain, "the package decrypts to other data"
    return "complete"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--trials", type=int, default=6, help="trials per operation")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vantorel-crash-") as root:
        source = os.path.join(root, "original.pt")
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        with open(source, "rb") as f:
            plain = f.read()
        original_hash = digest(source)
        package_source = os.path.join(root, "original.enc")
        FileEncryptor.encrypt_file_to_package(source, package_source, KEY)
        package_hash = digest(package_source)

        failures, tally = [], {}
        for kind, command in COMMANDS.items():
            start_file = package_source if kind == "cli decrypt" else source
            # One undisturbed run gives the operation's running time.
            folder = os.path.join(root, "timing")
            os.mkdir(folder)
            shutil.copyfile(start_file, os.path.join(folder, NAME))
            began = time.monotonic()
            subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL)
            duration = time.monotonic() - began
            assert judge(kind, folder, original_hash, package_hash, plain) == "complete"
            assert not temp_files(folder), "a finished run left a file beside the target"
            shutil.rmtree(folder)

            for trial in range(args.trials):
                folder = os.path.join(root, f"{kind.replace(' ', '-')}-{trial}")
                os.mkdir(folder)
                shutil.copyfile(start_file, os.path.join(folder, NAME))
                process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL)
                if trial % 2 == 0:
                    when = kill_when_writing(process, folder, duration * 3 + 10)
                    moment = "while writing" if when is not None else "(ended before its write was seen)"
                else:
                    delay = duration * (0.25 + 0.8 * trial / args.trials)
                    time.sleep(delay)
                    process.kill()
                    moment = f"after {delay:.2f} s"
                process.wait()
                try:
                    outcome = judge(kind, folder, original_hash, package_hash, plain)
                    leftovers = temp_files(folder)
                    line = f"{kind}, killed {moment}: target {outcome}" + (
                        f", orphaned temporary file {leftovers[0]}" if leftovers else "")
                    tally[(kind, outcome)] = tally.get((kind, outcome), 0) + 1
                except AssertionError as error:
                    line = f"{kind}, killed {moment}: WRONG: {error}"
                    failures.append(line)
                print(line, flush=True)
                shutil.rmtree(folder)
            print(f"{kind}: an undisturbed run takes {duration:.2f} s", flush=True)

    killed_mid_write = sum(n for (kind, outcome), n in tally.items() if outcome == "as it was")
    if killed_mid_write == 0:
        failures.append("no trial was killed before its operation completed: the run proves nothing")
    for failure in failures:
        print("PROBLEM:", failure)
    if failures:
        return 1
    print(f"crash run passed: {json.dumps({f'{k} / {o}': n for (k, o), n in tally.items()})}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
