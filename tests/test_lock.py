"""The lock sub-package: unlock_file decrypts a package into memory."""

import importlib.resources
import inspect
import io
import json
import os

import pytest

import vantorel
import vantorel.lock
import vantorel.lock.lock as lock_module
from vantorel.lock import unlock_file

# The key of the sample package shipped as vantorel/lock/content.lock.enc. It lives here
# only: the library itself holds no key.
SAMPLE_KEY = "1b957c95e576bd2611be0db2309436c57bbd40fa951d6638b741738fb2a8c7a8"
SAMPLE_TEXT = b"Vantorel sample model: unlocked in memory, never written to disk.\n"
FAILURE = "文件解密失败!\n"


@pytest.fixture
def default_key(monkeypatch):
    def set_key(value):
        monkeypatch.setattr(lock_module, "MASTER_KEY_CONTENT", value)

    return set_key


def test_unlock_file_surface():
    default = str(importlib.resources.files("vantorel.lock") / "content.lock.enc")
    params = inspect.signature(unlock_file).parameters
    assert [(p.name, p.default, p.kind.name, p.annotation) for p in params.values()] == [
        ("encrypted_file_path", default, "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("master_key_content", None, "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("return_bytes_io", True, "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
    ]
    assert unlock_file.__doc__ is None and unlock_file.__annotations__ == {}
    assert unlock_file.__module__ == "vantorel.lock.lock"


def test_shipped_data_file_is_a_package_document():
    path = str(importlib.resources.files("vantorel.lock") / "content.lock.enc")
    assert os.path.isfile(path)
    assert os.path.dirname(path) == os.path.join(os.path.dirname(vantorel.__file__), "lock")
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    assert list(doc) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    assert (doc["version"], doc["cipher"]) == (1, "AES-GCM")


def test_default_key_is_read_at_each_call(default_key, capsys):
    default_key(SAMPLE_KEY)
    stream = unlock_file()
    assert type(stream) is io.BytesIO and stream.tell() == 0 and stream.read() == SAMPLE_TEXT
    assert unlock_file(return_bytes_io=False) == SAMPLE_TEXT
    default_key(SAMPLE_KEY.upper())
    assert unlock_file(master_key_content=None, return_bytes_io=0) == SAMPLE_TEXT
    assert capsys.readouterr().out == ""


def test_a_key_on_the_package_instead_of_the_module_does_nothing(monkeypatch, capsys):
    monkeypatch.setattr(vantorel.lock, "MASTER_KEY_CONTENT", SAMPLE_KEY, raising=False)
    with pytest.raises(SystemExit) as exit_info:
        unlock_file()
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == FAILURE


@pytest.mark.parametrize(
    "module_key, argument, works",
    [
        (None, SAMPLE_KEY, True),
        ("00" * 32, SAMPLE_KEY, True),  # the argument wins
        (SAMPLE_KEY, "00" * 32, False),
        (SAMPLE_KEY, "", False),  # an empty text is passed on, not replaced
        (None, None, False),  # no key at all
        (None, "not hex", False),
        (None, SAMPLE_KEY[:62], False),  # 31 bytes: the cipher refuses the length
    ],
)
def test_key_choice(default_key, capsys, module_key, argument, works):
    default_key(module_key)
    if works:
        assert unlock_file(master_key_content=argument).getvalue() == SAMPLE_TEXT
        assert capsys.readouterr().out == ""
    else:
        with pytest.raises(SystemExit) as exit_info:
            unlock_file(master_key_content=argument)
        assert exit_info.value.code == 1
        # The cause is kept as the context, but nothing of it is shown.
        assert isinstance(exit_info.value.__context__, Exception)
        out = capsys.readouterr()
        assert (out.out, out.err) == (FAILURE, "")


def test_another_package_file(tmp_path, capsys):
    from vantorel.command import encrypt_file_with_master_key

    key = os.urandom(16).hex()  # an AES-128 key works as well
    (tmp_path / "m.pt").write_bytes(b"\x00other\xff")
    encrypt_file_with_master_key(str(tmp_path / "m.pt"), str(tmp_path / "m.enc"), key)
    capsys.readouterr()
    assert unlock_file(str(tmp_path / "m.enc"), key, False) == b"\x00other\xff"
    with pytest.raises(SystemExit):
        unlock_file(str(tmp_path / "missing.enc"), key)
    assert capsys.readouterr().out == FAILURE


class Recording:
    calls = []

    @staticmethod
    def decrypt_file_with_keyfile(*args, **kwargs):
        Recording.calls.append((args, kwargs))
        return "result"


def test_one_keyword_call_into_the_core(monkeypatch, default_key):
    Recording.calls = []
    monkeypatch.setattr(lock_module, "FileEncryptor", Recording)
    default_key("from-module")
    assert unlock_file() == "result"
    assert unlock_file("p", "k", 0) == "result"
    default_path = inspect.signature(unlock_file).parameters["encrypted_file_path"].default
    assert Recording.calls == [
        ((), dict(encrypted_path=default_path, master_key_content="from-module", return_bytes_io=True)),
        ((), dict(encrypted_path="p", master_key_content="k", return_bytes_io=0)),
    ]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit(3), GeneratorExit])
def test_non_exception_errors_pass_through(monkeypatch, capsys, raised):
    class Interrupting:
        @staticmethod
        def decrypt_file_with_keyfile(**kwargs):
            raise raised

    monkeypatch.setattr(lock_module, "FileEncryptor", Interrupting)
    expected = raised if isinstance(raised, type) else type(raised)
    with pytest.raises(expected) as got:
        unlock_file(master_key_content=SAMPLE_KEY)
    if isinstance(raised, SystemExit):
        assert got.value is raised
    assert capsys.readouterr().out == ""


def test_a_missing_file_encryptor_is_handled_like_any_failure(monkeypatch, capsys):
    monkeypatch.delattr(lock_module, "FileEncryptor")
    with pytest.raises(SystemExit) as exit_info:
        unlock_file(master_key_content=SAMPLE_KEY)
    assert type(exit_info.value.__context__) is NameError
    assert capsys.readouterr().out == FAILURE


def test_host_that_does_not_catch_ends_with_status_1(run_python):
    proc = run_python("from vantorel.lock import unlock_file\nunlock_file()\nprint('not reached')")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, FAILURE, "")


def test_host_that_sets_the_default_key(run_python):
    proc = run_python(
        "import vantorel.lock.lock as L\n"
        f"L.MASTER_KEY_CONTENT = {SAMPLE_KEY!r}\n"
        "from vantorel.lock import unlock_file\n"
        "import sys; sys.stdout.buffer.write(unlock_file().read())\n"
    )
    assert (proc.returncode, proc.stdout.encode(), proc.stderr) == (0, SAMPLE_TEXT, "")


def test_absent_data_file(run_python, tmp_path):
    """The default path is where importlib.resources puts the data file, fixed at import;
    a data file that is not there fails only when it is used."""
    proc = run_python(
        "import importlib.resources, pathlib, sys\n"
        "real = importlib.resources.files\n"
        "importlib.resources.files = lambda package: pathlib.Path(sys.argv[1]) / package\n"
        "import vantorel.lock.lock as L\n"
        "importlib.resources.files = real\n"
        "import inspect\n"
        "print(inspect.signature(L.unlock_file).parameters['encrypted_file_path'].default)\n"
        f"L.MASTER_KEY_CONTENT = {SAMPLE_KEY!r}\n"
        "L.unlock_file()\n",
        str(tmp_path),
    )
    expected = os.path.join(str(tmp_path), "vantorel.lock", "content.lock.enc")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, expected + "\n" + FAILURE, "")
