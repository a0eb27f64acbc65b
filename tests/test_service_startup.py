"""Start-up of the service module, each case in a fresh interpreter."""

import json
import os
import re
import subprocess
import sys

import pytest

KEY = "0123456789abcdef" * 4

# Runs in the fresh interpreter: prepares the environment as the test says (argv[1], a
# JSON object; null unsets a variable), imports the module and reports the outcome.
PROBE = """
import json, os, sys
for name, value in json.loads(sys.argv[1]).items():
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value
%s
try:
    import vantorel_serving.main as main
except BaseException as e:
    outcome = {"error": type(e).__name__, "message": str(e)}
else:
    outcome = {"key": main.MASTER_KEY_CONTENT}
outcome["tmp"] = os.path.isdir("tmp")
outcome["loaded"] = "vantorel_serving.main" in sys.modules
outcome["environ"] = os.environ.get("VANTORELL_MASTER_KEY")
print(json.dumps(outcome))
"""


def start(run_python, env=None, prelude="", cwd=None):
    env = {"VANTORELL_MASTER_KEY": None, **(env or {})}
    done = run_python(PROBE % prelude, json.dumps(env), cwd=cwd)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_startup_message(outcome):
    assert outcome["error"] == "RuntimeError"
    lines = outcome["message"].split("\n")
    assert lines[0] == "FATAL: 环境变量 VANTORELL_MASTER_KEY 未设置或格式错误！"
    assert lines[1] == "       必须是 64 位十六进制字符串（32 字节）。"
    assert re.fullmatch("       示例：[0-9a-f]{64}", lines[2])
    assert len(lines) == 3


@pytest.mark.parametrize("value", [None, KEY, KEY.upper(), "z" * 64, "键" * 64])
def test_accepted_values(run_python, value):
    outcome = start(run_python, {"VANTORELL_MASTER_KEY": value})
    assert outcome == {"key": value, "tmp": True, "loaded": True, "environ": value}


def test_refused_values(run_python):
    """Any length but 64 fails the import with one message, whatever the value."""
    messages = set()
    for value in ["", KEY[:63], KEY + "0", KEY + " ", KEY + "\n", " " + KEY]:
        outcome = start(run_python, {"VANTORELL_MASTER_KEY": value})
        assert_startup_message(outcome)
        assert outcome["tmp"] is True and outcome["loaded"] is False
        messages.add(outcome["message"])
    assert len(messages) == 1 and KEY[:16] not in messages.pop()


@pytest.mark.parametrize(
    "dotenv_text, environment, expected",
    [
        (f"VANTORELL_MASTER_KEY={KEY}\n", None, KEY),
        (f"VANTORELL_MASTER_KEY={KEY}\n", "f" * 64, KEY),  # the file wins over the environment
        (f"export VANTORELL_MASTER_KEY='{KEY.upper()}'\n", "f" * 64, KEY.upper()),
        ("OTHER=1\n", "f" * 64, "f" * 64),
        (f"VANTORELL_MASTER_KEY={KEY}0\n", None, "refused"),
    ],
)
def test_dotenv_in_the_working_directory(run_python, tmp_path, dotenv_text, environment, expected):
    (tmp_path / ".env").write_text(dotenv_text)
    outcome = start(run_python, {"VANTORELL_MASTER_KEY": environment})
    if expected == "refused":
        assert_startup_message(outcome)
    else:
        assert outcome["key"] == expected


def test_dotenv_applies_to_the_working_directory_whoever_imports(run_python, tmp_path):
    """Also when the importing program lives elsewhere, as a server's importer does."""
    work, elsewhere = tmp_path / "work", tmp_path / "elsewhere"
    work.mkdir(), elsewhere.mkdir()
    (work / ".env").write_text(f"VANTORELL_MASTER_KEY={KEY}\n")
    (elsewhere / ".env").write_text(f"VANTORELL_MASTER_KEY={'e' * 64}\n")
    (elsewhere / "server.py").write_text(
        "import os\nos.environ.pop('VANTORELL_MASTER_KEY', None)\n"
        "from uvicorn.importer import import_from_string\n"
        "app = import_from_string('vantorel_serving.main:app')\n"
        "import vantorel_serving.main as main\n"
        "assert app is main.app\nprint(main.MASTER_KEY_CONTENT)\n"
    )
    done = run_python(
        "import runpy, sys; runpy.run_path(sys.argv[1], run_name='__main__')", str(elsewhere / "server.py"), cwd=work
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == KEY
    assert (work / "tmp").is_dir() and not (elsewhere / "tmp").exists()


def test_without_python_dotenv(run_python, tmp_path):
    (tmp_path / ".env").write_text(f"VANTORELL_MASTER_KEY={KEY}\n")
    outcome = start(run_python, {"VANTORELL_MASTER_KEY": "f" * 64}, prelude="sys.modules['dotenv'] = None")
    assert outcome["key"] == "f" * 64


def test_another_distributions_dotenv_is_no_python_dotenv(run_python, tmp_path):
    # A module named dotenv without load_dotenv (another distribution's): the guarded
    # import fails as `from dotenv import load_dotenv` does, and no .env is read.
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "dotenv.py").write_text("def read_dotenv(*args, **kwargs):\n    raise AssertionError('called')\n")
    (tmp_path / ".env").write_text(f"VANTORELL_MASTER_KEY={KEY}\n")
    outcome = start(run_python, {"VANTORELL_MASTER_KEY": "f" * 64}, prelude=f"sys.path.insert(0, {str(fake)!r})")
    assert outcome == {"key": "f" * 64, "tmp": True, "loaded": True, "environ": "f" * 64}


