"""The command functions of vantorel.command, called as a library."""

import errno
import inspect
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest
from Crypto.Cipher import AES

import vantorel.command as command
from oracle import derive_key, unseal_file
from vantorel.command import decrypt_file, encrypt_file, encrypt_file_with_master_key, generate_keyfile

PASSWORD = "correct horse"
ITERATIONS = 1000


def cipher_error(key, nonce=bytes(16)):
    """The text of the cipher library's error for a tag check under `key` (or a bad key)."""
    try:
        AES.new(key, AES.MODE_GCM, nonce=nonce).decrypt_and_verify(b"x", bytes(16))
    except ValueError as e:
        return str(e)
    raise AssertionError("no error")


@pytest.fixture
def keys(tmp_path, capsys):
    """A keyfile (and its master_key.txt) made by generate_keyfile."""
    folder = tmp_path / "keys"
    folder.mkdir()
    keyfile = folder / "key.json"
    generate_keyfile(PASSWORD, str(keyfile), ITERATIONS)
    capsys.readouterr()
    master_key_file = folder / "master_key.txt"
    return keyfile, master_key_file, bytes.fromhex(master_key_file.read_text())


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "model.pt"
    path.write_bytes(os.urandom(5000) + b"\r\n\x00end")
    return path


def lines(capsys):
    out = capsys.readouterr()
    assert out.err == ""
    return out.out.splitlines()


# ---------------------------------------------------------------- the Python surface


def reference_functions():
    """The command functions' signatures and docstrings as they read in Python source."""
    src = textwrap.dedent('''
        def generate_keyfile(password: str, output: str, iterations: int = 200000) -> None:
            """Generate keyfile from password

            Args:
                password: Password to generate keyfile
                output: Output keyfile path
                iterations: PBKDF2 iterations (default: 200000)
            """

        def encrypt_file(input_path: str, output_path: str, keyfile_path: str, password: str) -> None:
            """Encrypt file with keyfile

            Args:
                input_path: Input file to encrypt
                output_path: Output encrypted file path
                keyfile_path: Keyfile path
                password: Password for keyfile
            """

        def encrypt_file_with_master_key(input_path: str, output_path: str, master_key: str) -> None:
            """Encrypt file directly with master key

            Args:
                input_path: Input file to encrypt
                output_path: Output encrypted file path
                master_key: Master key content in hex format
            """

        def decrypt_file(input_path: str, output_path: str, keyfile_path: str, password: str,
                         master_key_content: str = None, master_key_file: str = None) -> None:
            """Decrypt file with keyfile or master key

            Args:
                input_path: Input encrypted file
                output_path: Output decrypted file path
                keyfile_path: Keyfile path
                password: Password for keyfile
                master_key_content: Master key content in hex format
                master_key_file: Master key file path (hex format)
            """
    ''')
    ns = {}
    exec(compile(src, "<reference>", "exec"), ns)
    return ns


@pytest.mark.parametrize("name", ["generate_keyfile", "encrypt_file", "encrypt_file_with_master_key", "decrypt_file"])
def test_functions_read_like_their_source(name):
    ref = reference_functions()[name]
    got = getattr(command, name)
    assert got.__doc__ == ref.__doc__
    assert inspect.signature(got) == inspect.signature(ref)
    assert got.__annotations__ == ref.__annotations__
    assert (got.__name__, got.__qualname__, got.__module__) == (name, name, "vantorel.command")


# ---------------------------------------------------------------- generate_keyfile


