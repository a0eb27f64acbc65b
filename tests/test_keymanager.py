import base64
import dataclasses
import hashlib
import inspect
import json
from typing import Tuple

import pytest
from Crypto.Hash import SHA256
from Crypto.Protocol.KDF import PBKDF2

import vantorel.keymanager as keymanager
from oracle import outcome
from vantorel.keymanager import KeyInfo, KeyManager

FAST = 1000  # iterations for tests that do not need the default count


# The same declarations written in Python: the interpreter's own layout, reprs and
# signatures are the reference.
@dataclasses.dataclass
class ReferenceKeyInfo:
    salt: str
    iterations: int
    dklen: int = 32
    prf: str = "PBKDF2-HMAC-SHA256"


class ReferenceKeyManager:
    """
    用 PBKDF2 从密码生成 master_key。保存 salt, iterations 为 keyinfo。
    """

    @staticmethod
    def generate_keyinfo(password: str, iterations: int = 200000, dklen: int = 32) -> Tuple[KeyInfo, bytes]: ...

    @staticmethod
    def derive_key(password: str, keyinfo: KeyInfo) -> bytes: ...


def independent_key(password, info):
    return hashlib.pbkdf2_hmac(
        "sha256", password.encode("utf-8"), base64.b64decode(info.salt), info.iterations, info.dklen
    )


# ---- the classes' surface ------------------------------------------------------------


def test_docstrings_and_signatures_match_python_source():
    assert KeyManager.__doc__ == ReferenceKeyManager.__doc__
    assert KeyInfo.__doc__ == ReferenceKeyInfo.__doc__.replace("ReferenceKeyInfo", "KeyInfo")
    for name in ("generate_keyinfo", "derive_key"):
        ours, ref = getattr(KeyManager, name), getattr(ReferenceKeyManager, name)
        assert inspect.signature(ours) == inspect.signature(ref)
        assert ours.__annotations__ == ref.__annotations__
        assert ours.__doc__ is None and ours.__name__ == name and ours.__qualname__ == f"KeyManager.{name}"
        assert ours.__module__ == "vantorel.keymanager"
        assert isinstance(vars(KeyManager)[name], staticmethod)
    assert str(inspect.signature(KeyInfo.to_json)) == "(self) -> str"
    assert str(inspect.signature(KeyInfo.from_json)) == "(js: str)"
    assert isinstance(vars(KeyInfo)["from_json"], staticmethod)
    assert KeyInfo.to_json.__doc__ is None and KeyInfo.from_json.__doc__ is None
    assert (KeyInfo.__module__, KeyInfo.__qualname__) == ("vantorel.keymanager", "KeyInfo")
    assert KeyManager.__bases__ == (object,) and KeyInfo.__bases__ == (object,)


# ---- KeyInfo as a data class --------------------------------------------------------


def test_keyinfo_is_a_standard_dataclass():
    assert dataclasses.is_dataclass(KeyInfo)
    ours = [(f.name, f.type, f.default) for f in dataclasses.fields(KeyInfo)]
    ref = [(f.name, f.type, f.default) for f in dataclasses.fields(ReferenceKeyInfo)]
    assert ours == ref
    assert inspect.signature(KeyInfo) == inspect.signature(ReferenceKeyInfo)

    info = KeyInfo("c2FsdA==", 7)
    assert repr(info) == repr(ReferenceKeyInfo("c2FsdA==", 7)).replace("ReferenceKeyInfo", "KeyInfo")
    assert dataclasses.asdict(info) == {"salt": "c2FsdA==", "iterations": 7, "dklen": 32, "prf": "PBKDF2-HMAC-SHA256"}
    assert info == KeyInfo(salt="c2FsdA==", iterations=7, dklen=32, prf="PBKDF2-HMAC-SHA256")
    assert info != KeyInfo("c2FsdA==", 8)
    assert info != ReferenceKeyInfo("c2FsdA==", 7)  # another class with the same fields
    assert KeyInfo.__hash__ is None
    with pytest.raises(TypeError):
        info < info  # noqa: B015 - unordered
    info.iterations = "anything"  # mutable, unchecked
    assert info.iterations == "anything"


