"""Fuzz targets of the service's keyed routes through FastAPI's TestClient: POST
/generate-keyfile, /encrypt-file and /decrypt-file.

For each request a reference computes, from the standard library, pydantic and
pycryptodome alone, what the route must answer: 200 with a body that it checks
independently, 500 with the failure's text as `detail`, or the framework's 422. A route
that raises anything else fails the test (TestClient re-raises server errors). After every
/decrypt-file request the temporary folder must be empty again.
"""

import base64
import hashlib
import itertools
import json
import os
import tempfile

import pytest
from Crypto.Cipher import AES
from hypothesis import strategies as st
from pydantic import BaseModel, ValidationError

from fuzzing import (
    attempt,
    data_bytes,
    fuzz,
    hex_texts,
    iteration_values,
    json_junk,
    keyfile_texts,
    package_bytes,
    packages,
    passwords,
    pbkdf2,
    ref_decrypt_package,
    ref_derive_key,
    ref_from_json,
    ref_key_from_keyfile_text,
    ref_load_package,
    seeded_bytes,
    unseal,
)
from service_support import import_service, make_client
from vantorel.keymanager import KeyInfo

KEY = seeded_bytes(32, 21)
DEFAULT_KEY = seeded_bytes(32, 22)

_work = tempfile.mkdtemp(prefix="vantorel-fuzz-service-")
main = import_service(_work)
client = make_client(main.app)


@pytest.fixture(autouse=True, scope="module")
def private_temp_folder():
    """The service's temporary package files go to a folder of this run alone, so that
    any file left behind is seen."""
    folder = tempfile.mkdtemp(prefix="vantorel-fuzz-tmp-")
    saved = tempfile.tempdir
    tempfile.tempdir = folder
    yield folder
    tempfile.tempdir = saved
    main.MASTER_KEY_CONTENT = None


# Form fields as text that can be sent (no lone surrogates), near-valid or random.
def sendable(text):
    return text.encode("utf-8", "replace").decode("utf-8")


defaults = st.sampled_from([None, None, DEFAULT_KEY.hex(), DEFAULT_KEY.hex().upper(), "z" * 64])


def field_variants(value):
    """How the framework may hand a sent field to the handler: an empty text may arrive as
    empty text or as absent."""
    return [value, None] if value == "" else [value]


# ------------------------------------------------------------------ /generate-keyfile


class RefRequest(BaseModel):
    password: str
    iterations: int = 200000


def finite(value):
    """JSON without Infinity or NaN: FastAPI's own 422 answer cannot write them back (its
    JSON writer refuses non-finite numbers), which is the framework's matter."""
    try:
        json.dumps(value, allow_nan=False)
        return True
    except ValueError:
        return False


@st.composite
def generate_bodies(draw):
    body = {}
    if draw(st.integers(0, 6)):
        body["password"] = draw(st.one_of(passwords.map(sendable), json_junk))
    if draw(st.integers(0, 6)):
        body["iterations"] = draw(
            st.one_of(st.integers(1, 40), iteration_values, st.sampled_from(["7", " 3", "3.0", 3.0, 4.5, "x", "1e2"]))
        )
    if draw(st.integers(0, 5)) == 0:
        body[draw(st.sampled_from(["extra", "dklen", "salt"]))] = draw(json_junk)
    if not finite(body):
        body = {"password": "pw", "iterations": 1}
    form = draw(st.sampled_from(["object"] * 8 + ["array", "text", "broken"]))
    if form == "array":
        return json.dumps([body]).encode()
    if form == "text":
        return json.dumps(draw(json_junk.filter(finite))).encode()
    raw = json.dumps(body).encode()
    if form == "broken":
        raw = raw[: draw(st.integers(0, len(raw)))]
    return raw


@fuzz(generate_bodies())
def test_generate_keyfile(raw):
    answer = client.post("/generate-keyfile", content=raw, headers={"content-type": "application/json"})
    try:
        request = RefRequest.model_validate(json.loads(raw))
    except (ValueError, ValidationError):
        assert answer.status_code == 422, answer.text
        return
    secret, error = attempt(lambda: request.password.encode("utf-8"))
    if error is None:
        # The oracle's derivation refuses a count of 2**64 or more before PyCryptodome sees it.
        _, error = attempt(pbkdf2, request.password, bytes(16), request.iterations)
    if error is not None:
        assert (answer.status_code, answer.json()) == (500, {"detail": str(error)})
        return
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert list(body) == ["keyfile_content", "master_key"]
    keyfile_text = body["keyfile_content"]
    keyfile = json.loads(keyfile_text)
    assert (
        "\n" not in keyfile_text and json.dumps(keyfile) == keyfile_text and list(keyfile) == ["keyinfo", "created_at"]
    )
    assert keyfile["created_at"].endswith("+00:00")
    record = json.loads(keyfile["keyinfo"])
    assert json.dumps(record) == keyfile["keyinfo"] and list(record) == ["salt", "iterations", "dklen", "prf"]
    assert (
        record["iterations"] == request.iterations and record["dklen"] == 32 and record["prf"] == "PBKDF2-HMAC-SHA256"
    )
    salt = base64.b64decode(record["salt"], validate=True)
    assert len(salt) == 16
    expected = hashlib.pbkdf2_hmac("sha256", secret[1], salt, request.iterations, 32)
    assert body["master_key"] == expected.hex()


