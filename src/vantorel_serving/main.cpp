// vantorel_serving.main: the key management service, a FastAPI application.
//
// Importing the module builds `app`, makes `tmp/` in the working directory, applies the
// working directory's `.env`, reads the default master key from VANTORELL_MASTER_KEY and
// registers the routes. `run()` serves it with uvicorn on port 9008; running the module
// as the main module (`python -m vantorel_serving.main`) calls it.
//
// The handlers are native functions marked as coroutine functions: FastAPI reads their
// parameters from `__signature__` and awaits them on the event loop. Calling one gives a
// native coroutine (native/awaitable.hpp) that awaits the upload's `read()` and goes on
// in C++. Every name a handler uses that the module's imports bind (the core classes
// included) is looked up in the module's globals when the request runs, as a function
// defined in the module would.
#include "native/fastpath.hpp"
#include "native/awaitable.hpp"
#include "native/function.hpp"
#include "native/key_source.hpp"
#include "native/loader.hpp"
#include "native/statements.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace native;

const char *const example_key = "8acf1fc7161eb98369e39f90b2bfdbdeab97ef06494df1628a648838288bcc70";

// `from module import a, b, ...` into the module's globals.
void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::dict g = m.attr("__dict__");
    std::vector<py::object> values = from_import(g, module, names);
    size_t i = 0;
    for (const char *name : names) g[name] = values[i++];
}

// The keyed routes' guard: an exception of the Exception family raised in `body`
// becomes HTTPException(status_code=500, detail=str(exc)), raised while it is handled.
template <class Body>
Step guarded(const py::dict &g, Body &&body) {
    return catch_exception(std::forward<Body>(body), [&](py::object caught) -> Step {
        py::object http_exception = global(g, "HTTPException");
        raise_in_context(http_exception(py::arg("status_code") = 500, py::arg("detail") = py::str(caught)), caught);
    });
}

// After `failure`: close `file` (as leaving a `with` block would) and remove `path`. An
// exception that either raises replaces the failure and carries the one before it as its
// context, as one raised in an `except` block would; the removal is tried in any case.
void close_and_remove(const py::error_already_set &failure, const py::object &file, const py::object &os,
                      const py::object &path) {
    std::optional<py::error_already_set> reported;
    auto attempt = [&](auto &&action) {
        try {
            action();
        } catch (py::error_already_set &e) {
            const py::error_already_set &before = reported ? *reported : failure;
            PyException_SetContext(e.value().ptr(), before.value().inc_ref().ptr());
            reported = e;
        }
    };
    attempt([&] { file.attr("close")(); });
    attempt([&] { os.attr("unlink")(path); });
    if (reported) throw *reported;
}

// The content of a download: the in-memory stream read in blocks of 1 MiB. (Iterating
// the stream itself gives its lines, and the framework hands every piece of a synchronous
// iterator to a worker thread: binary data would go out a few hundred bytes at a time.)
py::object in_blocks(const py::object &stream) {
    py::object read = import_from("functools", "partial")(stream.attr("read"), 1 << 20);
    return import_from("builtins", "iter")(read, py::bytes());
}

py::dict download_headers(const char *filename) {
    py::dict headers;
    headers["Content-Disposition"] = std::string("attachment; filename=") + filename;
    headers["Cache-Control"] = "no-cache";
    return headers;
}

// `async def name(...)` registered with `register_route` (app.post(...) or app.get(...)),
// the module's name bound to what the registration returns. `op` returns the coroutine.
template <class Op, class... Extras>
void route(py::module_ &m, py::object register_route, const std::string &name, Op op, Extras &&...extras) {
    py::object handler = function(m, name, std::move(op), std::forward<Extras>(extras)...);
    mark_coroutine_function(handler);
    m.attr(name.c_str()) = register_route(handler);
}

// ---- module set-up

