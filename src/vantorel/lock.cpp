// vantorel.lock and its module vantorel.lock.lock: unlock_file, which decrypts a package
// (by default the sub-package's data file content.lock.enc) into memory.
//
// The library holds no key: the default key is MASTER_KEY_CONTENT, None unless the host
// program assigns one.
#include "native/function.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

namespace {

using namespace native;

// The default key is the module's MASTER_KEY_CONTENT as it stands at the call.
py::object unlock_file(const py::dict &g, py::object encrypted_file_path, py::object master_key_content,
                       py::object return_bytes_io) {
    return catch_exception(
        [&]() -> py::object {
            py::object decrypt = global(g, "FileEncryptor").attr("decrypt_file_with_keyfile");
            py::object key = master_key_content.is_none() ? global(g, "MASTER_KEY_CONTENT") : master_key_content;
            return decrypt(py::arg("encrypted_path") = encrypted_file_path, py::arg("master_key_content") = key,
                           py::arg("return_bytes_io") = return_bytes_io);
        },
        [](py::object &caught) -> py::object {
            // The reason stays private: one fixed line, then exit status 1.
            print_handling(py::str("文件解密失败!"), caught);
            raise_in_context(import("builtins").attr("SystemExit")(1), caught);
        });
}

void package_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    m.attr("unlock_file") = from_import(g, "lock", {"unlock_file"}, 1)[0];
}

void lock_body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    m.attr("FileEncryptor") = from_import(g, "vantorel", {"FileEncryptor"})[0];
    m.attr("MASTER_KEY_CONTENT") = py::none();
    m.attr("resources") = from_import(g, "importlib", {"resources"})[0];

    // Fixed here, once: where the resource system finds the sub-package's data file.
    py::object default_path =
        py::str(py::object(global(g, "resources").attr("files")("vantorel.lock")) / py::str("content.lock.enc"));

    def(m, "unlock_file", unlock_file, param("encrypted_file_path") = default_path,
        param("master_key_content") = py::none(), param("return_bytes_io") = true);
}

}  // namespace

NATIVE_MODULE(vantorel_lock_package, "vantorel.lock", nullptr, package_body);
NATIVE_MODULE(vantorel_lock_module, "vantorel.lock.lock", nullptr, lock_body);
