"""Each module's globals are the names its imports bind, holding the very objects those
imports give, beside what the module defines itself."""

import importlib
import json

import pytest

from service_support import import_service

# For each module: its docstring (... where neither it nor an `__all__` is checked here;
# the others have no `__all__`), what each imported name must be ("module" or
# "module:attribute"), the names it defines (None where only the imports are checked),
# plain values it holds, and names it must not hold. Where the defined names are given,
# the imports followed by them are its whole namespace, in that order.
NO_DOC = None
MODULES = {
    "vantorel.utilities": (
        NO_DOC,
        {"base64": "base64", "datetime": "datetime:datetime", "timezone": "datetime:timezone"},
        ["b64e", "b64d", "utc_now_iso", "parse_iso"],
        {},
        [],
    ),
    "vantorel.keymanager": (
        NO_DOC,
        {
            "json": "json",
            "dataclass": "dataclasses:dataclass",
            "asdict": "dataclasses:asdict",
            "Tuple": "typing:Tuple",
            "PBKDF2": "Crypto.Protocol.KDF:PBKDF2",
            "get_random_bytes": "Crypto.Random:get_random_bytes",
            "SHA256": "Crypto.Hash:SHA256",
            "b64e": "vantorel.utilities:b64e",
            "b64d": "vantorel.utilities:b64d",
        },
        ["KeyInfo", "KeyManager"],
        {},
        [],
    ),
    "vantorel.encryption": (
        NO_DOC,
        {
            "json": "json",
            "Dict": "typing:Dict",
            "Any": "typing:Any",
            "Optional": "typing:Optional",
            "io": "io",
            "AES": "Crypto.Cipher:AES",
            "b64e": "vantorel.utilities:b64e",
            "b64d": "vantorel.utilities:b64d",
            "KeyInfo": "vantorel.keymanager:KeyInfo",
            "KeyManager": "vantorel.keymanager:KeyManager",
        },
        ["FileEncryptor"],
        {},
        [],
    ),
    "vantorel.command": (
        "\nVantorel Commands - 提供可调用的命令函数\n",
        {
            "json": "json",
            "os": "os",
            "datetime": "datetime:datetime",
            "timezone": "datetime:timezone",
            "Path": "pathlib:Path",
            "KeyInfo": "vantorel.keymanager:KeyInfo",
            "KeyManager": "vantorel.keymanager:KeyManager",
            "FileEncryptor": "vantorel.encryption:FileEncryptor",
        },
        None,
        {},
        [],
    ),
    "vantorel.cli": (
        ...,  # its docstring: with the command line
        {
            "argparse": "argparse",
            "sys": "sys",
            "generate_keyfile": "vantorel.command:generate_keyfile",
            "encrypt_file": "vantorel.command:encrypt_file",
            "decrypt_file": "vantorel.command:decrypt_file",
        },
        None,
        {},
        ["encrypt_file_with_master_key"],
    ),
    "vantorel.lock": (
        NO_DOC,
        {"lock": "vantorel.lock.lock", "unlock_file": "vantorel.lock.lock:unlock_file"},
        [],
        {},
        [],
    ),
    "vantorel.lock.lock": (
        NO_DOC,
        {"FileEncryptor": "vantorel:FileEncryptor"},
        ["MASTER_KEY_CONTENT", "resources", "unlock_file"],
        {"MASTER_KEY_CONTENT": None},
        [],
    ),
    "vantorel_serving.main": (
        ...,
        {
            "FastAPI": "fastapi:FastAPI",
            "HTTPException": "fastapi:HTTPException",
            "UploadFile": "fastapi:UploadFile",
            "File": "fastapi:File",
            "Form": "fastapi:Form",
            "StreamingResponse": "fastapi.responses:StreamingResponse",
            "BaseModel": "pydantic:BaseModel",
            "Optional": "typing:Optional",
            "json": "json",
            "os": "os",
            "base64": "base64",
            "datetime": "datetime:datetime",
            "timezone": "datetime:timezone",
            "BytesIO": "io:BytesIO",
            "KeyManager": "vantorel.keymanager:KeyManager",
            "KeyInfo": "vantorel.keymanager:KeyInfo",
            "FileEncryptor": "vantorel.encryption:FileEncryptor",
            "b64e": "vantorel.utilities:b64e",
            "b64d": "vantorel.utilities:b64d",
        },
        None,
        {"MASTER_KEY_CONTENT": None},
        ["tempfile", "uvicorn"],
    ),
}


def resolve(path):
    module, _, attribute = path.partition(":")
    value = importlib.import_module(module)
    return getattr(value, attribute) if attribute else value


@pytest.fixture
def module_named(tmp_path_factory):
    def load(name):
        if name == "vantorel_serving.main":
            return import_service(tmp_path_factory.mktemp("service-cwd"))
        return importlib.import_module(name)

    return load


def names_after_import(run_python, name):
    """The module's global names, in order, as a fresh interpreter's import leaves them
    (a test that deletes and restores a global moves it to the end)."""
    proc = run_python(
        "import importlib, json, sys\n"
        "module = importlib.import_module(sys.argv[1])\n"
        "print(json.dumps([n for n in vars(module) if not n.startswith('__')]))\n",
        name,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("name", MODULES)
def test_module_globals_are_its_imports(module_named, run_python, name):
    doc, imports, defines, values, absent = MODULES[name]
    module = module_named(name)
    if defines is not None:
        assert names_after_import(run_python, name) == list(imports) + defines
    for global_name, path in imports.items():
        assert getattr(module, global_name) is resolve(path), global_name
    for global_name, value in values.items():
        assert getattr(module, global_name) is value, global_name
    for global_name in absent:
        assert global_name not in vars(module), global_name
    if doc is not ...:
        assert module.__doc__ == doc and not hasattr(module, "__all__")
