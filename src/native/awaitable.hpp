// Coroutines written in C++.
//
// `native::coroutine(start)` makes an object that behaves like the coroutine object an
// `async def` function returns: it is awaitable (`__await__` gives itself), it is driven
// with `send`/`throw`/`close` (or by `await` through the interpreter's send slot), and its
// result comes back as the await expression's value. Nothing runs until it is first
// resumed, as with a Python coroutine.
//
// The body is written in continuation-passing style: `start()` returns a `Step`, either
// `finish(result)` or `await_then(awaitable, then)`. For the latter the coroutine drives
// `awaitable` exactly as `await` would, passes everything it yields (futures) up to
// whoever drives the coroutine, and calls `then(outcome)` with its result or exception;
// `then` returns the next step. An exception thrown from `start` or `then` (a pending
// Python error as `py::error_already_set`) ends the coroutine with that exception.
//
// Marking a native function as a coroutine function, so that frameworks that ask
// `inspect.iscoroutinefunction`/`asyncio.iscoroutinefunction` await it instead of
// running it in a worker thread: `mark_coroutine_function(f)`.
#pragma once

#include "native/py.hpp"

#include <functional>
#include <optional>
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

struct CoroutineState {
    enum { created, awaiting, finished } phase = created;
    bool running = false;  // a send, throw or close is in progress
    std::function<Step()> start;
    Continuation then;  // what follows the await in progress
};

struct CoroutineObject {
    PyObject_HEAD
    CoroutineState *state;
    PyObject *inner;  // the iterator of the awaitable in progress
    PyObject *weakrefs;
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

inline CoroutineObject *as_coroutine(PyObject *self) { return reinterpret_cast<CoroutineObject *>(self); }

// Holds the coroutine as running for one send, throw or close. Code that this runs (the
// body, or an awaitable it drives) may reach the coroutine and resume it again: that gets
// the ValueError a Python coroutine gives, and the state of the resumption in progress
// (its continuation moved out, its inner awaitable let go) is never touched.
class Running {
  public:
    explicit Running(CoroutineState &st) : st_(st), refused_(st.running) {
        if (refused_)
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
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

// The iterator that `await obj` drives, with the interpreter's errors for objects that
// cannot be awaited.
inline py::object awaitable_iter(const py::object &obj) {
    if (PyCoro_CheckExact(obj.ptr())) return obj;
    PyTypeObject *type = Py_TYPE(obj.ptr());
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        throw py::error_already_set();
    }
    PyObject *it = getter(obj.ptr());
    if (!it) throw py::error_already_set();
    if (PyCoro_CheckExact(it)) {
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
        st.phase = CoroutineState::finished;
        *result = step.result ? step.result.release().ptr() : py::none().release().ptr();
        return PYGEN_RETURN;
    } catch (...) {
        st.phase = CoroutineState::finished;
        st.then = nullptr;
        set_error_from_current_exception();
    }
    *result = nullptr;
    return PYGEN_ERROR;
}

// The inner awaitable answered a resumption: pass a yielded value up, or go on.
inline PySendResult resumed(CoroutineObject *self, PySendResult r, PyObject *value, PyObject **result) {
    if (r == PYGEN_NEXT) {
        *result = value;
        return PYGEN_NEXT;
    }
    Py_CLEAR(self->inner);
    Outcome outcome;
    if (r == PYGEN_RETURN)
        outcome.value = py::reinterpret_steal<py::object>(value);
    else
        outcome.error = py::error_already_set();
    return run(self, std::move(outcome), result);
}

inline PySendResult am_send(PyObject *op, PyObject *arg, PyObject **result) {
    CoroutineObject *self = as_coroutine(op);
    CoroutineState &st = *self->state;
    Running running(st);
    if (running.refused()) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    switch (st.phase) {
        case CoroutineState::created:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                *result = nullptr;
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
            *result = nullptr;
            return PYGEN_ERROR;
    }
}

// The end of a resumption as a method's result: the yielded value, or StopIteration.
inline PyObject *as_method_result(PySendResult r, PyObject *value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        // StopIteration(value) built explicitly: a tuple or exception as value stays whole.
        PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
        Py_DECREF(value);
        if (exc) {
            PyErr_SetObject(PyExc_StopIteration, exc);
            Py_DECREF(exc);
        }
    }
    return nullptr;
}

inline PyObject *iternext(PyObject *op) {
    PyObject *value = nullptr;
    PySendResult r = am_send(op, Py_None, &value);
    if (r == PYGEN_RETURN && value == Py_None) {
        Py_DECREF(value);
        return nullptr;  // plain exhaustion: the caller reads it as a None result
    }
    return as_method_result(r, value);
}

inline PyObject *send(PyObject *op, PyObject *arg) {
    PyObject *value = nullptr;
    return as_method_result(am_send(op, arg, &value), value);
}

// Sets the exception that `throw(typ[, val[, tb]])` describes as the pending error.
inline void set_thrown(PyObject *const *args, Py_ssize_t nargs) {
    PyObject *typ = args[0], *val = nargs > 1 ? args[1] : nullptr, *tb = nargs > 2 ? args[2] : nullptr;
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val && val != Py_None ? val : nullptr);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return;
    }
    if (tb && tb != Py_None) {
        PyObject *exc = take_raised();
        PyException_SetTraceback(exc, tb);
        restore_raised(exc);
    }
}

