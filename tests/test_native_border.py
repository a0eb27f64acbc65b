"""Failures inside the native code reach Python as the exceptions the interpreter itself
raises in the same situation: running out of memory is MemoryError, as it is for a plain
read() of the same file."""

import json
import os
import resource
import subprocess
import sys

import pytest

KEY = "00" * 32


@pytest.fixture(autouse=True)
def address_space_limits():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer reserves more address space than any limit the case sets")


def limited(kib):
    """A preexec_fn that bounds the child's address space to `kib` KiB."""

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, resource.getrlimit(resource.RLIMIT_AS)[1]))

    return apply


def run(args, cwd, kib):
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=300, preexec_fn=limited(kib)
    )


def test_encrypting_a_file_too_large_for_memory_is_memory_error(tmp_path):
    big = tmp_path / "big.pt"
    with open(big, "wb") as f:
        f.truncate(1_200_000_000)  # sparse: takes no disk space
    limit = 900_000
    plain = run(["-c", "open('big.pt', 'rb').read()"], tmp_path, limit)
    assert plain.returncode == 1 and plain.stderr.splitlines()[-1] == "MemoryError"

    ours = run(
        ["-m", "vantorel.cli", "encrypt", "--input", "big.pt", "--output", "big.enc", "--master-key", KEY],
        tmp_path,
        limit,
    )
    assert ours.returncode == 1, ours.stderr
    assert ours.stderr.splitlines()[-1] == "MemoryError"
    assert "RuntimeError" not in ours.stderr and not (tmp_path / "big.enc").exists()


# In a fresh interpreter: an upload about as large as the room left for the process, so
# that encrypting it cannot find the memory for its ciphertext.
HANDLER = (
    """
import asyncio, json, resource
import vantorel_serving.main as main

content = bytes(256 << 20)

class Upload:
    async def read(self):
        await asyncio.sleep(0)
        return content

with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((size + (128 << 10)) << 10, resource.RLIM_INFINITY))
try:
    asyncio.run(main.encrypt_file(Upload(), None, None, "%s"))
except main.HTTPException as e:
    print(json.dumps([e.status_code, e.detail, type(e.__context__).__name__, e.__context__.args]))
"""
    % KEY
)


def test_running_out_of_memory_in_a_handler_is_a_500_from_memory_error(tmp_path):
    # What `except Exception as e: raise HTTPException(500, str(e))` makes of the
    # interpreter's MemoryError, which carries no text.
    done = subprocess.run([sys.executable, "-c", HANDLER], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [500, "", "MemoryError", []]
