// Coroutines written in C++.
//
// `native::coroutine(start, qualname)` makes an object that behaves like the coroutine
// object an `async def` function returns: it is awaitable (`__await__` gives a
// coroutine_wrapper, the iterator that drives it; the coroutine itself is no iterator),
// it is driven with `send`/`throw`/`close` (or by `await` through the interpreter's send
// slot) with the interpreter's rules and errors at every step, and its result comes back
// as the await expression's value. Nothing runs until it is first resumed.
//
// The body is written in continuation-passing style: `start()` returns a `Step`, either
// `finish(result)` or `await_then(awaitable, then)`. For the latter the coroutine drives
// `awaitable` exactly as `await` would, passes everything it yields (futures) up to
// whoever drives the coroutine, and calls `then(outcome)` with its result or exception;
// `then` returns the next step. An exception thrown from `start` or `then` (a pending
// Python error as `py::error_already_set`) ends the coroutine with that exception. A body
// of more than one step is best written as a `Steps` type (below): one member function per
// step, the state they share as members.
//
// Marking a native function as a coroutine function, so that frameworks that ask
// `inspect.iscoroutinefunction`/`asyncio.iscoroutinefunction` await it instead of
// running it in a worker thread: `mark_coroutine_function(f)`.
#pragma once

#include "native/py.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace native {

// What an awaited object gave: its result, or the exception it raised.
struct Outcome {
    py::object value;
    std::optional<py::error_already_set> error;

    // The result; raises the awaited object's exception (the same exception object).
    py::object get() const {
        if (error) throw *error;
        return value;
    }
};

struct Step;
using Continuation = std::function<Step(Outcome &)>;

struct Step {
    py::object awaiting;  // null: the coroutine is finished with `result`
    Continuation then;
    py::object result;
};

// Await `awaitable`, then go on with `then(outcome)`.
inline Step await_then(py::object awaitable, Continuation then) {
    return Step{std::move(awaitable), std::move(then), py::object()};
}

// End the coroutine with `result` (the value of the await expression).
inline Step finish(py::object result) { return Step{py::object(), Continuation(), std::move(result)}; }

namespace coroutine_detail {

// What a body keeps between its steps (a `Steps` object), and how it shows the collector
// the objects it holds.
struct Frame {
    std::shared_ptr<void> data;
    int (*traverse)(void *data, visitproc visit, void *arg) = nullptr;
};

struct CoroutineState {
    enum { created, awaiting, finished } phase = created;
    bool running = false;  // a send, throw or close is in progress
    std::function<Step()> start;
    Continuation then;  // what follows the await in progress
    Frame frame;

