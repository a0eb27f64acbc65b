"""The functions both packages define in C++, seen as Python sees a function: how a call
binds its arguments (the interpreter's rules and texts), how it binds as a method, and
what the object shows of itself."""

import inspect
import pydoc
import re

import pytest

import vantorel.cli
import vantorel.command
import vantorel.lock
import vantorel.utilities
from vantorel import FileEncryptor, KeyInfo


def twin(native):
    """A Python function with the same parameters and qualified name, doing nothing."""
    params = ", ".join(
        p.name if p.default is p.empty else f"{p.name}=None" for p in inspect.signature(native).parameters.values()
    )
    ns = {}
    exec(f"def f({params}): pass", ns)
    ns["f"].__qualname__ = native.__qualname__
    return ns["f"]


def error_of(call, args, kwargs):
    with pytest.raises(TypeError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


NATIVE = {
    "no parameter": vantorel.utilities.utc_now_iso,
    "one parameter": vantorel.utilities.b64e,
    "required and defaults": vantorel.command.decrypt_file,
    "defaults only": vantorel.lock.unlock_file,
    "in a class": FileEncryptor.encrypt_file_to_package,
}


def wrong_calls(native):
    """Calls that every binding must refuse, given its parameters: (args, kwargs)."""
    params = inspect.signature(native).parameters.values()
    names = [p.name for p in params]
    required = [p.name for p in params if p.default is p.empty]
    too_many = tuple(range(len(names) + 1))
    calls = [(too_many, {}), (too_many, {"bogus": 1}), ((), {"bogus": 1}), ((), {1: 2}), ((), {"\ud800": 1})]
    if names:
        calls += [
            (too_many, {names[-1]: 1}),
            ((0,), {names[0]: 1}),
            ((), {names[-1]: 1, "bogus": 1}),
            ((), {names[0] + "\0x": 1}),
            ((), {names[0] + "s": 1}),
        ]
    if required:
        calls += [((), {})]
    if len(required) > 1:
        calls += [((), {required[-1]: 1})]
    return calls


@pytest.mark.parametrize(
    "native, args, kwargs",
    [
        pytest.param(
            native, args, kwargs, id=f"{kind}: {len(args)} positional, keywords {' '.join(map(ascii, kwargs))}"
        )
        for kind, native in NATIVE.items()
        for args, kwargs in wrong_calls(native)
    ],
)
def test_a_wrong_call_gets_the_interpreters_error(native, args, kwargs):
    assert error_of(native, args, kwargs) == error_of(twin(native), args, kwargs)


def test_binds_as_a_method():
    class Reference:
        def to_json(self):
            pass

    Reference.to_json.__qualname__ = "KeyInfo.to_json"

    info = KeyInfo("c2FsdA==", 1)
    assert info.to_json() == KeyInfo.to_json(info)
    assert inspect.ismethod(info.to_json) and info.to_json.__func__ is KeyInfo.to_json
    assert str(inspect.signature(info.to_json)) == "() -> str"
    for args, kwargs in [((1,), {}), ((), {"self": info})]:
        assert error_of(info.to_json, args, kwargs) == error_of(Reference().to_json, args, kwargs)


def test_type_and_repr():
    b64e = vantorel.utilities.b64e
    # Its own type, one for every function of the library; the repr is a Python function's.
    assert type(b64e).__name__ == "native_function"
    assert type(FileEncryptor.decrypt_file_with_keyfile) is type(b64e) is type(vantorel.lock.unlock_file)
    assert re.fullmatch(
        r"<function FileEncryptor\.load_package_from_file at 0x[0-9a-f]+>", repr(FileEncryptor.load_package_from_file)
    )
    assert inspect.isroutine(b64e) and not inspect.isfunction(b64e)


@pytest.mark.parametrize("native", [vantorel.command.decrypt_file, vantorel.utilities.b64e, vantorel.cli.main])
def test_help_reads_as_for_a_python_function(native):
    ns = {}
    exec(f"def {native.__name__}{inspect.signature(native)}: pass", ns)
    reference = ns[native.__name__]
    reference.__doc__, reference.__module__ = native.__doc__, native.__module__
    # All but the title line, which names the type.
    ours, theirs = (pydoc.render_doc(f, renderer=pydoc.plaintext).split("\n", 1) for f in (native, reference))
    assert ours[0] == f"Python Library Documentation: native_function in module {native.__module__}"
    assert ours[1] == theirs[1]


def test_attributes_are_the_functions_own():
    f, other = vantorel.utilities.parse_iso, vantorel.utilities.b64d
    assert f.__annotations__ is f.__annotations__  # one object, as on a Python function
    f.mark = 1
    try:
        assert vars(f)["mark"] == 1 and not hasattr(other, "mark")
    finally:
        del f.mark
