"""The service's routes, in process through FastAPI's TestClient."""

import asyncio
import base64
import json
import os
import re
import tempfile
import types
from typing import Optional

import pytest
from Crypto.Cipher import AES

from oracle import derive_key, seal, tampered, unseal
from service_support import import_service, make_client

DEFAULT = bytes.fromhex("5f" * 16 + "a0" * 16)
DIRECT = os.urandom(32)
PLAIN = b"model weights \x00\x01\xff\n" * 50
PASSWORD = "correct horse"


@pytest.fixture(scope="module")
def main(tmp_path_factory):
    return import_service(tmp_path_factory.mktemp("service-cwd"))


@pytest.fixture(scope="module")
def client(main):
    return make_client(main.app)


@pytest.fixture(autouse=True)
def temp_folder(tmp_path, monkeypatch):
    """Points the temporary files of the process at a folder of the test's own and checks
    that every request left it empty."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    assert os.listdir(folder) == []


@pytest.fixture(scope="module")
def keyfile(client):
    """A keyfile from the keyfile route (few iterations, to keep the tests quick) and its key."""
    answer = client.post("/generate-keyfile", json={"password": PASSWORD, "iterations": 1000})
    assert answer.status_code == 200
    return answer.json()["keyfile_content"], bytes.fromhex(answer.json()["master_key"])


@pytest.fixture(params=[True, False], ids=["default-key", "no-default-key"])
def default_key(request, main, monkeypatch):
    """The service's default key: set, or not configured."""
    monkeypatch.setattr(main, "MASTER_KEY_CONTENT", DEFAULT.hex() if request.param else None)
    return DEFAULT if request.param else None


def expected_error(main, keyfile, which):
    """The text of the error that a route reports for a missing key source."""
    with pytest.raises(Exception) as caught:
        if which == "no-password":
            record = main.KeyInfo.from_json(json.loads(keyfile[0])["keyinfo"])
            main.KeyManager.derive_key(None, record)
        else:  # no keyfile text
            json.loads(None)
    return str(caught.value)


def form(fields, keyfile):
    values = {
        "M": ("master_key_content", DIRECT.hex()),
        "P": ("password", PASSWORD),
        "K": ("keyfile_content", keyfile[0]),
    }
    return dict(values[f] for f in fields)


# fields sent; the key source of /encrypt-file and of /decrypt-file, with and without a
# default key ("default" falls back to the error in brackets when no default is set).
KEY_SELECTION = [
    ("M", "M", "M"),
    ("MP", "M", "M"),
    ("MK", "M", "M"),
    ("MPK", "M", "M"),
    ("PK", "derived", "derived"),
    ("K", "default[no-password]", "no-password"),
    ("P", "default[no-keyfile]", "default[no-keyfile]"),
    ("", "default[no-keyfile]", "default[no-keyfile]"),
]


def resolve(source, default, keyfile):
    """("key", bytes) or ("error", which) for a key source of the table."""
    match = re.fullmatch(r"default\[(.*)\]", source)
    if match:
        return ("key", default) if default else ("error", match.group(1))
    if source in ("no-password", "no-keyfile"):
        return ("error", source)
    return ("key", DIRECT if source == "M" else keyfile[1])


@pytest.mark.parametrize("fields, source", [(f, e) for f, e, _ in KEY_SELECTION])
def test_encrypt_key_selection(main, client, keyfile, default_key, fields, source):
    answer = client.post("/encrypt-file", files={"file": ("model.pt", PLAIN)}, data=form(fields, keyfile))
    kind, value = resolve(source, default_key, keyfile)
    if kind == "key":
        assert answer.status_code == 200, answer.text
        assert unseal(value, answer.text) == PLAIN
    else:
        assert answer.status_code == 500
        assert answer.json() == {"detail": expected_error(main, keyfile, value)}


@pytest.mark.parametrize("fields, source", [(f, d) for f, _, d in KEY_SELECTION])
def test_decrypt_key_selection(main, client, keyfile, default_key, fields, source):
    kind, value = resolve(source, default_key, keyfile)
    # On the error rows the package is the default key's: a wrong fallback would open it.
    package = seal(value if kind == "key" else DEFAULT, PLAIN)
    answer = client.post(
        "/decrypt-file", files={"file": ("model.enc", json.dumps(package))}, data=form(fields, keyfile)
    )
    if kind == "key":
        assert answer.status_code == 200, answer.text
        assert answer.content == PLAIN
    else:
        assert answer.status_code == 500
        assert answer.json() == {"detail": expected_error(main, keyfile, value)}