def test_generate_keyfile_writes_both_files_and_reports(tmp_path, capsys):
    keyfile = tmp_path / "key.json"
    generate_keyfile("pässword", str(keyfile), ITERATIONS)
    master_key_file = tmp_path / "master_key.txt"
    assert lines(capsys) == [
        f"Keyfile saved to {keyfile}",
        f"Master key saved to {master_key_file}",
        "IMPORTANT: Keep this file secure and do not share it",
    ]
    raw = keyfile.read_bytes()
    text = raw.decode("ascii")
    assert text.count("\n") == 3 and not text.endswith("\n")
    doc = json.loads(text)
    assert list(doc) == ["keyinfo", "created_at"]
    assert text == json.dumps(doc, indent=2)
    info = json.loads(doc["keyinfo"])
    assert list(info) == ["salt", "iterations", "dklen", "prf"]
    assert info["iterations"] == ITERATIONS and info["dklen"] == 32 and info["prf"] == "PBKDF2-HMAC-SHA256"
    assert doc["created_at"].endswith("+00:00") and "T" in doc["created_at"]

    hex_text = master_key_file.read_text()
    assert len(hex_text) == 64 and hex_text == hex_text.lower() and bytes.fromhex(hex_text).hex() == hex_text
    assert bytes.fromhex(hex_text) == derive_key("pässword", info)


def test_generate_keyfile_without_folder_part_writes_into_the_working_directory(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    generate_keyfile("", "key.json", 1)
    assert lines(capsys)[:2] == ["Keyfile saved to key.json", "Master key saved to master_key.txt"]
    assert sorted(os.listdir(tmp_path)) == ["key.json", "master_key.txt"]
    assert json.loads(json.loads((tmp_path / "key.json").read_text())["keyinfo"])["iterations"] == 1


def test_generate_keyfile_replaces_files_with_a_fresh_salt_and_key(tmp_path, capsys):
    keyfile = tmp_path / "key.json"
    seen = set()
    for _ in range(2):
        generate_keyfile(PASSWORD, str(keyfile), ITERATIONS)
        seen.add(
            (json.loads(json.loads(keyfile.read_text())["keyinfo"])["salt"], (tmp_path / "master_key.txt").read_text())
        )
    assert len(seen) == 2 and len({s for s, _ in seen}) == 2 and len({k for _, k in seen}) == 2
    assert sorted(os.listdir(tmp_path)) == ["key.json", "master_key.txt"]


@pytest.mark.parametrize("umask", [0, 0o022, 0o077])
def test_master_key_file_is_owner_only_whatever_the_umask(tmp_path, capsys, umask):
    keyfile = tmp_path / "key.json"
    master_key_file = tmp_path / "master_key.txt"
    master_key_file.write_text("old")
    os.chmod(master_key_file, 0o644)
    old = os.umask(umask)
    try:
        generate_keyfile(PASSWORD, str(keyfile), 1)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(master_key_file).st_mode) == 0o600
    assert len(master_key_file.read_text()) == 64
    # The keyfile holds no secret: the ordinary permissions for a new file.
    assert stat.S_IMODE(os.stat(keyfile).st_mode) == 0o666 & ~umask


def test_generate_keyfile_into_a_missing_folder_writes_nothing(tmp_path, capsys):
    target = str(tmp_path / "missing" / "key.json")
    with pytest.raises(FileNotFoundError) as expected:
        open(target, "w")
    with pytest.raises(FileNotFoundError) as got:
        generate_keyfile(PASSWORD, target, 1)
    assert (str(got.value), got.value.filename) == (str(expected.value), expected.value.filename)
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


def test_generate_keyfile_propagates_derivation_errors(tmp_path, capsys):
    with pytest.raises(AttributeError):
        generate_keyfile(None, str(tmp_path / "key.json"), 1)
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


def test_generate_keyfile_needs_exactly_a_pair(tmp_path, monkeypatch):
    class Three:
        @staticmethod
        def generate_keyinfo(password, iterations):
            return 1, 2, 3

    monkeypatch.setattr(command, "KeyManager", Three)
    with pytest.raises(ValueError) as got:
        generate_keyfile(PASSWORD, str(tmp_path / "key.json"))
    with pytest.raises(ValueError) as expected:
        a, b = Three.generate_keyinfo(PASSWORD, 1)
    assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------- encryption


