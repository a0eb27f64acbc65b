"""The coroutines that the service's handlers return, driven every way a Python coroutine
can be driven (send, throw, close, __await__, asyncio's C and pure-Python tasks, a trio-style
run loop), side by side with `async def` coroutines that do what the handlers do."""

import asyncio
import gc
import io
import json
import sys
import types
import warnings
import weakref

import pytest

from oracle import unseal
from service_support import import_service

KEY = bytes(range(32))
CONTENT = b"model weights\x00\xff" * 3


@pytest.fixture(scope="module")
def main(tmp_path_factory):
    return import_service(tmp_path_factory.mktemp("service-cwd"))


@pytest.fixture(scope="module")
def reference(main):
    """`async def` versions of the handlers, written as the module's Python source would be."""

    async def health_check():
        return {"status": "ok"}

    async def encrypt_file(file, password=None, keyfile_content=None, master_key_content=None):
        try:
            if not master_key_content and not (password and keyfile_content):
                master_key_content = main.MASTER_KEY_CONTENT
            file_content = await file.read()
            master_key = bytes.fromhex(master_key_content)
            package = main.FileEncryptor.encrypt_file_to_package(io.BytesIO(file_content), None, master_key)
            output = io.BytesIO(json.dumps(package, indent=2).encode("utf-8"))
            return main.StreamingResponse(
                output,
                media_type="application/json",
                headers={"Content-Disposition": "attachment; filename=model.enc", "Cache-Control": "no-cache"},
            )
        except Exception as e:
            raise main.HTTPException(status_code=500, detail=str(e))

    return {"health_check": health_check, "encrypt_file": encrypt_file}


class Tick:
    """Yields `trap` once, as an event loop's trap does, and gives back what is sent in."""

    def __init__(self, trap="tick"):
        self.trap = trap

    def __await__(self):
        return (yield self.trap)


class Upload:
    """An upload whose read() is a coroutine that waits once (`kind` says how) before it
    gives its content."""

    def __init__(self, kind="tick"):
        self.kind, self.sent = kind, []

    async def read(self):
        if self.kind == "tick":
            self.sent.append(await Tick())
        elif self.kind == "forgiving":  # catches what is thrown in and waits again
            try:
                await Tick()
            except ValueError as e:
                self.sent.append(repr(e))
                self.sent.append(await Tick("again"))
        elif self.kind == "close-fails":
            try:
                await Tick()
            finally:
                raise OSError("close failed")
        elif self.kind == "sleep":
            await asyncio.sleep(0)
        elif self.kind == "fails":
            raise OSError("disk gone")
        return CONTENT


class NotAwaitableUpload(Upload):
    def read(self):
        return 5


class GeneratorUpload(Upload):
    """read() gives a generator-based coroutine (types.coroutine), awaitable as it is."""

    @types.coroutine
    def read(self):
        self.sent.append((yield "tick"))
        return CONTENT


class BusyUpload(Upload):
    """read() gives a coroutine that something else is awaiting already."""

    def __init__(self, kind):
        super().__init__(kind)
        self.busy = Upload().read()
        self.busy.send(None)

    def read(self):
        return self.busy


UPLOADS = {"not-awaitable": NotAwaitableUpload, "generator-based": GeneratorUpload, "busy": BusyUpload}


def body_text(response):
    async def read():
        return b"".join([chunk async for chunk in response.body_iterator])

    return asyncio.run(read())


def describe(value):
    if type(value).__name__ == "StreamingResponse":
        return (
            "StreamingResponse",
            value.media_type,
            value.headers["content-disposition"],
            value.headers["cache-control"],
            unseal(KEY, body_text(value)),
        )
    return value


def describe_exception(e):
    if e is None:
        return None
    return (
        type(e).__name__,
        str(e),
        getattr(e, "status_code", None),
        getattr(e, "detail", None),
        describe_exception(e.__cause__),
        None if e.__context__ is e.__cause__ else describe_exception(e.__context__),
    )


