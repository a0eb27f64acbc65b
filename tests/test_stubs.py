"""The installed type information: a type checker finds the stubs (py.typed) and they
type the public interface; what stubtest is told to skip is compared here instead.

scripts/test runs mypy's stubtest over both packages on every interpreter; that is the
check that stubs and modules agree name for name."""

import ast
import asyncio
import importlib
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vantorel
import vantorel_serving

ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")


def stub_path(module_name):
    """The installed stub of a module: <package folder>/<rest>.pyi or .../__init__.pyi."""
    top, *rest = module_name.split(".")
    folder = Path(importlib.import_module(top).__file__).parent.joinpath(*rest)
    return folder / "__init__.pyi" if folder.is_dir() else folder.with_suffix(".pyi")


def stub_function(dotted):
    """The stub's definition of a module-level function: (module name, ast node)."""
    module, _, name = dotted.rpartition(".")
    tree = ast.parse(stub_path(module).read_text())
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name:
            return module, node
    raise AssertionError(f"{dotted} is not in its stub")


def stub_parameters(node):
    """(name, kind, has default) for each parameter of a stub definition."""
    a = node.args
    P = inspect.Parameter
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    out = [
        (p.arg, P.POSITIONAL_ONLY if p in a.posonlyargs else P.POSITIONAL_OR_KEYWORD, d is not None)
        for p, d in zip(positional, defaults)
    ]
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, False))
    out += [(p.arg, P.KEYWORD_ONLY, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, False))
    return out


def allowlisted():
    lines = [line.strip() for line in ALLOWLIST.read_text().splitlines()]
    return [line for line in lines if line and not line.startswith("#")]


def test_every_package_is_marked_typed_and_stubbed():
    for package in (vantorel, vantorel_serving):
        folder = Path(package.__file__).parent
        assert (folder / "py.typed").is_file()
        assert (folder / "__init__.pyi").is_file()


@pytest.mark.parametrize("dotted", allowlisted())
def test_allowlisted_functions_match_their_stubs(dotted, monkeypatch, tmp_path):
    # Importing the service makes tmp/ in the working directory.
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VANTORELL_MASTER_KEY", raising=False)
    module, node = stub_function(dotted)
    runtime = getattr(importlib.import_module(module), node.name)
    params = inspect.signature(runtime).parameters.values()
    assert stub_parameters(node) == [(p.name, p.kind, p.default is not p.empty) for p in params]
    # asyncio's test, which knows the handlers' coroutine mark on every interpreter
    # (inspect's knows it from 3.12 only; before that it accepts Python functions alone).
    assert isinstance(node, ast.AsyncFunctionDef) == asyncio.iscoroutinefunction(runtime)


# Checked with mypy --strict; each line marked "# E" must give an error, no other line may.
SNIPPET = """\
import io
from datetime import datetime
from typing import Any, Dict, Optional, Tuple

from fastapi import FastAPI
from typing_extensions import assert_type

import vantorel
import vantorel.cli
import vantorel.command
from vantorel import FileEncryptor, KeyInfo, KeyManager
from vantorel.lock import unlock_file
from vantorel.lock import lock as lock_module
from vantorel_serving import client_example, main

assert_type(vantorel.b64e(b"x"), str)
assert_type(vantorel.utilities.b64d("eA=="), bytes)
assert_type(vantorel.parse_iso(vantorel.utc_now_iso()), datetime)
pair = KeyManager.generate_keyinfo("pw", iterations=1)
assert_type(pair, Tuple[KeyInfo, bytes])
info, key = pair
assert_type(KeyInfo.from_json(info.to_json()), KeyInfo)
assert_type(KeyInfo("c2FsdA==", 1).dklen, int)
assert_type(KeyManager().derive_key("pw", info), bytes)
package = FileEncryptor.encrypt_file_to_package(io.BytesIO(b"data"), None, key)
assert_type(package, Dict[str, Any])
assert_type(FileEncryptor.decrypt_package_to_memory(package, key), bytes)
assert_type(FileEncryptor.load_package_from_file("p.enc"), Dict[str, Any])
assert_type(FileEncryptor.decrypt_file_with_keyfile("p.enc", master_key_content="00"), bytes)
assert_type(FileEncryptor.decrypt_file_with_keyfile("p.enc", return_bytes_io=True), io.BytesIO)
assert_type(FileEncryptor.decrypt_file_with_keyfile("p.enc", None, None, True), io.BytesIO)
assert_type(unlock_file(), io.BytesIO)
assert_type(unlock_file(return_bytes_io=False), bytes)
assert_type(lock_module.MASTER_KEY_CONTENT, Optional[str])
vantorel.generate_keyfile("pw", "keyfile.json")
vantorel.encrypt_file("in", "out", "keyfile.json", "pw")
vantorel.decrypt_file("in", "out", "keyfile.json", "pw", master_key_content=None)
vantorel.command.encrypt_file_with_master_key("in", "out", "00")
vantorel.cli.main()
assert_type(main.app, FastAPI)
assert_type(main.MASTER_KEY_CONTENT, Optional[str])
assert_type(main.GenerateKeyfileRequest(password="pw").iterations, int)
assert_type(main.base64_encode_bytes(b"x"), str)
assert_type(client_example.BASE_URL, str)
client_example.main()
vantorel.b64e(1)  # E
vantorel.b64d(b"eA==")  # E
KeyManager.derive_key("pw", "not a record")  # E
KeyManager.generate_keyinfo("pw", iterations="1")  # E
FileEncryptor.decrypt_package_to_memory(package, "00")  # E
FileEncryptor.decrypt_file_with_keyfile("p.enc", return_bytes_io=True).hex()  # E
unlock_file().hex()  # E
vantorel.encrypt_file_with_master_key  # E
vantorel.command.generate_keyfile("pw")  # E
vantorel.cli.encrypt_file_cli()  # E
main.run(9008)  # E
"""


def test_mypy_finds_and_uses_the_stubs(tmp_path):
    (tmp_path / "snippet.py").write_text(SNIPPET)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            "snippet.py",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    got = sorted({int(m) for m in re.findall(r"^snippet\.py:(\d+): error:", result.stdout, re.M)})
    expected = [i for i, line in enumerate(SNIPPET.splitlines(), 1) if line.endswith("# E")]
    assert got == expected, result.stdout
