// vantorel.encryption: the package document (AES-GCM under the master key, as JSON) and
// `FileEncryptor`, which writes, loads and decrypts it.
//
// Names the module's code uses are looked up in its globals when a function runs, as
// Python code does; `KeyInfo`, `KeyManager` and `FileEncryptor` itself are reached through
// their Python objects.
#include "native/fastpath.hpp"
#include "native/files.hpp"
#include "native/function.hpp"
#include "native/key_source.hpp"
#include "native/interrupts.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

namespace {

using namespace native;

const char *const MODULE = "vantorel.encryption";

// Class docstring of FileEncryptor, as written in the class body.
const char *const FILE_ENCRYPTOR_DOC =
    "\n"
    "    使用 master_key 对文件进行 AES-GCM 加密/解密。\n"
    "    输出文件格式（JSON包装，方便传输）:\n"
    "    {\n"
    "      \"version\": 1,\n"
    "      \"cipher\": \"AES-GCM\",\n"
    "      \"nonce\": base64,\n"
    "      \"tag\": base64,\n"
    "      \"ciphertext\": base64\n"
    "    }\n"
    "    ";

// Docstring of decrypt_file_with_keyfile, as written in the method body.
const char *const DECRYPT_WITH_KEYFILE_DOC =
    "\n"
    "        便捷方法：直接从 keyfile 的内容解密文件。\n"
    "\n"
    "        参数:\n"
    "            encrypted_path: 加密文件（JSON 包装）的路径\n"
    "            keyfile_content: keyfile 的 JSON 文本内容\n"
    "            password: keyfile 对应的密码\n"
    "            return_bytes_io: 是否以 io.BytesIO 的形式返回结果\n"
    "            master_key_content: 十六进制文本形式的 master_key，给出时优先使用\n"
    "            master_key_file: 保存十六进制 master_key 的文件路径\n"
    "\n"
    "        返回:\n"
    "            return_bytes_io 为 False 时返回解密后的 bytes；\n"
    "            return_bytes_io 为 True 时返回包含解密内容的 io.BytesIO 对象\n"
    "\n"
    "        异常:\n"
    "            解密过程中出现其他错误时抛出异常\n"
    "        ";

// ---- FileEncryptor.encrypt_file_to_package, in its steps

// What the steps hand on, from the input to the package.
struct Sealing {
    fast::Buffer buf;     // the bytes the cipher works on, ours alone
    bool owned = false;   // the input was read into buf
    bool in_buf = false;  // the ciphertext is in buf
    py::object data;      // the input, where it was not read into buf
    py::object ciphertext, tag, nonce;
};

// The names the large buffers take fast paths for (native/fastpath.hpp), as they stood
// when the module was made: while the module's names still stand for these, the fast
// path runs; a host that replaces one gets its own called exactly as the plain steps
// call it.
struct EncryptFileToPackage {
    py::object builtin_open, json_dump, own_b64e;

    // encrypt_file_to_package(input_path: str | io.BytesIO, output_path: str, master_key: bytes)
    py::object operator()(const py::dict &g, py::object input_path, py::object output_path,
                          py::object master_key) const;

