// The large buffers of encryption and decryption, handled without needless copies.
//
// A package holds the whole file twice over (its ciphertext, and that ciphertext's base64
// text), so every copy of a buffer costs as much memory as the file itself. The routines
// here keep to one copy of each form at a time:
// - the input is read into memory that only the call holds (pages of its own when it is
//   large), and the cipher works in place in it through pycryptodome's `output=` argument;
// - base64 comes from pybase64: text is decoded straight from its str, and bytes are
//   encoded straight into a str, a large buffer from its end a few megabytes at a time, so
//   that its pages go back to the system as its text grows; the standard library does the
//   work whenever the input is anything but plain regular base64, so results and errors
//   stay the standard library's;
// - the package text is written from those strs where they lie, never assembled again,
//   and a package file in the writer's own layout is read straight into its strs.
// Each fast path gives exactly what the call it stands for gives; anything irregular goes
// to that call itself.
#pragma once

#include "native/interrupts.hpp"
#include "native/py.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace native {
namespace fast {

// ------------------------------------------------------------------ base64

// The pybase64 module, imported when first needed; None when it cannot be imported.
inline py::object pybase64() {
    static PyObject *module = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            module = import("pybase64").release().ptr();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return module ? py::reinterpret_borrow<py::object>(module) : py::none();
}

// Below this many bytes the standard library is as quick, and pybase64 is not even imported.
constexpr Py_ssize_t b64_threshold = 4096;

// `base64.b64encode(b).decode("utf-8")`.
inline py::object b64encode_text(const py::handle &b) {
    if ((PyBytes_CheckExact(b.ptr()) && PyBytes_GET_SIZE(b.ptr()) >= b64_threshold) ||
        (PyByteArray_CheckExact(b.ptr()) && PyByteArray_GET_SIZE(b.ptr()) >= b64_threshold)) {
        py::object p = pybase64();
        if (!p.is_none()) return p.attr("b64encode_as_string")(b);
    }
    return import_from("base64", "b64encode")(b).attr("decode")("utf-8");
}

// `base64.b64decode(s.encode("utf-8"))`: the standard library's lenient decoding. Text of
// whole four-character groups of the standard alphabet, correctly padded, is decoded by
// pybase64 in strict mode; anything it refuses (white space, other characters, misplaced
// padding, non-ASCII text) is decoded, or refused, by the standard library.
inline py::object b64decode_text(const py::handle &s) {
    PyObject *text = s.ptr();
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text) && PyUnicode_GET_LENGTH(text) % 4 == 0 &&
        PyUnicode_GET_LENGTH(text) >= b64_threshold) {
        py::object p = pybase64();
        if (!p.is_none()) {
            try {
                return p.attr("b64decode")(s, py::arg("validate") = true);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
    return import_from("base64", "b64decode")(s.attr("encode")("utf-8"));
}

// ------------------------------------------------------------------ buffers

// A memoryview over the characters of an ASCII str (its UTF-8 bytes, as they lie in the
// object); None for any other object. The view does not keep the str alive.
inline py::object ascii_view(const py::handle &s) {
    if (!PyUnicode_CheckExact(s.ptr()) || !PyUnicode_IS_COMPACT_ASCII(s.ptr())) return py::none();
    return py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(reinterpret_cast<char *>(PyUnicode_DATA(s.ptr())),
                                                                     PyUnicode_GET_LENGTH(s.ptr()), PyBUF_READ));
}

// A writable memoryview over a bytes object that nobody else has seen yet (reference
// count 1: nothing can have hashed or seen it), so that the cipher can work in place in it; None otherwise.
inline py::object private_bytes_view(const py::handle &b) {
    if (!PyBytes_CheckExact(b.ptr()) || Py_REFCNT(b.ptr()) != 1) return py::none();
    return py::reinterpret_steal<py::object>(
        PyMemoryView_FromMemory(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()), PyBUF_WRITE));
}

// A new bytearray of n bytes whose content is not yet set.
inline py::object new_bytearray(Py_ssize_t n) {
    py::object b = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, n));
    if (!b) throw py::error_already_set();
    return b;
}

