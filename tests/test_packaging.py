"""The installed layout: each package is one native library plus its data, and the
library's loader follows the interpreter's import rules."""

import importlib.machinery
import json
from pathlib import Path

import pytest

import vantorel
import vantorel_serving


@pytest.mark.parametrize("package", [vantorel, vantorel_serving])
def test_each_package_is_one_native_library(package):
    folder = Path(package.__file__).parent
    assert Path(package.__file__).name == "__init__" + importlib.machinery.EXTENSION_SUFFIXES[0]
    files = [p for p in folder.rglob("*") if p.is_file() and "__pycache__" not in p.parts]
    assert not [p for p in files if p.suffix == ".py"]
    libraries = [p for p in files if p.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))]
    assert libraries == [Path(package.__file__)]


def test_submodules_come_from_the_package_library():
    import vantorel.utilities

    assert vantorel.utilities.__file__ == vantorel.__file__
    assert vantorel.utilities.__spec__.origin == vantorel.__file__
    assert vantorel.utilities.__spec__.parent == "vantorel"
    assert vantorel.utilities.__package__ == "vantorel"


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        import vantorel.nothing_here  # noqa: F401


def test_serving_package_imports_nothing_of_its_own(run_python, tmp_path):
    result = run_python(
        "import sys, os, json, vantorel_serving\n"
        "print(json.dumps([sorted(m for m in sys.modules if m.startswith(('vantorel', 'fastapi', 'dotenv'))),"
        " os.listdir('.')]))"
    )
    assert result.returncode == 0, result.stderr
    modules, listing = json.loads(result.stdout)
    assert modules == ["vantorel_serving"]
    assert listing == []


def test_python_m_runs_a_served_module_as_main(run_python, tmp_path):
    # The module's body runs afresh in the main namespace, beside the imported module.
    result = run_python(
        "import runpy, sys\n"
        "g = runpy.run_module('vantorel.utilities', run_name='__main__', alter_sys=True)\n"
        "print(g['__name__'], g['b64e'] is not sys.modules['vantorel.utilities'].b64e, g['b64e'].__module__,"
        " g['b64e'](b'abc'))"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "__main__ True __main__ YWJj\n"


@pytest.mark.parametrize(
    "module, how",
    [
        ("vantorel.cli", "runpy.run_module(name, run_name='x')"),
        ("vantorel.cli", "runpy.run_module(name, run_name='x', alter_sys=True)"),
        ("vantorel.utilities", "runpy.run_module(name, run_name='__main__', alter_sys=True)"),
        ("vantorel_serving.main", "runpy.run_module(name, run_name='x')"),
    ],
)
def test_a_module_run_by_runpy_keeps_its_docstring(run_python, module, how):
    # As a Python module run this way does: the namespace holds the module's docstring.
    result = run_python(
        "import importlib, json, runpy, sys\n"
        f"name = {module!r}\n"
        f"g = {how}\n"
        "print(json.dumps([g['__doc__'], importlib.import_module(name).__doc__, g['__name__']]))"
    )
    assert result.returncode == 0, result.stderr
    doc, module_doc, name = json.loads(result.stdout.splitlines()[-1])
    assert doc == module_doc and name == ("__main__" if "__main__" in how else "x")
    if module == "vantorel.cli":
        assert doc == "Vantorel command-line interface for model encryption."


def test_python_m_keeps_the_docstring_of_the_main_module(tmp_path):
    import subprocess
    import sys

    # -i keeps the interpreter after the program has ended, to look at its namespace.
    done = subprocess.run(
        [sys.executable, "-i", "-m", "vantorel.cli"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        input="import sys; print('DOC', repr(sys.modules['__main__'].__doc__))\n",
        timeout=120,
    )
    assert "DOC 'Vantorel command-line interface for model encryption.'" in done.stdout + done.stderr
