// vantorel_serving.client_example: the console client of the key-management service.
//
// It checks that the service answers, then runs the keyfile-and-password workflow, the
// master-key workflow or both against it over HTTP, keeping every result under tmp/ in the
// working directory (a folder it never creates: the service makes it in its own working
// directory at start-up). The functions look the module's globals up when they run, as
// functions written in Python do, so a host program that sets `BASE_URL` or replaces
// `requests` on the module is heard.
#include "native/files.hpp"
#include "native/function.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

#include <string>

namespace {

using namespace native;

const char *const MODULE_DOC =
    "\n"
    "Vantorel Serving Client Example\n"
    "\n"
    "This script demonstrates how to use the Vantorel serving API to perform\n"
    "all the steps in the Vantorel workflow.\n";

const char *const DEFAULT_BASE_URL = "http://127.0.0.1:9008";
const char *const DEFAULT_PASSWORD = "plain_orchid_vault";
const char *const SAMPLE_MODEL = "tmp/model.pt";
const char *const SAMPLE_TEXT = "This is a sample model file content.";

// The texts and files in which the two workflows differ.
struct Workflow {
    bool with_keyfile;  // password and keyfile text; otherwise the master key's hex text
    const char *title;
    const char *encrypt_heading;
    const char *package_path;
    const char *encrypted_line;
    const char *package_saved_line;
    const char *encrypt_error;
    const char *decrypt_heading;
    const char *decrypted_path;
    const char *decrypted_line;
    const char *decrypted_saved_line;
    const char *decrypt_error;
    const char *closing;
};

const Workflow KEYFILE_WORKFLOW = {
    true,
    "Vantorel Serving Client Example - Password and Keyfile Workflow",
    "\nStep 2: Encrypting file with password and keyfile...",
    "tmp/model.enc",
    "File encrypted successfully with password and keyfile.",
    "Encrypted file saved to tmp/model.enc",
    "Error encrypting file with password and keyfile: ",
    "\nStep 3: Decrypting file with password and keyfile...",
    "tmp/decrypted_model.pt",
    "File decrypted successfully with password and keyfile.",
    "Decrypted file saved as decrypted_model.pt",
    "Error decrypting file: ",
    "\nPassword and Keyfile Workflow completed successfully!",
};

const Workflow MASTER_KEY_WORKFLOW = {
    false,
    "Vantorel Serving Client Example - Master Key Workflow",
    "\nStep 2: Encrypting file with master key directly...",
    "tmp/model_direct.enc",
    "File encrypted successfully with master key directly.",
    "Encrypted file saved to tmp/model_direct.enc",
    "Error encrypting file with master key: ",
    "\nStep 3: Decrypting file with master key directly...",
    "tmp/decrypted_model_direct.pt",
    "File decrypted successfully with master key directly.",
    "Decrypted file saved as decrypted_model_direct.pt",
    "Error decrypting file with master key: ",
    "\nMaster Key Workflow completed successfully!",
};

void say(const char *text) { print(py::str(text)); }

// `prefix + text` as one printed line.
void say(const char *prefix, const py::object &text) { print(py::str(prefix) + text); }

bool is_ok(const py::object &response) { return py::object(response.attr("status_code")).equal(py::int_(200)); }

py::object url(const py::dict &globals, const char *path) {
    return py::str(global(globals, "BASE_URL")) + py::str(path);
}

// The master key as shown on the console: its first 8 and last 4 digits around "...";
// a key too short for that to hide most of it is not shown at all.
py::object masked(const py::object &key) {
    Py_ssize_t n = py::len(key);
    if (n < 24) return py::str("********");
    return py::object(key[py::slice(0, 8, 1)]) + py::str("...") + py::object(key[py::slice(n - 4, n, 1)]);
}

// `with open(path, "rb") as file: return post(url, files={"file": file}, data=data)`.
py::object post_file(const py::dict &globals, const char *path, const py::object &to, const py::dict &data) {
    py::object file = import_from("builtins", "open")(path, "rb");
    py::object response;
    try {
        py::dict files;
        files["file"] = file;
        response = global(globals, "requests").attr("post")(to, py::arg("files") = files, py::arg("data") = data);
    } catch (py::error_already_set &e) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &closing) {
            raise_in_context(closing.value(), e.value());
        }
        throw;
    }
    file.attr("close")();
    return response;
}

void save(const char *path, const py::object &body) {
    Content content;
    content.add_bytes(body);
    write_file(py::str(path), content);
}

