"""Import-time behaviour of the vantorel package, each case in a fresh interpreter."""

import json
import logging

import pytest

ALL = [
    "b64e",
    "b64d",
    "utc_now_iso",
    "parse_iso",
    "KeyInfo",
    "KeyManager",
    "FileEncryptor",
    "generate_keyfile",
    "encrypt_file",
    "decrypt_file",
]


def run_json(run_python, code):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    return proc, json.loads(proc.stdout.splitlines()[-1])


def test_unconfigured_host_sees_nothing_and_root_gets_the_stderr_handler(run_python):
    proc = run_python(
        "import logging, sys\n"
        "before = list(logging.root.handlers)\n"
        "import vantorel\n"
        "after = list(logging.root.handlers)\n"
        "logging.basicConfig(level=logging.DEBUG, format='%(message)s')\n"
        "sys.stderr.write(repr([before == [], len(after), type(after[0]).__name__,\n"
        "    after[0].stream is sys.stderr, logging.root.handlers == after,\n"
        "    logging.root.level == logging.WARNING]))\n"
    )
    assert proc.returncode == 0
    assert proc.stdout == ""
    # Nothing but the snippet's own report reached stderr; a later basicConfig without
    # force changes nothing at all, neither the handlers nor the level.
    assert proc.stderr == repr([True, 1, "StreamHandler", True, True, True])


def test_welcome_record_goes_to_the_root_logger_once(run_python):
    _, out = run_json(
        run_python,
        (
            "import json, logging\n"
            "records = []\n"
            "class Keep(logging.Handler):\n"
            "    def emit(self, record): records.append(record)\n"
            "logging.root.addHandler(Keep()); logging.root.setLevel(logging.INFO)\n"
            "import vantorel, vantorel.cli, vantorel.lock\n"
            "import vantorel\n"
            "print(json.dumps([[r.getMessage(), r.levelname, r.name, r.args] for r in records]))\n"
        ),
    )
    assert out == [["Welcom Vantorel!", "INFO", "root", []]]


def test_package_logger_gets_one_null_handler_and_nothing_else(run_python):
    _, out = run_json(
        run_python,
        (
            "import json, logging\n"
            "log = logging.getLogger('vantorel')\n"
            "mine = logging.StreamHandler(); log.addHandler(mine)\n"
            "log.setLevel(logging.ERROR); log.propagate = False\n"
            "import vantorel, vantorel.cli, vantorel.lock\n"
            "hs = log.handlers\n"
            "print(json.dumps([hs[0] is mine, [type(h).__name__ for h in hs], log.level, log.propagate]))\n"
        ),
    )
    assert out == [True, ["StreamHandler", "NullHandler"], 40, False]

    _, out = run_json(
        run_python,
        (
            "import json, logging, vantorel\n"
            "log = logging.getLogger('vantorel')\n"
            "print(json.dumps([[type(h).__name__ for h in log.handlers], log.level, log.propagate,\n"
            "                  vantorel.logging is logging]))\n"
        ),
    )
    assert out == [["NullHandler"], logging.NOTSET, True, True]


def test_public_names_and_star_import(run_python):
    _, out = run_json(
        run_python,
        (
            "import json\n"
            "ns = {}\n"
            "exec('from vantorel import *', ns)\n"
            "import vantorel, vantorel.utilities as u, vantorel.keymanager as k, vantorel.encryption as e\n"
            "import vantorel.command as c\n"
            "same = [ns[n] is getattr(m, n) for m, names in [(u, ['b64e', 'b64d', 'utc_now_iso', 'parse_iso']),\n"
            "        (k, ['KeyInfo', 'KeyManager']), (e, ['FileEncryptor']),\n"
            "        (c, ['generate_keyfile', 'encrypt_file', 'decrypt_file'])] for n in names]\n"
            "subs = [vantorel.utilities is u, vantorel.keymanager is k, vantorel.encryption is e, vantorel.command is c]\n"
            "print(json.dumps([sorted(set(ns) - {'__builtins__'}), vantorel.__all__, same, subs,\n"
            "    hasattr(vantorel, 'encrypt_file_with_master_key'), callable(c.encrypt_file_with_master_key),\n"
            "    vantorel.__doc__]))\n"
        ),
    )
    star, all_, same, subs, reexported, in_command, doc = out
    assert star == sorted(ALL)
    assert all_ == ALL
    assert all(same) and len(same) == 10
    assert all(subs)
    assert reexported is False and in_command is True
    assert doc is None


