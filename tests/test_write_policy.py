"""What writing a result onto a user's file keeps: its identity (links, owner, group,
extended attributes and ACLs, a bind mount) wherever open(path, "w") would write it, its
old content whenever the write fails, mode 0600 for master_key.txt; and a Ctrl-C that
stops a long command without swallowing the interrupt."""

import base64
import contextlib
import errno
import io
import json
import os
import platform
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest
from Crypto.Cipher import AES
from Crypto.Hash import SHA256
from Crypto.Protocol.KDF import PBKDF2

from vantorel.encryption import FileEncryptor

KEY = bytes(range(32))
USER, OTHER_USER, GROUP = 4321, 1234, 2000

if os.geteuid() != 0:
    pytest.skip("these cases set owners, groups, mounts and limits: they need root", allow_module_level=True)


def plaintext_of(path):
    """The plaintext of a package file, decrypted with pycryptodome alone."""
    with open(path, encoding="utf-8") as f:
        pkg = json.load(f)
    cipher = AES.new(KEY, AES.MODE_GCM, nonce=base64.b64decode(pkg["nonce"]))
    return cipher.decrypt_and_verify(base64.b64decode(pkg["ciphertext"]), base64.b64decode(pkg["tag"]))


def package_bytes(data):
    """The text of a package file of `data`, as encrypt_file_to_package writes it."""
    return json.dumps(FileEncryptor.encrypt_file_to_package(io.BytesIO(data), None, KEY)).encode()


def identity(path):
    """What open(path, "w") keeps of a file: its links, owner, group, mode and xattrs."""
    st = os.stat(path)
    xattrs = sorted((name, os.getxattr(path, name)) for name in os.listxattr(path))
    return st.st_nlink, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), xattrs


def acl(*entries):
    """A POSIX ACL in the kernel's system.posix_acl_access form: (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


NOBODY = 0xFFFFFFFF
# user::rw- user:1234:rw- group::r-- mask::rw- other::---
ACL_FOR_OTHER_USER = acl(
    (0x01, 6, NOBODY), (0x02, 6, OTHER_USER), (0x04, 4, NOBODY), (0x10, 6, NOBODY), (0x20, 0, NOBODY)
)


@pytest.fixture
def shared():
    """A folder that other users can reach (pytest's own tmp folders are root's alone)."""
    folder = tempfile.mkdtemp(prefix="vantorel-write-")
    os.chmod(folder, 0o755)
    mounts = []
    yield folder, mounts
    for mount in reversed(mounts):
        subprocess.run(["umount", "-l", mount], capture_output=True)
    for root, dirs, _ in os.walk(folder):
        for d in dirs:
            with contextlib.suppress(OSError):
                os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(folder)


def mount(mounts, *args):
    done = subprocess.run(["mount", *args], capture_output=True, text=True)
    if done.returncode:
        pytest.skip(f"cannot mount here: {done.stderr.strip()}")
    mounts.append(args[-1])


# The child: imports vantorel as root, then becomes the writer of the case and runs one call.
CHILD = r"""
import json, os, sys
case = json.loads(sys.argv[1])
import argparse
argparse.ArgumentParser().format_help()  # imports what argparse imports late: the writer may not read them
import vantorel.cli
from vantorel import FileEncryptor
from vantorel.command import generate_keyfile
if case.get("groups") is not None:
    os.setgroups(case["groups"])
if case.get("uid") is not None:
    os.setgid(case["uid"]); os.setuid(case["uid"])
try:
    if case["call"] == "encrypt":
        FileEncryptor.encrypt_file_to_package(case["path"], case["path"], bytes.fromhex(case["key"]))
    elif case["call"] == "decrypt":
        sys.argv = ["vantorel.cli", "decrypt", "--input", case["path"], "--output", case["path"],
                    "--keyfile", "unused", "--password", "unused", "--master-key-content", case["key"]]
        vantorel.cli.main()
    elif case["call"] == "keyfile":
        generate_keyfile("pw", case["path"], 1)
    print("ok")
except OSError as e:
    plain = None
    try:
        open(e.filename, "w") if case.get("compare_open") else None
    except OSError as o:
        plain = [type(o).__name__, str(o), o.filename]
    print(json.dumps([type(e).__name__, e.errno, str(e), e.filename, plain]))