    // The body is over: everything it kept is let go.
    void end() {
        phase = finished;
        start = nullptr;
        then = nullptr;
        frame.data.reset();
    }
};

struct CoroutineObject {
    PyObject_HEAD
    CoroutineState *state;
    PyObject *inner;  // the iterator of the awaitable in progress
    PyObject *name, *qualname;
    PyObject *weakrefs;
};

// What `__await__()` gives: the iterator that drives the coroutine (a coroutine itself is
// awaitable but not an iterator).
struct WrapperObject {
    PyObject_HEAD
    PyObject *coroutine;
};

// The pending exception as one normalised object (a new reference), and back.
inline PyObject *take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

inline void restore_raised(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// A StopIteration that leaves a coroutine's body would read as its return: the interpreter
// turns it into RuntimeError, with the StopIteration as its cause.
inline void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *cause = take_raised();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *exc = take_raised();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    restore_raised(exc);
}

inline CoroutineObject *as_coroutine(PyObject *self) { return reinterpret_cast<CoroutineObject *>(self); }

inline PyObject *already_executing() {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
}

// Holds the coroutine as running for one send, throw or close. Code that this runs (the
// body, or an awaitable it drives) may reach the coroutine and resume it again: that gets
// the ValueError a Python coroutine gives, and the state of the resumption in progress
// (its continuation moved out, its inner awaitable let go) is never touched.
class Running {
  public:
    explicit Running(CoroutineState &st) : st_(st), refused_(st.running) {
        if (refused_)
            already_executing();
        else
            st_.running = true;
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running() {
        if (!refused_) st_.running = false;
    }
    bool refused() const { return refused_; }

  private:
    CoroutineState &st_;
    bool refused_;
};

// A generator made a coroutine by types.coroutine: awaitable as it is.
inline bool is_iterable_coroutine(PyObject *obj) {
    if (!PyGen_CheckExact(obj)) return false;
    PyObject *code = PyObject_GetAttrString(obj, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool flagged = (reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

// The iterator that `await obj` drives, with the interpreter's errors for objects that
// cannot be awaited.
inline py::object awaitable_iter(const py::object &obj) {
    if (PyCoro_CheckExact(obj.ptr())) {
        if (!py::object(obj.attr("cr_await")).is_none()) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            throw py::error_already_set();
        }
        return obj;
    }
    if (is_iterable_coroutine(obj.ptr())) return obj;
    PyTypeObject *type = Py_TYPE(obj.ptr());
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        throw py::error_already_set();
    }
    PyObject *it = getter(obj.ptr());
    if (!it) throw py::error_already_set();
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(it);
}

// Runs steps until one has to wait (PYGEN_NEXT, `*result` is what the awaitable yielded)
// or the coroutine ends (PYGEN_RETURN with its result, PYGEN_ERROR with the exception set).
// `pending` is the outcome to hand to the current continuation, when there is one.
inline PySendResult run(CoroutineObject *self, std::optional<Outcome> pending, PyObject **result) {
    CoroutineState &st = *self->state;
    try {
        Step step;
        if (pending) {
            Continuation then = std::move(st.then);
            st.then = nullptr;
            step = then(*pending);
        } else {
            auto start = std::move(st.start);
            st.start = nullptr;
            step = start();
        }
        while (step.awaiting) {
            Outcome outcome;
            try {
                py::object it = awaitable_iter(step.awaiting);
                PyObject *yielded = nullptr;
                PySendResult r = PyIter_Send(it.ptr(), Py_None, &yielded);
                if (r == PYGEN_NEXT) {
                    st.phase = CoroutineState::awaiting;
                    st.then = std::move(step.then);
                    Py_XSETREF(self->inner, it.release().ptr());
                    *result = yielded;
                    return PYGEN_NEXT;
                }
                if (r == PYGEN_ERROR) throw py::error_already_set();
                outcome.value = py::reinterpret_steal<py::object>(yielded);
            } catch (py::error_already_set &e) {
                outcome.error = std::move(e);
            }
            step = step.then(outcome);
        }
        st.end();
        *result = step.result ? step.result.release().ptr() : py::none().release().ptr();
        return PYGEN_RETURN;
    } catch (...) {
        st.end();
        set_error_from_current_exception();
        stop_iteration_to_runtime_error();
    }
    *result = nullptr;
    return PYGEN_ERROR;
}

// The coroutine goes on from its await with the pending exception raised there.
inline PySendResult resume_with_error(CoroutineObject *self, PyObject **result) {
    Outcome outcome;
    outcome.error = py::error_already_set();  // taken first: letting go of the awaitable may run code
    Py_CLEAR(self->inner);
    return run(self, std::move(outcome), result);
}

// The inner awaitable answered a resumption: pass a yielded value up, or go on.
inline PySendResult resumed(CoroutineObject *self, PySendResult r, PyObject *value, PyObject **result) {
    if (r == PYGEN_NEXT) {
        *result = value;
        return PYGEN_NEXT;
    }
    if (r == PYGEN_ERROR) return resume_with_error(self, result);
    Py_CLEAR(self->inner);
    Outcome outcome;
    outcome.value = py::reinterpret_steal<py::object>(value);
    return run(self, std::move(outcome), result);
}

inline PySendResult am_send(PyObject *op, PyObject *arg, PyObject **result) {
    CoroutineObject *self = as_coroutine(op);
    CoroutineState &st = *self->state;
    *result = nullptr;
    Running running(st);
    if (running.refused()) return PYGEN_ERROR;
    switch (st.phase) {
        case CoroutineState::created:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return run(self, std::nullopt, result);
        case CoroutineState::awaiting: {
            PyObject *value = nullptr;
            PySendResult r = PyIter_Send(self->inner, arg, &value);
            return resumed(self, r, value, result);
        }
        default:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
    }
}

// The end of a resumption as a method's result: the yielded value, or StopIteration
// carrying the result as the interpreter builds it (none for None; a tuple or an
// exception as the result stays whole).
inline PyObject *as_method_result(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
            if (exc) {
                PyErr_SetObject(PyExc_StopIteration, exc);
                Py_DECREF(exc);
            }
        }
        Py_DECREF(value);
    }
    return nullptr;
}

inline PyObject *send(PyObject *op, PyObject *arg) {
    PyObject *value = nullptr;
    PySendResult r = am_send(op, arg, &value);  // its own statement: it sets `value`
    return as_method_result(r, value);
}

// Sets the exception that `throw(typ[, val[, tb]])` describes as the pending error, with
// the interpreter's checks of the arguments; false (a TypeError set) when they fail.
inline bool set_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionClass_Check(typ)) {
        Py_INCREF(typ);
        Py_XINCREF(val);
        Py_XINCREF(tb);
        PyErr_NormalizeException(&typ, &val, &tb);
        PyErr_Restore(typ, val, tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyObject *trace = tb ? Py_NewRef(tb) : PyException_GetTraceback(typ);
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(typ))), Py_NewRef(typ), trace);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    return true;
}

