// The master key from the source a caller was given: one rule for the library's
// decryption, the commands and the service's routes.
//
// The tests, in order: the key's hexadecimal text when it is not empty, else a file that
// holds that text when one is named, else a keyfile and its password. The callers differ
// only in how the keyfile comes (its JSON text, or the path of the file) and in what they
// catch around the call. Every name is looked up in the calling module's globals `g`, as
// the module's own Python code would, so a host that replaces `KeyManager` or `json` on a
// module is obeyed there.
#pragma once

#include "native/statements.hpp"

namespace native {

// How a caller hands over the keyfile.
enum class Keyfile { text, path };

// `bytes.fromhex(text)`: either case, ASCII white space between digit pairs skipped.
inline py::object key_from_hex(const py::dict &g, const py::object &text) {
    return global(g, "bytes").attr("fromhex")(text);
}

// A master-key file: its whole text, surrounding white space removed.
inline py::object key_from_hex_file(const py::dict &g, const py::object &path) {
    py::object text =
        with(global(g, "open")(path, "r"), [](py::object &f) { return f.attr("read")().attr("strip")(); });
    return key_from_hex(g, text);
}

// `KeyManager.derive_key(password, KeyInfo.from_json(keyfile["keyinfo"]))`, the keyfile
// parsed from its text (json.loads) or read from its file (json.load).
inline py::object key_from_keyfile(const py::dict &g, Keyfile form, const py::object &keyfile,
                                   const py::object &password) {
    py::object json = global(g, "json");
    py::object data = form == Keyfile::text
                          ? json.attr("loads")(keyfile)
                          : with(global(g, "open")(keyfile, "r"), [&](py::object &f) { return json.attr("load")(f); });
    py::object record = global(g, "KeyInfo").attr("from_json")(data[py::str("keyinfo")]);
    return global(g, "KeyManager").attr("derive_key")(password, record);
}

// The key from the first source given. `hex_file` may be null where a caller offers no
// master-key file.
inline py::object choose_key(const py::dict &g, const py::object &hex_text, const py::object &hex_file, Keyfile form,
                             const py::object &keyfile, const py::object &password) {
    if (truth(hex_text)) return key_from_hex(g, hex_text);
    if (hex_file && truth(hex_file)) return key_from_hex_file(g, hex_file);
    return key_from_keyfile(g, form, keyfile, password);
}

}  // namespace native