def test_constructor_errors_are_the_generated_ones():
    for args, kwargs in [((), {}), (("s",), {}), (("s", 1, 2, "p", 5), {}), (("s", 1), {"extra": 1})]:
        expected = outcome(lambda: ReferenceKeyInfo(*args, **kwargs))
        assert expected[0] is TypeError
        assert outcome(lambda: KeyInfo(*args, **kwargs)) == (
            TypeError,
            expected[1].replace("ReferenceKeyInfo", "KeyInfo"),
        )


# ---- KeyInfo JSON text ----------------------------------------------------------------


def test_json_text_of_a_default_record():
    info, _ = KeyManager.generate_keyinfo("pw")
    text = info.to_json()
    assert text == json.dumps(dataclasses.asdict(info))
    assert len(text) == 100 and "\n" not in text
    assert text.count(" ") == 7 and text.count(", ") == 3 and text.count(": ") == 4
    assert list(json.loads(text)) == ["salt", "iterations", "dklen", "prf"]
    assert KeyInfo.from_json(text) == info


def test_json_text_escapes_non_ascii():
    info = KeyInfo("盐", 1, prf="ü")
    assert info.to_json() == json.dumps(dataclasses.asdict(info))
    assert info.to_json().isascii()
    assert KeyInfo.from_json(info.to_json()) == info


@pytest.mark.parametrize(
    "text",
    [
        '{"salt": "c2FsdA==", "iterations": 5}',
        '{"prf": "other", "iterations": 5, "dklen": 16, "salt": "c2FsdA=="}',
        '\n  {"iterations": "5",\n "salt": "c2FsdA=="}  \n',  # values taken as parsed
        '{"salt": "c2FsdA==", "iterations": 5.0}',
        b'{"salt": "c2FsdA==", "iterations": 5}',
        bytearray(b'{"salt": "c2FsdA==", "iterations": 5}'),
    ],
)
def test_from_json_reads_any_layout(text):
    parsed = json.loads(text)
    info = KeyInfo.from_json(text)
    assert type(info) is KeyInfo
    assert dataclasses.asdict(info) == {"dklen": 32, "prf": "PBKDF2-HMAC-SHA256", **parsed}
    assert all(type(getattr(info, k)) is type(v) for k, v in parsed.items())


def test_from_json_always_builds_a_keyinfo():
    class Sub(KeyInfo):
        pass

    text = KeyInfo("c2FsdA==", 3).to_json()
    for via in (Sub, Sub("x", 1), KeyInfo("x", 1)):
        assert type(via.from_json(text)) is KeyInfo


@pytest.mark.parametrize(
    "text",
    [
        "[1, 2]",
        '"text"',
        "1",
        "1.5",
        "true",
        "null",  # not an object
        '{"salt": "c2FsdA=="}',
        '{"iterations": 1}',
        "{}",  # a member missing
        '{"salt": "c2FsdA==", "iterations": 1, "extra": 0}',  # a member too many
        json.dumps({"keyinfo": KeyInfo("c2FsdA==", 1).to_json(), "created_at": "2024-01-01T00:00:00+00:00"}),
    ],
)
def test_from_json_errors_are_those_of_the_keyword_call(text):
    expected = outcome(lambda: KeyInfo(**json.loads(text)))
    assert expected[0] is TypeError
    assert outcome(KeyInfo.from_json, text) == expected


def test_not_a_mapping_message():
    with pytest.raises(TypeError) as e:
        KeyInfo.from_json("[]")
    assert str(e.value) == "vantorel.keymanager.KeyInfo() argument after ** must be a mapping, not list"


@pytest.mark.parametrize("value", ["not json", "", "{'salt': 1}", {"salt": "x", "iterations": 1}, None, 5])
def test_from_json_parse_errors_are_json_loads_own(value):
    expected = outcome(json.loads, value)
    assert expected[0] in (TypeError, json.JSONDecodeError)
    assert outcome(KeyInfo.from_json, value) == expected


def test_to_json_of_an_unserialisable_field():
    info = KeyInfo(b"bytes", 1)
    assert outcome(info.to_json) == outcome(lambda: json.dumps(dataclasses.asdict(info)))


# ---- derivation ------------------------------------------------------------------------