@pytest.mark.parametrize("first_import", ["vantorel", "vantorel.cli", "vantorel.lock", "vantorel.command"])
def test_modules_loaded_by_each_entry_point(run_python, first_import):
    _, out = run_json(
        run_python,
        (
            "import json, logging, sys\n"
            "records = []\n"
            "class Keep(logging.Handler):\n"
            "    def emit(self, record): records.append(record.getMessage())\n"
            "logging.root.addHandler(Keep()); logging.root.setLevel(logging.INFO)\n"
            f"import {first_import}\n"
            "import vantorel\n"
            "print(json.dumps([sorted(m for m in sys.modules if m.startswith('vantorel')), records,\n"
            "    [type(h).__name__ for h in logging.getLogger('vantorel').handlers],\n"
            "    hasattr(vantorel, 'cli'), hasattr(vantorel, 'lock')]))\n"
        ),
    )
    modules, records, handlers, has_cli, has_lock = out
    core = ["vantorel", "vantorel.command", "vantorel.encryption", "vantorel.keymanager", "vantorel.utilities"]
    extra = {
        "vantorel": [],
        "vantorel.command": [],
        "vantorel.cli": ["vantorel.cli"],
        "vantorel.lock": ["vantorel.lock", "vantorel.lock.lock"],
    }[first_import]
    assert modules == sorted(core + extra)
    assert records == ["Welcom Vantorel!"]
    assert handlers == ["NullHandler"]
    assert (has_cli, has_lock) == ("vantorel.cli" in extra, "vantorel.lock" in extra)


@pytest.mark.parametrize(
    "blocker",
    [
        "sys.modules['Crypto'] = None",
        # A meta-path finder that refuses the library, as if it were not installed.
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'Crypto' or name.startswith('Crypto.'):\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, Block())",
    ],
)
def test_failed_initialisation_leaves_no_package(run_python, blocker):
    _, out = run_json(
        run_python,
        (
            "import json, logging, sys\n"
            f"{blocker}\n"
            "try:\n"
            "    from Crypto.Protocol.KDF import PBKDF2\n"
            "except BaseException as e:\n"
            "    expected = [type(e).__name__, str(e)]\n"
            "try:\n"
            "    import vantorel\n"
            "    got = None\n"
            "except BaseException as e:\n"
            "    got = [type(e).__name__, str(e)]\n"
            "state = ['vantorel' in sys.modules, logging.getLogger('vantorel').handlers == [],\n"
            "         logging.root.handlers == [], 'vantorel.command' in sys.modules]\n"
            "print(json.dumps([expected, got, state]))\n"
        ),
    )
    expected, got, state = out
    assert got == expected and got[0] == "ModuleNotFoundError"
    # No package in the module table, no handler added, no line logged (so no basic
    # configuration of the root logger), the command module never reached.
    assert state == [False, True, True, False]


def test_import_succeeds_once_the_library_is_back(run_python):
    _, out = run_json(
        run_python,
        (
            "import json, logging, sys\n"
            "sys.modules['Crypto'] = None\n"
            "try:\n"
            "    import vantorel\n"
            "except ModuleNotFoundError:\n"
            "    pass\n"
            "del sys.modules['Crypto']\n"
            "import vantorel\n"
            "print(json.dumps([vantorel.__all__[-1], len(logging.getLogger('vantorel').handlers),\n"
            "    vantorel.decrypt_file is sys.modules['vantorel.command'].decrypt_file]))\n"
        ),
    )
    assert out == ["decrypt_file", 1, True]
