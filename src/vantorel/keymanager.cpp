// vantorel.keymanager: the key-derivation record `KeyInfo` and the password-based key
// derivation of `KeyManager` (PBKDF2-HMAC-SHA256).
//
// Names the module's code uses are looked up in its globals when a function runs, as
// Python code does, so a host program that replaces one (a test spy on `PBKDF2`) is seen.
#include "native/function.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

#include <cstdint>
#include <string>

namespace {

using namespace native;

// Fills the module in three stages: imports bound as module attributes, then the `KeyInfo` class,
// then `KeyManager`, both classes made by calling Python's `type` on a prepared namespace. The
// order matters, because `KeyManager`'s annotations take the finished `KeyInfo` from the module.
// Generating gives a record and a key; deriving feeds the record's salt, count and length back
// into PBKDF2, so the same password yields the same key.
const char *const MODULE = "vantorel.keymanager";

// How the interpreter names a callable in its argument errors: "module.qualname()".
std::string function_str(const py::object &f) {
    // An object without `__qualname__`, such as a plain instance, is shown by its repr. A builtin
    // loses its module prefix: `dict` gives "dict()", while the record class gives
    // "vantorel.keymanager.KeyInfo()".
    py::object qualname = py::getattr(f, "__qualname__", py::none());
    if (qualname.is_none()) return py::repr(f);
    py::object module = py::getattr(f, "__module__", py::none());
    if (!module.is_none() && !module.equal(py::str("builtins")))
        return std::string(py::str(module)) + "." + std::string(py::str(qualname)) + "()";
    return std::string(py::str(qualname)) + "()";
}

// `f(**value)`.
py::object call_with_keywords(const py::object &f, const py::object &value) {
    py::dict kwargs;
    if (PyDict_Check(value.ptr()) || py::hasattr(value, "keys")) {
        // Merging into a fresh dict accepts any object with `keys` and leaves the caller's mapping
        // untouched. A negative result means the Python error is already set, so it is only
        // rethrown.
        if (PyDict_Merge(kwargs.ptr(), value.ptr(), 1) < 0) throw py::error_already_set();
    } else {
        // JSON text such as `[1, 2]` loads as a list, which has no `keys`, and ends here with "...
        // must be a mapping, not list".
        PyErr_Format(PyExc_TypeError, "%s argument after ** must be a mapping, not %.200s", function_str(f).c_str(),
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject *result = PyObject_Call(f.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    // PyObject_Call returns a new reference; stealing it hands over ownership without a second
    // increment, which would leak the result.
    return py::reinterpret_steal<py::object>(result);
}

// PyCryptodome hands the iteration count to C as a size_t, and a larger count wraps
// around silently (2**64 + 1 would derive the 1-iteration key): such a count is refused
// before anything is derived. Every other count, also one that PyCryptodome refuses
// itself, reaches it unchanged.
void check_iteration_count(const py::object &iterations) {
    if (!PyIndex_Check(iterations.ptr())) return;
    py::object count = iterations;
    if (!PyLong_Check(count.ptr())) {
        PyObject *index = PyNumber_Index(iterations.ptr());
        if (!index) {
            PyErr_Clear();  // PyCryptodome's own conversion of the count reports it
            return;
        }
        count = py::reinterpret_steal<py::object>(index);
    }
    py::object largest = py::reinterpret_steal<py::object>(PyLong_FromSize_t(SIZE_MAX));
    if (!largest) throw py::error_already_set();
    int too_large = PyObject_RichCompareBool(count.ptr(), largest.ptr(), Py_GT);
    if (too_large < 0) throw py::error_already_set();
    if (too_large) {
        std::string message = "iteration count must be less than 2**" + std::to_string(8 * sizeof(size_t));
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// ---- KeyInfo

// to_json(self) -> str
py::object to_json(const py::dict &g, py::object self) {
    return global(g, "json").attr("dumps")(global(g, "asdict")(self));
}

// from_json(js: str), a static method: KeyInfo(**json.loads(js)).
py::object from_json(const py::dict &g, py::object js) {
    py::object value = global(g, "json").attr("loads")(js);
    return call_with_keywords(global(g, "KeyInfo"), value);
}

// ---- KeyManager

// generate_keyinfo(password: str, iterations: int = 200000, dklen: int = 32) -> Tuple[KeyInfo, bytes]
py::object generate_keyinfo(const py::dict &g, py::object password, py::object iterations, py::object dklen) {
    py::object salt = global(g, "get_random_bytes")(16);
    py::object secret = password.attr("encode")("utf-8");
    check_iteration_count(iterations);
    py::object key = global(g, "PBKDF2")(secret, salt, dklen, py::arg("count") = iterations,
                                         py::arg("hmac_hash_module") = global(g, "SHA256"));
    py::object info = global(g, "KeyInfo")(py::arg("salt") = global(g, "b64e")(salt),
                                           py::arg("iterations") = iterations, py::arg("dklen") = dklen);
    return py::make_tuple(info, key);
}

// derive_key(password: str, keyinfo: KeyInfo) -> bytes
py::object derive_key(const py::dict &g, py::object password, py::object keyinfo) {
    py::object salt = global(g, "b64d")(keyinfo.attr("salt"));
    py::object secret = password.attr("encode")("utf-8");
    py::object dklen = keyinfo.attr("dklen");
    py::object iterations = keyinfo.attr("iterations");
    check_iteration_count(iterations);
    return global(g, "PBKDF2")(secret, salt, py::arg("dkLen") = dklen, py::arg("count") = iterations,
                               py::arg("hmac_hash_module") = global(g, "SHA256"));
}

void body(py::module_ &m) {
    // The module's imports, in their order.
    m.attr("json") = import("json");
    m.attr("dataclass") = import_from("dataclasses", "dataclass");
    m.attr("asdict") = import_from("dataclasses", "asdict");
    m.attr("Tuple") = import_from("typing", "Tuple");
    m.attr("PBKDF2") = import_from("Crypto.Protocol.KDF", "PBKDF2");
    m.attr("get_random_bytes") = import_from("Crypto.Random", "get_random_bytes");
    m.attr("SHA256") = import_from("Crypto.Hash", "SHA256");
    m.attr("b64e") = import_from("vantorel.utilities", "b64e");
    m.attr("b64d") = import_from("vantorel.utilities", "b64d");

    py::dict g = m.attr("__dict__");
    py::object type = import_from("builtins", "type");
    py::object str = import_from("builtins", "str"), int_ = import_from("builtins", "int"),
               bytes = import_from("builtins", "bytes");

    // KeyInfo: a standard-library data class; the decorator makes its constructor, repr
    // and equality.
    {
        py::dict ns;
        ns["__module__"] = MODULE;
        ns["__qualname__"] = "KeyInfo";
        py::dict annotations;
        annotations["salt"] = str;
        annotations["iterations"] = int_;
        annotations["dklen"] = int_;
        annotations["prf"] = str;
        ns["__annotations__"] = annotations;
        ns["dklen"] = py::int_(32);
        ns["prf"] = py::str("PBKDF2-HMAC-SHA256");
        ns["to_json"] = function(m, "KeyInfo.to_json", to_json, param("self"), returns(str));
        ns["from_json"] = staticmethod(function(m, "KeyInfo.from_json", from_json, param("js", str)));
        py::object cls = type("KeyInfo", py::tuple(), ns);
        m.attr("KeyInfo") = global(g, "dataclass")(cls);
    }

    // KeyManager: a namespace of the two derivations.
    {
        py::object key_info = m.attr("KeyInfo");
        py::dict ns;
        ns["__module__"] = MODULE;
        ns["__qualname__"] = "KeyManager";
        ns["__doc__"] = source_doc("\n    用 PBKDF2 从密码生成 master_key。保存 salt, iterations 为 keyinfo。\n    ");
        py::object info_and_key = m.attr("Tuple")[py::make_tuple(key_info, bytes)];
        ns["generate_keyinfo"] = staticmethod(function(m, "KeyManager.generate_keyinfo", generate_keyinfo,
                                                       param("password", str), param("iterations", int_) = 200000,
                                                       param("dklen", int_) = 32, returns(info_and_key)));
        ns["derive_key"] = staticmethod(function(m, "KeyManager.derive_key", derive_key, param("password", str),
                                                 param("keyinfo", key_info), returns(bytes)));
        m.attr("KeyManager") = type("KeyManager", py::tuple(), ns);
    }
}

}  // namespace

// package.cpp declares this symbol `extern` and lists it in its module table, so a rename must be
// made in both places.
NATIVE_MODULE(vantorel_keymanager_module, "vantorel.keymanager", nullptr, body);
