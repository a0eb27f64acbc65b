// vantorel: the package initialiser and the table of the modules its library serves.
#include "native/loader.hpp"

extern PyModuleDef vantorel_utilities_module;
extern PyModuleDef vantorel_keymanager_module;
extern PyModuleDef vantorel_encryption_module;
extern PyModuleDef vantorel_command_module;
extern PyModuleDef vantorel_cli_module;
extern PyModuleDef vantorel_lock_package;
extern PyModuleDef vantorel_lock_module;

namespace {

using namespace native;

void body(py::module_ &m) {
    install_loader(m, {
                          {"vantorel.utilities", &vantorel_utilities_module},
                          {"vantorel.keymanager", &vantorel_keymanager_module},
                          {"vantorel.encryption", &vantorel_encryption_module},
                          {"vantorel.command", &vantorel_command_module},
                          {"vantorel.cli", &vantorel_cli_module},
                          {"vantorel.lock", &vantorel_lock_package, "lock"},
                          {"vantorel.lock.lock", &vantorel_lock_module},
                      });
    for (const char *name : {"vantorel.utilities", "vantorel.keymanager", "vantorel.encryption"})
        import(name);
}

}  // namespace

NATIVE_MODULE(vantorel_package, "vantorel", nullptr, body);

PyMODINIT_FUNC PyInit_vantorel(void) { return PyModuleDef_Init(&vantorel_package); }