inline PyObject *throw_(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    CoroutineObject *self = as_coroutine(op);
    CoroutineState &st = *self->state;
    Running running(st);
    if (running.refused()) return nullptr;
    if (st.phase != CoroutineState::awaiting) {
        // Not started or finished: the exception comes straight back, and the coroutine
        // is finished.
        st.phase = CoroutineState::finished;
        st.start = nullptr;
        set_thrown(args, nargs);
        return nullptr;
    }
    PyObject *value = nullptr;
    PySendResult r;
    PyObject *method = PyObject_GetAttrString(self->inner, "throw");
    if (method) {
        // The awaitable decides: it may catch the exception and go on.
        PyObject *tuple = PyTuple_New(nargs);
        if (!tuple) return nullptr;
        for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
        value = PyObject_Call(method, tuple, nullptr);
        Py_DECREF(tuple);
        Py_DECREF(method);
        if (value) {
            r = PYGEN_NEXT;
        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject *exc = take_raised();
            value = PyObject_GetAttrString(exc, "value");
            Py_DECREF(exc);
            r = value ? PYGEN_RETURN : PYGEN_ERROR;
        } else {
            r = PYGEN_ERROR;
        }
    } else {
        // No `throw`: the exception is raised at the await, as the interpreter does.
        PyErr_Clear();
        set_thrown(args, nargs);
        r = PYGEN_ERROR;
    }
    PyObject *out = nullptr;
    return as_method_result(resumed(self, r, value, &out), out);
}

inline PyObject *close(PyObject *op, PyObject *) {
    CoroutineObject *self = as_coroutine(op);
    CoroutineState &st = *self->state;
    Running running(st);
    if (running.refused()) return nullptr;
    st.phase = CoroutineState::finished;
    st.start = nullptr;
    st.then = nullptr;
    if (self->inner) {
        PyObject *inner = self->inner;
        self->inner = nullptr;
        PyObject *r = PyObject_CallMethod(inner, "close", nullptr);
        if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            r = Py_NewRef(Py_None);
        }
        Py_DECREF(inner);
        if (!r) return nullptr;
        Py_DECREF(r);
    }
    Py_RETURN_NONE;
}

inline PyObject *await_self(PyObject *op) { return Py_NewRef(op); }

inline int traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(as_coroutine(op)->inner);
    return 0;
}

inline int clear(PyObject *op) {
    Py_CLEAR(as_coroutine(op)->inner);
    return 0;
}

inline void dealloc(PyObject *op) {
    CoroutineObject *self = as_coroutine(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs) PyObject_ClearWeakRefs(op);
    clear(op);
    delete self->state;
    Py_TYPE(op)->tp_free(op);
}

inline PyMethodDef methods[] = {
    {"send", send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\n"
     "StopIteration."},
    {"close", close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyTypeObject *coroutine_type() {
    static PyTypeObject *type = [] {
        static PyAsyncMethods async_methods = {await_self, nullptr, nullptr, am_send};
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "native_coroutine";
        t.tp_basicsize = sizeof(CoroutineObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_as_async = &async_methods;
        t.tp_dealloc = dealloc;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = iternext;
        t.tp_methods = methods;
        t.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

}  // namespace coroutine_detail

// A coroutine object whose body starts with `start()` when it is first resumed.
inline py::object coroutine(std::function<Step()> start) {
    auto *self = PyObject_GC_New(coroutine_detail::CoroutineObject, coroutine_detail::coroutine_type());
    if (!self) throw py::error_already_set();
    self->state = new coroutine_detail::CoroutineState();
    self->state->start = std::move(start);
    self->inner = nullptr;
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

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
