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

    py::dict g = m.attr("__dict__");
    py::object str = import_from("builtins", "str"), bytes = import_from("builtins", "bytes"),
               bool_ = import_from("builtins", "bool");
    py::object io = m.attr("io");
    py::object str_or_stream = str | io.attr("BytesIO");
    py::object package_type = m.attr("Dict")[py::make_tuple(str, m.attr("Any"))];
    py::object optional_str = m.attr("Optional")[str];

    // The large buffers take the fast paths of native/fastpath.hpp while the names the
    // code uses still stand for these originals; a host that replaces one gets its own
    // called exactly as the plain steps call it.
    py::object builtin_open = import_from("builtins", "open");
    py::object json_dump = import_from("json", "dump"), json_load = import_from("json", "load");
    py::object own_b64e = m.attr("b64e");

    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "FileEncryptor";
    ns["__doc__"] = FILE_ENCRYPTOR_DOC;  // these very characters on every interpreter, not a source layout

    ns["encrypt_file_to_package"] = staticmethod(function(
        MODULE, "FileEncryptor.encrypt_file_to_package",
        {{"input_path", {}, str_or_stream}, {"output_path", {}, str}, {"master_key", {}, bytes}},
        [g, builtin_open, json_dump, own_b64e](Args &a) {
            py::object &input_path = a[0], &output_path = a[1], &master_key = a[2];
            py::object data;
            fast::Buffer buf;    // the bytes the cipher works on, ours alone
            bool owned = false;  // the input was read into buf
            int is_stream = PyObject_IsInstance(input_path.ptr(), global(g, "io").attr("BytesIO").ptr());
            if (is_stream < 0) throw py::error_already_set();
            py::object open = is_stream ? py::object() : global(g, "open");
            if (is_stream) {
                data = input_path.attr("read")();
            } else if (open.is(builtin_open)) {
                fast::read_file(input_path, buf);
                owned = true;
            } else {
                data = with(open(input_path, "rb"), [](py::object &f) { return f.attr("read")(); });
            }
            check_signals();

            py::object AES = global(g, "AES");
            py::object cipher = AES.attr("new")(master_key, AES.attr("MODE_GCM"));
            py::object ciphertext, tag;
            bool in_buf = owned || PyBytes_CheckExact(data.ptr()) || PyByteArray_CheckExact(data.ptr());
            if (in_buf) {
                // encrypt_and_digest(data) is encrypt(data) then digest(); with `output=` the
                // ciphertext goes into our buffer, in place where it holds the input.
                if (!owned) buf.allocate(static_cast<size_t>(py::len(data)));
                py::object out = buf.view();
                try {
                    cipher.attr("encrypt")(owned ? out : data, py::arg("output") = out);
                } catch (...) {
                    buf.done(out);
                    throw;
                }
                buf.done(out);
                data = py::object();
                tag = cipher.attr("digest")();
            } else {
                py::object sealed = cipher.attr("encrypt_and_digest")(data);
                data = py::object();
                ciphertext = sealed[py::int_(0)];
                tag = sealed[py::int_(1)];
            }

            // The cipher goes now: its finaliser is Python code, in which a pending Ctrl-C would
            // be raised and ignored.
            py::object nonce = cipher.attr("nonce");
            check_signals();
            cipher = py::object();

            py::object b64e = global(g, "b64e");
            py::dict package;
            package["version"] = py::int_(1);
            package["cipher"] = py::str("AES-GCM");
            package["nonce"] = b64e(nonce);
            package["tag"] = b64e(tag);
            if (!in_buf) {
                package["ciphertext"] = b64e(ciphertext);
                ciphertext = py::object();
            } else if (b64e.is(own_b64e)) {
                // The text is made from the buffer's end, whose pages go back as it grows.
                package["ciphertext"] = fast::b64encode_consuming(buf);
            } else {
                ciphertext = buf.to_bytes();
                buf.release();
                package["ciphertext"] = b64e(ciphertext);
                ciphertext = py::object();
            }

            // The output may be the input itself: its text is made whole before the file is
            // touched, and the writer replaces the file only once the text is on disk.
            if (truth(output_path)) {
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
            return py::object(package);
        }));

    ns["decrypt_package_to_memory"] = staticmethod(function(
        MODULE, "FileEncryptor.decrypt_package_to_memory", {{"package", {}, package_type}, {"master_key", {}, bytes}},
        [g](Args &a) {
            py::object &package = a[0], &master_key = a[1];
            py::object b64d = global(g, "b64d");
            py::object nonce = b64d(package["nonce"]);
            py::object tag = b64d(package["tag"]);
            py::object ciphertext = b64d(package["ciphertext"]);
            py::object AES = global(g, "AES");
            py::object cipher = AES.attr("new")(master_key, AES.attr("MODE_GCM"), py::arg("nonce") = nonce);
            // decrypt_and_verify is decrypt then verify; a decoded ciphertext that only we
            // hold becomes the plaintext in place, and goes with the error if the tag fails.
            py::object view = fast::private_bytes_view(ciphertext);
            if (view.is_none()) return cipher.attr("decrypt_and_verify")(ciphertext, tag);
            cipher.attr("decrypt")(view, py::arg("output") = view);
            cipher.attr("verify")(tag);
            view.attr("release")();
            return ciphertext;
        },
        {}, bytes));

    ns["load_package_from_file"] = staticmethod(function(
        MODULE, "FileEncryptor.load_package_from_file", {{"path", {}, str}},
        [g, builtin_open, json_load](Args &a) {
            py::object load = global(g, "json").attr("load");
            py::object open = global(g, "open");
            bool fast_load = load.is(json_load) && open.is(builtin_open);
            return with(open(a[0], "r", py::arg("encoding") = "utf-8"), [&](py::object &f) {
                return fast_load ? fast::load_package(f, load) : load(f);
            });
        },
        {}, package_type));

    ns["decrypt_file_with_keyfile"] = staticmethod(function(
        MODULE, "FileEncryptor.decrypt_file_with_keyfile",
        {{"encrypted_path", {}, str},
         {"keyfile_content", py::none(), optional_str},
         {"password", py::none(), optional_str},
         {"return_bytes_io", py::bool_(false), bool_},
         {"master_key_content", py::none(), optional_str},
         {"master_key_file", py::none(), optional_str}},
        [g](Args &a) {
            py::object &encrypted_path = a[0], &keyfile_content = a[1], &password = a[2], &return_bytes_io = a[3],
                       &master_key_content = a[4], &master_key_file = a[5];
            py::object key = choose_key(g, master_key_content, master_key_file, Keyfile::text, keyfile_content, password);
            py::object encryptor = global(g, "FileEncryptor");
            py::object package = encryptor.attr("load_package_from_file")(encrypted_path);
            py::object data = encryptor.attr("decrypt_package_to_memory")(package, key);
            if (truth(return_bytes_io)) return global(g, "io").attr("BytesIO")(data);
            return data;
        },
        source_doc(DECRYPT_WITH_KEYFILE_DOC), bytes));

    m.attr("FileEncryptor") = import_from("builtins", "type")("FileEncryptor", py::tuple(), ns);
}

}  // namespace

NATIVE_MODULE(vantorel_encryption_module, "vantorel.encryption", nullptr, body);