def test_encrypt_file_round_trip_and_wrong_password(tmp_path, keys, model, capsys):
    keyfile, _, key = keys
    out = tmp_path / "model.enc"
    encrypt_file(str(model), str(out), str(keyfile), PASSWORD)
    assert lines(capsys) == [f"File encrypted and saved to {out}"]
    assert unseal_file(key, out) == model.read_bytes()

    wrong = tmp_path / "wrong.enc"
    encrypt_file(str(model), str(wrong), str(keyfile), "not the password")
    assert lines(capsys) == [f"File encrypted and saved to {wrong}"]
    with pytest.raises(ValueError):
        unseal_file(key, wrong)


def test_encrypt_file_reads_the_one_line_keyfile_text(tmp_path, keys, model, capsys):
    keyfile, _, key = keys
    one_line = tmp_path / "service-keyfile.json"
    one_line.write_text(json.dumps(json.loads(keyfile.read_text())))
    encrypt_file(str(model), str(tmp_path / "m.enc"), str(one_line), PASSWORD)
    assert unseal_file(key, tmp_path / "m.enc") == model.read_bytes()


@pytest.mark.parametrize(
    "content, error",
    [
        ("not json", json.JSONDecodeError),
        ('{"created_at": "x"}', KeyError),
        ("[1, 2]", TypeError),
        ('{"keyinfo": {"salt": "AAAA", "iterations": 1}}', TypeError),
    ],
)
def test_encrypt_file_keyfile_errors_propagate(tmp_path, model, capsys, content, error):
    keyfile = tmp_path / "bad.json"
    keyfile.write_text(content)
    with pytest.raises(error):
        encrypt_file(str(model), str(tmp_path / "m.enc"), str(keyfile), PASSWORD)
    assert not (tmp_path / "m.enc").exists()
    assert capsys.readouterr().out == ""


def test_encrypt_with_master_key_text_or_file(tmp_path, keys, model, capsys, monkeypatch):
    _, master_key_file, key = keys
    hex_text = master_key_file.read_text()
    variants = {
        "path": str(master_key_file),
        "text": hex_text,
        "spaced text": "  " + " ".join(hex_text[i : i + 2] for i in range(0, 64, 2)).upper() + "\n",
    }
    messy = tmp_path / "messy.txt"
    messy.write_text("\n  " + hex_text.upper() + "\r\n")
    variants["file with white space"] = str(messy)
    monkeypatch.chdir(master_key_file.parent)
    variants["relative path"] = "master_key.txt"
    for name, given in variants.items():
        out = tmp_path / f"{name}.enc"
        encrypt_file_with_master_key(str(model), str(out), given)
        assert lines(capsys) == [f"File encrypted and saved to {out}"], name
        assert unseal_file(key, out) == model.read_bytes(), name


def test_hex_text_that_names_a_file_is_read_as_that_file(tmp_path, model, monkeypatch, capsys):
    name = "ab" * 32
    real = os.urandom(32)
    (tmp_path / name).write_text(real.hex())
    monkeypatch.chdir(tmp_path)
    encrypt_file_with_master_key(str(model), "out.enc", name)
    assert unseal_file(real, tmp_path / "out.enc") == model.read_bytes()


@pytest.mark.parametrize("bad", ["abc", "zz" * 32, "ab-cd", "\u00e9" * 2])
def test_bad_hex_fails_before_any_file_is_touched(tmp_path, capsys, bad):
    with pytest.raises(ValueError) as expected:
        bytes.fromhex(bad)
    with pytest.raises(ValueError) as got:
        # The input does not exist: the key is settled first.
        encrypt_file_with_master_key(str(tmp_path / "missing.pt"), str(tmp_path / "out.enc"), bad)
    assert type(got.value) is type(expected.value) and str(got.value) == str(expected.value)
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