def test_empty_form_fields(main, client, keyfile, monkeypatch):
    """However the framework hands over an empty field, the two fallback tests apply to it:
    an empty text counts as absent for /encrypt-file and the core, as present for the
    absence test of /decrypt-file."""
    from fastapi import FastAPI, Form

    probe = FastAPI()

    @probe.post("/")
    async def echo(value: Optional[str] = Form(None)):
        return {"value": value}

    arrives_as = make_client(probe).post("/", data={"value": ""}).json()["value"]
    assert arrives_as in (None, "")

    monkeypatch.setattr(main, "MASTER_KEY_CONTENT", DEFAULT.hex())
    empty = {"master_key_content": "", "password": "", "keyfile_content": ""}
    answer = client.post("/encrypt-file", files={"file": ("m", PLAIN)}, data=dict(empty, keyfile_content=keyfile[0]))
    assert answer.status_code == 200 and unseal(DEFAULT, answer.text) == PLAIN

    package = json.dumps(seal(DEFAULT, PLAIN))
    answer = client.post("/decrypt-file", files={"file": ("p", package)}, data={"master_key_content": ""})
    if arrives_as is None:
        assert answer.status_code == 200 and answer.content == PLAIN
    else:
        assert answer.json() == {"detail": expected_error(main, keyfile, "no-keyfile")}


def test_round_trip_through_both_routes(client, keyfile):
    data = os.urandom(3 * 1024 * 1024)  # large enough for the upload to be spooled to disk
    for fields in ({"master_key_content": DIRECT.hex()}, {"password": PASSWORD, "keyfile_content": keyfile[0]}):
        encrypted = client.post("/encrypt-file", files={"file": ("weights.pt", data)}, data=fields)
        assert encrypted.status_code == 200
        decrypted = client.post("/decrypt-file", files={"file": ("x.enc", encrypted.content)}, data=fields)
        assert decrypted.status_code == 200
        assert decrypted.content == data


@pytest.mark.parametrize("upload_name", ["model.pt", "other name.bin", "../../etc/passwd"])
def test_downloads(client, upload_name):
    fields = {"master_key_content": DIRECT.hex()}
    encrypted = client.post("/encrypt-file", files={"file": (upload_name, PLAIN, "text/plain")}, data=fields)
    assert encrypted.status_code == 200
    assert encrypted.headers["content-type"] == "application/json"
    assert encrypted.headers["content-disposition"] == "attachment; filename=model.enc"
    assert encrypted.headers["cache-control"] == "no-cache"
    package = json.loads(encrypted.text)
    assert list(package) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    assert encrypted.text == json.dumps(package, indent=2)

    decrypted = client.post("/decrypt-file", files={"file": (upload_name, encrypted.content)}, data=fields)
    assert decrypted.status_code == 200
    assert decrypted.headers["content-type"] == "application/octet-stream"
    assert decrypted.headers["content-disposition"] == "attachment; filename=model_decrypted.pt"
    assert decrypted.headers["cache-control"] == "no-cache"
    assert decrypted.content == PLAIN


def test_empty_upload(client):
    fields = {"master_key_content": DIRECT.hex()}
    encrypted = client.post("/encrypt-file", files={"file": ("empty", b"")}, data=fields)
    assert encrypted.status_code == 200
    assert json.loads(encrypted.text)["ciphertext"] == ""
    decrypted = client.post("/decrypt-file", files={"file": ("empty.enc", encrypted.content)}, data=fields)
    assert decrypted.status_code == 200 and decrypted.content == b""


@pytest.mark.parametrize("key_bytes", [16, 24, 31])
def test_key_length_is_the_ciphers_business(client, key_bytes):
    key = os.urandom(key_bytes)
    answer = client.post("/encrypt-file", files={"file": ("m", PLAIN)}, data={"master_key_content": key.hex()})
    try:
        AES.new(key, AES.MODE_GCM)
    except ValueError as refused:
        assert answer.status_code == 500 and answer.json() == {"detail": str(refused)}
    else:
        assert answer.status_code == 200 and unseal(key, answer.text) == PLAIN


def error_text(call):
    with pytest.raises(Exception) as caught:
        call()
    return str(caught.value)


