"""The command line, `python -m vantorel.cli`, run as a subprocess of the installed package,
and its functions called in process."""

import json
import os
import subprocess
import sys

import pytest

import vantorel.cli as cli
import vantorel.command
from oracle import unseal_file

PASSWORD = "s3cret"


def run_cli(*args, cwd):
    # A fixed width, so that argparse never wraps a help text across lines.
    env = dict(os.environ, COLUMNS="120")
    return subprocess.run(
        [sys.executable, "-m", "vantorel.cli", *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=120
    )


@pytest.fixture
def cli_in(tmp_path):
    def run(*args):
        return run_cli(*args, cwd=tmp_path)

    return run


@pytest.fixture
def material(tmp_path):
    """A keyfile made by the command line (few iterations), its key and a model file."""
    proc = run_cli(
        "generate-keyfile", "--password", PASSWORD, "--output", "key.json", "--iterations", "1000", cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    (tmp_path / "model.pt").write_bytes(os.urandom(3000))
    return bytes.fromhex((tmp_path / "master_key.txt").read_text())


def top_help():
    parser_help = run_cli("-h", cwd=os.getcwd())
    assert parser_help.returncode == 0
    return parser_help.stdout


# ---------------------------------------------------------------- exit statuses


def test_no_arguments_prints_help_to_stdout_and_exits_1(cli_in):
    proc = cli_in()
    assert proc.returncode == 1
    assert proc.stderr == ""
    assert proc.stdout == top_help()
    usage = proc.stdout.splitlines()[0]
    assert usage.startswith("usage: python -m vantorel.cli ")
    assert "__init__" not in proc.stdout and ".so" not in proc.stdout
    assert "Vantorel" in proc.stdout
    for sub in ("generate-keyfile", "encrypt", "decrypt", "Available commands"):
        assert sub in proc.stdout


@pytest.mark.parametrize(
    "args, expected",
    [
        (["-h"], ["Available commands", "generate-keyfile"]),
        (["generate-keyfile", "-h"], ["--password", "--output", "--iterations", "PBKDF2 iterations (default: 200000)"]),
        (["encrypt", "--help"], ["--keyfile", "--master-key", "Password for keyfile (required when using --keyfile)"]),
        (["decrypt", "-h"], ["--master-key-content", "--master-key-file", "Master key file path (hex format)"]),
    ],
)
def test_help_options_exit_0_on_stdout(cli_in, args, expected):
    proc = cli_in(*args)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("usage: python -m vantorel.cli")
    for text in expected:
        assert text in proc.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["frobnicate"], "invalid choice"),
        (["--verbose"], "unrecognized arguments"),
        (["generate-keyfile", "--password", "x"], "the following arguments are required: --output"),
        (["generate-keyfile", "--password", "x", "--output", "k", "--iterations", "many"], "invalid int value"),
        (["generate-keyfile", "--password"], "expected one argument"),
        (["encrypt", "--input", "a", "--output", "b"], "one of the arguments --keyfile --master-key is required"),
        (["encrypt", "--input", "a", "--output", "b", "--keyfile", "k", "--master-key", "00"], "not allowed with"),
        (["encrypt", "--input", "a", "--output", "b", "--master-key", "00", "-k"], "unrecognized arguments"),
        (
            ["decrypt", "--input", "a", "--output", "b", "--master-key-content", "00"],
            "the following arguments are required: --keyfile, --password",
        ),
        (
            [
                "decrypt",
                "--input",
                "a",
                "--output",
                "b",
                "--keyfile",
                "k",
                "--password",
                "p",
                "--master-key-content",
                "00",
                "--master-key-file",
                "f",
            ],
            "not allowed with",
        ),
    ],
)
def test_usage_errors_exit_2_on_stderr(cli_in, tmp_path, args, message):
    proc = cli_in(*args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.startswith("usage: python -m vantorel.cli")
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "args, line",
    [
        (["--master-key", ""], "Error: --keyfile is required when not using --master-key"),
        (["--keyfile", ""], "Error: --keyfile is required when not using --master-key"),
        (["--master-key", "", "--password", "pw"], "Error: --keyfile is required when not using --master-key"),
        # The keyfile does not exist: it is never read.
        (["--keyfile", "missing.json"], "Error: --password is required when using --keyfile"),
        (["--keyfile", "missing.json", "--password", ""], "Error: --password is required when using --keyfile"),
    ],
)
def test_encrypt_pre_checks_exit_1_on_stdout(cli_in, tmp_path, args, line):
    (tmp_path / "model.pt").write_bytes(b"data")
    proc = cli_in("encrypt", "--input", "model.pt", "--output", "model.enc", *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, line + "\n", "")
    assert os.listdir(tmp_path) == ["model.pt"]


