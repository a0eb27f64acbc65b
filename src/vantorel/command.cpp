// vantorel.command: the command functions. They join the key and package library to files
// on disk and report what they did on standard output.
//
// Calls into the core (KeyManager, KeyInfo, FileEncryptor) go through the module's own
// globals, looked up at each call, so a host that replaces one of them is obeyed.
#include "native/files.hpp"
#include "native/function.hpp"
#include "native/key_source.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

#include <string>

namespace {

using namespace native;

// The Args lines of a command function's docstring, laid out as in source: the summary on
// the first line, then "Args:" and one line per parameter, in a function body's indentation.
std::string args_doc(const char *summary, std::initializer_list<std::pair<const char *, const char *>> args) {
    std::string doc = std::string(summary) + "\n\n    Args:\n";
    for (const auto &a : args) doc += std::string("        ") + a.first + ": " + a.second + "\n";
    return source_doc(doc + "    ");
}

void generate_keyfile(const py::dict &g, py::object password, py::object output, py::object iterations) {
    auto [keyinfo, master_key] = unpack2(global(g, "KeyManager").attr("generate_keyinfo")(password, iterations));
    py::dict keyfile;
    keyfile["keyinfo"] = keyinfo.attr("to_json")();
    keyfile["created_at"] = utc_now_iso(g);
    py::object json = global(g, "json");
    {
        Content text;
        add_text(text, py::none(), [&](py::object &f) { json.attr("dump")(keyfile, f, py::arg("indent") = 2); });
        write_file(output, text);
    }
    py::object master_key_path = py::object(global(g, "Path")(output).attr("parent")) / py::str("master_key.txt");
    // The key in the clear: readable by its owner only, whatever the umask or an earlier
    // file of that name allowed.
    py::object hex = master_key.attr("hex")();
    Content key_text;
    add_text(key_text, py::none(), [&](py::object &f) { f.attr("write")(hex); });
    write_file(master_key_path, key_text, true);
    print(py::str("Keyfile saved to ") + field(output));
    print(py::str("Master key saved to ") + field(master_key_path));
    print(py::str("IMPORTANT: Keep this file secure and do not share it"));
}

void encrypt_file(const py::dict &g, py::object input_path, py::object output_path, py::object keyfile_path,
                  py::object password) {
    py::object master_key = key_from_keyfile(g, Keyfile::path, keyfile_path, password);
    global(g, "FileEncryptor").attr("encrypt_file_to_package")(input_path, output_path, master_key);
    print(py::str("File encrypted and saved to ") + field(output_path));
}

void encrypt_file_with_master_key(const py::dict &g, py::object input_path, py::object output_path,
                                  py::object master_key) {
    // An existing path is read as a master-key file; anything else is the hex text.
    py::object key = truth(global(g, "os").attr("path").attr("exists")(master_key)) ? key_from_hex_file(g, master_key)
                                                                                    : key_from_hex(g, master_key);
    global(g, "FileEncryptor").attr("encrypt_file_to_package")(input_path, output_path, key);
    print(py::str("File encrypted and saved to ") + field(output_path));
}

void decrypt_file(const py::dict &g, py::object input_path, py::object output_path, py::object keyfile_path,
                  py::object password, py::object master_key_content, py::object master_key_file) {
    py::object key = choose_key(g, master_key_content, master_key_file, Keyfile::path, keyfile_path, password);

    py::object package = global(g, "FileEncryptor").attr("load_package_from_file")(input_path);
    py::object plaintext = catch_exception(
        [&]() -> py::object { return global(g, "FileEncryptor").attr("decrypt_package_to_memory")(package, key); },
        [](py::object &caught) -> py::object {
            print_handling(py::str("Error decrypting file: ") + field(caught), caught);
            raise_in_context(import("builtins").attr("SystemExit")(1), caught);
        });
    package = py::object();
    key = py::object();
    // An output that names the package itself keeps the package until the plaintext is
    // safely on disk (or, written in place, until room for it is reserved).
    {
        Content content;
        content.add_bytes(plaintext);
        write_file(output_path, content);
    }
    print(py::str("File decrypted and saved to ") + field(output_path));
    print(py::str("Decrypted size: ") + field(py::int_(py::len(plaintext))) + py::str(" bytes"));
}

void body(py::module_ &m) {
    py::dict g = m.attr("__dict__");
    m.attr("json") = import("json");
    m.attr("os") = import("os");
    {
        auto dt = from_import(g, "datetime", {"datetime", "timezone"});
        m.attr("datetime") = dt[0];
        m.attr("timezone") = dt[1];
    }
    m.attr("Path") = from_import(g, "pathlib", {"Path"})[0];
    {
        auto km = from_import(g, "keymanager", {"KeyManager", "KeyInfo"}, 1);
        m.attr("KeyManager") = km[0];
        m.attr("KeyInfo") = km[1];
    }
    m.attr("FileEncryptor") = from_import(g, "encryption", {"FileEncryptor"}, 1)[0];

    py::object str = import_from("builtins", "str"), int_ = import_from("builtins", "int");
    py::object none = py::none();

    def(m, "generate_keyfile", generate_keyfile, param("password", str), param("output", str),
        param("iterations", int_) = 200000,
        args_doc("Generate keyfile from password", {{"password", "Password to generate keyfile"},
                                                    {"output", "Output keyfile path"},
                                                    {"iterations", "PBKDF2 iterations (default: 200000)"}}),
        returns(none));
    def(m, "encrypt_file", encrypt_file, param("input_path", str), param("output_path", str),
        param("keyfile_path", str), param("password", str),
        args_doc("Encrypt file with keyfile", {{"input_path", "Input file to encrypt"},
                                               {"output_path", "Output encrypted file path"},
                                               {"keyfile_path", "Keyfile path"},
                                               {"password", "Password for keyfile"}}),
        returns(none));
    def(m, "encrypt_file_with_master_key", encrypt_file_with_master_key, param("input_path", str),
        param("output_path", str), param("master_key", str),
        args_doc("Encrypt file directly with master key", {{"input_path", "Input file to encrypt"},
                                                           {"output_path", "Output encrypted file path"},
                                                           {"master_key", "Master key content in hex format"}}),
        returns(none));
    def(m, "decrypt_file", decrypt_file, param("input_path", str), param("output_path", str),
        param("keyfile_path", str), param("password", str), param("master_key_content", str) = none,
        param("master_key_file", str) = none,
        args_doc("Decrypt file with keyfile or master key", {{"input_path", "Input encrypted file"},
                                                             {"output_path", "Output decrypted file path"},
                                                             {"keyfile_path", "Keyfile path"},
                                                             {"password", "Password for keyfile"},
                                                             {"master_key_content", "Master key content in hex format"},
                                                             {"master_key_file", "Master key file path (hex format)"}}),
        returns(none));
}

}  // namespace

NATIVE_MODULE(vantorel_command_module, "vantorel.command", "\nVantorel Commands - 提供可调用的命令函数\n", body);