// Asks the system to map the pages of a large fresh region in one go rather than one
// fault at a time; a system that cannot is simply left to fault them in.
inline void prefault(void *p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (n < (1u << 20)) return;
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

// The bytes of a whole input or of its ciphertext, in memory that only this call holds.
// Large buffers are pages of their own, handed back to the system from the end as soon as
// their base64 text exists; small ones are a bytearray.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { unmap(); }

    // A buffer of n bytes whose content is not yet set.
    void allocate(size_t n) {
        unmap();
        array_ = py::object();
        size_ = n;
        if (n < pages_from) {
            array_ = new_bytearray(static_cast<Py_ssize_t>(n));
            return;
        }
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char *>(p);
        mapped_ = n;
    }

    // Takes over a bytearray that nothing else holds.
    void adopt(py::object array) {
        unmap();
        size_ = static_cast<size_t>(PyByteArray_GET_SIZE(array.ptr()));
        array_ = std::move(array);
    }

    char *data() const { return base_ ? base_ : PyByteArray_AS_STRING(array_.ptr()); }
    size_t size() const { return size_; }
    bool paged() const { return base_ != nullptr; }

    // A writable memoryview over the first n bytes (all of them by default). Release it
    // with done() before the buffer shrinks or goes.
    py::object view(size_t n = SIZE_MAX) const {
        if (n > size_) n = size_;
        PyObject *v = PyMemoryView_FromMemory(data(), static_cast<Py_ssize_t>(n), PyBUF_WRITE);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    // Releases a view; should anything still hold the memory, the pages are never given back.
    void done(py::object &view) {
        try {
            view.attr("release")();
        } catch (py::error_already_set &) {
            leaked_ = true;
        }
        view = py::object();
    }

    // Keeps the first n bytes; the pages wholly past them go back to the system.
    void shrink(size_t n) {
        if (n >= size_) return;
        if (!base_) {
            if (PyByteArray_Resize(array_.ptr(), static_cast<Py_ssize_t>(n)) < 0) throw py::error_already_set();
            size_ = n;
            return;
        }
        size_ = n;
        if (leaked_) return;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t keep = (n + page - 1) / page * page;
        if (keep < mapped_ && munmap(base_ + keep, mapped_ - keep) == 0) mapped_ = keep;
    }

    // The bytearray of a small buffer.
    const py::object &array() const { return array_; }

    // The content as a bytes object (a copy), for code that must be handed bytes.
    py::object to_bytes() const {
        PyObject *b = PyBytes_FromStringAndSize(data(), static_cast<Py_ssize_t>(size_));
        if (!b) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(b);
    }

    void release() {
        unmap();
        array_ = py::object();
        size_ = 0;
    }

    static constexpr size_t pages_from = 1 << 20;

  private:
    void unmap() {
        if (base_ && !leaked_) munmap(base_, mapped_);
        base_ = nullptr;
        mapped_ = 0;
        leaked_ = false;
    }

    char *base_ = nullptr;
    size_t size_ = 0, mapped_ = 0;
    bool leaked_ = false;
    py::object array_;
};

// Large reads go in pieces of this size, with a look for Ctrl-C between them.
constexpr size_t read_piece = 64u << 20;

// Reads `file` (a binary file object) from its position to its end into `buf`, the way
// `file.read()` does. `size_hint` is the number of bytes expected.
inline void read_rest(py::object &file, size_t size_hint, Buffer &buf) {
    buf.allocate(size_hint);
    size_t filled = 0;
    py::object view = buf.view();
    try {
        py::object readinto = file.attr("readinto");
        while (filled < size_hint) {
            check_signals();
            size_t end = size_hint - filled > read_piece ? filled + read_piece : size_hint;
            py::object n = readinto(view[py::slice(static_cast<Py_ssize_t>(filled), static_cast<Py_ssize_t>(end), 1)]);
            Py_ssize_t got = n.is_none() ? 0 : n.cast<Py_ssize_t>();
            if (got <= 0) break;
            filled += static_cast<size_t>(got);
        }
    } catch (...) {
        buf.done(view);
        throw;
    }
    buf.done(view);
    if (filled == size_hint) {
        // The file may have grown since its size was taken: what remains, as read() reads it.
        py::object rest = file.attr("read")();
        if (py::len(rest)) {
            py::object whole = new_bytearray(static_cast<Py_ssize_t>(filled));
            std::memcpy(PyByteArray_AS_STRING(whole.ptr()), buf.data(), filled);
            whole.attr("extend")(rest);
            buf.adopt(std::move(whole));
        }
    } else {
        buf.shrink(filled);
    }
}

// `open(path, "rb")`, read whole and closed, as the interpreter does it, into `buf`.
inline void read_file(const py::object &path, Buffer &buf) {
    py::object file = import_from("builtins", "open")(path, "rb");
    try {
        size_t hint = 0;
        struct stat st;
        int fd = file.attr("fileno")().cast<int>();
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            off_t pos = lseek(fd, 0, SEEK_CUR);
            if (pos >= 0 && st.st_size > pos) hint = static_cast<size_t>(st.st_size - pos);
        }
        read_rest(file, hint, buf);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close")();
}

// `b64encode_text` of the buffer's bytes, giving the buffer up on the way: a large buffer
// is encoded from its end, a few megabytes at a time, each piece copied into the final
// str and its pages handed back at once, so that the bytes and their text are never both
// held whole.
inline py::object b64encode_consuming(Buffer &buf) {
    py::object p = pybase64();
    if (!buf.paged() || p.is_none()) {
        py::object text;
        if (buf.paged()) {
            py::object view = buf.view();
            text = import_from("base64", "b64encode")(view).attr("decode")("utf-8");
            buf.done(view);
        } else {
            text = b64encode_text(buf.array());
        }
        buf.release();
        return text;
    }
    const size_t n = buf.size(), piece = 3u << 20;
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_New(static_cast<Py_ssize_t>((n + 2) / 3 * 4), 127));
    if (!text) throw py::error_already_set();
    char *out = static_cast<char *>(PyUnicode_DATA(text.ptr()));
    py::object encode = p.attr("b64encode");
    for (size_t start = (n - 1) / piece * piece;; start -= piece) {
        check_signals();
        size_t len = n - start < piece ? n - start : piece;
        PyObject *v = PyMemoryView_FromMemory(buf.data() + start, static_cast<Py_ssize_t>(len), PyBUF_READ);
        if (!v) throw py::error_already_set();
        py::object view = py::reinterpret_steal<py::object>(v);
        py::object chunk = encode(view);
        buf.done(view);
        std::memcpy(out + start / 3 * 4, PyBytes_AS_STRING(chunk.ptr()),
                    static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr())));
        buf.shrink(start);
        if (start == 0) break;
    }
    buf.release();
    return text;
}

