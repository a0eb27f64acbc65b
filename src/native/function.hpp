// Python-visible functions written in C++.
//
// A `native::function` object behaves like a function defined in Python source: it has
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__annotations__`, a
// `__signature__` with real annotation objects and defaults, a `__dict__`, and it binds
// as a method when it is a class attribute. Its parameters are positional-or-keyword and
// are bound with the interpreter's own rules and error texts ("f() missing 1 required
// positional argument: 'x'"). Its type is `native_function`; its repr is a Python
// function's.
//
// An operation is an ordinary named C++ function, or a small type with `operator()` where
// it keeps state of its own, taking one `py::object` per Python parameter, in order. The
// module body declares it once, with its Python signature, as `def name(b: bytes) -> str`
// would:
//
//     // b64e(b: bytes) -> str
//     py::object b64e(py::object b) { return fast::b64encode_text(b); }
//
//     // A leading `const py::dict &` is not a Python parameter: the binder passes the
//     // module's namespace, where the operation looks up the names the module binds.
//     void generate_keyfile_cli(const py::dict &g, py::object args) { ... }
//
//     void body(py::module_ &m) {
//         def(m, "b64e", b64e, param("b", bytes), returns(str));
//         def(m, "generate_keyfile_cli", generate_keyfile_cli, param("args"), "CLI wrapper for ...");
//         def(m, "unlock_file", unlock_file, param("encrypted_file_path") = default_path, ...);
//         ns["to_json"] = function(m, "KeyInfo.to_json", to_json, param("self"), returns(str));
//     }
//
// After the operation come its parameters (`param(name[, annotation])`, `= default` for
// one with a default), and in any order a string (the docstring) and `returns(x)` (the
// return annotation). The number of parameters must match the operation's, each of which
// is a `py::object` (checked when it compiles); an operation returns a `py::object` (or a
// type derived from it), or nothing for None.
#pragma once

#include "native/py.hpp"

#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace native {

// One parameter: its name, its default (none when null) and its annotation (none when null).
struct Param {
    // Kept as a bare pointer, not copied, so the text must outlive the function object; a string
    // literal does.
    const char *name;
    py::object default_value = py::object();
    py::object annotation = py::object();
};

// `param("name", annotation)`, and `param("name", annotation) = default`.
struct Arg : Param {
    template <class T, class = std::enable_if_t<!std::is_base_of_v<Param, std::decay_t<T>>>>
    Param operator=(T &&value) const {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            return Param{name, py::reinterpret_borrow<py::object>(value), annotation};
        else
            return Param{name, py::cast(std::forward<T>(value)), annotation};
    }
};

inline Arg param(const char *name, py::object annotation = py::object()) {
    return Arg{{name, py::object(), std::move(annotation)}};
}

// The return annotation of a function.
struct Returns {
    py::object annotation;
};

inline Returns returns(py::object annotation) { return Returns{std::move(annotation)}; }

namespace detail {

// What the binder calls: the module's namespace (null for a function made without one)
// and the bound arguments, one per parameter.
using Invoke = std::function<py::object(const py::dict &globals, py::object *args)>;

struct FunctionData {
    std::string name, qualname;
    std::vector<Param> params;
    std::vector<py::object> keywords;  // the parameter names as interned strs
    size_t required = 0;               // parameters without a default (they come first)
    py::object return_annotation;
    Invoke invoke;
};

struct FunctionObject {
    PyObject_HEAD
    FunctionData *data;
    PyObject *dict;
    PyObject *signature;  // built when first asked for
    PyObject *globals;    // the module's namespace the operation reads, or null
    vectorcallfunc vectorcall;
};

inline std::string quoted_list(const std::vector<std::string> &names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter writes them.
    std::string out;
    for (size_t i = 0; i < names.size(); i++) {
        // With three names, i = 1 adds ", " and i = 2, the last, adds ", and "; with two names, i
        // = 1 adds " and " with no comma.
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Returns null so that a caller can set the error and leave in one statement.
inline PyObject *fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

// The parameter a keyword names, or n when none does; -1 with an error set when the
// comparison fails.
inline Py_ssize_t keyword_index(const FunctionData &d, PyObject *key) {
    const size_t n = d.keywords.size();
    for (size_t i = 0; i < n; i++)
        if (d.keywords[i].ptr() == key) return static_cast<Py_ssize_t>(i);
    for (size_t i = 0; i < n; i++) {
        // Compared as strs, code point by code point: a NUL or a lone surrogate in the
        // keyword is just a name that matches no parameter.
        int eq = PyUnicode_Compare(d.keywords[i].ptr(), key);
        if (eq == -1 && PyErr_Occurred()) return -1;
        if (eq == 0) return static_cast<Py_ssize_t>(i);
    }
    return static_cast<Py_ssize_t>(n);
}

// The parameter that an unknown keyword most likely meant, or null. From 3.13 on the
// interpreter names it in its error, found by the same routine that `_suggestions` exposes.
inline py::object suggestion(const FunctionData &d, PyObject *key) {
#if PY_VERSION_HEX >= 0x030D0000
    try {
        py::list names;
        for (const py::object &k : d.keywords) names.append(k);
        py::object meant = import_from("_suggestions", "_generate_suggestions")(names, py::handle(key));
        if (!meant.is_none()) return meant;
    } catch (py::error_already_set &) {
        // As in the interpreter: without a suggestion the error is the plain one.
    }
#else
    (void)d;
    (void)key;
#endif
    return py::object();
}

// Up to this many parameters the bound arguments stay on the stack.
constexpr size_t on_stack = 8;

inline PyObject *call(PyObject *self, PyObject *const *argv, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    const FunctionData &d = *f->data;
    const size_t n = d.params.size();
    const size_t given = PyVectorcall_NARGS(nargsf);
    try {
        auto who = [&d] { return d.qualname + "()"; };  // made only for an error
        py::object local[on_stack];
        std::vector<py::object> heap(n > on_stack ? n : 0);
        py::object *args = n > on_stack ? heap.data() : local;
        for (size_t i = 0; i < given && i < n; i++) args[i] = py::reinterpret_borrow<py::object>(argv[i]);
        // The interpreter's order: keywords first, then the count of positional arguments,
        // then what is missing.
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) return fail(PyExc_TypeError, who() + " keywords must be strings");
            Py_ssize_t i = keyword_index(d, key);
            if (i < 0) return nullptr;
            if (static_cast<size_t>(i) == n) {
                py::object meant = suggestion(d, key);
                if (meant)
                    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'. Did you mean '%S'?",
                                 who().c_str(), key, meant.ptr());
                else
                    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", who().c_str(), key);
                return nullptr;
            }
            if (args[i]) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", who().c_str(), key);
                return nullptr;
            }
            args[i] = py::reinterpret_borrow<py::object>(argv[given + static_cast<size_t>(k)]);
        }
        if (given > n) {
            std::string takes =
                d.required == n ? std::to_string(n) : "from " + std::to_string(d.required) + " to " + std::to_string(n);
            return fail(PyExc_TypeError, who() + " takes " + takes + " positional argument" +
                                             (n == 1 && d.required == n ? "" : "s") + " but " + std::to_string(given) +
                                             (given == 1 ? " was" : " were") + " given");
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < d.required; i++)
            if (!args[i]) missing.push_back(d.params[i].name);
        if (!missing.empty())
            return fail(PyExc_TypeError, who() + " missing " + std::to_string(missing.size()) +
                                             " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                             quoted_list(missing));
        for (size_t i = d.required; i < n; i++)
            if (!args[i]) args[i] = d.params[i].default_value;
        py::object result = d.invoke(py::reinterpret_borrow<py::dict>(f->globals), args);
        return result ? result.release().ptr() : py::none().release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

inline int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->globals);
    return 0;
}

// Py_CLEAR nulls a field before dropping its reference, so code run by that drop cannot reach a
// stale pointer, and `dealloc` can repeat the call after the collector has made it.
inline int clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    // `globals` stays until the function goes: a call may still come from a finalizer, and
    // the namespace, being a dict, breaks any cycle through it by clearing itself.
    return 0;
}

inline void dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    Py_CLEAR(f->globals);
    delete f->data;
    Py_TYPE(self)->tp_free(self);
}

// Access through an instance gives a bound method, which passes the instance as the first
// argument; access through the class has no instance and gives the function itself.
inline PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject *repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %s at %p>", f->data->qualname.c_str(), self);
}

inline PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signature) {
        try {
            py::object inspect = import("inspect");
            py::object Parameter = inspect.attr("Parameter"), empty = Parameter.attr("empty");
            py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
            py::list params;
            for (const Param &p : f->data->params)
                params.append(Parameter(p.name, kind, py::arg("default") = p.default_value ? p.default_value : empty,
                                        py::arg("annotation") = p.annotation ? p.annotation : empty));
            py::object ret =
                f->data->return_annotation ? f->data->return_annotation : inspect.attr("Signature").attr("empty");
            f->signature = inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

inline PyObject *get_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Kept in __dict__ so that it is one object, as on a Python function.
    PyObject *found = PyDict_GetItemString(f->dict, "__annotations__");
    // The lookup gives a borrowed reference, while a getter must return one that the caller owns.
    if (found) return Py_NewRef(found);
    PyObject *ann = PyDict_New();
    if (!ann) return nullptr;
    for (const Param &p : f->data->params)
        if (p.annotation && PyDict_SetItemString(ann, p.name, p.annotation.ptr()) < 0) return nullptr;
    if (f->data->return_annotation && PyDict_SetItemString(ann, "return", f->data->return_annotation.ptr()) < 0)
        return nullptr;
    if (PyDict_SetItemString(f->dict, "__annotations__", ann) < 0) {
        Py_DECREF(ann);
        return nullptr;
    }
    // The dictionary took its own reference when the entry was stored; the one from PyDict_New
    // goes to the caller.
    return ann;
}

// These entries take precedence over equal names in `__dict__`, so reading `__annotations__`
// always runs the getter. Those with a null setter cannot be assigned from Python.
inline PyGetSetDef getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject *function_type() {
    static PyTypeObject *type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        // A name of its own: `inspect`, FastAPI and the type checkers go by what the object
        // does (isroutine, __signature__), never by this name.
        t.tp_name = "native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_doc = nullptr;
        t.tp_dealloc = dealloc;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_call = PyVectorcall_Call;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_descr_get = descr_get;
        t.tp_repr = repr;
        t.tp_getset = getset;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

inline py::object make(const std::string &module, const std::string &qualname, std::vector<Param> params, Invoke invoke,
                       const std::string &doc, py::object return_annotation, PyObject *globals) {
    auto data = std::make_unique<FunctionData>();
    data->qualname = qualname;
    data->name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
    data->params = std::move(params);
    while (data->required < data->params.size() && !data->params[data->required].default_value) data->required++;
    for (size_t i = data->required; i < data->params.size(); i++)
        if (!data->params[i].default_value)
            throw std::logic_error(qualname + ": parameter '" + data->params[i].name +
                                   "' without a default follows one with a default");
    for (const Param &p : data->params) {
        PyObject *s = PyUnicode_InternFromString(p.name);
        if (!s) throw py::error_already_set();
        data->keywords.push_back(py::reinterpret_steal<py::object>(s));
    }
    data->return_annotation = std::move(return_annotation);
    data->invoke = std::move(invoke);
    py::dict dict;
    dict["__name__"] = data->name;
    dict["__qualname__"] = data->qualname;
    dict["__module__"] = module;
    dict["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));

    auto *f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->data = data.release();
    f->dict = dict.release().ptr();
    f->signature = nullptr;
    f->globals = Py_XNewRef(globals);
    f->vectorcall = call;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

// ---- operations: what the binder learns from an operation's C++ type

template <class R, class... A>
struct Signature {
    using result = R;
    using params = std::tuple<A...>;
};

template <class F>
struct signature_of : signature_of<decltype(&F::operator())> {};
template <class R, class... A>
struct signature_of<R (*)(A...)> : Signature<R, A...> {};
template <class R, class... A>
struct signature_of<R (*)(A...) noexcept> : Signature<R, A...> {};
template <class R, class... A>
struct signature_of<R(A...)> : Signature<R, A...> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...)> : Signature<R, A...> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const> : Signature<R, A...> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) noexcept> : Signature<R, A...> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const noexcept> : Signature<R, A...> {};

template <class T>
constexpr bool is_namespace = std::is_same_v<T, const py::dict &>;

template <class T>
constexpr bool is_py_object = std::is_same_v<std::decay_t<T>, py::object> && !std::is_same_v<T, py::object &>;

// Whether the first parameter is the module's namespace, and how many Python parameters follow.
template <class Params>
struct Parameters;
template <>
struct Parameters<std::tuple<>> {
    static constexpr bool takes_namespace = false;
    static constexpr size_t count = 0;
    static constexpr bool all_objects = true;
};
template <class First, class... Rest>
struct Parameters<std::tuple<First, Rest...>> {
    static constexpr bool takes_namespace = is_namespace<First>;
    static constexpr size_t count = sizeof...(Rest) + (takes_namespace ? 0 : 1);
    static constexpr bool all_objects = (is_py_object<Rest> && ...) && (takes_namespace || is_py_object<First>);
};

template <class Op, size_t... I>
py::object invoke(Op &op, const py::dict &globals, [[maybe_unused]] py::object *args, std::index_sequence<I...>) {
    using S = signature_of<Op>;
    using R = typename S::result;
    constexpr bool with_namespace = Parameters<typename S::params>::takes_namespace;
    if constexpr (std::is_void_v<R>) {
        if constexpr (with_namespace)
            op(globals, std::move(args[I])...);
        else
            op(std::move(args[I])...);
        return py::none();
    } else if constexpr (with_namespace) {
        return op(globals, std::move(args[I])...);
    } else {
        return op(std::move(args[I])...);
    }
}

// The extras after the operation, sorted into the function's declaration.
struct Declaration {
    std::vector<Param> params;
    std::string doc;
    py::object return_annotation;

    void add(Param p) { params.push_back(std::move(p)); }
    void add(Returns r) { return_annotation = std::move(r.annotation); }
    void add(const char *text) { doc = text; }
    void add(std::string text) { doc = std::move(text); }
};

template <class E>
constexpr bool is_param = std::is_base_of_v<Param, std::decay_t<E>>;

}  // namespace detail

// Makes a function of module `m` from an operation (see the top of this file).
// `qualname` is the dotted name inside the module ("KeyInfo.to_json"); its last component
// is `__name__`.
template <class Op, class... Extras>
py::object function(py::module_ &m, const std::string &qualname, Op op, Extras &&...extras) {
    using S = detail::signature_of<Op>;
    using P = detail::Parameters<typename S::params>;
    using R = typename S::result;
    static_assert(P::all_objects,
                  "an operation takes one py::object per parameter (after an optional const py::dict &)");
    static_assert(std::is_void_v<R> || std::is_base_of_v<py::object, R>,
                  "an operation returns a py::object (or a type derived from it), or nothing");
    constexpr size_t declared = (size_t(0) + ... + (detail::is_param<Extras> ? 1 : 0));
    static_assert(declared == P::count, "the operation's parameters and the declared params differ in number");

    detail::Declaration decl;
    (decl.add(std::forward<Extras>(extras)), ...);
    detail::Invoke invoke = [op = std::move(op)](const py::dict &g, py::object *args) mutable {
        return detail::invoke(op, g, args, std::make_index_sequence<P::count>());
    };
    py::dict globals = m.attr("__dict__");
    return detail::make(py::str(m.attr("__name__")), qualname, std::move(decl.params), std::move(invoke), decl.doc,
                        std::move(decl.return_annotation), P::takes_namespace ? globals.ptr() : nullptr);
}

// Defines a module-level function: `m.<name> = function(m, name, op, ...)`.
template <class Op, class... Extras>
py::object def(py::module_ &m, const std::string &name, Op op, Extras &&...extras) {
    py::object f = function(m, name, std::move(op), std::forward<Extras>(extras)...);
    m.attr(name.c_str()) = f;
    return f;
}

}  // namespace native