py::object run_workflow(const py::dict &globals, const Workflow &w) {
    say(w.title);
    say(std::string(60, '=').c_str());

    // The service's health: the only place where a failure to connect is expected.
    py::object response;
    try {
        response = global(globals, "requests").attr("get")(url(globals, "/health"));
    } catch (py::error_already_set &e) {
        if (!e.matches(global(globals, "requests").attr("exceptions").attr("ConnectionError"))) throw;
        say("Cannot connect to service. Please start the service first.");
        return py::none();
    }
    if (!is_ok(response)) {
        say("Service is not running. Please start the service first.");
        return py::none();
    }
    say("Service is running.");

    // Step 1: a keyfile and its master key, derived by the service from the password.
    say("\nStep 1: Generating keyfile...");
    py::dict body;
    body["password"] = global(globals, "EXAMPLE_PASSWORD");
    response = global(globals, "requests").attr("post")(url(globals, "/generate-keyfile"), py::arg("json") = body);
    if (!is_ok(response)) {
        say("Error generating keyfile: ", response.attr("text"));
        return py::none();
    }
    py::object result = response.attr("json")();
    py::object keyfile_content;
    if (w.with_keyfile) keyfile_content = result["keyfile_content"];
    py::object master_key = result["master_key"];
    say("Keyfile generated successfully.");
    say("Master key: ", masked(master_key));

    auto fields = [&] {
        py::dict data;
        if (w.with_keyfile) {
            data["password"] = global(globals, "EXAMPLE_PASSWORD");
            data["keyfile_content"] = keyfile_content;
        } else {
            data["master_key_content"] = master_key;
        }
        return data;
    };

    // Step 2: the model file, encrypted by the service into a package.
    say(w.encrypt_heading);
    if (!global(globals, "Path")(SAMPLE_MODEL).attr("exists")().cast<bool>()) {
        say("tmp/model.pt not found. Creating a sample file...");
        Content sample;
        add_text(sample, py::none(), [](py::object &file) { file.attr("write")(py::str(SAMPLE_TEXT)); });
        write_file(py::str(SAMPLE_MODEL), sample);
    }
    response = post_file(globals, SAMPLE_MODEL, url(globals, "/encrypt-file"), fields());
    if (!is_ok(response)) {
        say(w.encrypt_error, response.attr("text"));
        return py::none();
    }
    save(w.package_path, response.attr("content"));
    say(w.encrypted_line);
    say(w.package_saved_line);

    // Step 3: the package, decrypted by the service with the same key source.
    say(w.decrypt_heading);
    response = post_file(globals, w.package_path, url(globals, "/decrypt-file"), fields());
    if (!is_ok(response)) {
        say(w.decrypt_error, response.attr("text"));
        return py::none();
    }
    save(w.decrypted_path, response.attr("content"));
    say(w.decrypted_line);
    say(w.decrypted_saved_line);

    say(w.closing);
    return py::none();
}

// A setting from the environment; unset or empty leaves the default.
py::object setting(const py::object &os, const char *variable, const char *fallback) {
    py::object value = os.attr("environ").attr("get")(variable);
    if (value.is_none() || !py::bool_(value)) return py::str(fallback);
    return value;
}

void workflow_with_password_and_keyfile(const py::dict &g) { run_workflow(g, KEYFILE_WORKFLOW); }

void workflow_with_master_key(const py::dict &g) { run_workflow(g, MASTER_KEY_WORKFLOW); }

void main(const py::dict &g) {
    say("Vantorel Serving Client Example");
    say(std::string(40, '=').c_str());
    say("1. Workflow with password and keyfile");
    say("2. Workflow with master key");
    say("3. Both workflows");
    py::object choice = import_from("builtins", "input")("Choose workflow (1, 2, or 3): ").attr("strip")();
    if (choice.equal(py::str("1"))) {
        global(g, "workflow_with_password_and_keyfile")();
    } else if (choice.equal(py::str("2"))) {
        global(g, "workflow_with_master_key")();
    } else if (choice.equal(py::str("3"))) {
        global(g, "workflow_with_password_and_keyfile")();
        say(("\n" + std::string(60, '=') + "\n").c_str());
        global(g, "workflow_with_master_key")();
    } else {
        say("Invalid choice. Please run the script again and choose 1, 2, or 3.");
    }
}

void body(py::module_ &m) {
    py::object os = import("os");
    m.attr("os") = os;
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("requests") = import("requests");

    // The service's address (no trailing slash: every URL is BASE_URL + route path) and the
    // password both workflows send; set through the environment without editing anything.
    m.attr("BASE_URL") = setting(os, "VANTOREL_BASE_URL", DEFAULT_BASE_URL).attr("rstrip")("/");
    m.attr("EXAMPLE_PASSWORD") = setting(os, "VANTOREL_EXAMPLE_PASSWORD", DEFAULT_PASSWORD);
    py::dict g = m.attr("__dict__");

    def(m, "workflow_with_password_and_keyfile", workflow_with_password_and_keyfile,
        "Workflow using password and keyfile for encryption/decryption");
    def(m, "workflow_with_master_key", workflow_with_master_key,
        "Workflow using master key directly for encryption/decryption");
    def(m, "main", main);

    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) global(g, "main")();
}

}  // namespace

NATIVE_MODULE(vantorel_serving_client_example_module, "vantorel_serving.client_example", MODULE_DOC, body);