def test_generate_keyinfo_with_defaults():
    info, key = KeyManager.generate_keyinfo("correct horse")
    assert (info.iterations, info.dklen, info.prf) == (200000, 32, "PBKDF2-HMAC-SHA256")
    assert len(info.salt) == 24 and info.salt.endswith("==") and len(base64.b64decode(info.salt)) == 16
    assert isinstance(key, bytes) and len(key) == 32
    assert key == independent_key("correct horse", info)
    assert KeyManager.derive_key("correct horse", info) == key
    assert KeyManager().derive_key("correct horse", KeyInfo.from_json(info.to_json())) == key


def test_fresh_salt_each_time():
    (a, ka), (b, kb) = KeyManager.generate_keyinfo("pw", FAST), KeyManager.generate_keyinfo("pw", FAST)
    assert a.salt != b.salt and ka != kb


@pytest.mark.parametrize("password", ["", "пароль 密码 🔑", "x" * 300])
@pytest.mark.parametrize("iterations, dklen", [(1, 32), (FAST, 16), (FAST, 64), (3, 1)])
def test_derivation_matches_hashlib(password, iterations, dklen):
    info, key = KeyManager.generate_keyinfo(password, iterations, dklen)
    assert info.iterations == iterations and info.dklen == dklen
    assert len(key) == dklen and key == independent_key(password, info)
    assert KeyManager.derive_key(password, info) == key
    # Another password derives its own key; with a 1-byte key that may equal the first.
    other = KeyManager.derive_key(password + "!", info)
    assert other == independent_key(password + "!", info) and (dklen < 16 or other != key)


def test_prf_is_never_consulted():
    info = KeyInfo(base64.b64encode(b"0123456789abcdef").decode(), FAST)
    other = dataclasses.replace(info, prf="PBKDF2-HMAC-SHA512")
    assert KeyManager.derive_key("pw", other) == KeyManager.derive_key("pw", info) == independent_key("pw", info)


class Spy:
    """Stands in for PBKDF2 and records how it is called."""

    def __init__(self, real=True):
        self.calls, self.real = [], real

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return PBKDF2(*args, **kwargs) if self.real else b"derived"


def test_pbkdf2_call_forms(monkeypatch):
    spy = Spy()
    monkeypatch.setattr(keymanager, "PBKDF2", spy)
    iterations, dklen = int("1234567") // 1000, int("32000") // 1000  # objects of their own
    info, key = KeyManager.generate_keyinfo("pw", iterations, dklen)
    ((args, kwargs),) = spy.calls
    salt = base64.b64decode(info.salt)
    assert args == (b"pw", salt, dklen) and args[2] is dklen
    assert kwargs == {"count": iterations, "hmac_hash_module": SHA256}
    assert kwargs["count"] is iterations and kwargs["hmac_hash_module"] is SHA256
    assert info.iterations is iterations and info.dklen is dklen  # stored as passed

    spy.calls.clear()
    assert KeyManager.derive_key("pw", info) == key
    ((args, kwargs),) = spy.calls
    assert args == (b"pw", salt)
    assert kwargs == {"dkLen": dklen, "count": iterations, "hmac_hash_module": SHA256}


def test_derive_key_reads_salt_dklen_iterations_only(monkeypatch):
    monkeypatch.setattr(keymanager, "PBKDF2", Spy(real=False))
    read = []

    class Record:
        def __getattribute__(self, name):
            read.append(name)
            return {"salt": "c2FsdA==", "dklen": 32, "iterations": 2}[name]

    assert KeyManager.derive_key("pw", Record()) == b"derived"
    assert read == ["salt", "dklen", "iterations"]


def test_iterations_read_as_text_reach_pbkdf2_unchanged(monkeypatch):
    info = KeyInfo.from_json('{"salt": "c2FsdA==", "iterations": "5"}')
    assert info.iterations == "5"
    expected = outcome(lambda: PBKDF2(b"pw", b"salt", dkLen=32, count="5", hmac_hash_module=SHA256))
    assert expected[0] != "ok"
    assert outcome(KeyManager.derive_key, "pw", info) == expected
    spy = Spy(real=False)
    monkeypatch.setattr(keymanager, "PBKDF2", spy)
    KeyManager.derive_key("pw", info)
    assert spy.calls[0][1]["count"] == "5"