// Closes the awaitable in progress as the interpreter closes the iterator a `yield from`
// delegates to: 0, or -1 with the error of its close() pending. An object without close()
// needs none; an error looking it up is reported as unraisable.
inline int close_inner(PyObject *inner) {
    PyObject *close = PyObject_GetAttrString(inner, "close");
    if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(inner);
        return 0;
    }
    PyObject *r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// `throw`, step by step as the interpreter throws into a coroutine: an awaitable in
// progress decides first (its own throw(); GeneratorExit closes it instead), then the
// exception is raised at the await, or at the start of a coroutine not yet started.
inline PyObject *throw_(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(
            PyExc_TypeError,
            nargs < 1 ? "throw expected at least 1 argument, got %zd" : "throw expected at most 3 arguments, got %zd",
            nargs);
        return nullptr;
    }
    if (version_at_least(3, 12) && nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    PyObject *typ = args[0], *val = nargs > 1 ? args[1] : nullptr, *tb = nargs > 2 ? args[2] : nullptr;
    CoroutineObject *self = as_coroutine(op);
    CoroutineState &st = *self->state;
    if (st.running) {
        // Resumed from code that it runs: the arguments are checked all the same.
        if (!set_thrown(typ, val, tb)) return nullptr;
        return already_executing();
    }
    Running running(st);
    PyObject *out = nullptr;
    PySendResult r;
    if (st.phase == CoroutineState::awaiting) {
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            if (close_inner(self->inner) < 0) {
                r = resume_with_error(self, &out);
                return as_method_result(r, out);
            }
        } else {
            PyObject *method = PyObject_GetAttrString(self->inner, "throw");
            if (!method && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            if (method) {
                PyObject *value = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
                Py_DECREF(method);
                if (value) return value;
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject *exc = take_raised();
                    value = PyObject_GetAttrString(exc, "value");
                    Py_DECREF(exc);
                    r = value ? resumed(self, PYGEN_RETURN, value, &out) : resume_with_error(self, &out);
                } else {
                    r = resume_with_error(self, &out);
                }
                return as_method_result(r, out);
            }
        }
    }
    if (!set_thrown(typ, val, tb)) return nullptr;
    switch (st.phase) {
        case CoroutineState::awaiting:
            r = resume_with_error(self, &out);
            return as_method_result(r, out);
        case CoroutineState::created:
            // Raised before the body's first step: it ends the coroutine. (From 3.12 on
            // the interpreter lets a StopIteration thrown there through unchanged.)
            st.end();
            if (!version_at_least(3, 12)) stop_iteration_to_runtime_error();
            return nullptr;
        default:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return nullptr;
    }
}