@pytest.mark.parametrize(
    "route, upload, fields, detail",
    [
        ("/encrypt-file", PLAIN, {"master_key_content": "not hex"}, lambda: bytes.fromhex("not hex")),
        ("/encrypt-file", PLAIN, {"password": PASSWORD, "keyfile_content": "{no json"}, lambda: json.loads("{no json")),
        ("/decrypt-file", b"not json", {"master_key_content": DIRECT.hex()}, lambda: json.loads(b"not json")),
        ("/decrypt-file", b"\xff\xfe", {"master_key_content": DIRECT.hex()}, lambda: json.loads(b"\xff\xfe")),
        (
            "/decrypt-file",
            json.dumps(seal(os.urandom(32), PLAIN)),
            {"master_key_content": DIRECT.hex()},
            lambda: unseal(DIRECT, seal(os.urandom(32), PLAIN)),
        ),
        (
            "/decrypt-file",
            json.dumps(tampered(seal(DIRECT, PLAIN), "ciphertext")),
            {"master_key_content": DIRECT.hex()},
            lambda: unseal(DIRECT, tampered(seal(DIRECT, PLAIN), "ciphertext")),
        ),
        ("/decrypt-file", json.dumps(seal(DIRECT, PLAIN)), {"master_key_content": "zz"}, lambda: bytes.fromhex("zz")),
        ("/decrypt-file", "[1, 2]", {"master_key_content": DIRECT.hex()}, None),
        ("/decrypt-file", '{"version": 1}', {"master_key_content": DIRECT.hex()}, None),
    ],
    ids=[
        "bad-hex",
        "keyfile-not-json",
        "package-not-json",
        "package-not-utf8",
        "other-key",
        "altered",
        "bad-hex-decrypt",
        "package-array",
        "package-no-nonce",
    ],
)
def test_failures_are_500_with_the_errors_text(client, route, upload, fields, detail):
    answer = client.post(route, files={"file": ("f", upload)}, data=fields)
    assert answer.status_code == 500
    body = answer.json()
    assert list(body) == ["detail"] and isinstance(body["detail"], str)
    if detail:
        assert body["detail"] == error_text(detail)
    # The service goes on serving.
    assert client.get("/health").json() == {"status": "ok"}


def test_decrypt_hands_the_core_a_one_line_temporary_package(main, client, temp_folder, monkeypatch):
    seen = {}
    real = main.FileEncryptor

    class Recorder:
        @staticmethod
        def decrypt_file_with_keyfile(*args, **kwargs):
            path = kwargs["encrypted_path"]
            seen.update(args=args, kwargs=kwargs, folder=os.path.dirname(path))
            with open(path) as f:
                seen["text"] = f.read()
            return real.decrypt_file_with_keyfile(*args, **kwargs)

    monkeypatch.setattr(main, "FileEncryptor", Recorder)
    package = seal(DIRECT, PLAIN)
    answer = client.post(
        "/decrypt-file",
        files={"file": ("p", json.dumps(package, indent=4))},
        data={"master_key_content": DIRECT.hex(), "password": "pw"},
    )
    assert answer.status_code == 200 and answer.content == PLAIN
    assert seen["args"] == ()
    assert seen["kwargs"] == {
        "encrypted_path": seen["kwargs"]["encrypted_path"],
        "password": "pw",
        "keyfile_content": None,
        "master_key_content": DIRECT.hex(),
    }
    assert seen["kwargs"]["encrypted_path"].endswith(".enc")
    assert seen["folder"] == str(temp_folder)
    assert seen["text"] == json.dumps(package)


