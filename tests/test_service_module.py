"""The service module's surface: application, models, handlers, OpenAPI document, base64
helpers, and the coroutines its handlers return."""

import asyncio
import base64
import binascii
import importlib.metadata
import inspect
import os
import sys
from typing import Optional

import pytest

from service_support import import_service, make_client

HANDLERS = ["generate_keyfile", "encrypt_file", "decrypt_file", "health_check"]


@pytest.fixture(scope="module")
def main(tmp_path_factory):
    return import_service(tmp_path_factory.mktemp("service-cwd"))


def test_application(main):
    from fastapi import FastAPI

    app = main.app
    assert isinstance(app, FastAPI)
    assert app.title == "Vantorel Key Management Service"
    # The build hands the distribution's version to the library: the two cannot drift.
    assert app.version == importlib.metadata.version("vantorel") == "0.2.2"
    assert "Vantorel" in app.description and "FastAPI" in app.description
    assert app.description.count(".") == 1 and app.description.endswith(".")
    plain = FastAPI()
    assert app.user_middleware == plain.user_middleware == []
    assert app.exception_handlers.keys() == plain.exception_handlers.keys()
    assert app.router.on_startup == app.router.on_shutdown == []
    assert app.docs_url == plain.docs_url and app.openapi_url == plain.openapi_url
    own = [(r.path, sorted(r.methods), r.endpoint) for r in app.routes if r.path not in [p.path for p in plain.routes]]
    assert own == [
        ("/generate-keyfile", ["POST"], main.generate_keyfile),
        ("/encrypt-file", ["POST"], main.encrypt_file),
        ("/decrypt-file", ["POST"], main.decrypt_file),
        ("/health", ["GET"], main.health_check),
    ]
    own_paths = [path for path, _, _ in own]
    assert [r.response_model for r in app.routes if r.path in own_paths] == [
        main.GenerateKeyfileResponse,
        None,
        None,
        None,
    ]


def test_models(main):
    for model, fields in [
        (main.GenerateKeyfileRequest, [("password", str, True, None), ("iterations", int, False, 200000)]),
        (main.GenerateKeyfileResponse, [("keyfile_content", str, True, None), ("master_key", str, True, None)]),
    ]:
        assert issubclass(model, main.BaseModel)
        assert model.__module__ == "vantorel_serving.main"
        assert [
            (n, f.annotation, f.is_required(), None if f.is_required() else f.default)
            for n, f in model.model_fields.items()
        ] == fields
    assert main.GenerateKeyfileRequest(password="p").iterations == 200000


@pytest.mark.parametrize("name", HANDLERS)
def test_handlers_are_coroutine_functions(main, name):
    handler = getattr(main, name)
    assert handler.__name__ == handler.__qualname__ == name
    assert handler.__module__ == "vantorel_serving.main"
    assert inspect.isroutine(handler)
    assert asyncio.iscoroutinefunction(handler)
    if sys.version_info >= (3, 12):
        assert inspect.iscoroutinefunction(handler)
    # What current FastAPI decides (its own test, where it has one).
    try:
        from fastapi.dependencies.models import _is_coroutine_callable
    except ImportError:
        pass
    else:
        assert _is_coroutine_callable(handler)


def test_handler_signatures(main):
    from fastapi import File, Form, UploadFile
    from fastapi.params import File as FileParam
    from fastapi.params import Form as FormParam

    assert str(inspect.signature(main.generate_keyfile)) == "(request: vantorel_serving.main.GenerateKeyfileRequest)"
    assert inspect.signature(main.health_check).parameters == {}
    for handler in (main.encrypt_file, main.decrypt_file):
        params = inspect.signature(handler).parameters
        assert list(params) == ["file", "password", "keyfile_content", "master_key_content"]
        assert params["file"].annotation is UploadFile
        assert type(params["file"].default) is type(File(...)) and issubclass(type(params["file"].default), FileParam)
        assert params["file"].default.is_required()
        for name in ["password", "keyfile_content", "master_key_content"]:
            assert params[name].annotation == Optional[str]
            assert type(params[name].default) is type(Form(None)) and issubclass(type(params[name].default), FormParam)
            assert params[name].default.default is None
            assert params[name].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_openapi_document(main):
    document = make_client(main.app).get("/openapi.json").json()
    assert document["info"] == {
        "title": "Vantorel Key Management Service",
        "description": main.app.description,
        "version": "0.2.2",
    }
    assert list(document["paths"]) == ["/generate-keyfile", "/encrypt-file", "/decrypt-file", "/health"]
    operations = {path: next(iter(ops.values())) for path, ops in document["paths"].items()}
    assert list(document["paths"]["/health"]) == ["get"]
    assert operations["/generate-keyfile"]["description"] == "Generate keyfile from password"
    assert operations["/encrypt-file"]["description"] == (
        "Encrypt file with either:\n1. master_key_content, or\n2. password and keyfile_content\n\n"
        "Accepts a file to encrypt and returns the encrypted file."
    )
    decrypt = operations["/decrypt-file"]["description"].split("\n")
    assert decrypt[0].startswith("Decrypt") and decrypt[1:4] == [
        "1. master_key_content, or",
        "2. password and keyfile_content",
        "",
    ]
    assert "upload" in decrypt[4] and len(decrypt) == 5
    assert "description" not in operations["/health"]
    schemas = document["components"]["schemas"]
    for path in ("/encrypt-file", "/decrypt-file"):
        body = operations[path]["requestBody"]
        assert body["required"] is True
        ((media_type, content),) = body["content"].items()
        assert media_type == "multipart/form-data"
        ref = content["schema"]["$ref"].rsplit("/", 1)[1]
        assert list(schemas[ref]["properties"]) == ["file", "password", "keyfile_content", "master_key_content"]
        assert schemas[ref]["required"] == ["file"]
    request = operations["/generate-keyfile"]["requestBody"]["content"]["application/json"]["schema"]["$ref"]
    assert request.endswith("/GenerateKeyfileRequest")
    assert list(schemas["GenerateKeyfileRequest"]["properties"]) == ["password", "iterations"]
    assert schemas["GenerateKeyfileRequest"]["required"] == ["password"]
    answer = operations["/generate-keyfile"]["responses"]["200"]["content"]["application/json"]["schema"]["$ref"]
    assert answer.endswith("/GenerateKeyfileResponse")
    assert list(schemas["GenerateKeyfileResponse"]["properties"]) == ["keyfile_content", "master_key"]


