// Python-visible functions written in C++.
//
// A `native::function` object behaves like a function defined in Python source: it has
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__annotations__`, a
// `__signature__` with real annotation objects and defaults, a `__dict__`, and it binds
// as a method when it is a class attribute. Its parameters are positional-or-keyword and
// are bound with the interpreter's own rules and error texts ("f() missing 1 required
// positional argument: 'x'"). The body is a C++ callable that receives the bound
// arguments in parameter order.
#pragma once

#include "native/py.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace native {

// One parameter: its name, its default (none when null) and its annotation (none when null).
struct Param {
    const char *name;
    py::object default_value = py::object();
    py::object annotation = py::object();
};

using Args = std::vector<py::object>;
using Body = std::function<py::object(Args &)>;

namespace detail {

struct FunctionData {
    std::string name, qualname;
    std::vector<Param> params;
    size_t required = 0;  // parameters without a default (they come first)
    py::object return_annotation;
    Body body;
};

struct FunctionObject {
    PyObject_HEAD
    FunctionData *data;
    PyObject *dict;
    PyObject *signature;  // built when first asked for
    vectorcallfunc vectorcall;
};

inline std::string quoted_list(const std::vector<std::string> &names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter writes them.
    std::string out;
    for (size_t i = 0; i < names.size(); i++) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

inline PyObject *fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

// Binds the arguments with the interpreter's rules and runs the body; may throw.
inline PyObject *bind_and_run(PyObject *self, PyObject *const *argv, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    const FunctionData &d = *f->data;
    const size_t n = d.params.size();
    const size_t given = PyVectorcall_NARGS(nargsf);
    const std::string who = d.qualname + "()";
    if (given > n) {
        std::string takes = d.required == n ? std::to_string(n)
                                            : "from " + std::to_string(d.required) + " to " + std::to_string(n);
        return fail(PyExc_TypeError, who + " takes " + takes + " positional argument" + (n == 1 && d.required == n ? "" : "s") +
                                         " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }
    std::vector<PyObject *> slots(n, nullptr);
    for (size_t i = 0; i < given; i++) slots[i] = argv[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        const char *kname = PyUnicode_AsUTF8(key);
        if (!kname) return nullptr;
        size_t i = 0;
        while (i < n && std::strcmp(d.params[i].name, kname) != 0) i++;
        if (i == n) return fail(PyExc_TypeError, who + " got an unexpected keyword argument '" + kname + "'");
        if (slots[i]) return fail(PyExc_TypeError, who + " got multiple values for argument '" + kname + "'");
        slots[i] = argv[given + k];
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < d.required; i++)
        if (!slots[i]) missing.push_back(d.params[i].name);
    if (!missing.empty())
        return fail(PyExc_TypeError, who + " missing " + std::to_string(missing.size()) + " required positional argument" +
                                         (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    Args args(n);
    for (size_t i = 0; i < n; i++)
        args[i] = slots[i] ? py::reinterpret_borrow<py::object>(slots[i]) : d.params[i].default_value;
    py::object result = d.body(args);
    return result ? result.release().ptr() : py::none().release().ptr();
}

// The vectorcall entry: nothing C++ throws leaves it, the binding's own allocations included.
inline PyObject *call(PyObject *self, PyObject *const *argv, size_t nargsf, PyObject *kwnames) {
    try {
        return bind_and_run(self, argv, nargsf, kwnames);
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

inline int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    return 0;
}

inline int clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

inline void dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    delete f->data;
    Py_TYPE(self)->tp_free(self);
}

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
            py::object ret = f->data->return_annotation ? f->data->return_annotation : inspect.attr("Signature").attr("empty");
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
    return ann;
}

inline PyGetSetDef getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject *function_type() {
    static PyTypeObject *type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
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

}  // namespace detail

// Makes a function. `qualname` is the dotted name inside its module ("KeyInfo.to_json");
// its last component is `__name__`. Parameters without a default come first.
inline py::object function(const std::string &module, const std::string &qualname, std::vector<Param> params,
                           Body body, const std::string &doc = std::string(),
                           py::object return_annotation = py::object()) {
    auto data = std::make_unique<detail::FunctionData>();
    data->qualname = qualname;
    data->name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
    data->params = std::move(params);
    while (data->required < data->params.size() && !data->params[data->required].default_value) data->required++;
    data->return_annotation = std::move(return_annotation);
    data->body = std::move(body);
    py::dict dict;
    dict["__name__"] = data->name;
    dict["__qualname__"] = data->qualname;
    dict["__module__"] = module;
    dict["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));

    auto *f = PyObject_GC_New(detail::FunctionObject, detail::function_type());
    if (!f) throw py::error_already_set();
    f->data = data.release();
    f->dict = dict.release().ptr();
    f->signature = nullptr;
    f->vectorcall = detail::call;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

// Defines a module-level function: `m.<name> = function(...)`.
inline py::object def(py::module_ &m, const std::string &name, std::vector<Param> params, Body body,
                      const std::string &doc = std::string(), py::object return_annotation = py::object()) {
    py::object f = function(py::str(m.attr("__name__")), name, std::move(params), std::move(body), doc,
                            std::move(return_annotation));
    m.attr(name.c_str()) = f;
    return f;
}

}  // namespace native
