// The in-library module loader.
//
// A package is one native library, `<package>/__init__<EXT_SUFFIX>`. Its submodules are
// module definitions compiled into the same library. The package initialiser puts a
// finder for names under its own package at the front of `sys.meta_path` (behind the
// path finder a data folder such as `vantorel/lock/` would turn a sub-package into a
// namespace package), and the finder hands out specs whose loader creates each module
// from its definition when it is imported. The interpreter's import rules therefore hold
// unchanged: a package initialises before its submodules, a submodule loads only when it
// is asked for, and a failed import leaves nothing in `sys.modules`.
#pragma once

#include "native/py.hpp"

#include <memory>
#include <string>
#include <vector>

namespace native {

// A module's body: what running its source would do, statement by statement.
using ModuleBody = void (*)(py::module_ &);

template <ModuleBody Body>
int exec_slot(PyObject *module) {
    try {
        translate_exceptions_as_the_interpreter();
        // Docstrings are exactly the texts given; no generated signature line.
        py::options options;
        options.disable_function_signatures();
        auto m = py::reinterpret_borrow<py::module_>(module);
        // A module that runs code has its builtins in its namespace, as `exec` leaves them.
        if (PyDict_SetDefault(PyModule_GetDict(module), py::str("__builtins__").ptr(), PyEval_GetBuiltins()) == nullptr)
            throw py::error_already_set();
        Body(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
    }
    return -1;
}

// One submodule served by the loader. `search_dir` is set for a sub-package: the folder,
// relative to the package's folder, that holds its data.
struct Submodule {
    const char *name;
    PyModuleDef *def;
    const char *search_dir = nullptr;
};

namespace detail {

struct LoaderState {
    std::string package;
    std::string origin;  // path of the library
    std::string folder;  // the package's folder
    std::vector<Submodule> table;

    const Submodule *find(const std::string &fullname) const {
        for (const auto &s : table)
            if (fullname == s.name) return &s;
        return nullptr;
    }
    const Submodule &get(const std::string &fullname) const {
        if (auto s = find(fullname)) return *s;
        throw py::import_error("No module named '" + fullname + "'");
    }
    std::string join(const char *dir) const { return py::str(import("os.path").attr("join")(folder, dir)); }
};

inline void exec_def(PyObject *module, PyModuleDef *def) {
    if (PyModule_ExecDef(module, def) != 0) throw py::error_already_set();
}

}  // namespace detail

// Puts the finder for `package`'s submodules at the front of `sys.meta_path`, replacing
// one that an earlier initialisation of the same package left there.
inline void install_loader(py::module_ &package, std::vector<Submodule> table) {
    auto st = std::make_shared<detail::LoaderState>();
    st->package = py::str(package.attr("__name__"));
    st->origin = py::str(package.attr("__file__"));
    st->folder = py::str(import("os.path").attr("dirname")(st->origin));
    st->table = std::move(table);

    py::dict ns;
    ns["__module__"] = st->package;
    ns["__doc__"] = "Finds and loads the submodules compiled into " + st->package + "'s library.";
    py::object cls = import("builtins").attr("type")("NativeSubmoduleLoader", py::tuple(), ns);
    py::object self = cls();
    py::object machinery = import("importlib.machinery");

    self.attr("package") = st->package;
    self.attr("find_spec") = py::cpp_function(
        [st, machinery, self_ref = py::weakref(self)](py::object fullname, py::object, py::object) -> py::object {
            if (!py::isinstance<py::str>(fullname)) return py::none();
            const Submodule *s = st->find(fullname.cast<std::string>());
            if (!s) return py::none();
            py::object spec = machinery.attr("ModuleSpec")(fullname, self_ref(), py::arg("origin") = st->origin,
                                                           py::arg("is_package") = s->search_dir != nullptr);
            spec.attr("has_location") = true;
            if (s->search_dir) {
                py::list locations;
                locations.append(st->join(s->search_dir));
                spec.attr("submodule_search_locations") = locations;
            }
            return spec;
        },
        py::name("find_spec"), py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    self.attr("create_module") = py::cpp_function(
        [st](py::object spec) {
            const Submodule &s = st->get(py::str(spec.attr("name")));
            PyObject *m = PyModule_FromDefAndSpec(s.def, spec.ptr());
            if (!m) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(m);
        },
        py::name("create_module"), py::arg("spec"));
    self.attr("exec_module") = py::cpp_function(
        [st](py::object module) {
            const Submodule &s = st->get(py::str(module.attr("__spec__").attr("name")));
            detail::exec_def(module.ptr(), s.def);
        },
        py::name("exec_module"), py::arg("module"));
    self.attr("is_package") =
        py::cpp_function([st](py::object fullname) { return st->get(py::str(fullname)).search_dir != nullptr; },
                         py::name("is_package"), py::arg("fullname"));
    self.attr("get_source") =
        py::cpp_function([](py::object) { return py::none(); }, py::name("get_source"), py::arg("fullname"));
    // `python -m <module>`: runpy runs the code object in `__main__`'s namespace. The code
    // hands that namespace back to the loader, which runs the module's body in it.
    self.attr("get_code") = py::cpp_function(
        [st](py::object fullname) -> py::object {
            std::string name = py::str(fullname);
            st->get(name);
            return import("builtins").attr("compile")("__loader__.run_as_main(globals())", "<" + name + ">", "exec");
        },
        py::name("get_code"), py::arg("fullname"));
    self.attr("run_as_main") = py::cpp_function(
        [st](py::dict globals) {
            py::object spec = globals["__spec__"];
            std::string name = py::str(spec.attr("name"));
            const Submodule &s = st->get(name);
            py::object sys = import("sys");
            py::object module = sys.attr("modules").attr("get")(globals["__name__"]);
            bool own_dict = !module.is_none() && py::object(module.attr("__dict__")).is(globals);
            if (!own_dict) {
                module = import("types").attr("ModuleType")(globals["__name__"]);
                py::dict(module.attr("__dict__")).attr("update")(globals);
            }
            // runpy sets __doc__ to None; the module's own docstring replaces it, as the
            // docstring of a module in source does.
            module.attr("__doc__") = s.def->m_doc ? py::object(py::str(s.def->m_doc)) : py::none();
            // argparse names the program after argv[0], which runpy set to the library.
            py::list argv = sys.attr("argv");
            if (py::len(argv) && py::str(argv[0]).cast<std::string>() == st->origin)
                argv[0] = py::str("python -m " + name);
            try {
                detail::exec_def(module.ptr(), s.def);
            } catch (...) {
                if (!own_dict) globals.attr("update")(module.attr("__dict__"));
                throw;
            }
            if (!own_dict) globals.attr("update")(module.attr("__dict__"));
        },
        py::name("run_as_main"), py::arg("globals"));
    // Package data of a sub-package (importlib.resources), read from its folder.
    self.attr("get_resource_reader") = py::cpp_function(
        [st](py::object fullname) -> py::object {
            const Submodule &s = st->get(py::str(fullname));
            if (!s.search_dir) return py::none();
            py::object where = import("types").attr("SimpleNamespace")(
                py::arg("path") = import("os.path").attr("join")(st->join(s.search_dir), "__init__"));
            return import("importlib.readers").attr("FileReader")(where);
        },
        py::name("get_resource_reader"), py::arg("fullname"));

    py::list meta_path = import("sys").attr("meta_path");
    for (size_t i = py::len(meta_path); i-- > 0;) {
        py::object f = meta_path[i];
        if (py::object(py::type::of(f).attr("__name__")).equal(py::str("NativeSubmoduleLoader")) &&
            py::object(py::getattr(f, "package", py::none())).equal(py::str(st->package)))
            meta_path.attr("pop")(i);
    }
    meta_path.attr("insert")(0, self);
}

}  // namespace native

// Defines `PyModuleDef NAME` for a module whose body is `BODY` (a native::ModuleBody).
#define NATIVE_MODULE(NAME, FULLNAME, DOC, BODY)                                                                 \
    static PyModuleDef_Slot NAME##_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(&native::exec_slot<BODY>)}, \
                                              {0, nullptr}};                                                     \
    PyModuleDef NAME = {PyModuleDef_HEAD_INIT, FULLNAME, DOC, 0, nullptr, NAME##_slots, nullptr, nullptr, nullptr}