@pytest.mark.parametrize("upload", [json.dumps(seal(DIRECT, PLAIN)), "not json"], ids=["success", "failure"])
def test_failed_removal_of_the_temporary_package_is_reported(main, client, temp_folder, monkeypatch, upload):
    def unlink(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(main, "os", types.SimpleNamespace(unlink=unlink))
    answer = client.post("/decrypt-file", files={"file": ("p", upload)}, data={"master_key_content": DIRECT.hex()})
    (left,) = os.listdir(temp_folder)
    os.unlink(temp_folder / left)
    assert answer.status_code == 500
    assert answer.json() == {"detail": str(PermissionError(13, "Permission denied", str(temp_folder / left)))}


@pytest.mark.parametrize(
    "route, request_kwargs",
    [
        ("/encrypt-file", {"data": {"master_key_content": "00" * 32}}),
        ("/decrypt-file", {"data": {"master_key_content": "00" * 32}}),
        ("/encrypt-file", {}),
        ("/generate-keyfile", {"json": {}}),
        ("/generate-keyfile", {"json": {"password": 5}}),
        ("/generate-keyfile", {"json": {"password": "x", "iterations": "many"}}),
    ],
)
def test_validation_is_the_frameworks(main, client, monkeypatch, route, request_kwargs):
    def must_not_run(*args, **kwargs):
        raise AssertionError("handler entered")

    core = types.SimpleNamespace(
        encrypt_file_to_package=must_not_run, decrypt_file_with_keyfile=must_not_run, generate_keyinfo=must_not_run
    )
    monkeypatch.setattr(main, "FileEncryptor", core)
    monkeypatch.setattr(main, "KeyManager", core)
    answer = client.post(route, **request_kwargs)
    assert answer.status_code == 422


def test_generate_keyfile(client):
    answer = client.post("/generate-keyfile", json={"password": PASSWORD})
    assert answer.status_code == 200
    body = answer.json()
    assert list(body) == ["keyfile_content", "master_key"]
    assert re.fullmatch("[0-9a-f]{64}", body["master_key"])
    text = body["keyfile_content"]
    assert "\n" not in text
    keyfile = json.loads(text)
    assert list(keyfile) == ["keyinfo", "created_at"]
    assert text == json.dumps(keyfile)
    record = json.loads(keyfile["keyinfo"])
    assert record["iterations"] == 200000 and record["dklen"] == 32
    assert len(base64.b64decode(record["salt"])) == 16
    assert derive_key(PASSWORD, record).hex() == body["master_key"]
    from datetime import datetime, timezone

    created = datetime.fromisoformat(keyfile["created_at"])
    assert created.utcoffset().total_seconds() == 0
    assert abs((datetime.now(timezone.utc) - created).total_seconds()) < 60


def test_generate_keyfile_refuses_a_count_the_derivation_cannot_honour(client):
    answer = client.post("/generate-keyfile", json={"password": "p", "iterations": 2**64 + 1})
    assert answer.status_code == 500
    assert answer.json() == {"detail": "iteration count must be less than 2**64"}


def test_generate_keyfile_iterations_and_fresh_salts(client):
    answers = [client.post("/generate-keyfile", json={"password": "", "iterations": 1234}).json() for _ in range(2)]
    records = [json.loads(json.loads(a["keyfile_content"])["keyinfo"]) for a in answers]
    assert [r["iterations"] for r in records] == [1234, 1234]
    for answer, record in zip(answers, records):
        assert derive_key("", record).hex() == answer["master_key"]
    assert records[0]["salt"] != records[1]["salt"]
    assert answers[0]["master_key"] != answers[1]["master_key"]


def test_health(main, client, monkeypatch):
    monkeypatch.setattr(main, "MASTER_KEY_CONTENT", None)
    first, second = client.get("/health"), client.get("/health")
    assert first.status_code == 200 and first.json() == second.json() == {"status": "ok"}


def test_handlers_run_on_the_event_loop(main, client, keyfile, monkeypatch):
    """The handlers are coroutine endpoints: the core is called on the loop's thread."""
    calls = []

    def recording(target, name):
        real = getattr(target, name)

        def call(*args, **kwargs):
            calls.append(name)
            asyncio.get_running_loop()  # RuntimeError in a worker thread
            return real(*args, **kwargs)

        return staticmethod(call)

    monkeypatch.setattr(
        main,
        "KeyManager",
        type(
            "KeyManager",
            (),
            {
                "generate_keyinfo": recording(main.KeyManager, "generate_keyinfo"),
                "derive_key": recording(main.KeyManager, "derive_key"),
            },
        ),
    )
    monkeypatch.setattr(
        main,
        "FileEncryptor",
        type(
            "FileEncryptor",
            (),
            {
                "encrypt_file_to_package": recording(main.FileEncryptor, "encrypt_file_to_package"),
                "decrypt_file_with_keyfile": recording(main.FileEncryptor, "decrypt_file_with_keyfile"),
            },
        ),
    )

    assert client.post("/generate-keyfile", json={"password": "p", "iterations": 10}).status_code == 200
    fields = {"password": PASSWORD, "keyfile_content": keyfile[0]}
    encrypted = client.post("/encrypt-file", files={"file": ("m", PLAIN)}, data=fields)
    assert encrypted.status_code == 200
    assert client.post("/decrypt-file", files={"file": ("m", encrypted.content)}, data=fields).content == PLAIN
    assert calls == ["generate_keyinfo", "derive_key", "encrypt_file_to_package", "decrypt_file_with_keyfile"]
