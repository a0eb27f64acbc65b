// Ctrl-C during the long steps of a call.
//
// The interpreter runs a SIGINT handler only between bytecodes, and native code runs none:
// a signal that arrives while C++ works waits until some Python code runs next. When that
// code is a finaliser (pycryptodome's objects have Python `__del__` methods), the
// KeyboardInterrupt is raised inside it and ignored, and the call goes on to the end. So
// the long steps look for pending signals themselves, between steps, before dropping
// objects whose finalisers are Python code, and before a result replaces a user's file.
#pragma once

#include "native/py.hpp"

namespace native {

// Runs the handlers of pending signals; the exception one raises (KeyboardInterrupt) leaves
// as a C++ exception.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

}  // namespace native