def test_master_key_naming_a_folder_is_an_open_error(tmp_path, model):
    with pytest.raises(IsADirectoryError):
        encrypt_file_with_master_key(str(model), str(tmp_path / "out.enc"), str(tmp_path))


# ---------------------------------------------------------------- decrypt_file


@pytest.fixture
def package(tmp_path, keys, model, capsys):
    out = tmp_path / "model.enc"
    encrypt_file_with_master_key(str(model), str(out), keys[2].hex())
    capsys.readouterr()
    return out


def success_lines(out, size):
    return [f"File decrypted and saved to {out}", f"Decrypted size: {size} bytes"]


def test_decrypt_with_each_key_source(tmp_path, keys, model, package, capsys):
    keyfile, master_key_file, key = keys
    hex_text = key.hex()
    missing = str(tmp_path / "no-such-file")
    cases = {
        # the hex text wins; neither the master-key file nor the keyfile is opened
        "text": dict(keyfile_path=missing, password=None, master_key_content=hex_text, master_key_file=missing),
        "spaced text": dict(
            keyfile_path=missing,
            password=None,
            master_key_content=" ".join(hex_text[i : i + 2] for i in range(0, 64, 2)) + "\n",
        ),
        # an empty text does not count
        "file": dict(keyfile_path=missing, password="x", master_key_content="", master_key_file=str(master_key_file)),
        "keyfile": dict(keyfile_path=str(keyfile), password=PASSWORD, master_key_content="", master_key_file=""),
        "keyfile by default": dict(keyfile_path=str(keyfile), password=PASSWORD),
    }
    for name, kwargs in cases.items():
        out = tmp_path / f"{name}.out"
        decrypt_file(str(package), str(out), **kwargs)
        assert lines(capsys) == success_lines(out, len(model.read_bytes())), name
        assert out.read_bytes() == model.read_bytes(), name


def test_decrypt_positional_arguments(tmp_path, keys, model, package, capsys):
    decrypt_file(str(package), str(tmp_path / "o"), "unused", "unused", None, str(keys[1]))
    assert (tmp_path / "o").read_bytes() == model.read_bytes()


def test_decrypt_with_a_master_key_file_full_of_white_space(tmp_path, keys, model, package, capsys):
    messy = tmp_path / "messy.txt"
    messy.write_text("  \t" + keys[2].hex().upper() + "\r\n\n")
    decrypt_file(str(package), str(tmp_path / "o"), "unused", "unused", master_key_file=str(messy))
    assert (tmp_path / "o").read_bytes() == model.read_bytes()


@pytest.mark.parametrize(
    "key_of",
    [
        lambda key: dict(master_key_content=os.urandom(32).hex()),  # another key
        lambda key: dict(password="wrong password"),  # keyfile with the wrong password
        lambda key: dict(master_key_content=key[:31].hex()),  # a length AES refuses
    ],
)
def test_failed_decryption_prints_one_line_and_exits_1(tmp_path, keys, package, capsys, key_of):
    keyfile, _, key = keys
    out = tmp_path / "existing.out"
    out.write_bytes(b"keep me")
    kwargs = dict(keyfile_path=str(keyfile), password=PASSWORD)
    kwargs.update(key_of(key))
    with pytest.raises(SystemExit) as exit_info:
        decrypt_file(str(package), str(out), **kwargs)
    assert exit_info.value.code == 1
    caught = exit_info.value.__context__
    assert type(caught) is ValueError
    if "master_key_content" in kwargs and len(bytes.fromhex(kwargs["master_key_content"])) == 31:
        expected = cipher_error(bytes(31))
    else:
        expected = cipher_error(bytes(32))
    assert str(caught) == expected
    assert lines(capsys) == [f"Error decrypting file: {expected}"]
    assert out.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == sorted(["existing.out", "keys", "model.enc", "model.pt"])