// ------------------------------------------------------------------ package text

// True when every byte stands for itself inside a JSON string, as the standard library's
// writer writes it (with `ensure_ascii`) and its reader reads it back: printable ASCII,
// but neither the quotation mark nor the backslash.
inline bool json_plain(const unsigned char *p, size_t n) {
    const size_t block = 1 << 16;
    for (size_t at = 0; at < n; at += block) {
        size_t end = at + block < n ? at + block : n;
        unsigned char bad = 0;
        for (size_t i = at; i < end; i++) {
            unsigned char c = p[i];
            bad |= static_cast<unsigned char>((c < 0x20) | (c >= 0x7f) | (c == '"') | (c == '\\'));
        }
        if (bad) return false;
    }
    return true;
}

inline bool json_plain_text(const py::handle &s) {
    return PyUnicode_CheckExact(s.ptr()) && PyUnicode_IS_COMPACT_ASCII(s.ptr()) &&
           json_plain(static_cast<const unsigned char *>(PyUnicode_DATA(s.ptr())),
                      static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
}

// The members of a package document, in the writer's order.
inline const char *const package_members[] = {"version", "cipher", "nonce", "tag", "ciphertext"};

// The two layouts of a package that the system writes: the one line of `json.dump`, and
// the indentation by 2 of the service's download.
struct Layout {
    const char *open;   // before the first member's name
    const char *sep;    // between two members
    const char *close;  // after the last value
};
inline const Layout one_line{"{", ", ", "}"}, indented{"{\n  ", ",\n  ", "\n}"};

// The text of `package` as the standard library's JSON writer lays it out (`json.dumps`
// with the given layout), split around the ciphertext's characters: `head` is everything
// before them, `tail` everything after, and `ciphertext` the str itself. False when the
// package is not a plain package document (a dict with exactly the five members in the
// writer's order, `version` an int, the others strs of characters that need no escape);
// the caller then uses the JSON writer itself.
inline bool package_text(const py::handle &package, const Layout &layout, std::string &head, py::object &ciphertext,
                         std::string &tail) {
    if (!PyDict_CheckExact(package.ptr()) || PyDict_GET_SIZE(package.ptr()) != 5) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    int i = 0;
    head = layout.open;
    while (PyDict_Next(package.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || PyUnicode_CompareWithASCIIString(key, package_members[i]) != 0) return false;
        if (i) head += layout.sep;
        head += '"';
        head += package_members[i];
        head += "\": ";
        if (i == 0) {
            if (!PyLong_CheckExact(value)) return false;
            head += py::str(py::handle(value)).cast<std::string>();
        } else {
            if (!json_plain_text(value)) return false;
            head += '"';
            if (i < 4) {
                head.append(static_cast<const char *>(PyUnicode_DATA(value)), PyUnicode_GET_LENGTH(value));
                head += '"';
            }
        }
        i++;
    }
    ciphertext = py::reinterpret_borrow<py::object>(PyDict_GetItemString(package.ptr(), "ciphertext"));
    tail = std::string("\"") + layout.close;
    return true;
}

// Writes `head`, the characters of `ciphertext` and `tail` to a binary file object.
inline void write_package_text(py::object &file, const std::string &head, const py::object &ciphertext,
                               const std::string &tail) {
    py::object write = file.attr("write");
    write(py::bytes(head));
    py::object view = ascii_view(ciphertext);
    write(view);
    view.attr("release")();
    write(py::bytes(tail));
}

// The package text in one new bytes object (for a download).
inline py::object package_bytes(const std::string &head, const py::object &ciphertext, const std::string &tail) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(ciphertext.ptr());
    auto total = static_cast<Py_ssize_t>(head.size() + tail.size()) + n;
    py::object out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, total));
    if (!out) throw py::error_already_set();
    char *p = PyBytes_AS_STRING(out.ptr());
    std::memcpy(p, head.data(), head.size());
    std::memcpy(p + head.size(), PyUnicode_DATA(ciphertext.ptr()), static_cast<size_t>(n));
    std::memcpy(p + head.size() + n, tail.data(), tail.size());
    return out;
}

