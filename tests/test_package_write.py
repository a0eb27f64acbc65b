"""The package file replaces its target only once it is wholly written."""

import io
import json
import os
import stat

import pytest

from vantorel.encryption import FileEncryptor

KEY = bytes(range(32))

# Encrypts a file in place under a file-size limit that the package exceeds and the
# input does not; prints what reached the caller and what a plain over-long write gives.
IN_PLACE_UNDER_LIMIT = """
import errno, os, resource, signal, sys
from vantorel.encryption import FileEncryptor
path, limit = sys.argv[1], int(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    FileEncryptor.encrypt_file_to_package(path, path, bytes(range(32)))
except OSError as e:
    print(type(e).__name__, e.errno == errno.EFBIG, e)
else:
    print("no error")
try:
    with open("too-long", "wb") as f:
        f.write(bytes(limit + 1))
except OSError as e:
    os.remove("too-long")
    print(type(e).__name__, e.errno == errno.EFBIG, e)
"""


def test_a_failed_write_keeps_the_original(tmp_path, run_python):
    original = os.urandom(6000)  # its package is 8125 bytes
    path = tmp_path / "model.pt"
    path.write_bytes(original)
    done = run_python(IN_PLACE_UNDER_LIMIT, str(path), "7000")
    assert done.returncode == 0, done.stderr
    reached, plain_write = done.stdout.splitlines()
    assert reached.startswith("OSError True ")
    assert reached == plain_write  # the very error of the write
    assert path.read_bytes() == original
    assert os.listdir(tmp_path) == ["model.pt"]


def test_in_place_success_leaves_only_the_package(tmp_path):
    path = tmp_path / "model.pt"
    path.write_bytes(b"weights" * 100)
    package = FileEncryptor.encrypt_file_to_package(str(path), str(path), KEY)
    assert path.read_text(encoding="utf-8") == json.dumps(package)
    assert os.listdir(tmp_path) == ["model.pt"]


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o600])
def test_existing_target_keeps_its_permission_bits(tmp_path, mode):
    out = tmp_path / "model.enc"
    out.write_text("old")
    os.chmod(out, mode)
    FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), str(out), KEY)
    assert stat.S_IMODE(out.stat().st_mode) == mode
    assert FileEncryptor.decrypt_package_to_memory(FileEncryptor.load_package_from_file(str(out)), KEY) == b"data"


def test_new_file_gets_the_bits_open_would_give(tmp_path):
    reference = tmp_path / "reference"
    open(reference, "w").close()
    out = tmp_path / "model.enc"
    FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), str(out), KEY)
    assert stat.S_IMODE(out.stat().st_mode) == stat.S_IMODE(reference.stat().st_mode)


@pytest.mark.parametrize("relative", [False, True])
def test_symlink_target_is_replaced_and_the_link_kept(tmp_path, relative):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "model.enc"
    target.write_text("old")
    link = tmp_path / "link.enc"
    link.symlink_to(os.path.join("real", "model.enc") if relative else target)
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), str(link), KEY)
    assert link.is_symlink() and link.resolve() == target.resolve()
    assert target.read_text(encoding="utf-8") == json.dumps(package)
    assert sorted(os.listdir(tmp_path)) == ["link.enc", "real"] and os.listdir(tmp_path / "real") == ["model.enc"]


def test_dev_null_as_output():
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), "/dev/null", KEY)
    assert FileEncryptor.decrypt_package_to_memory(package, KEY) == b"data"
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