@pytest.mark.parametrize(
    "damage",
    [
        lambda pkg: pkg.pop("tag"),
        lambda pkg: pkg.update(nonce=12),
        lambda pkg: pkg.update(ciphertext="abc"),
    ],
)
def test_malformed_package_members_are_decryption_failures(tmp_path, keys, package, capsys, damage):
    pkg = json.loads(package.read_text())
    damage(pkg)
    package.write_text(json.dumps(pkg))
    with pytest.raises(SystemExit) as exit_info:
        decrypt_file(str(package), str(tmp_path / "o"), "k", "p", master_key_content=keys[2].hex())
    caught = exit_info.value.__context__
    assert isinstance(caught, Exception) and not isinstance(caught, SystemExit)
    assert lines(capsys) == [f"Error decrypting file: {caught}"]
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(master_key_content="xyz"), ValueError),
        (dict(master_key_file="MISSING"), FileNotFoundError),
        (dict(keyfile_path="MISSING"), FileNotFoundError),
        (dict(password=None), AttributeError),
    ],
)
def test_key_source_errors_propagate_unhandled(tmp_path, keys, package, capsys, kwargs, error):
    full = dict(keyfile_path=str(keys[0]), password=PASSWORD)
    full.update({k: str(tmp_path / v) if v == "MISSING" else v for k, v in kwargs.items()})
    with pytest.raises(error) as got:
        decrypt_file(str(package), str(tmp_path / "o"), **full)
    if error is ValueError:
        with pytest.raises(ValueError) as expected:
            bytes.fromhex("xyz")
        assert str(got.value) == str(expected.value)
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "o").exists()


def test_missing_package_is_the_open_error_not_the_failure_line(tmp_path, keys, capsys):
    with pytest.raises(FileNotFoundError):
        decrypt_file(str(tmp_path / "none.enc"), str(tmp_path / "o"), "k", "p", master_key_content=keys[2].hex())
    assert capsys.readouterr().out == ""


def test_empty_plaintext_and_output_replacing_the_package(tmp_path, keys, capsys):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    pkg = tmp_path / "empty.enc"
    encrypt_file_with_master_key(str(empty), str(pkg), keys[2].hex())
    capsys.readouterr()
    decrypt_file(str(pkg), str(pkg), "k", "p", master_key_content=keys[2].hex())
    assert lines(capsys) == success_lines(pkg, 0)
    assert pkg.read_bytes() == b""


def test_output_equal_to_input_is_replaced_by_the_plaintext(tmp_path, keys, model, package, capsys):
    decrypt_file(str(package), str(package), "k", "p", master_key_content=keys[2].hex())
    assert package.read_bytes() == model.read_bytes()
    assert lines(capsys) == success_lines(package, len(model.read_bytes()))


class Interrupting:
    @staticmethod
    def load_package_from_file(path):
        return {}

    @staticmethod
    def decrypt_package_to_memory(package, key):
        raise KeyboardInterrupt