// ------------------------------------------------------------------ package reading

namespace detail {

// Reads the members before the ciphertext's characters from `p[0..n)` in `layout`:
// `"version": <digits>`, then `"cipher"`, `"nonce"` and `"tag"` as plain strings, then
// `"ciphertext": "`. Fills `values` (version, cipher, nonce, tag) and returns the length
// of the head, or 0 when the text is not of that form.
inline size_t parse_head(const char *p, size_t n, const Layout &layout, py::object values[4]) {
    size_t at = 0;
    auto take = [&](const char *lit) {
        size_t len = std::strlen(lit);
        if (n - at < len || std::memcmp(p + at, lit, len) != 0) return false;
        at += len;
        return true;
    };
    if (!take(layout.open)) return 0;
    for (int i = 0; i < 5; i++) {
        if (i && !take(layout.sep)) return 0;
        if (!take("\"") || !take(package_members[i]) || !take("\": ")) return 0;
        if (i == 0) {
            size_t start = at;
            while (at < n && p[at] >= '0' && p[at] <= '9' && at - start < 18) at++;
            size_t len = at - start;
            if (len == 0 || (len > 1 && p[start] == '0') || at >= n || (p[at] >= '0' && p[at] <= '9')) return 0;
            values[0] =
                py::reinterpret_steal<py::object>(PyLong_FromString(std::string(p + start, len).c_str(), nullptr, 10));
            if (!values[0]) throw py::error_already_set();
        } else {
            if (!take("\"")) return 0;
            if (i == 4) return at;
            size_t start = at;
            while (at < n && p[at] != '"') at++;
            if (at >= n || !json_plain(reinterpret_cast<const unsigned char *>(p + start), at - start)) return 0;
            values[i] = py::reinterpret_steal<py::object>(PyUnicode_DecodeASCII(p + start, at - start, nullptr));
            if (!values[i]) throw py::error_already_set();
            at++;
        }
    }
    return 0;
}

// A new ASCII str of n characters whose content is not yet set.
inline py::object new_ascii(Py_ssize_t n) {
    py::object s = py::reinterpret_steal<py::object>(PyUnicode_New(n, 127));
    if (!s) throw py::error_already_set();
    return s;
}

inline py::object make_package(py::object values[4], py::object ciphertext) {
    py::dict package;
    for (int i = 0; i < 4; i++) package[package_members[i]] = values[i];
    package["ciphertext"] = ciphertext;
    return std::move(package);
}

}  // namespace detail