# ------------------------------------------------------------------ the upload routes


@st.composite
def upload_fields(draw, key):
    """password, keyfile_content and master_key_content (each maybe absent), and the key
    that the keyfile text gives with that password when it is a clean one."""
    password = sendable(draw(passwords))
    keyfile_text, derived = draw(keyfile_texts(password))
    fields = {}
    if draw(st.booleans()):
        fields["master_key_content"] = sendable(draw(st.one_of(hex_texts(key), st.just(""), st.text(max_size=8))))
    if draw(st.integers(0, 3)):
        fields["keyfile_content"] = sendable(draw(st.one_of(st.just(keyfile_text), st.just(""), st.text(max_size=8))))
    if draw(st.integers(0, 3)):
        fields["password"] = draw(st.one_of(st.just(password), st.just(""), passwords.map(sendable)))
    return fields, derived


def ref_encrypt_key(password, keyfile_content, master_key_content, default):
    if not master_key_content and not (password and keyfile_content):
        master_key_content = default
    if master_key_content:
        key = bytes.fromhex(master_key_content)
    else:
        key = ref_key_from_keyfile_text(KeyInfo, keyfile_content, password)
    AES.new(key, AES.MODE_GCM)  # a length the cipher refuses
    return key


# The multipart parser's own limit on a form field (not on the file).
FIELD_LIMIT = 1024 * 1024


def over_field_limit(fields, answer):
    if all(len(v.encode()) <= FIELD_LIMIT for v in fields.values()):
        return False
    assert (answer.status_code, answer.json()) == (400, {"detail": "Part exceeded maximum size of 1024KB."})
    return True


def candidates(fn, fields, *more):
    """Every outcome the reference allows for the fields as sent."""
    names = ["password", "keyfile_content", "master_key_content"]
    results = []
    for values in itertools.product(*(field_variants(fields.get(n)) for n in names)):
        results.append(attempt(fn, *values, *more))
    return results


def failed_as_allowed(answer, allowed):
    """True for a 500 answer, whose detail must then be the text of an error that one of
    the allowed references raised."""
    if answer.status_code != 500:
        return False
    detail = answer.json()["detail"]
    assert any(out[0] != "ok" and out[1] == detail for out, _ in allowed), (detail, allowed)
    return True


@st.composite
def encrypt_cases(draw):
    key = seeded_bytes(32, draw(st.integers(0, 3)))
    fields, _ = draw(upload_fields(key))
    return draw(data_bytes()), fields, draw(defaults)


@fuzz(encrypt_cases())
def test_encrypt_file(case):
    upload, fields, default = case
    main.MASTER_KEY_CONTENT = default
    answer = client.post("/encrypt-file", files={"file": ("x.bin", upload)}, data=fields)
    if over_field_limit(fields, answer):
        return
    allowed = candidates(ref_encrypt_key, fields, default)
    if failed_as_allowed(answer, allowed):
        return
    assert answer.status_code == 200, answer.text
    assert answer.headers["content-type"] == "application/json"
    assert answer.headers["content-disposition"] == "attachment; filename=model.enc"
    package = json.loads(answer.content)
    assert json.dumps(package, indent=2).encode() == answer.content
    assert list(package) == ["version", "cipher", "nonce", "tag", "ciphertext"]
    opened = [attempt(unseal, out[1], answer.content)[0] for out, _ in allowed if out[0] == "ok"]
    assert ("ok", upload) in opened, allowed


def ref_decrypt_upload(password, keyfile_content, master_key_content, upload, default):
    parsed = json.loads(upload)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "package.enc")
        with open(path, "w") as f:
            json.dump(parsed, f)
        if master_key_content is None and keyfile_content is None:
            master_key_content = default
        if master_key_content:
            key = bytes.fromhex(master_key_content)
        else:
            keyfile = json.loads(keyfile_content)
            key = ref_derive_key(password, ref_from_json(KeyInfo, keyfile["keyinfo"]))
        return ref_decrypt_package(ref_load_package(path), key)


@st.composite
def decrypt_cases(draw):
    key = seeded_bytes(32, draw(st.integers(0, 3)))
    fields, derived = draw(upload_fields(key))
    default = draw(defaults)
    package_key = draw(st.sampled_from([k for k in (key, derived, DEFAULT_KEY) if k is not None]))
    if draw(st.integers(0, 2)) == 0:
        upload, _ = draw(package_bytes(package_key))
    else:
        upload = json.dumps(draw(packages(package_key))[0], indent=draw(st.sampled_from([None, 2]))).encode()
    return upload, fields, default


@fuzz(decrypt_cases())
def test_decrypt_file(case):
    upload, fields, default = case
    main.MASTER_KEY_CONTENT = default
    answer = client.post("/decrypt-file", files={"file": ("x.enc", upload)}, data=fields)
    assert os.listdir(tempfile.gettempdir()) == []
    if over_field_limit(fields, answer):
        return
    allowed = candidates(ref_decrypt_upload, fields, upload, default)
    if failed_as_allowed(answer, allowed):
        return
    assert answer.status_code == 200, answer.text
    assert answer.headers["content-type"] == "application/octet-stream"
    assert answer.headers["content-disposition"] == "attachment; filename=model_decrypted.pt"
    assert ("ok", answer.content) in [out for out, _ in allowed], allowed
