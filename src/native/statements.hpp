// A few Python statements and expressions, written once for every module of both packages:
// `from X import a, b`, a module-global name lookup, unpacking into two
// names, an f-string field, `with <context> as f:` and truth tests.
// Each behaves as the interpreter's own statement does, errors included.
#pragma once

#include "native/py.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace native {

// `from <name> import <names...>` made from the module whose globals are `globals`, at the
// given relative `level` (0: absolute). Goes through `builtins.__import__` as the
// statement does; a missing name is the statement's ImportError.
inline std::vector<py::object> from_import(const py::dict &globals, const char *name,
                                           std::initializer_list<const char *> names, int level = 0) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char *n : names) fromlist[i++] = py::str(n);
    py::object module = import("builtins").attr("__import__")(name, globals, py::none(), fromlist, level);
    std::vector<py::object> out;
    for (const char *n : names) {
        PyObject *value = PyObject_GetAttrString(module.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // A submodule that is in sys.modules but not (yet) bound on its package.
            py::object modname = py::getattr(module, "__name__", py::none());
            if (!modname.is_none()) {
                py::object found =
                    import("sys").attr("modules").attr("get")(py::str(modname) + py::str(".") + py::str(n));
                if (!found.is_none()) {
                    out.push_back(found);
                    continue;
                }
            }
            py::object file = py::getattr(module, "__file__", py::none());
            std::string where = file.is_none() ? std::string("unknown location") : std::string(py::str(file));
            std::string mod = modname.is_none() ? std::string("<unknown module name>") : std::string(py::str(modname));
            py::object err = py::module_::import("builtins")
                                 .attr("ImportError")(
                                     "cannot import name '" + std::string(n) + "' from '" + mod + "' (" + where + ")",
                                     py::arg("name") = modname, py::arg("path") = file);
            PyErr_SetObject(PyExc_ImportError, err.ptr());
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(value));
    }
    return out;
}

// A name read the way a function body reads a module global: the module's namespace first,
// then the builtins; NameError when neither has it.
inline py::object global(const py::dict &globals, const char *name) {
    PyObject *value = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    py::object builtins = import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// `a, b = value`.
inline std::pair<py::object, py::object> unpack2(const py::object &value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; i++) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

// The text of an f-string field `{value}`: format(value, "").
inline py::str field(const py::object &value) {
    PyObject *text = PyObject_Format(value.ptr(), py::str("").ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// `bool(value)`.
inline bool truth(const py::object &value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `with <context> as f: return body(f)`: __exit__ gets the exception that leaves the body.
template <class Body>
py::object with(const py::object &context, Body &&body) {
    py::object exit = py::type::of(context).attr("__exit__");
    py::object f = py::type::of(context).attr("__enter__")(context);
    py::object result;
    try {
        try {
            result = body(f);
        } catch (py::error_already_set &) {
            throw;
        } catch (...) {
            // __exit__ sees a C++ exception as the Python error it becomes.
            set_error_from_current_exception();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        py::object value = e.value();
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        py::object suppress;
        try {
            suppress = exit(context, e.type(), value, trace);
        } catch (py::error_already_set &during) {
            // An error of __exit__ itself replaces the body's, which becomes its context.
            PyException_SetContext(during.value().ptr(), value.inc_ref().ptr());
            throw;
        }
        if (!truth(suppress)) throw;
        return py::none();
    }
    exit(context, py::none(), py::none(), py::none());
    return result;
}

// `print(text)` inside an `except` block: an error of the print itself propagates with the
// handled exception as its context.
inline void print_handling(const py::object &text, const py::object &handled) {
    try {
        print(text);
    } catch (py::error_already_set &e) {
        if (py::object(e.value().attr("__context__")).is_none())
            PyException_SetContext(e.value().ptr(), handled.inc_ref().ptr());
        throw;
    }
}

// `datetime.now(timezone.utc).isoformat()`, with the `datetime` and `timezone` that the
// module `g` binds: the timestamp text of keyfiles and of utc_now_iso.
inline py::object utc_now_iso(const py::dict &g) {
    return global(g, "datetime").attr("now")(global(g, "timezone").attr("utc")).attr("isoformat")();
}

// `staticmethod(f)`.
inline py::object staticmethod(py::object f) { return import_from("builtins", "staticmethod")(std::move(f)); }

}  // namespace native