    void read_input(const py::dict &g, const py::object &input_path, Sealing &s) const;
    void seal(const py::dict &g, const py::object &master_key, Sealing &s) const;
    py::dict build_package(const py::dict &g, Sealing &s) const;
    void write_package(const py::dict &g, const py::object &output_path, const py::dict &package) const;
};

py::object EncryptFileToPackage::operator()(const py::dict &g, py::object input_path, py::object output_path,
                                            py::object master_key) const {
    Sealing s;
    read_input(g, input_path, s);
    check_signals();
    seal(g, master_key, s);
    py::dict package = build_package(g, s);
    if (truth(output_path)) write_package(g, output_path, package);
    return std::move(package);
}

// The whole input: a stream's read(), our own reader into the buffer while `open` is the
// built-in one, else the module's `open` as the plain code calls it.
void EncryptFileToPackage::read_input(const py::dict &g, const py::object &input_path, Sealing &s) const {
    int is_stream = PyObject_IsInstance(input_path.ptr(), global(g, "io").attr("BytesIO").ptr());
    if (is_stream < 0) throw py::error_already_set();
    py::object open = is_stream ? py::object() : global(g, "open");
    if (is_stream) {
        s.data = input_path.attr("read")();
    } else if (open.is(builtin_open)) {
        fast::read_file(input_path, s.buf);
        s.owned = true;
    } else {
        s.data = with(open(input_path, "rb"), [](py::object &f) { return f.attr("read")(); });
    }
}

// AES-GCM under the master key; the plaintext is let go as soon as it is encrypted.
void EncryptFileToPackage::seal(const py::dict &g, const py::object &master_key, Sealing &s) const {
    py::object AES = global(g, "AES");
    py::object cipher = AES.attr("new")(master_key, AES.attr("MODE_GCM"));
    s.in_buf = s.owned || PyBytes_CheckExact(s.data.ptr()) || PyByteArray_CheckExact(s.data.ptr());
    if (s.in_buf) {
        // encrypt_and_digest(data) is encrypt(data) then digest(); with `output=` the
        // ciphertext goes into our buffer, in place where it holds the input.
        if (!s.owned) s.buf.allocate(static_cast<size_t>(py::len(s.data)));
        py::object out = s.buf.view();
        try {
            cipher.attr("encrypt")(s.owned ? out : s.data, py::arg("output") = out);
        } catch (...) {
            s.buf.done(out);
            throw;
        }
        s.buf.done(out);
        s.data = py::object();
        s.tag = cipher.attr("digest")();
    } else {
        py::object sealed = cipher.attr("encrypt_and_digest")(s.data);
        s.data = py::object();
        s.ciphertext = sealed[py::int_(0)];
        s.tag = sealed[py::int_(1)];
    }

    // The cipher goes now: its finaliser is Python code, in which a pending Ctrl-C would
    // be raised and ignored.
    s.nonce = cipher.attr("nonce");
    check_signals();
    cipher = py::object();
}

// The package document; the ciphertext's bytes go as soon as its text exists.
py::dict EncryptFileToPackage::build_package(const py::dict &g, Sealing &s) const {
    py::object b64e = global(g, "b64e");
    py::dict package;
    package["version"] = py::int_(1);
    package["cipher"] = py::str("AES-GCM");
    package["nonce"] = b64e(s.nonce);
    package["tag"] = b64e(s.tag);
    if (!s.in_buf) {
        package["ciphertext"] = b64e(s.ciphertext);
        s.ciphertext = py::object();
    } else if (b64e.is(own_b64e)) {
        // The text is made from the buffer's end, whose pages go back as it grows.
        package["ciphertext"] = fast::b64encode_consuming(s.buf);
    } else {
        s.ciphertext = s.buf.to_bytes();
        s.buf.release();
        package["ciphertext"] = b64e(s.ciphertext);
        s.ciphertext = py::object();
    }
    return package;
}

// The output may be the input itself: its text is made whole before the file is touched,
// and the writer replaces the file only once the text is on disk.
void EncryptFileToPackage::write_package(const py::dict &g, const py::object &output_path,
                                         const py::dict &package) const {
    py::object dump = global(g, "json").attr("dump");
    std::string head, tail;
    py::object text;
    Content content;
    if (dump.is(json_dump) && fast::package_text(package, fast::one_line, head, text, tail)) {
        // The very text of json.dump, written from the base64 str where it lies.
        content.add(head);
        content.add_ascii(text);
        content.add(tail);
    } else {
        add_text(content, py::str("utf-8"), [&](py::object &f) { dump(package, f); });
    }
    write_file(output_path, content);
}

// ---- the other operations of FileEncryptor

// decrypt_package_to_memory(package: Dict[str, Any], master_key: bytes) -> bytes
py::object decrypt_package_to_memory(const py::dict &g, py::object package, py::object master_key) {
    py::object b64d = global(g, "b64d");
    py::object nonce = b64d(package["nonce"]);
    py::object tag = b64d(package["tag"]);
    py::object ciphertext = b64d(package["ciphertext"]);
    py::object AES = global(g, "AES");
    py::object cipher = AES.attr("new")(master_key, AES.attr("MODE_GCM"), py::arg("nonce") = nonce);
    // decrypt_and_verify is decrypt then verify; a decoded ciphertext that only we hold
    // becomes the plaintext in place, and goes with the error if the tag fails.
    py::object view = fast::private_bytes_view(ciphertext);
    if (view.is_none()) return cipher.attr("decrypt_and_verify")(ciphertext, tag);
    cipher.attr("decrypt")(view, py::arg("output") = view);
    cipher.attr("verify")(tag);
    view.attr("release")();
    return ciphertext;
}

// load_package_from_file(path: str) -> Dict[str, Any]; our own reader while `json.load`
// and `open` are the originals.
struct LoadPackageFromFile {
    py::object builtin_open, json_load;