// What `json.loads` returns for `data` (bytes-like), when the text is a package in one of
// the system's layouts; a null object otherwise (the caller then calls the JSON reader).
inline py::object parse_package(const char *p, size_t n) {
    for (const Layout *layout : {&one_line, &indented}) {
        py::object values[4];
        size_t head = detail::parse_head(p, n, *layout, values);
        if (!head) continue;
        std::string tail = std::string("\"") + layout->close;
        if (n - head < tail.size() || std::memcmp(p + n - tail.size(), tail.data(), tail.size()) != 0) continue;
        size_t len = n - head - tail.size();
        if (!json_plain(reinterpret_cast<const unsigned char *>(p + head), len)) return py::object();
        py::object ciphertext = detail::new_ascii(static_cast<Py_ssize_t>(len));
        prefault(PyUnicode_DATA(ciphertext.ptr()), len);
        std::memcpy(PyUnicode_DATA(ciphertext.ptr()), p + head, len);
        return detail::make_package(values, ciphertext);
    }
    return py::object();
}

// `json_load(file)` (the standard `json.load`) for a text file object that `open` has
// just opened on a package file: the package read straight into its strs when the file
// is a regular file in one of the system's layouts, else the JSON reader on the same file
// object, rewound.
inline py::object load_package(py::object &file, const py::object &json_load) {
    struct stat st;
    py::object raw = file.attr("buffer");
    int fd = file.attr("fileno")().cast<int>();
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16 || lseek(fd, 0, SEEK_CUR) != 0)
        return json_load(file);
    const size_t size = static_cast<size_t>(st.st_size);
    // The head (members before the ciphertext) is short; read enough for it and parse it.
    const size_t probe = size < 4096 ? size : 4096;
    py::bytes start = raw.attr("read")(probe);
    const char *p = PyBytes_AS_STRING(start.ptr());
    const size_t got = static_cast<size_t>(PyBytes_GET_SIZE(start.ptr()));
    py::object result;
    for (const Layout *layout : {&one_line, &indented}) {
        if (got != probe) break;
        py::object values[4];
        size_t head = detail::parse_head(p, got, *layout, values);
        if (!head) continue;
        std::string tail = std::string("\"") + layout->close;
        if (size < head + tail.size()) break;
        size_t len = size - head - tail.size();
        py::object ciphertext = detail::new_ascii(static_cast<Py_ssize_t>(len));
        char *dst = static_cast<char *>(PyUnicode_DATA(ciphertext.ptr()));
        prefault(dst, len);
        // What the probe already holds, then the rest straight into the str.
        size_t have = got - head < len ? got - head : len;
        std::memcpy(dst, p + head, have);
        size_t filled = have;
        {
            py::object view = py::reinterpret_steal<py::object>(
                PyMemoryView_FromMemory(dst, static_cast<Py_ssize_t>(len), PyBUF_WRITE));
            py::object readinto = raw.attr("readinto");
            while (filled < len) {
                check_signals();
                size_t end = len - filled > read_piece ? filled + read_piece : len;
                py::object n =
                    readinto(view[py::slice(static_cast<Py_ssize_t>(filled), static_cast<Py_ssize_t>(end), 1)]);
                Py_ssize_t k = n.is_none() ? 0 : n.cast<Py_ssize_t>();
                if (k <= 0) break;
                filled += static_cast<size_t>(k);
            }
            view.attr("release")();
        }
        if (filled != len) break;
        // The tail: what the probe holds past the ciphertext, then the rest of the file,
        // which must be exactly the closing quote and brace.
        std::string end(p + head + have, got - head - have);
        py::bytes more = raw.attr("read")();
        end.append(PyBytes_AS_STRING(more.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(more.ptr())));
        if (end != tail || !json_plain(reinterpret_cast<const unsigned char *>(dst), len)) break;
        result = detail::make_package(values, ciphertext);
        break;
    }
    if (result) return result;
    file.attr("seek")(0);
    return json_load(file);
}

}  // namespace fast
}  // namespace native