// `close`: GeneratorExit raised at the await in progress, after the awaitable itself was
// closed (or the error of its close() raised there instead).
inline PyObject *close(PyObject *op, PyObject *) {
    CoroutineObject *self = as_coroutine(op);
    CoroutineState &st = *self->state;
    if (st.running) return already_executing();
    if (st.phase == CoroutineState::created) st.end();
    if (st.phase == CoroutineState::finished) Py_RETURN_NONE;
    Running running(st);
    if (close_inner(self->inner) == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *out = nullptr;
    PySendResult r = resume_with_error(self, &out);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

inline int traverse(PyObject *op, visitproc visit, void *arg) {
    CoroutineObject *self = as_coroutine(op);
    Py_VISIT(self->inner);
    const Frame &frame = self->state->frame;
    if (frame.data && frame.traverse) return frame.traverse(frame.data.get(), visit, arg);
    return 0;
}

// Breaks a cycle through the coroutine: it lets go of its body as a closed one does, so
// that nothing can resume a body whose objects are gone.
inline int clear(PyObject *op) {
    CoroutineObject *self = as_coroutine(op);
    Py_CLEAR(self->inner);
    if (!self->state->running) self->state->end();
    return 0;
}

inline void dealloc(PyObject *op) {
    CoroutineObject *self = as_coroutine(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs) PyObject_ClearWeakRefs(op);
    clear(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    delete self->state;
    Py_TYPE(op)->tp_free(op);
}

inline PyObject *repr(PyObject *op) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coroutine(op)->qualname, op);
}

// ---- the attributes a Python coroutine shows its drivers

inline PyObject *get_await(PyObject *op, void *) {
    CoroutineObject *self = as_coroutine(op);
    PyObject *awaited = self->inner && !self->state->running ? self->inner : Py_None;
    return Py_NewRef(awaited);
}

inline PyObject *get_running(PyObject *op, void *) { return PyBool_FromLong(as_coroutine(op)->state->running); }

inline PyObject *get_suspended(PyObject *op, void *) {
    const CoroutineState &st = *as_coroutine(op)->state;
    return PyBool_FromLong(st.phase == CoroutineState::awaiting && !st.running);
}

template <PyObject *CoroutineObject::*Field>
PyObject *get_name(PyObject *op, void *) {
    return Py_NewRef(as_coroutine(op)->*Field);
}

template <PyObject *CoroutineObject::*Field>
int set_name(PyObject *op, PyObject *value, void *which) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char *>(which));
        return -1;
    }
    Py_SETREF(as_coroutine(op)->*Field, Py_NewRef(value));
    return 0;
}

