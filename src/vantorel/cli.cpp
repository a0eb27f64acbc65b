// vantorel.cli: the command line. `python -m vantorel.cli <subcommand> ...`
//
// The parser is argparse's, built anew by each call of main(); the wrappers map the
// parsed options onto the command functions of vantorel.command.
#include "native/function.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

namespace {

using namespace native;

// `sys.exit(1)` through the module's own `sys`.
[[noreturn]] void exit_1(const py::dict &g) {
    global(g, "sys").attr("exit")(1);
    // sys.exit always raises; reaching here means a host replaced it with something that
    // returned, and the status must still be 1.
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// The command function is found in the module's globals at each call, so one rebound on the module
// takes effect. `iterations` arrives as an int, since the parser has already converted it.
void generate_keyfile_cli(const py::dict &g, py::object args) {
    global(g, "generate_keyfile")(args.attr("password"), args.attr("output"), args.attr("iterations"));
}

// A non-empty master key wins and returns before the keyfile and password are looked at. Its
// command function is imported when needed and is not bound on this module, so replacing it takes
// effect on vantorel.command, not here.
void encrypt_file_cli(const py::dict &g, py::object args) {
    if (truth(args.attr("master_key"))) {
        py::object encrypt_file_with_master_key = from_import(g, "command", {"encrypt_file_with_master_key"}, 1)[0];
        encrypt_file_with_master_key(args.attr("input"), args.attr("output"), args.attr("master_key"));
        return;
    }
    // The parser insists on one of --keyfile and --master-key, but an empty value satisfies it:
    // `--master-key ""` is false above, leaves keyfile as None and ends here with status 1.
    if (!truth(args.attr("keyfile"))) {
        print(py::str("Error: --keyfile is required when not using --master-key"));
        exit_1(g);
    }
    // The parser leaves --password optional because the master-key path has no use for it, so the
    // keyfile path must test it here. An empty password is refused like a missing one.
    if (!truth(args.attr("password"))) {
        print(py::str("Error: --password is required when using --keyfile"));
        exit_1(g);
    }
    global(g, "encrypt_file")(args.attr("input"), args.attr("output"), args.attr("keyfile"), args.attr("password"));
}

// Options left out arrive as None and are passed on as they are; no key source is chosen here.
void decrypt_file_cli(const py::dict &g, py::object args) {
    global(g, "decrypt_file")(py::arg("input_path") = args.attr("input"), py::arg("output_path") = args.attr("output"),
                              py::arg("keyfile_path") = args.attr("keyfile"),
                              py::arg("password") = args.attr("password"),
                              py::arg("master_key_content") = args.attr("master_key_content"),
                              py::arg("master_key_file") = args.attr("master_key_file"));
}

// The three handlers are read from `g` while the parser is built, so they must be bound on the
// module before main() runs.
py::object build_parser(const py::dict &g) {
    py::object argparse = global(g, "argparse");
    py::object none = py::none();

    py::object parser =
        argparse.attr("ArgumentParser")(py::arg("description") = "Vantorel - secure model encryption tool");
    // Subcommands are not marked as required, so a parse can succeed without one; the namespace
    // then has no `func`, which main() tests for.
    py::object subparsers =
        parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("help") = "Available commands");

    py::object gen_parser =
        subparsers.attr("add_parser")("generate-keyfile", py::arg("help") = "Generate keyfile from password");
    gen_parser.attr("add_argument")("--password", py::arg("required") = true,
                                    py::arg("help") = "Password to generate keyfile");
    gen_parser.attr("add_argument")("--output", py::arg("required") = true, py::arg("help") = "Output keyfile path");
    // argparse applies int to the option's text, so `--iterations 5e5` ends in a usage error
    // before any handler runs.
    gen_parser.attr("add_argument")("--iterations", py::arg("type") = import_from("builtins", "int"),
                                    py::arg("default") = 200000,
                                    py::arg("help") = "PBKDF2 iterations (default: 200000)");
    gen_parser.attr("set_defaults")(py::arg("func") = global(g, "generate_keyfile_cli"));

    py::object encrypt_parser =
        subparsers.attr("add_parser")("encrypt", py::arg("help") = "Encrypt file with keyfile or master key");
    encrypt_parser.attr("add_argument")("--input", py::arg("required") = true,
                                        py::arg("help") = "Input file to encrypt");
    encrypt_parser.attr("add_argument")("--output", py::arg("required") = true,
                                        py::arg("help") = "Output encrypted file path");
    // Exactly one of the two must be given: both or neither is argparse's own usage error, with
    // status 2. --password stays outside the group so that it can accompany --keyfile.
    py::object encrypt_group = encrypt_parser.attr("add_mutually_exclusive_group")(py::arg("required") = true);
    encrypt_group.attr("add_argument")("--keyfile", py::arg("help") = "Keyfile path");
    encrypt_group.attr("add_argument")("--master-key", py::arg("help") = "Master key content in hex format");
    encrypt_parser.attr("add_argument")("--password",
                                        py::arg("help") = "Password for keyfile (required when using --keyfile)");
    encrypt_parser.attr("set_defaults")(py::arg("func") = global(g, "encrypt_file_cli"));

    py::object decrypt_parser = subparsers.attr("add_parser")("decrypt", py::arg("help") = "Decrypt file");
    decrypt_parser.attr("add_argument")("--input", py::arg("required") = true,
                                        py::arg("help") = "Input encrypted file");
    decrypt_parser.attr("add_argument")("--output", py::arg("required") = true,
                                        py::arg("help") = "Output decrypted file path");
    decrypt_parser.attr("add_argument")("--keyfile", py::arg("required") = true, py::arg("help") = "Keyfile path");
    decrypt_parser.attr("add_argument")("--password", py::arg("required") = true,
                                        py::arg("help") = "Password for keyfile");
    // Here the group is optional: neither option or one of them, never both. argparse turns the
    // dashes into underscores, giving the `master_key_content` and `master_key_file` that
    // decrypt_file_cli reads.
    py::object master_key_group = decrypt_parser.attr("add_mutually_exclusive_group")(py::arg("required") = false);
    master_key_group.attr("add_argument")("--master-key-content", py::arg("help") = "Master key content in hex format");
    master_key_group.attr("add_argument")("--master-key-file", py::arg("help") = "Master key file path (hex format)");
    decrypt_parser.attr("set_defaults")(py::arg("func") = global(g, "decrypt_file_cli"));
    return parser;
}

void main(const py::dict &g) {
    py::object parser = build_parser(g);
    // argv holding only the program name means no arguments: help is printed and the status is 1.
    // This comes before parse_args, which would accept the empty command line.
    if (py::len(global(g, "sys").attr("argv")) == 1) {
        parser.attr("print_help")();
        exit_1(g);
    }
    py::object args = parser.attr("parse_args")();
    if (py::hasattr(args, "func"))
        args.attr("func")(args);
    else
        parser.attr("print_help")();
}

void body(py::module_ &m) {
    // This is the module's live namespace, not a copy, so names bound on `m` below are visible
    // through `g`.
    py::dict g = m.attr("__dict__");
    m.attr("argparse") = import("argparse");
    m.attr("sys") = import("sys");
    {
        // The values come back in the order of the names, so the indices below must follow any
        // change to this list.
        auto names = from_import(g, "command", {"generate_keyfile", "encrypt_file", "decrypt_file"}, 1);
        m.attr("generate_keyfile") = names[0];
        m.attr("encrypt_file") = names[1];
        m.attr("decrypt_file") = names[2];
    }

    def(m, "generate_keyfile_cli", generate_keyfile_cli, param("args"), "CLI wrapper for generate_keyfile");
    def(m, "encrypt_file_cli", encrypt_file_cli, param("args"), "CLI wrapper for encrypt_file");
    def(m, "decrypt_file_cli", decrypt_file_cli, param("args"), "CLI wrapper for decrypt_file");
    def(m, "main", main);

    // This must stay last, since main() needs every binding above. The name is `__main__` when the
    // loader's run_as_main executes the body for `python -m`; a plain import only defines the
    // functions. A SystemExit from main() leaves through exec_slot as the pending Python error.
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) global(g, "main")();
}

}  // namespace

NATIVE_MODULE(vantorel_cli_module, "vantorel.cli", "Vantorel command-line interface for model encryption.", body);
