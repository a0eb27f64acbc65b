// vantorel: the package initialiser and the table of the modules its library serves.
#include "native/loader.hpp"
#include "native/statements.hpp"

// Importing the package first registers its submodules with the loader, then pulls the public
// names out of four of them and sets them on the package. Logging and `__all__` follow, so a
// failing submodule import stops the package before either.
extern PyModuleDef vantorel_utilities_module;
extern PyModuleDef vantorel_keymanager_module;
extern PyModuleDef vantorel_encryption_module;
extern PyModuleDef vantorel_command_module;
extern PyModuleDef vantorel_cli_module;
extern PyModuleDef vantorel_lock_package;
extern PyModuleDef vantorel_lock_module;

namespace {

using namespace native;

// `from .<module> import <names>`, each bound on the package.
void bind(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::dict g = m.attr("__dict__");
    std::vector<py::object> values = from_import(g, module, names, 1);
    size_t i = 0;
    for (const char *n : names) m.attr(n) = values[i++];
}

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
    bind(m, "utilities", {"b64e", "b64d", "utc_now_iso", "parse_iso"});
    bind(m, "keymanager", {"KeyInfo", "KeyManager"});
    bind(m, "encryption", {"FileEncryptor"});
    bind(m, "command", {"generate_keyfile", "encrypt_file", "decrypt_file"});

    py::dict g = m.attr("__dict__");

    py::object logging = import("logging");
    m.attr("logging") = logging;
    // The package logger gets a null handler; the welcome line goes to the root logger.
    global(g, "logging")
        .attr("getLogger")(m.attr("__name__"))
        .attr("addHandler")(global(g, "logging").attr("NullHandler")());
    global(g, "logging").attr("info")("Welcom Vantorel!");

    py::list all;
    for (const char *n : {"b64e", "b64d", "utc_now_iso", "parse_iso", "KeyInfo", "KeyManager", "FileEncryptor",
                          "generate_keyfile", "encrypt_file", "decrypt_file"})
        all.append(n);
    m.attr("__all__") = all;
}

}  // namespace

NATIVE_MODULE(vantorel_package, "vantorel", nullptr, body);

// Python finds this function by its name, `PyInit_` plus the module name. Returning the definition
// instead of a module selects multi-phase initialisation.
PyMODINIT_FUNC PyInit_vantorel(void) { return PyModuleDef_Init(&vantorel_package); }