def test_base64_helpers(main):
    for data in [b"", b"a", b"ab", b"abc", os.urandom(1000)]:
        text = main.base64_encode_bytes(data)
        assert text == base64.b64encode(data).decode("utf-8")
        assert main.base64_decode_string(text) == data
    assert main.base64_decode_string("YW Jj-_") == base64.b64decode(b"YW Jj-_")
    assert main.base64_encode_bytes.__doc__ == "Encode bytes to base64 string"
    assert main.base64_decode_string.__doc__ == "Decode base64 string to bytes"
    assert main.base64_encode_bytes.__annotations__ == {"data": bytes, "return": str}
    assert main.base64_decode_string.__annotations__ == {"data": str, "return": bytes}
    for call, value, reference in [
        (main.base64_encode_bytes, "text", lambda v: base64.b64encode(v)),
        (main.base64_decode_string, b"YWJj", lambda v: v.encode("utf-8")),
        (main.base64_decode_string, "YWJ", lambda v: base64.b64decode(v.encode("utf-8"))),
    ]:
        with pytest.raises(Exception) as expected:
            reference(value)
        with pytest.raises(type(expected.value)) as got:
            call(value)
        assert str(got.value) == str(expected.value)
    with pytest.raises(binascii.Error):
        main.base64_decode_string("Y")


def test_run_signature(main):
    assert str(inspect.signature(main.run)) == "() -> None"
    assert main.run.__doc__ is None


class Upload:
    """An upload whose read() awaits several times before it gives its content."""

    def __init__(self, content=b"", error=None, hang=False):
        self.content, self.error, self.hang, self.reads = content, error, hang, 0

    async def read(self):
        self.reads += 1
        for _ in range(3):
            await asyncio.sleep(0)
        if self.hang:
            await asyncio.get_running_loop().create_future()
        if self.error:
            raise self.error
        return self.content


def test_handler_coroutine_awaits_and_continues(main):
    coroutine = main.encrypt_file(Upload(b"abc"), None, None, "00" * 32)
    assert inspect.isawaitable(coroutine) and asyncio.iscoroutine(coroutine)
    response = asyncio.run(coroutine)
    assert isinstance(response, main.StreamingResponse)
    with pytest.raises(RuntimeError):
        coroutine.send(None)  # an awaited coroutine cannot run again
    # Nothing runs before the coroutine is first resumed.
    upload = Upload(b"abc")
    pending = main.encrypt_file(upload, None, None, "00" * 32)
    assert upload.reads == 0
    pending.close()
    assert upload.reads == 0


def resume_from_inside(coroutine):
    """What send, throw and close do when they are called on `coroutine` while it runs."""
    outcomes = []
    for name, args in (("send", (None,)), ("throw", (KeyError("k"),)), ("close", ())):
        try:
            getattr(coroutine, name)(*args)
            outcomes.append((name, "returned"))
        except Exception as e:
            outcomes.append((name, type(e), str(e)))
    return outcomes


@pytest.mark.parametrize("moment", ["start", "continuation"])
def test_handler_coroutine_resumed_while_it_runs_refuses_as_a_python_coroutine_does(main, monkeypatch, moment):
    # Code that the coroutine runs (the upload's read(), called as the body starts, or a
    # module global used after the awaited read) reaches the coroutine and resumes it.
    async def reference_body():
        return resume_from_inside(reference)

    reference = reference_body()
    expected = asyncio.run(reference)
    assert [outcome[1] for outcome in expected] == [ValueError] * 3

    seen = []
    upload = Upload(b"abc")
    if moment == "start":
        read = upload.read
        upload.read = lambda: (seen.append(resume_from_inside(coroutine)), read())[1]
    else:
        bytes_io = main.BytesIO
        monkeypatch.setattr(
            main, "BytesIO", lambda *args: (seen or seen.append(resume_from_inside(coroutine)), bytes_io(*args))[1]
        )
    coroutine = main.encrypt_file(upload, None, None, "00" * 32)
    response = asyncio.run(coroutine)
    assert seen == [expected]
    # The resumption in progress went on untouched.
    assert isinstance(response, main.StreamingResponse) and upload.reads == 1


def test_handler_coroutine_turns_a_failed_read_into_500(main):
    failure = OSError("disk gone")
    with pytest.raises(main.HTTPException) as raised:
        asyncio.run(main.decrypt_file(Upload(error=failure), None, None, None))
    assert raised.value.status_code == 500 and raised.value.detail == "disk gone"
    assert raised.value.__context__ is failure


def test_handler_coroutine_passes_cancellation_through(main, tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    async def cancel_while_reading():
        task = asyncio.ensure_future(main.decrypt_file(Upload(hang=True), None, None, "00" * 32))
        for _ in range(10):
            await asyncio.sleep(0)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(cancel_while_reading())
    assert os.listdir(tmp_path) == []