// `.env`: python-dotenv's own search, started from the working directory (the default
// search starts from the calling source file, which a native module does not have).
// Without python-dotenv nothing is read; a `dotenv` module that lacks these names
// (another distribution's) fails the import as the statement does.
void load_env_file(const py::dict &g) {
    try {
        auto names = from_import(g, "dotenv", {"load_dotenv", "find_dotenv"});
        py::object load_dotenv = names[0], find_dotenv = names[1];
        load_dotenv(find_dotenv(py::arg("usecwd") = true), py::arg("override") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

// MASTER_KEY_CONTENT, the key of requests that bring none: unset, or 64 characters.
void read_default_key(py::module_ &m) {
    m.attr("MASTER_KEY_CONTENT") = m.attr("os").attr("getenv")("VANTORELL_MASTER_KEY", py::none());
    py::object master_key_content = m.attr("MASTER_KEY_CONTENT");
    if (!master_key_content.is_none() && py::len(master_key_content) != 64) {
        std::string message = std::string("FATAL: 环境变量 VANTORELL_MASTER_KEY 未设置或格式错误！\n") +
                              "       必须是 64 位十六进制字符串（32 字节）。\n" + "       示例：" + example_key;
        PyErr_SetObject(PyExc_RuntimeError, py::str(message).ptr());
        throw py::error_already_set();
    }
}

void define_models(py::module_ &m) {
    py::object create_model = import_from("pydantic", "create_model");
    py::object str = import_from("builtins", "str"), int_ = import_from("builtins", "int");
    py::object module_name = m.attr("__name__");
    m.attr("GenerateKeyfileRequest") = create_model("GenerateKeyfileRequest", py::arg("__module__") = module_name,
                                                    py::arg("password") = py::make_tuple(str, py::ellipsis()),
                                                    py::arg("iterations") = py::make_tuple(int_, 200000));
    m.attr("GenerateKeyfileResponse") = create_model("GenerateKeyfileResponse", py::arg("__module__") = module_name,
                                                     py::arg("keyfile_content") = py::make_tuple(str, py::ellipsis()),
                                                     py::arg("master_key") = py::make_tuple(str, py::ellipsis()));
}

// ---- base64 helpers

py::object base64_encode_bytes(const py::dict &g, py::object data) {
    return global(g, "base64").attr("b64encode")(data).attr("decode")("utf-8");
}

py::object base64_decode_string(const py::dict &g, py::object data) {
    return global(g, "base64").attr("b64decode")(data.attr("encode")("utf-8"));
}

// ---- routes

// The JSON functions of the standard module as they were when the module was imported:
// the package text is made by native/fastpath.hpp only while the module's `json` still
// stands for them, and the text is the very one they give.
struct StandardJson {
    py::object dumps = import_from("json", "dumps");
    py::object loads = import_from("json", "loads");
    py::object dump = import_from("json", "dump");
};

py::object generate_keyfile(const py::dict &g, py::object request) {
    return coroutine(
        [g, request] {
            return guarded(g, [&]() -> Step {
                auto [keyinfo, master_key] =
                    unpack2(global(g, "KeyManager")
                                .attr("generate_keyinfo")(request.attr("password"), request.attr("iterations")));
                py::dict keyfile_data;
                keyfile_data["keyinfo"] = keyinfo.attr("to_json")();
                keyfile_data["created_at"] = utc_now_iso(g);
                return finish(global(g, "GenerateKeyfileResponse")(
                    py::arg("keyfile_content") = global(g, "json").attr("dumps")(keyfile_data),
                    py::arg("master_key") = master_key.attr("hex")()));
            });
        },
        "generate_keyfile");
}

struct EncryptFile : Steps<EncryptFile> {
    py::dict g;
    py::object file, password, keyfile_content, master_key_content;
    py::object std_dumps;

    auto members() { return std::tie(g, file, password, keyfile_content, master_key_content, std_dumps); }

    Step start() {
        return guarded(g, [&] {
            if (!truth(master_key_content) && !(truth(password) && truth(keyfile_content)))
                master_key_content = global(g, "MASTER_KEY_CONTENT");
            return await_then(file.attr("read")(), next(&EncryptFile::after_read));
        });
    }

    Step after_read(Outcome &read) {
        return guarded(g, [&]() -> Step {
            py::object file_content = read.get();
            read.value = py::object();  // each large buffer is let go once used
            py::object master_key =
                choose_key(g, master_key_content, py::object(), Keyfile::text, keyfile_content, password);
            py::object file_content_io = global(g, "BytesIO")(file_content);
            file_content = py::object();
            py::object encrypted_package =
                global(g, "FileEncryptor").attr("encrypt_file_to_package")(file_content_io, py::none(), master_key);
            file_content_io = py::object();
            // json.dumps(package, indent=2).encode("utf-8"), made straight as bytes.
            py::object dumps = global(g, "json").attr("dumps"), text;
            std::string head, tail;
            py::object body;
            if (dumps.is(std_dumps) && fast::package_text(encrypted_package, fast::indented, head, text, tail))
                body = fast::package_bytes(head, text, tail);
            else
                body = dumps(encrypted_package, py::arg("indent") = 2).attr("encode")("utf-8");
            text = encrypted_package = py::object();
            py::object output = global(g, "BytesIO")(body);
            return finish(global(g, "StreamingResponse")(in_blocks(output), py::arg("media_type") = "application/json",
                                                         py::arg("headers") = download_headers("model.enc")));
        });
    }
};

struct EncryptFileRoute {
    StandardJson json;
    py::object operator()(const py::dict &g, py::object file, py::object password, py::object keyfile_content,
                          py::object master_key_content) const {
        return EncryptFile::run("encrypt_file", g, std::move(file), std::move(password), std::move(keyfile_content),
                                std::move(master_key_content), json.dumps);
    }
};

// json.dump(json.loads(content), file): a package in one of the system's layouts is
// parsed and written straight from its strs, anything else by the JSON functions
// themselves (the module's `json`, when it no longer is the standard one).
void copy_package(py::object content, const py::object &file, const py::object &json, const py::object &std_loads,
                  const py::object &std_dump) {
    py::object loads = json.attr("loads"), dump = json.attr("dump");
    bool plain_json = loads.is(std_loads) && dump.is(std_dump);
    py::object parsed;
    if (plain_json && PyBytes_CheckExact(content.ptr()))
        parsed =
            fast::parse_package(PyBytes_AS_STRING(content.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(content.ptr())));
    if (!parsed) parsed = loads(content);
    content = py::object();  // the upload is let go before the copy is written
    std::string head, tail;
    py::object text;
    if (plain_json && fast::package_text(parsed, fast::one_line, head, text, tail)) {
        py::object buffer = file.attr("buffer");
        fast::write_package_text(buffer, head, text, tail);
    } else {
        dump(parsed, file);
    }
}

struct DecryptFile : Steps<DecryptFile> {
    py::dict g;
    py::object file, password, keyfile_content, master_key_content;
    py::object std_loads, std_dump;

    auto members() { return std::tie(g, file, password, keyfile_content, master_key_content, std_loads, std_dump); }

    Step start() {
        return guarded(g, [&] { return await_then(file.attr("read")(), next(&DecryptFile::after_read)); });
    }

    Step after_read(Outcome &read) {
        return guarded(g, [&]() -> Step {
            py::object encrypted_content = read.get();
            read.value = py::object();  // each large buffer is let go once used
            py::object json = global(g, "json"), os = global(g, "os");
            py::object temp_enc_file =
                import("tempfile")
                    .attr("NamedTemporaryFile")(py::arg("mode") = "w+", py::arg("suffix") = ".enc",
                                                py::arg("delete") = false);
            // From here on the file exists: it is removed on every path.
            py::object temp_enc_file_path = temp_enc_file.attr("name");
            py::object response;
            try {
                copy_package(std::move(encrypted_content), temp_enc_file, json, std_loads, std_dump);
                temp_enc_file.attr("close")();
                if (master_key_content.is_none() && keyfile_content.is_none())
                    master_key_content = global(g, "MASTER_KEY_CONTENT");
                py::object plain_bytes =
                    global(g, "FileEncryptor")
                        .attr("decrypt_file_with_keyfile")(py::arg("encrypted_path") = temp_enc_file_path,
                                                           py::arg("password") = password,
                                                           py::arg("keyfile_content") = keyfile_content,
                                                           py::arg("master_key_content") = master_key_content);
                response = global(g, "StreamingResponse")(in_blocks(global(g, "BytesIO")(plain_bytes)),
                                                          py::arg("media_type") = "application/octet-stream",
                                                          py::arg("headers") = download_headers("model_decrypted.pt"));
            } catch (py::error_already_set &failure) {
                close_and_remove(failure, temp_enc_file, os, temp_enc_file_path);
                throw;
            }
            os.attr("unlink")(temp_enc_file_path);
            return finish(response);
        });
    }
};

struct DecryptFileRoute {
    StandardJson json;
    py::object operator()(const py::dict &g, py::object file, py::object password, py::object keyfile_content,
                          py::object master_key_content) const {
        return DecryptFile::run("decrypt_file", g, std::move(file), std::move(password), std::move(keyfile_content),
                                std::move(master_key_content), json.loads, json.dump);
    }
};

py::object health_check() {
    return coroutine(
        [] {
            py::dict answer;
            answer["status"] = "ok";
            return finish(answer);
        },
        "health_check");
}

void run(const py::dict &g) {
    py::object uvicorn = import("uvicorn");
    uvicorn.attr("run")(global(g, "app"), py::arg("host") = "0.0.0.0", py::arg("port") = 9008);
}

const char *const ENCRYPT_FILE_DOC =
    "\n"
    "    Encrypt file with either:\n"
    "    1. master_key_content, or\n"
    "    2. password and keyfile_content\n"
    "\n"
    "    Accepts a file to encrypt and returns the encrypted file.\n"
    "    ";

const char *const DECRYPT_FILE_DOC =
    "\n"
    "    Decrypt file with either:\n"
    "    1. master_key_content, or\n"
    "    2. password and keyfile_content\n"
    "\n"
    "    Accepts the encrypted file as an upload instead of relying on a file already on the server.\n"
    "    ";

void body(py::module_ &m) {
    // Framework and standard library.
    import_names(m, "fastapi", {"FastAPI", "HTTPException", "UploadFile", "File", "Form"});
    import_names(m, "fastapi.responses", {"StreamingResponse"});
    import_names(m, "pydantic", {"BaseModel"});
    import_names(m, "typing", {"Optional"});
    m.attr("json") = import("json");
    m.attr("os") = import("os");
    m.attr("base64") = import("base64");
    import_names(m, "datetime", {"datetime", "timezone"});
    import_names(m, "io", {"BytesIO"});

    // The core package; the first import initialises `vantorel` itself.
    import_names(m, "vantorel.keymanager", {"KeyManager", "KeyInfo"});
    import_names(m, "vantorel.encryption", {"FileEncryptor"});
    import_names(m, "vantorel.utilities", {"b64e", "b64d"});

    py::dict g = m.attr("__dict__");
    m.attr("app") =
        m.attr("FastAPI")(py::arg("title") = "Vantorel Key Management Service",
                          py::arg("description") = "A FastAPI service for managing model encryption with Vantorel.",
                          py::arg("version") = VANTOREL_VERSION);
    m.attr("os").attr("makedirs")("tmp", py::arg("exist_ok") = true);
    load_env_file(g);
    read_default_key(m);
    define_models(m);

    py::object str = import_from("builtins", "str"), bytes = import_from("builtins", "bytes");
    def(m, "base64_encode_bytes", base64_encode_bytes, param("data", bytes), "Encode bytes to base64 string",
        returns(str));
    def(m, "base64_decode_string", base64_decode_string, param("data", str), "Decode base64 string to bytes",
        returns(bytes));

    py::object app = m.attr("app");
    py::object UploadFile = m.attr("UploadFile"), File = m.attr("File"), Form = m.attr("Form");
    py::object optional_str = m.attr("Optional")[str];
    route(m, app.attr("post")("/generate-keyfile", py::arg("response_model") = m.attr("GenerateKeyfileResponse")),
          "generate_keyfile", generate_keyfile, param("request", m.attr("GenerateKeyfileRequest")),
          "Generate keyfile from password");
    route(m, app.attr("post")("/encrypt-file"), "encrypt_file", EncryptFileRoute{},
          param("file", UploadFile) = File(py::ellipsis()), param("password", optional_str) = Form(py::none()),
          param("keyfile_content", optional_str) = Form(py::none()),
          param("master_key_content", optional_str) = Form(py::none()), source_doc(ENCRYPT_FILE_DOC));
    route(m, app.attr("post")("/decrypt-file"), "decrypt_file", DecryptFileRoute{},
          param("file", UploadFile) = File(py::ellipsis()), param("password", optional_str) = Form(py::none()),
          param("keyfile_content", optional_str) = Form(py::none()),
          param("master_key_content", optional_str) = Form(py::none()), source_doc(DECRYPT_FILE_DOC));
    route(m, app.attr("get")("/health"), "health_check", health_check);
    def(m, "run", run, returns(py::none()));

    if (py::str(m.attr("__name__")).cast<std::string>() == "__main__") m.attr("run")();
}

}  // namespace

NATIVE_MODULE(vantorel_serving_main_module, "vantorel_serving.main", nullptr, body);