def test_salt_is_drawn_before_the_derivation(monkeypatch):
    events = []
    real_random = keymanager.get_random_bytes
    monkeypatch.setattr(keymanager, "get_random_bytes", lambda n: events.append(("salt", n)) or real_random(n))

    def failing(*args, **kwargs):
        events.append("derive")
        raise RuntimeError("refused")

    monkeypatch.setattr(keymanager, "PBKDF2", failing)
    with pytest.raises(RuntimeError, match="refused"):
        KeyManager.generate_keyinfo("pw")
    assert events == [("salt", 16), "derive"]


GOOD_SALT = base64.b64encode(b"0123456789abcdef").decode()


@pytest.mark.parametrize(
    "password, iterations, dklen",
    [
        (None, FAST, 32),
        (b"bytes", FAST, 32),
        ("\ud800", FAST, 32),
        ("pw", 0, 32),
        ("pw", -1, 32),
        ("pw", -(2**64), 32),
        ("pw", FAST, 1.5),
        ("pw", "5", 32),
        ("pw", FAST, None),
    ],
)
def test_derivation_errors_are_the_libraries_own(password, iterations, dklen):
    def reference_generate():
        secret = password.encode("utf-8")
        return PBKDF2(secret, b"0123456789abcdef", dklen, count=iterations, hmac_hash_module=SHA256)

    def reference_derive():
        secret = password.encode("utf-8")
        return PBKDF2(secret, b"0123456789abcdef", dkLen=dklen, count=iterations, hmac_hash_module=SHA256)

    expected = outcome(reference_generate)
    assert expected[0] != "ok"
    assert outcome(KeyManager.generate_keyinfo, password, iterations, dklen) == expected
    expected = outcome(reference_derive)
    assert outcome(KeyManager.derive_key, password, KeyInfo(GOOD_SALT, iterations, dklen)) == expected


class Count:
    """An iteration count that is no int but converts to one (`__index__`)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __lt__(self, other):
        return self.value < other

    def __repr__(self):
        return f"Count({self.value})"


class BigInt(int):
    pass


# PyCryptodome hands the count to C as a size_t: a larger one is silently taken modulo
# 2**64 (2**64 + 1 derives the 1-iteration key), so it is refused before anything runs.
@pytest.mark.parametrize(
    "iterations",
    [2**64, 2**64 + 1, 2**200, BigInt(2**64 + 3), Count(2**64 + 1)],
    ids=["2**64", "2**64+1", "2**200", "int subclass", "__index__"],
)
def test_counts_the_derivation_cannot_honour_are_refused_before_deriving(monkeypatch, iterations):
    spy = Spy(real=False)
    monkeypatch.setattr(keymanager, "PBKDF2", spy)
    for call in (
        lambda: KeyManager.generate_keyinfo("pw", iterations),
        lambda: KeyManager.derive_key("pw", KeyInfo(GOOD_SALT, iterations)),
    ):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "iteration count must be less than 2**64"
    assert spy.calls == []


@pytest.mark.parametrize("iterations", [2**63, 2**64 - 1, Count(2**64 - 1)], ids=["2**63", "2**64-1", "__index__"])
def test_the_largest_counts_pbkdf2_honours_reach_it_as_passed(monkeypatch, iterations):
    spy = Spy(real=False)
    monkeypatch.setattr(keymanager, "PBKDF2", spy)
    info, _ = KeyManager.generate_keyinfo("pw", iterations)
    KeyManager.derive_key("pw", info)
    assert [kwargs["count"] for _, kwargs in spy.calls] == [iterations, iterations]
    assert spy.calls[0][1]["count"] is iterations and info.iterations is iterations


@pytest.mark.parametrize("salt", ["abc", "a", None, b"c2FsdA=="])
def test_damaged_salt_errors_are_b64d_own(salt):
    from vantorel.utilities import b64d

    expected = outcome(b64d, salt)
    assert expected[0] != "ok"
    assert outcome(KeyManager.derive_key, "pw", KeyInfo(salt, FAST)) == expected


def test_characters_outside_the_alphabet_are_dropped_from_the_salt():
    info = KeyInfo(GOOD_SALT, FAST)
    noisy = KeyInfo(GOOD_SALT[:4] + " \n-_" + GOOD_SALT[4:], FAST)
    assert KeyManager.derive_key("pw", noisy) == KeyManager.derive_key("pw", info)