def test_other_dotenv_failures_pass_through(run_python):
    prelude = (
        "import types\n"
        "fake = types.ModuleType('dotenv')\n"
        "def load_dotenv(*a, **k): raise ValueError('bad dotenv')\n"
        "fake.load_dotenv = load_dotenv\n"
        "fake.find_dotenv = lambda *a, **k: ''\n"
        "sys.modules['dotenv'] = fake\n"
    )
    outcome = start(run_python, prelude=prelude)
    assert (outcome["error"], outcome["message"], outcome["loaded"]) == ("ValueError", "bad dotenv", False)


def test_tmp_folder(run_python, tmp_path):
    (tmp_path / "tmp").mkdir()
    (tmp_path / "tmp" / "keep.txt").write_text("mine")
    assert start(run_python)["key"] is None
    assert os.listdir(tmp_path / "tmp") == ["keep.txt"]
    assert (tmp_path / "tmp" / "keep.txt").read_text() == "mine"

    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "tmp").write_text("a file")
    with pytest.raises(OSError) as expected:
        cwd = os.getcwd()
        os.chdir(blocked)
        try:
            os.makedirs("tmp", exist_ok=True)
        finally:
            os.chdir(cwd)
    outcome = start(run_python, cwd=blocked)
    assert (outcome["error"], outcome["message"]) == (type(expected.value).__name__, str(expected.value))
    assert outcome["loaded"] is False


@pytest.mark.parametrize(
    "prelude, statement",
    [
        ("sys.modules['fastapi'] = None", "import fastapi"),
        (
            "sys.modules['vantorel.keymanager'] = __import__('types').ModuleType('vantorel.keymanager')",
            "from vantorel.keymanager import KeyManager",
        ),
        ("import vantorel.encryption as e; del e.FileEncryptor", "from vantorel.encryption import FileEncryptor"),
    ],
)
def test_missing_dependencies_pass_through(run_python, prelude, statement):
    code = (
        "import sys\n" + prelude + "\ntry:\n    " + statement + "\nexcept ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    done = run_python(code)
    assert done.returncode == 0 and done.stdout, done.stderr
    error, message = done.stdout.strip().split(" ", 1)
    outcome = start(run_python, prelude=prelude)
    assert (outcome["error"], outcome["message"], outcome["loaded"]) == (error, message, False)


def test_package_alone_does_nothing(run_python):
    code = (
        "import os, sys\n"
        "os.environ['VANTORELL_MASTER_KEY'] = 'short'\n"
        "import vantorel_serving\n"
        "print(sorted(m for m in sys.modules if m.startswith(('vantorel', 'fastapi', 'dotenv', 'uvicorn'))))\n"
        "print(os.path.exists('tmp'), hasattr(vantorel_serving, 'main'), hasattr(vantorel_serving, 'app'))\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["['vantorel_serving']", "False False False"]


def test_import_does_not_serve_and_run_calls_uvicorn(run_python):
    code = (
        "import os, sys, types\n"
        "os.environ.pop('VANTORELL_MASTER_KEY', None)\n"
        "import vantorel_serving.main as main\n"
        "print('uvicorn' in sys.modules)\n"
        "calls = []\n"
        "fake = types.ModuleType('uvicorn')\n"
        "fake.run = lambda *args, **kwargs: calls.append((args, kwargs))\n"
        "sys.modules['uvicorn'] = fake\n"
        "print(main.run() is None, len(calls) == 1 and calls[0][0] == (main.app,), calls[0][1])\n"
        "sys.modules['uvicorn'] = None\n"
        "try:\n    main.run()\nexcept ImportError as e:\n    print(type(e).__name__)\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == [
        "False",
        "True True {'host': '0.0.0.0', 'port': 9008}",
        "ModuleNotFoundError",
    ]


def run_main_module(tmp_path, env):
    """`python -m vantorel_serving.main` in tmp_path, where a stand-in uvicorn module
    reports how it is called instead of serving."""
    (tmp_path / "uvicorn.py").write_text(
        "import sys\n"
        "def run(*args, **kwargs):\n"
        "    main = sys.modules['__main__']\n"
        "    print(args == (main.app,), kwargs, main.MASTER_KEY_CONTENT, main.health_check.__module__)\n"
        "    print([r.path for r in main.app.routes][-4:])\n"
    )
    full_env = {k: v for k, v in os.environ.items() if k != "VANTORELL_MASTER_KEY"}
    full_env.update(env)
    return subprocess.run(
        [sys.executable, "-m", "vantorel_serving.main"],
        cwd=tmp_path,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_running_as_main_module_serves_after_everything_else(tmp_path):
    (tmp_path / ".env").write_text(f"VANTORELL_MASTER_KEY={KEY}\n")
    done = run_main_module(tmp_path, {})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == [
        f"True {{'host': '0.0.0.0', 'port': 9008}} {KEY} __main__",
        "['/generate-keyfile', '/encrypt-file', '/decrypt-file', '/health']",
    ]
    assert (tmp_path / "tmp").is_dir()


def test_refused_key_stops_the_main_module(tmp_path):
    done = run_main_module(tmp_path, {"VANTORELL_MASTER_KEY": "short"})
    assert done.returncode == 1 and done.stdout == ""
    assert "RuntimeError: FATAL: 环境变量 VANTORELL_MASTER_KEY 未设置或格式错误！" in done.stderr
    assert "short" not in done.stderr