def test_keyboard_interrupt_passes_the_guard(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(command, "FileEncryptor", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        decrypt_file("in", str(tmp_path / "o"), "k", "p", master_key_content="00" * 32)
    assert capsys.readouterr().out == ""
    assert os.listdir(tmp_path) == []


def test_only_the_decryption_is_guarded(tmp_path, monkeypatch, capsys):
    class Loader(Interrupting):
        @staticmethod
        def load_package_from_file(path):
            raise ValueError("cannot load")

    monkeypatch.setattr(command, "FileEncryptor", Loader)
    with pytest.raises(ValueError, match="cannot load"):
        decrypt_file("in", str(tmp_path / "o"), "k", "p", master_key_content="00" * 32)
    assert capsys.readouterr().out == ""


def test_a_failing_print_propagates_in_place_of_the_exit(tmp_path, keys, package, monkeypatch):
    import builtins

    def broken_print(*args, **kwargs):
        raise OSError("stdout is gone")

    monkeypatch.setattr(builtins, "print", broken_print)
    with pytest.raises(OSError, match="stdout is gone") as got:
        decrypt_file(str(package), str(tmp_path / "o"), "k", "p", master_key_content=os.urandom(32).hex())
    assert type(got.value.__context__) is ValueError


# ---------------------------------------------------------------- writes under real faults


def run_with_file_size_limit(run_python, code, limit):
    """Runs `code` in a child whose files may not grow past `limit` bytes (EFBIG, not a signal)."""
    return run_python(
        "import resource, signal\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n" + code
    )


def test_decrypt_onto_its_own_package_keeps_the_package_when_the_write_fails(run_python, tmp_path, keys, package):
    before = package.read_bytes()
    plaintext_size = 5000 + 6
    proc = run_with_file_size_limit(
        run_python,
        (
            "import errno, sys\n"
            "from vantorel.command import decrypt_file\n"
            "try:\n"
            f"    decrypt_file({str(package)!r}, {str(package)!r}, 'k', 'p', master_key_content={keys[2].hex()!r})\n"
            "except OSError as e:\n"
            "    print('EFBIG' if e.errno == errno.EFBIG else repr(e))\n"
        ),
        limit=plaintext_size // 2,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "EFBIG\n"
    assert package.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["keys", "model.enc", "model.pt"]


def test_keyfile_write_failure_leaves_the_old_keyfile(run_python, tmp_path, keys):
    keyfile, master_key_file, _ = keys
    before = (keyfile.read_bytes(), master_key_file.read_bytes())
    proc = run_with_file_size_limit(
        run_python,
        (
            "from vantorel.command import generate_keyfile\n"
            "try:\n"
            f"    generate_keyfile('pw', {str(keyfile)!r}, 1)\n"
            "except OSError as e:\n"
            "    print(e.errno)\n"
        ),
        limit=50,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(errno.EFBIG)
    assert (keyfile.read_bytes(), master_key_file.read_bytes()) == before
    assert sorted(os.listdir(keyfile.parent)) == ["key.json", "master_key.txt"]


def test_unwritable_folder_as_an_unprivileged_user(tmp_path, keys, package):
    """Permission cases need a user that permissions apply to: root drops to nobody in a child."""
    if not hasattr(os, "setuid"):
        pytest.skip("no setuid on this platform")
    base = tempfile.mkdtemp(prefix="vantorel-perm-")
    try:
        os.chmod(base, 0o755)
        ro = os.path.join(base, "ro")
        os.mkdir(ro)
        pkg = os.path.join(ro, "model.enc")
        with open(pkg, "wb") as f:
            f.write(package.read_bytes())
        os.chmod(pkg, 0o644)
        os.chmod(ro, 0o555)
        code = (
            "import os, sys, json, tempfile, pathlib, io, errno\n"
            "from vantorel.command import decrypt_file, generate_keyfile\n"
            "if os.getuid() == 0:\n"
            "    os.setgid(65534); os.setuid(65534)\n"
            "ro = sys.argv[1]\n"
            "for call in (lambda: generate_keyfile('pw', os.path.join(ro, 'key.json'), 1),\n"
            f"             lambda: decrypt_file(os.path.join(ro, 'model.enc'), os.path.join(ro, 'model.enc'),\n"
            f"                                  'k', 'p', master_key_content={keys[2].hex()!r})):\n"
            "    try:\n"
            "        call(); print('written')\n"
            "    except PermissionError:\n"
            "        print('PermissionError')\n"
        )
        proc = subprocess.run([sys.executable, "-c", code, ro], capture_output=True, text=True, cwd=base, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["PermissionError", "PermissionError"]
        assert sorted(os.listdir(ro)) == ["model.enc"]
        with open(pkg, "rb") as f:
            assert f.read() == package.read_bytes()
    finally:
        os.chmod(os.path.join(base, "ro"), 0o755)
        shutil.rmtree(base)