"""


def run_child(call, path, uid=None, groups=None, caps_dropped=(), limit=None, compare_open=False):
    case = {
        "call": call,
        "path": str(path),
        "key": KEY.hex(),
        "uid": uid,
        "groups": groups,
        "compare_open": compare_open,
    }
    command = [sys.executable, "-c", CHILD, json.dumps(case)]
    if caps_dropped:
        if not shutil.which("setpriv"):
            pytest.skip("setpriv (util-linux) is needed to drop capabilities")
        command = ["setpriv", "--bounding-set=" + ",".join("-" + c for c in caps_dropped), "--"] + command
    if limit is not None:
        command = [
            sys.executable,
            "-c",
            "import os, resource, signal, sys\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
            "os.execv(sys.argv[1], sys.argv[1:])",
            *command,
        ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


# ---------------------------------------------------------------- identity kept


def hard_link(folder, target, mounts):
    os.link(target, os.path.join(folder, "backup.pt"))
    return {}


def xattr_and_acl(folder, target, mounts):
    os.chmod(target, 0o640)
    try:
        os.setxattr(target, "user.origin", b"lab 7")
        os.setxattr(target, "system.posix_acl_access", ACL_FOR_OTHER_USER)
    except OSError as e:
        pytest.skip(f"no extended attributes or ACLs here: {e}")
    return {}


def bind_mount(folder, target, mounts):
    real = os.path.join(folder, "real.pt")
    shutil.copyfile(target, real)
    with open(target, "wb"):
        pass
    mount(mounts, "--bind", real, target)
    return {}


def sticky_folder_of_another_user(folder, target, mounts):
    sticky = os.path.join(folder, "sticky")
    os.mkdir(sticky)
    os.chown(sticky, OTHER_USER, OTHER_USER)
    os.chmod(sticky, 0o1777)
    moved = os.path.join(sticky, "model.pt")
    os.rename(target, moved)
    os.chown(moved, OTHER_USER, OTHER_USER)
    os.chmod(moved, 0o666)
    return {"path": moved, "uid": USER, "groups": []}


def group_member_not_owner(folder, target, mounts):
    os.chmod(folder, 0o777)
    os.chown(target, 0, GROUP)
    os.chmod(target, 0o660)
    return {"uid": USER, "groups": [GROUP]}


def root_without_chown(folder, target, mounts):
    os.chown(target, 0, GROUP)
    os.chmod(target, 0o660)
    return {"groups": [], "caps_dropped": ["chown"]}


IDENTITY_CASES = [
    hard_link,
    xattr_and_acl,
    bind_mount,
    sticky_folder_of_another_user,
    group_member_not_owner,
    root_without_chown,
]


@pytest.mark.parametrize("call", ["encrypt", "decrypt"])
@pytest.mark.parametrize("setup", IDENTITY_CASES, ids=lambda f: f.__name__)
def test_a_file_open_can_write_is_written_and_keeps_its_identity(shared, setup, call):
    folder, mounts = shared
    plain = os.urandom(3000)
    target = os.path.join(folder, "model.pt")
    with open(target, "wb") as f:
        f.write(plain if call == "encrypt" else package_bytes(plain))
    case = setup(folder, target, mounts)
    path = case.pop("path", target)
    names = sorted(os.listdir(os.path.dirname(path)))
    before = identity(path)

    assert run_child(call, path, **case) == "ok"

    assert identity(path) == before
    assert (plaintext_of(path) if call == "encrypt" else open(path, "rb").read()) == plain
    assert sorted(os.listdir(os.path.dirname(path))) == names  # no temporary file left
    if setup is hard_link:
        assert open(os.path.join(folder, "backup.pt"), "rb").read() == open(path, "rb").read()
    if setup is bind_mount:
        assert os.stat(path).st_ino == os.stat(os.path.join(folder, "real.pt")).st_ino


def test_a_replaced_file_gets_the_group_alone_where_only_that_is_allowed(shared):
    """Root without CAP_CHOWN in the file's group: the rename path sets the group by itself."""
    folder, _ = shared
    target = os.path.join(folder, "model.pt")
    with open(target, "wb") as f:
        f.write(b"weights")
    os.chown(target, 0, GROUP)
    os.chmod(target, 0o640)
    assert run_child("encrypt", target, groups=[GROUP], caps_dropped=["chown"]) == "ok"
    st = os.stat(target)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, GROUP, 0o640)
    assert plaintext_of(target) == b"weights"


# ---------------------------------------------------------------- failures keep the old content


def long_name(folder, mounts):
    return os.path.join(folder, "m" * 250 + ".pt"), {}