def outcome(call):
    """What one resumption gave: a yielded value, a return (StopIteration) or an exception,
    with the warnings it issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            value = call()
        except StopIteration as e:
            got = ("return", len(e.args), describe(e.value))
        except BaseException as e:
            got = ("raise", describe_exception(e))
        else:
            got = ("yield", describe(value))
    return got + (tuple(w.category.__name__ for w in issued),)


def state(coroutine):
    return (coroutine.cr_running, getattr(coroutine, "cr_suspended", None), type(coroutine.cr_await).__name__)


def call_args(handler, upload):
    return () if handler == "health_check" else (upload, None, None, KEY.hex())


def drive(coroutine, actions):
    """Applies each action (a method name and its arguments; a function stands for a fresh
    exception instance for each side) to `coroutine`; the outcome and the coroutine's state
    after each."""
    record = []
    for name, *factories in actions:
        args = [f() if callable(f) and not isinstance(f, type) else f for f in factories]
        record.append((name, outcome(lambda: getattr(coroutine, name)(*args)), state(coroutine)))
    return record


SEND = ("send", None)
CASES = {
    # Not started.
    "send": ("health_check", "tick", [SEND]),
    "send twice": ("health_check", "tick", [SEND, SEND, ("close",)]),
    "send a value first": ("health_check", "tick", [("send", 1), SEND]),
    "throw first": ("health_check", "tick", [("throw", lambda: KeyError("k")), SEND, ("close",)]),
    "throw a class first": ("health_check", "tick", [("throw", KeyError), SEND]),
    "throw StopIteration first": ("health_check", "tick", [("throw", lambda: StopIteration(5)), SEND]),
    "throw GeneratorExit first": ("health_check", "tick", [("throw", GeneratorExit), SEND]),
    "throw what is no exception": ("health_check", "tick", [("throw", 42), SEND]),
    "throw an instance with a value": ("health_check", "tick", [("throw", lambda: KeyError("k"), 1), SEND]),
    "throw with a bad traceback": ("health_check", "tick", [("throw", KeyError, None, 5), SEND]),
    "throw type, value and traceback": ("health_check", "tick", [("throw", KeyError, (1, 2), None), SEND]),
    "throw no argument": ("health_check", "tick", [("throw",), SEND]),
    "close first": ("health_check", "tick", [("close",), SEND, ("close",), ("throw", lambda: KeyError("k"))]),
    "after the end": (
        "health_check",
        "tick",
        [SEND, ("throw", lambda: KeyError("k")), ("throw", 42), ("throw", GeneratorExit), ("close",)],
    ),
    # Waiting in the upload's read().
    "resumed": ("encrypt_file", "tick", [SEND, ("send", "answer"), SEND]),
    "send a value first, then run": ("encrypt_file", "tick", [("send", "x"), SEND, SEND]),
    "exception thrown at the await": ("encrypt_file", "tick", [SEND, ("throw", lambda: ValueError("boom")), SEND]),
    "throw what is no exception at the await": ("encrypt_file", "tick", [SEND, ("throw", 42), SEND]),
    "StopIteration thrown at the await": ("encrypt_file", "tick", [SEND, ("throw", lambda: StopIteration(3))]),
    "KeyboardInterrupt thrown at the await": ("encrypt_file", "tick", [SEND, ("throw", KeyboardInterrupt), SEND]),
    "GeneratorExit thrown at the await": ("encrypt_file", "tick", [SEND, ("throw", GeneratorExit), SEND]),
    "the awaitable catches what is thrown": (
        "encrypt_file",
        "forgiving",
        [SEND, ("throw", lambda: ValueError("v")), ("send", "last"), SEND],
    ),
    "closed at the await": ("encrypt_file", "tick", [SEND, ("close",), SEND, ("close",)]),
    "closing the awaitable fails": ("encrypt_file", "close-fails", [SEND, ("close",), SEND]),
    "the read fails": ("encrypt_file", "fails", [SEND, SEND]),
    "the read is not awaitable": ("encrypt_file", "not-awaitable", [SEND]),
    "the read is a generator-based coroutine": ("encrypt_file", "generator-based", [SEND, ("send", "answer")]),
    "the read is awaited elsewhere already": ("encrypt_file", "busy", [SEND]),
}


def make_upload(kind):
    return UPLOADS.get(kind, Upload)(kind)


@pytest.mark.parametrize("case", list(CASES))
def test_send_throw_close_as_a_python_coroutine(main, reference, case):
    handler, kind, actions = CASES[case]
    runs = {}
    for side, function in (("native", getattr(main, handler)), ("python", reference[handler])):
        upload = make_upload(kind)
        coroutine = function(*call_args(handler, upload))
        runs[side] = (drive(coroutine, actions), upload.sent)
    assert runs["native"] == runs["python"]


def test_three_argument_throw_at_the_await(main, reference):
    # The interpreter hands a throw on to an awaited generator or coroutine without calling
    # its throw() method; native code can only call the method, which on 3.12+ warns about
    # the deprecated form once more. Everything else is the same.
    runs = {}
    for side, function in (("native", main.encrypt_file), ("python", reference["encrypt_file"])):
        upload = Upload()
        coroutine = function(upload, None, None, KEY.hex())
        runs[side] = drive(coroutine, [SEND, ("throw", ValueError, lambda: ValueError("v"), None), SEND])
    warned = {side: [set(outcome[-1]) for _, outcome, _ in run] for side, run in runs.items()}
    assert warned["native"] == warned["python"]
    assert warned["python"][1] == ({"DeprecationWarning"} if sys.version_info >= (3, 12) else set())
    strip = lambda run: [(name, outcome[:-1], after) for name, outcome, after in run]
    assert strip(runs["native"]) == strip(runs["python"])


def test_first_send_of_a_handler_returns_its_result(main):
    # The crash this replaces: the result was read before the send had set it.
    with pytest.raises(StopIteration) as stop:
        main.health_check().send(None)
    assert stop.value.value == {"status": "ok"}


@pytest.mark.parametrize("handler", ["health_check", "encrypt_file"])
def test_await_iterator_and_iteration_as_a_python_coroutine(main, reference, handler):
    runs = {}
    for side, function in (("native", getattr(main, handler)), ("python", reference[handler])):
        coroutine = function(*call_args(handler, Upload()))
        wrapper = coroutine.__await__()
        runs[side] = [
            type(wrapper).__name__,
            iter(wrapper) is wrapper,
            coroutine.__await__() is wrapper,
            outcome(lambda: next(coroutine)),
            outcome(lambda: iter(coroutine)),
            outcome(lambda: coroutine.__next__()),
            outcome(lambda: next(wrapper)),
            outcome(lambda: wrapper.send("sent")),
            outcome(lambda: next(wrapper)),
            outcome(wrapper.close),
            outcome(lambda: wrapper.throw(KeyError("k"))),
        ]
        coroutine.close()
    assert runs["native"] == runs["python"]


def test_coroutine_names_and_repr(main):
    coroutine = main.encrypt_file(Upload(), None, None, KEY.hex())
    assert (coroutine.__name__, coroutine.__qualname__) == ("encrypt_file", "encrypt_file")
    assert repr(coroutine).startswith("<coroutine object encrypt_file at 0x")
    coroutine.close()
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        coroutine.__name__ = 1


def run_in_task(task_class, coroutine_function, *args, cancel=False):
    async def run():
        task = task_class(coroutine_function(*args))
        if cancel:
            await asyncio.sleep(0)
            task.cancel()
        return await task

    return outcome(lambda: asyncio.run(run()))


TASKS = ["_PyTask"] + (["_CTask"] if hasattr(asyncio.tasks, "_CTask") else [])


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize(
    "handler, kind, key, cancel",
    [
        ("health_check", None, None, False),
        ("encrypt_file", "sleep", KEY.hex(), False),
        ("encrypt_file", "sleep", "not hex", False),
        ("encrypt_file", "fails", KEY.hex(), False),
        ("encrypt_file", "sleep", KEY.hex(), True),
    ],
)
def test_asyncio_tasks_run_it_as_a_python_coroutine(main, reference, task, handler, kind, key, cancel):
    task_class = getattr(asyncio.tasks, task)
    runs = {}
    for side, function in (("native", getattr(main, handler)), ("python", reference[handler])):
        args = () if handler == "health_check" else (Upload(kind), None, None, key)
        runs[side] = run_in_task(task_class, function, *args, cancel=cancel)
    assert runs["native"] == runs["python"]
    if handler == "encrypt_file" and key == KEY.hex() and kind == "sleep" and not cancel:
        assert runs["native"][1][-1] == CONTENT


class Cancelled(BaseException):
    pass


def trio_like_run(coroutine, cancel_at=None):
    """Runs `coroutine` as trio's run loop does: every trap it yields is answered by a
    send, or, at the trap numbered `cancel_at`, by throwing Cancelled into it."""
    traps, value, error = [], None, None
    while True:
        try:
            trap = coroutine.throw(error) if error else coroutine.send(value)
        except StopIteration as e:
            return traps, ("return", describe(e.value))
        except BaseException as e:
            return traps, ("raise", describe_exception(e))
        traps.append(trap)
        value, error = f"answer to {trap}", Cancelled("cancelled") if len(traps) == cancel_at else None


@pytest.mark.parametrize("kind, cancel_at", [("tick", None), ("tick", 1), ("forgiving", None), ("close-fails", 1)])
def test_trio_like_run_loop_drives_it_as_a_python_coroutine(main, reference, kind, cancel_at):
    runs = {}
    for side, function in (("native", main.encrypt_file), ("python", reference["encrypt_file"])):
        upload = Upload(kind)
        runs[side] = trio_like_run(function(upload, None, None, KEY.hex()), cancel_at) + (upload.sent,)
    assert runs["native"] == runs["python"]
    assert runs["native"][0][0] == "tick"


def test_awaited_from_python_code_through_every_layer(main):
    """`await handler(...)` inside an `async def`, driven by hand: the trap reaches the
    driver and its answer reaches the upload."""

    async def outer():
        return await main.encrypt_file(upload, None, None, KEY.hex())

    upload = Upload()
    coroutine = outer()
    assert coroutine.send(None) == "tick"
    assert type(coroutine.cr_await).__name__ == "coroutine_wrapper"
    with pytest.raises(StopIteration) as stop:
        coroutine.send("resumed")
    assert upload.sent == ["resumed"]
    assert describe(stop.value.value)[-1] == CONTENT


@pytest.mark.parametrize("handler", ["encrypt_file", "decrypt_file"])
@pytest.mark.parametrize("sends", [0, 1], ids=["not started", "waiting in read"])
def test_a_cycle_through_the_arguments_is_collected(main, handler, sends):
    # The upload refers back to the coroutine that holds it: only the collector can free
    # the two, and only if the coroutine shows it what it holds.
    upload = Upload()
    coroutine = getattr(main, handler)(upload, None, None, KEY.hex())
    upload.coroutine = coroutine
    for _ in range(sends):
        coroutine.send(None)
    gone = weakref.ref(coroutine), weakref.ref(upload)
    del coroutine, upload
    gc.collect()
    assert [ref() for ref in gone] == [None, None]


@pytest.mark.parametrize("handler, ending", [("encrypt_file", StopIteration), ("decrypt_file", "HTTPException")])
def test_an_ended_coroutine_lets_go_of_its_arguments(main, handler, ending):
    # decrypt_file fails: the upload's content is no package.
    upload = Upload()
    coroutine = getattr(main, handler)(upload, None, None, KEY.hex())
    coroutine.send(None)
    with pytest.raises(getattr(main, ending) if isinstance(ending, str) else ending):
        coroutine.send(None)
    gone = weakref.ref(upload)
    del upload
    assert gone() is None
    del coroutine
