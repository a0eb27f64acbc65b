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