def read_only_folder(folder, mounts):
    inner = os.path.join(folder, "ro")
    os.mkdir(inner)
    path = os.path.join(inner, "model.pt")
    return path, {"uid": USER, "groups": [], "after": lambda: (os.chown(path, USER, USER), os.chmod(inner, 0o555))}


def linked(folder, mounts):
    path = os.path.join(folder, "model.pt")
    return path, {"after": lambda: os.link(path, os.path.join(folder, "backup.pt"))}


@pytest.mark.parametrize("setup", [long_name, read_only_folder, linked], ids=lambda f: f.__name__)
def test_a_size_limit_fails_before_the_old_content_is_touched(shared, setup):
    folder, mounts = shared
    path, case = setup(folder, mounts)
    original = os.urandom(300_000)  # its package is 400,125 bytes
    with open(path, "wb") as f:
        f.write(original)
    case.pop("after", lambda: None)()
    names = sorted(os.listdir(os.path.dirname(path)))

    failed = json.loads(run_child("encrypt", path, limit=350_000, **case))
    assert failed[:3] == ["OSError", errno.EFBIG, "[Errno 27] File too large"]
    assert open(path, "rb").read() == original
    assert sorted(os.listdir(os.path.dirname(path))) == names

    assert run_child("encrypt", path, **case) == "ok"
    assert plaintext_of(path) == original
    assert sorted(os.listdir(os.path.dirname(path))) == names