inline PyMethodDef methods[] = {
    {"send", send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
     "raise\n"
     "StopIteration."},
    {"close", close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef getset[] = {
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
#endif
    {"__name__", get_name<&CoroutineObject::name>, set_name<&CoroutineObject::name>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_name<&CoroutineObject::qualname>, set_name<&CoroutineObject::qualname>, nullptr,
     const_cast<char *>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- the iterator of `__await__()`, which drives its coroutine

inline WrapperObject *as_wrapper(PyObject *self) { return reinterpret_cast<WrapperObject *>(self); }

inline PySendResult wrapper_am_send(PyObject *op, PyObject *arg, PyObject **result) {
    return am_send(as_wrapper(op)->coroutine, arg, result);
}

inline PyObject *wrapper_iternext(PyObject *op) {
    PyObject *value = nullptr;
    PySendResult r = am_send(as_wrapper(op)->coroutine, Py_None, &value);
    if (r == PYGEN_RETURN && value == Py_None) {
        Py_DECREF(value);
        return nullptr;  // plain exhaustion: the caller reads it as a None result
    }
    return as_method_result(r, value);
}

inline PyObject *wrapper_send(PyObject *op, PyObject *arg) { return send(as_wrapper(op)->coroutine, arg); }

inline PyObject *wrapper_throw(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    return throw_(as_wrapper(op)->coroutine, args, nargs);
}

inline PyObject *wrapper_close(PyObject *op, PyObject *) { return close(as_wrapper(op)->coroutine, nullptr); }

inline int wrapper_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(as_wrapper(op)->coroutine);
    return 0;
}

inline void wrapper_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    Py_CLEAR(as_wrapper(op)->coroutine);
    Py_TYPE(op)->tp_free(op);
}

inline PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next yielded value or "
     "raise\n"
     "StopIteration."},
    {"close", wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyTypeObject *wrapper_type() {
    static PyTypeObject *type = [] {
        static PyAsyncMethods async_methods = {nullptr, nullptr, nullptr, wrapper_am_send};
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "coroutine_wrapper";
        t.tp_basicsize = sizeof(WrapperObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = "A wrapper object implementing __await__ for coroutines.";
        t.tp_as_async = &async_methods;
        t.tp_dealloc = wrapper_dealloc;
        t.tp_traverse = wrapper_traverse;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = wrapper_iternext;
        t.tp_methods = wrapper_methods;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

inline PyObject *await_wrapper(PyObject *op) {
    PyTypeObject *type;
    try {
        type = wrapper_type();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    auto *w = PyObject_GC_New(WrapperObject, type);
    if (!w) return nullptr;
    w->coroutine = Py_NewRef(op);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

inline PyTypeObject *coroutine_type() {
    static PyTypeObject *type = [] {
        static PyAsyncMethods async_methods = {await_wrapper, nullptr, nullptr, am_send};
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "coroutine";
        t.tp_basicsize = sizeof(CoroutineObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_as_async = &async_methods;
        t.tp_dealloc = dealloc;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_repr = repr;
        t.tp_methods = methods;
        t.tp_getset = getset;
        t.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        wrapper_type();
        return &t;
    }();
    return type;
}

}  // namespace coroutine_detail

// A coroutine object named `qualname` (its `__name__` the last component) whose body
// starts with `start()` when it is first resumed.
inline py::object coroutine(std::function<Step()> start, const std::string &qualname,
                            coroutine_detail::Frame frame = {}) {
    size_t dot = qualname.rfind('.');
    py::str qual(qualname), name(qualname.substr(dot == std::string::npos ? 0 : dot + 1));
    auto state = std::make_unique<coroutine_detail::CoroutineState>();
    state->start = std::move(start);
    state->frame = std::move(frame);
    auto *self = PyObject_GC_New(coroutine_detail::CoroutineObject, coroutine_detail::coroutine_type());
    if (!self) throw py::error_already_set();
    self->state = state.release();
    self->inner = nullptr;
    self->name = name.release().ptr();
    self->qualname = qual.release().ptr();
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

// A coroutine body as a small type: its parameters and what one step hands on to the next
// are members, and each step is a member function. `start()` is the first; a step that
// awaits names the one after it with `next(&Route::step)`:
//
//     struct DecryptFile : Steps<DecryptFile> {
//         py::dict g;
//         py::object file;
//         auto members() { return std::tie(g, file); }  // every py::object member
//         Step start() { return await_then(file.attr("read")(), next(&DecryptFile::after_read)); }
//         Step after_read(Outcome &read);
//     };
//     py::object decrypt_file(const py::dict &g, py::object file) {
//         return DecryptFile::run("decrypt_file", g, std::move(file));
//     }
//
// The coroutine owns the object (only its own steps share it, never a cycle back to it),
// shows the members that `members()` lists to the collector, and lets go of it when the
// body ends, is closed, or the coroutine goes.
template <class Route>
struct Steps {
    std::weak_ptr<Route> self;

    // A coroutine named `qualname` whose body is `Route{members...}.start()`.
    template <class... M>
    static py::object run(const std::string &qualname, M &&...members) {
        std::shared_ptr<Route> r(new Route{{}, std::forward<M>(members)...});
        r->self = r;
        coroutine_detail::Frame frame{r, &Steps::traverse};
        return coroutine([r] { return r->start(); }, qualname, std::move(frame));
    }

    // The continuation that goes on with `step` once the awaited object is done.
    Continuation next(Step (Route::*step)(Outcome &)) {
        std::shared_ptr<Route> r = self.lock();
        return [r, step](Outcome &outcome) { return ((*r).*step)(outcome); };
    }

  private:
    static int traverse(void *data, visitproc visit, void *arg) {
        return std::apply(
            [&](auto &...member) {
                int r = 0;
                ((r = r ? r : (member.ptr() ? visit(member.ptr(), arg) : 0)), ...);
                return r;
            },
            static_cast<Route *>(data)->members());
    }
};

// Marks `function` (an object with a `__dict__`) as a coroutine function for both checks
// that frameworks use: the `_is_coroutine` marker that `asyncio.iscoroutinefunction`
// reads before 3.14, and `inspect.markcoroutinefunction` where it exists (3.12+), which
// `inspect.iscoroutinefunction` honours.
inline void mark_coroutine_function(const py::object &function) {
    py::object coroutines = import("asyncio.coroutines");
    if (py::hasattr(coroutines, "_is_coroutine")) function.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    py::object inspect = import("inspect");
    if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(function);
}

}  // namespace native