    py::object operator()(const py::dict &g, py::object path) const {
        py::object load = global(g, "json").attr("load");
        py::object open = global(g, "open");
        bool fast_load = load.is(json_load) && open.is(builtin_open);
        return with(open(path, "r", py::arg("encoding") = "utf-8"),
                    [&](py::object &f) { return fast_load ? fast::load_package(f, load) : load(f); });
    }
};

// decrypt_file_with_keyfile(encrypted_path, keyfile_content=None, password=None,
//                           return_bytes_io=False, master_key_content=None, master_key_file=None) -> bytes
py::object decrypt_file_with_keyfile(const py::dict &g, py::object encrypted_path, py::object keyfile_content,
                                     py::object password, py::object return_bytes_io, py::object master_key_content,
                                     py::object master_key_file) {
    py::object key = choose_key(g, master_key_content, master_key_file, Keyfile::text, keyfile_content, password);
    py::object encryptor = global(g, "FileEncryptor");
    py::object package = encryptor.attr("load_package_from_file")(encrypted_path);
    py::object data = encryptor.attr("decrypt_package_to_memory")(package, key);
    if (truth(return_bytes_io)) return global(g, "io").attr("BytesIO")(data);
    return data;
}

void body(py::module_ &m) {
    // The module's imports, in their order.
    m.attr("json") = import("json");
    m.attr("Dict") = import_from("typing", "Dict");
    m.attr("Any") = import_from("typing", "Any");
    m.attr("Optional") = import_from("typing", "Optional");
    m.attr("io") = import("io");
    m.attr("AES") = import_from("Crypto.Cipher", "AES");
    m.attr("b64e") = import_from("vantorel.utilities", "b64e");
    m.attr("b64d") = import_from("vantorel.utilities", "b64d");
    m.attr("KeyInfo") = import_from("vantorel.keymanager", "KeyInfo");
    m.attr("KeyManager") = import_from("vantorel.keymanager", "KeyManager");

    py::object str = import_from("builtins", "str"), bytes = import_from("builtins", "bytes"),
               bool_ = import_from("builtins", "bool");
    py::object str_or_stream = str | m.attr("io").attr("BytesIO");
    py::object package_type = m.attr("Dict")[py::make_tuple(str, m.attr("Any"))];
    py::object optional_str = m.attr("Optional")[str];
    py::object builtin_open = import_from("builtins", "open");
    py::object json_dump = import_from("json", "dump"), json_load = import_from("json", "load");

    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "FileEncryptor";
    ns["__doc__"] = FILE_ENCRYPTOR_DOC;  // these very characters on every interpreter, not a source layout
    ns["encrypt_file_to_package"] = staticmethod(function(
        m, "FileEncryptor.encrypt_file_to_package", EncryptFileToPackage{builtin_open, json_dump, m.attr("b64e")},
        param("input_path", str_or_stream), param("output_path", str), param("master_key", bytes)));
    ns["decrypt_package_to_memory"] =
        staticmethod(function(m, "FileEncryptor.decrypt_package_to_memory", decrypt_package_to_memory,
                              param("package", package_type), param("master_key", bytes), returns(bytes)));
    ns["load_package_from_file"] =
        staticmethod(function(m, "FileEncryptor.load_package_from_file", LoadPackageFromFile{builtin_open, json_load},
                              param("path", str), returns(package_type)));
    ns["decrypt_file_with_keyfile"] = staticmethod(function(
        m, "FileEncryptor.decrypt_file_with_keyfile", decrypt_file_with_keyfile, param("encrypted_path", str),
        param("keyfile_content", optional_str) = py::none(), param("password", optional_str) = py::none(),
        param("return_bytes_io", bool_) = false, param("master_key_content", optional_str) = py::none(),
        param("master_key_file", optional_str) = py::none(), source_doc(DECRYPT_WITH_KEYFILE_DOC), returns(bytes)));
    m.attr("FileEncryptor") = import_from("builtins", "type")("FileEncryptor", py::tuple(), ns);
}

}  // namespace

NATIVE_MODULE(vantorel_encryption_module, "vantorel.encryption", nullptr, body);
