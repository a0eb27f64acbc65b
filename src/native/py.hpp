// Calling the interpreter from C++: the small vocabulary every module of both packages
// uses. Header-only; each package library compiles its own copy.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace native {

namespace py = pybind11;

// `import name` (dotted names give the named submodule, not the top package).
inline py::object import(const char *name) { return py::module_::import(name); }

// `from module import name` (absolute), which also finds a submodule called `name`.
inline py::object import_from(const char *module, const char *name) {
    py::object fromlist = py::make_tuple(name);
    PyObject *m = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m).attr(name);
}

// The running interpreter's version, as (major, minor).
inline bool version_at_least(int major, int minor) {
    return PY_MAJOR_VERSION > major || (PY_MAJOR_VERSION == major && PY_MINOR_VERSION >= minor);
}

// The white space of a docstring written as an ordinary docstring in source: from 3.13 on
// the compiler removes the indentation common to the lines after the first (and the
// first line's leading blanks); earlier versions keep the text as written.
inline std::string source_doc(const std::string &text) {
    if (!version_at_least(3, 13)) return text;
    // Same rules as the 3.13 compiler: blank lines do not count for the margin.
    std::string doc = py::str(py::str(text).attr("expandtabs")());
    size_t n = doc.size(), p = 0;
    while (p < n && doc[p++] != '\n') {
    }
    size_t margin = std::string::npos;
    while (p < n) {
        size_t s = p;
        while (p < n && doc[p] == ' ') p++;
        if (p < n && doc[p] != '\n') margin = std::min(margin, p - s);
        while (p < n && doc[p++] != '\n') {
        }
    }
    if (margin == std::string::npos) margin = 0;
    std::string out;
    out.reserve(n);
    p = 0;
    while (p < n && doc[p] == ' ') p++;
    while (p < n) {
        char c = doc[p++];
        out += c;
        if (c == '\n') break;
    }
    while (p < n) {
        for (size_t i = 0; i < margin && p < n && doc[p] == ' '; i++) p++;
        while (p < n) {
            char c = doc[p++];
            out += c;
            if (c == '\n') break;
        }
    }
    return out;
}

// Raise `exc` (an exception instance) from C++ while `context` is being handled, as a
// `raise` inside an `except` block does: `exc.__context__` is `context`.
[[noreturn]] inline void raise_in_context(py::object exc, const py::object &context) {
    PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Inside a `catch (...)` at a border back to the interpreter: sets the pending Python error
// for the exception being handled. A Python error stays as it was raised; a C++ exception
// becomes what the interpreter raises for the same failure: no memory, or a size no
// container can hold, is its MemoryError (without text, as its own allocations give it);
// an arithmetic overflow OverflowError; an index out of range IndexError; a bad argument
// ValueError; a system call's error OSError with its errno. Anything else is RuntimeError.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::length_error &) {
        PyErr_NoMemory();
    } catch (std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::range_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::system_error &e) {
        const std::error_category &category = e.code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            errno = e.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
        } else {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Makes pybind11's own borders (its cpp_function wrappers in this library) translate C++
// exceptions as ours do. Once per library; later calls do nothing.
inline void translate_exceptions_as_the_interpreter() {
    static const bool registered = [] {
        py::register_local_exception_translator([](std::exception_ptr p) {
            if (!p) return;
            try {
                std::rethrow_exception(p);
            } catch (...) {
                set_error_from_current_exception();
            }
        });
        return true;
    }();
    (void)registered;
}

// Runs `body`; an exception of the `Exception` family raised in it (a pending Python
// error, or a C++ exception taken as the Python error it becomes) is handed to `handler`
// as the exception object. Others (KeyboardInterrupt, SystemExit, ...) pass through.
template <class Body, class Handler>
auto catch_exception(Body &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object caught = e.value();
        return handler(caught);
    } catch (...) {
        set_error_from_current_exception();
    }
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) throw e;
    py::object caught = e.value();
    return handler(caught);
}

// The `print` builtin with one argument.
inline void print(const py::object &text) { py::module_::import("builtins").attr("print")(text); }

}  // namespace native