@pytest.mark.parametrize("links", [1, 2])
@pytest.mark.parametrize("filler, fits", [(0, True), (300_000, False)])
def test_a_full_disk(shared, links, filler, fits):
    """A 1 MiB file system: the package of a 600 kB file has no room beside it, but in place it
    needs only 200 kB more than the file holds; with a filler even that is missing."""
    folder, mounts = shared
    disk = os.path.join(folder, "disk")
    os.mkdir(disk)
    mount(mounts, "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk)
    path = os.path.join(disk, "model.pt")
    original = os.urandom(600_000)
    with open(path, "wb") as f:
        f.write(original)
    if links == 2:
        os.link(path, os.path.join(disk, "backup.pt"))
    if filler:
        with open(os.path.join(disk, "filler"), "wb") as f:
            f.write(bytes(filler))
    names = sorted(os.listdir(disk))
    if fits:
        FileEncryptor.encrypt_file_to_package(path, path, KEY)
        assert plaintext_of(path) == original
    else:
        with pytest.raises(OSError) as failed:
            FileEncryptor.encrypt_file_to_package(path, path, KEY)
        assert failed.value.errno == errno.ENOSPC and failed.value.filename is None
        assert open(path, "rb").read() == original
    assert sorted(os.listdir(disk)) == names


def test_a_new_file_on_a_full_disk_is_not_left_behind(shared):
    folder, mounts = shared
    disk = os.path.join(folder, "disk")
    os.mkdir(disk)
    mount(mounts, "-t", "tmpfs", "-o", "size=512k", "tmpfs", disk)
    with pytest.raises(OSError) as failed:
        FileEncryptor.encrypt_file_to_package(io.BytesIO(os.urandom(600_000)), os.path.join(disk, "model.enc"), KEY)
    assert failed.value.errno == errno.ENOSPC
    assert os.listdir(disk) == []


# ---------------------------------------------------------------- master_key.txt


def test_master_key_file_of_another_user_in_a_closed_folder_is_refused_untouched(shared):
    folder, _ = shared
    keys = os.path.join(folder, "keys")
    os.mkdir(keys)
    for name, text in [("key.json", "{}"), ("master_key.txt", "old key")]:
        with open(os.path.join(keys, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(keys, name), 0o666)
    os.chmod(keys, 0o755)
    refused = json.loads(run_child("keyfile", os.path.join(keys, "key.json"), uid=USER, groups=[]))
    master_key = os.path.join(keys, "master_key.txt")
    assert refused[:2] == ["PermissionError", errno.EPERM] and refused[3] == master_key
    assert open(master_key).read() == "old key"
    assert stat.S_IMODE(os.stat(master_key).st_mode) == 0o666
    assert sorted(os.listdir(keys)) == ["key.json", "master_key.txt"]


def long_symlink_chain(keys):
    """master_key.txt -> a/.../link -> b/.../real.txt: each link short, the resolved path
    longer than PATH_MAX."""
    part = "d" * 200
    deep_a = os.path.join(*[part] * 12)
    deep_b = os.path.join(*[part] * 12)
    fd = os.open(keys, os.O_RDONLY)
    try:
        for base in (deep_a, os.path.join(deep_a, deep_b)):
            here = fd
            for component in base.split(os.sep):
                try:
                    os.mkdir(component, dir_fd=here)
                except FileExistsError:
                    pass
                nxt = os.open(component, os.O_RDONLY, dir_fd=here)
                if here != fd:
                    os.close(here)
                here = nxt
            if here != fd:
                os.close(here)
        os.symlink(os.path.join(deep_b, "real.txt"), os.path.join(deep_a, "link"), dir_fd=fd)
        os.symlink(os.path.join(deep_a, "link"), "master_key.txt", dir_fd=fd)
    finally:
        os.close(fd)
    return {}


def in_place_own_file(keys):
    with open(os.path.join(keys, "master_key.txt"), "w") as f:
        f.write("old")
    for name in ("master_key.txt", "key.json"):
        path = os.path.join(keys, name)
        if not os.path.exists(path):
            open(path, "w").close()
        os.chown(path, USER, USER)
        os.chmod(path, 0o644)
    os.chmod(keys, 0o555)
    return {"uid": USER, "groups": []}


def hard_linked(keys):
    with open(os.path.join(keys, "master_key.txt"), "w") as f:
        f.write("old")
    os.chmod(os.path.join(keys, "master_key.txt"), 0o644)
    os.link(os.path.join(keys, "master_key.txt"), os.path.join(keys, "copy.txt"))
    return {}


@pytest.mark.parametrize("setup", [long_symlink_chain, in_place_own_file, hard_linked], ids=lambda f: f.__name__)
def test_master_key_file_is_owner_only_on_every_path(shared, setup):
    folder, _ = shared
    keys = os.path.join(folder, "keys")
    os.mkdir(keys)
    os.chmod(keys, 0o755)
    case = setup(keys)
    old = os.umask(0)
    try:
        assert run_child("keyfile", os.path.join(keys, "key.json"), **case) == "ok"
    finally:
        os.umask(old)
    master_key = os.path.join(keys, "master_key.txt")
    assert stat.S_IMODE(os.stat(master_key).st_mode) == 0o600
    hex_key = open(master_key).read()
    record = json.loads(json.load(open(os.path.join(keys, "key.json")))["keyinfo"])
    derived = PBKDF2("pw", base64.b64decode(record["salt"]), 32, count=1, hmac_hash_module=SHA256)
    assert hex_key == derived.hex()
    if setup is hard_linked:
        assert open(os.path.join(keys, "copy.txt")).read() == hex_key


# ---------------------------------------------------------------- no umask() calls

SECCOMP_NO_UMASK = r"""
import ctypes, platform, struct, sys
arch, nr = {"x86_64": (0xC000003E, 95), "aarch64": (0xC00000B7, 166)}[platform.machine()]
# Kill the process on umask(2); allow everything else.
code = [(0x20, 0, 0, 4), (0x15, 1, 0, arch), (0x06, 0, 0, 0x7FFF0000), (0x20, 0, 0, 0),
        (0x15, 0, 1, nr), (0x06, 0, 0, 0x80000000), (0x06, 0, 0, 0x7FFF0000)]
filters = b"".join(struct.pack("HBBI", *c) for c in code)
buf = ctypes.create_string_buffer(filters)
prog = struct.pack("HxxxxxxP", len(code), ctypes.addressof(buf))
libc = ctypes.CDLL(None, use_errno=True)
ul = ctypes.c_ulong
assert libc.prctl(38, ul(1), ul(0), ul(0), ul(0)) == 0
assert libc.prctl(22, ul(2), ctypes.c_char_p(prog), ul(0), ul(0)) == 0, ctypes.get_errno()
import os
from vantorel import FileEncryptor
from vantorel.command import decrypt_file, generate_keyfile
os.chdir(sys.argv[1])
FileEncryptor.encrypt_file_to_package("model.pt", "new.enc", bytes(32))
generate_keyfile("pw", "key.json", 1)
decrypt_file("new.enc", "new.pt", "k", "p", master_key_content="00" * 32)
print(oct(os.stat("new.enc").st_mode & 0o777), oct(os.stat("key.json").st_mode & 0o777),
      oct(os.stat("master_key.txt").st_mode & 0o777))
"""


def test_no_umask_calls_even_without_proc(tmp_path):
    """Reading the umask by setting it races with other threads creating files: nothing may
    call umask(2), even where /proc cannot tell the umask."""
    if platform.machine() not in ("x86_64", "aarch64") or not shutil.which("unshare"):
        pytest.skip("needs unshare and a known system call table")
    (tmp_path / "model.pt").write_bytes(b"weights")
    script = tmp_path / "child.py"
    script.write_text(SECCOMP_NO_UMASK)
    # The interpreter keeps the shell's process, whose /proc status (where the umask can be
    # read) is covered by an empty file in a mount namespace of its own.
    hide = "mount --bind /dev/null /proc/$$/status"
    probe = subprocess.run(["unshare", "--mount", "sh", "-c", hide], capture_output=True)
    if probe.returncode:
        pytest.skip("cannot hide /proc/<pid>/status in a mount namespace here")
    done = subprocess.run(
        [
            "unshare",
            "--mount",
            "sh",
            "-c",
            hide + ' && umask 027 && exec "$0" "$1" "$2"',
            sys.executable,
            str(script),
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout.split()[-3:] == ["0o640", "0o640", "0o600"]


# ---------------------------------------------------------------- errors are open()'s


@pytest.mark.parametrize("where", ["folder", "missing/model.enc", "file/model.enc"])
def test_errors_are_those_of_open(tmp_path, where):
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_text("x")
    path = str(tmp_path / where)
    with pytest.raises(OSError) as plain:
        open(path, "w")
    names = sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as got:
        FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), path, KEY)
    assert (type(got.value), str(got.value), got.value.filename) == (type(plain.value), str(plain.value), path)
    assert sorted(os.listdir(tmp_path)) == names


def test_read_only_file_gives_opens_permission_error_untouched(shared):
    folder, _ = shared
    path = os.path.join(folder, "model.pt")
    with open(path, "wb") as f:
        f.write(b"weights")
    os.chmod(path, 0o444)
    os.chmod(folder, 0o777)
    failed = json.loads(run_child("encrypt", path, uid=USER, groups=[], compare_open=True))
    assert failed[0] == "PermissionError" and failed[4] == failed[0:1] + failed[2:4]
    assert open(path, "rb").read() == b"weights" and os.listdir(folder) == ["model.pt"]


def test_a_fifo_is_written_directly(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data" * 50_000), str(fifo), KEY)
    reader.join(60)
    assert got == [json.dumps(package).encode()]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


# ---------------------------------------------------------------- Ctrl-C

CLI = {
    "encrypt": ["encrypt", "--input", "model.pt", "--output", "model.pt", "--master-key", KEY.hex()],
    "decrypt": [
        "decrypt",
        "--input",
        "model.pt",
        "--output",
        "model.pt",
        "--keyfile",
        "k",
        "--password",
        "p",
        "--master-key-content",
        KEY.hex(),
    ],
}


@pytest.mark.parametrize("command", list(CLI))
def test_ctrl_c_while_the_result_is_written_stops_the_command(tmp_path, command):
    """SIGINT while the written result is synced: the command stops with KeyboardInterrupt
    (killed by SIGINT, which a shell shows as status 130) and the target is as it was or complete."""
    plain = os.urandom(64 << 20)
    target = tmp_path / "model.pt"
    if command == "encrypt":
        target.write_bytes(plain)
    else:
        FileEncryptor.encrypt_file_to_package(io.BytesIO(plain), str(target), KEY)
    before = target.read_bytes()
    process = subprocess.Popen(
        [sys.executable, "-m", "vantorel.cli", *CLI[command]],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    # The moment: the result is wholly written beside the target and not yet in its place.
    final_size = 125 + (len(plain) + 2) // 3 * 4 if command == "encrypt" else len(plain)
    deadline = time.monotonic() + 120
    while process.poll() is None and time.monotonic() < deadline:
        if any(entry.name.endswith(".tmp") and entry.stat().st_size == final_size for entry in os.scandir(tmp_path)):
            process.send_signal(signal.SIGINT)
            break
        time.sleep(0.0002)
    out, err = process.communicate(timeout=120)
    if process.returncode == 0 and "Exception ignored" not in err:
        pytest.skip("the command ended before its write was seen")
    assert process.returncode == -signal.SIGINT, (out, err)
    assert "Exception ignored" not in err and err.rstrip().endswith("KeyboardInterrupt")
    now = target.read_bytes()
    if now != before:
        assert (plaintext_of(target) if command == "encrypt" else now) == plain
    assert os.listdir(tmp_path) == ["model.pt"]