def test_failed_decryption_exits_1_without_traceback(cli_in, tmp_path, material):
    assert (
        cli_in("encrypt", "--input", "model.pt", "--output", "model.enc", "--master-key", material.hex()).returncode
        == 0
    )
    proc = cli_in(
        "decrypt", "--input", "model.enc", "--output", "out.pt", "--keyfile", "key.json", "--password", "wrong"
    )
    assert proc.returncode == 1 and proc.stderr == ""
    assert proc.stdout == "Error decrypting file: MAC check failed\n"
    assert not (tmp_path / "out.pt").exists()


@pytest.mark.parametrize(
    "args, error",
    [
        (
            ["encrypt", "--input", "model.pt", "--output", "m.enc", "--keyfile", "master_key.txt", "--password", "p"],
            "json.decoder.JSONDecodeError",
        ),
        (["encrypt", "--input", "model.pt", "--output", "m.enc", "--master-key", "not hex"], "ValueError"),
        (
            ["encrypt", "--input", "absent.pt", "--output", "m.enc", "--keyfile", "key.json", "--password", "p"],
            "FileNotFoundError",
        ),
        (
            [
                "decrypt",
                "--input",
                "absent.enc",
                "--output",
                "m.pt",
                "--keyfile",
                "k",
                "--password",
                "p",
                "--master-key-content",
                "00" * 32,
            ],
            "FileNotFoundError",
        ),
        (
            ["decrypt", "--input", "absent.enc", "--output", "m.pt", "--keyfile", "absent.json", "--password", "p"],
            "FileNotFoundError",
        ),
    ],
)
def test_other_errors_end_with_the_interpreters_report(cli_in, tmp_path, material, args, error):
    proc = cli_in(*args)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.startswith("Traceback (most recent call last):")
    assert proc.stderr.splitlines()[-1].startswith(error + ":")
    assert not (tmp_path / "m.enc").exists() and not (tmp_path / "m.pt").exists()


def test_keyfile_with_a_count_the_derivation_cannot_honour(cli_in, tmp_path):
    proc = cli_in("generate-keyfile", "--password", "p", "--output", "key.json", "--iterations", str(2**64 + 1))
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == "ValueError: iteration count must be less than 2**64"
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- round trips


def test_keyfile_round_trip_with_exact_lines(cli_in, tmp_path):
    os.mkdir(tmp_path / "keys")
    proc = cli_in("generate-keyfile", "--password", PASSWORD, "--output", "keys/key.json")
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.splitlines() == [
        "Keyfile saved to keys/key.json",
        "Master key saved to " + os.path.join("keys", "master_key.txt"),
        "IMPORTANT: Keep this file secure and do not share it",
    ]
    info = json.loads(json.loads((tmp_path / "keys" / "key.json").read_text())["keyinfo"])
    assert info["iterations"] == 200000  # the parser's default reaches the command as an int

    data = os.urandom(10000)
    (tmp_path / "model.pt").write_bytes(data)
    proc = cli_in(
        "encrypt", "--input", "model.pt", "--output", "model.enc", "--keyfile", "keys/key.json", "--password", PASSWORD
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "File encrypted and saved to model.enc\n", "")
    key = bytes.fromhex((tmp_path / "keys" / "master_key.txt").read_text())
    assert unseal_file(key, tmp_path / "model.enc") == data

    proc = cli_in(
        "decrypt", "--input", "model.enc", "--output", "back.pt", "--keyfile", "keys/key.json", "--password", PASSWORD
    )
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == ["File decrypted and saved to back.pt", "Decrypted size: 10000 bytes"]
    assert (tmp_path / "back.pt").read_bytes() == data


@pytest.mark.parametrize(
    "encrypt_key, decrypt_key",
    [
        ("hex", ["--master-key-content", "HEX"]),
        ("master_key.txt", ["--master-key-file", "master_key.txt"]),
        ("hex", []),  # encrypted with the text, decrypted with keyfile and password
    ],
)
def test_master_key_round_trips(cli_in, tmp_path, material, encrypt_key, decrypt_key):
    hex_text = material.hex()
    given = hex_text if encrypt_key == "hex" else encrypt_key
    # The password is ignored next to a master key.
    proc = cli_in(
        "encrypt", "--input", "model.pt", "--output", "model.enc", "--master-key", given, "--password", "ignored"
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "File encrypted and saved to model.enc\n", "")
    decrypt_key = [hex_text.upper() if a == "HEX" else a for a in decrypt_key]
    proc = cli_in(
        "decrypt",
        "--input",
        "model.enc",
        "--output",
        "model.enc",
        "--keyfile",
        "key.json",
        "--password",
        PASSWORD,
        *decrypt_key,
    )
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == ["File decrypted and saved to model.enc", "Decrypted size: 3000 bytes"]
    assert (tmp_path / "model.enc").read_bytes() == (tmp_path / "model.pt").read_bytes()


# ---------------------------------------------------------------- in process


def test_module_surface():
    assert cli.__doc__ and "Vantorel" in cli.__doc__ and "command-line interface" in cli.__doc__
    for name, doc in [
        ("generate_keyfile_cli", "CLI wrapper for generate_keyfile"),
        ("encrypt_file_cli", "CLI wrapper for encrypt_file"),
        ("decrypt_file_cli", "CLI wrapper for decrypt_file"),
        ("main", None),
    ]:
        f = getattr(cli, name)
        assert f.__doc__ == doc and f.__module__ == "vantorel.cli" and f.__annotations__ == {}
    assert str(__import__("inspect").signature(cli.main)) == "()"
    assert str(__import__("inspect").signature(cli.encrypt_file_cli)) == "(args)"


@pytest.fixture
def calls(monkeypatch):
    """Replaces the command functions the wrappers reach with recorders."""
    seen = []

    def recorder(name):
        def record(*args, **kwargs):
            seen.append((name, args, kwargs))

        return record

    for name in ("generate_keyfile", "encrypt_file", "decrypt_file"):
        monkeypatch.setattr(cli, name, recorder(name))
    # Imported at call time from the command module, so it is replaced there.
    monkeypatch.setattr(vantorel.command, "encrypt_file_with_master_key", recorder("encrypt_file_with_master_key"))
    return seen


@pytest.mark.parametrize(
    "argv, expected",
    [
        (
            ["generate-keyfile", "--password", "pw", "--output", "k.json"],
            ("generate_keyfile", ("pw", "k.json", 200000), {}),
        ),
        (
            ["generate-keyfile", "--password", "", "--output", "k", "--iterations", "-5"],
            ("generate_keyfile", ("", "k", -5), {}),
        ),
        (
            ["encrypt", "--input", " i ", "--output", "o", "--master-key", "ab cd", "--password", "pw"],
            ("encrypt_file_with_master_key", (" i ", "o", "ab cd"), {}),
        ),
        (
            ["encrypt", "--input", "i", "--output", "o", "--keyfile", "k", "--password", "pw"],
            ("encrypt_file", ("i", "o", "k", "pw"), {}),
        ),
        (
            ["decrypt", "--input", "i", "--output", "o", "--keyfile", "k", "--password", "pw"],
            (
                "decrypt_file",
                (),
                dict(
                    input_path="i",
                    output_path="o",
                    keyfile_path="k",
                    password="pw",
                    master_key_content=None,
                    master_key_file=None,
                ),
            ),
        ),
        (
            [
                "decrypt",
                "--input",
                "i",
                "--output",
                "o",
                "--keyfile",
                "k",
                "--password",
                "pw",
                "--master-key-file",
                "f",
            ],
            (
                "decrypt_file",
                (),
                dict(
                    input_path="i",
                    output_path="o",
                    keyfile_path="k",
                    password="pw",
                    master_key_content=None,
                    master_key_file="f",
                ),
            ),
        ),
    ],
)
def test_main_dispatches_to_the_command_functions(monkeypatch, calls, argv, expected):
    monkeypatch.setattr(sys, "argv", ["vantorel-cli", *argv])
    assert cli.main() is None
    assert calls == [expected]
    name, args, kwargs = expected
    if name == "decrypt_file":
        assert list(calls[0][2]) == list(kwargs)  # keywords, in parameter order
    if name == "generate_keyfile":
        assert type(calls[0][1][2]) is int


def test_main_without_arguments_raises_system_exit_1(monkeypatch, capsys, calls):
    monkeypatch.setattr(sys, "argv", ["vantorel-cli"])
    with pytest.raises(SystemExit) as exit_info:
        cli.main()
    assert exit_info.value.code == 1 and exit_info.value.__context__ is None
    out = capsys.readouterr()
    assert out.out.startswith("usage: vantorel-cli ") and out.err == ""
    assert calls == []


def test_parse_without_a_subcommand_prints_help_and_returns(monkeypatch, capsys, calls):
    class Argv(list):
        """Holds a program name and an argument, but argparse finds nothing to parse."""

        def __getitem__(self, index):
            return [] if isinstance(index, slice) else list.__getitem__(self, index)

    monkeypatch.setattr(sys, "argv", Argv(["vantorel-cli", "ignored"]))
    assert cli.main() is None
    out = capsys.readouterr()
    assert out.out.startswith("usage: vantorel-cli ") and "Available commands" in out.out and out.err == ""
    assert calls == []


def test_encrypt_wrapper_exits_in_process(capsys, calls):
    import argparse

    with pytest.raises(SystemExit) as exit_info:
        cli.encrypt_file_cli(argparse.Namespace(input="i", output="o", master_key=None, keyfile="k", password=None))
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == "Error: --password is required when using --keyfile\n"
    assert calls == []


def test_main_rebuilds_the_parser_each_call(monkeypatch, capsys, calls):
    for argv in (
        ["generate-keyfile", "--password", "a", "--output", "b"],
        ["encrypt", "--input", "i", "--output", "o", "--master-key", "00"],
    ):
        monkeypatch.setattr(sys, "argv", ["p", *argv])
        cli.main()
    assert [c[0] for c in calls] == ["generate_keyfile", "encrypt_file_with_master_key"]


def test_importing_the_cli_runs_nothing(run_python):
    proc = run_python("import sys; sys.argv = ['x']; import vantorel.cli; print('imported')")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "imported\n", "")
