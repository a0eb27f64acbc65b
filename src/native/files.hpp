// Writing the files the product leaves for its users.
//
// Every output that may replace a user's file is written to a new temporary file in the
// target's folder, flushed, fsynced and renamed over the target, so that a failed write
// (a full disk, a size limit, an interrupted process) never costs the user the file that
// was there, which may be the very input being encrypted or decrypted in place.
#pragma once

#include "native/py.hpp"

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace native {

namespace detail {

// The process's umask, read without changing it where the system allows.
inline int current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
    mode_t old = umask(0);
    umask(old);
    return static_cast<int>(old);
}

inline bool is_text_mode(const char *open_mode) { return std::string(open_mode).find('b') == std::string::npos; }

// open(fd_or_path, mode[, encoding]) through the interpreter.
inline py::object open_file(const py::object &what, const char *open_mode, const py::object &encoding) {
    py::object open = import_from("builtins", "open");
    if (is_text_mode(open_mode)) return open(what, open_mode, py::arg("encoding") = encoding);
    return open(what, open_mode);
}

// Runs `cleanup` while an error is on its way out; errors of the cleanup itself are dropped
// so that the caller sees the original one.
template <class F>
void quietly(F &&cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set &) {
    }
}

inline void write_and_close(py::object &file, const std::function<void(py::object &)> &write, bool sync) {
    try {
        write(file);
        file.attr("flush")();
        if (sync) import("os").attr("fsync")(file.attr("fileno")());
        file.attr("close")();
    } catch (...) {
        quietly([&] { file.attr("close")(); });
        throw;
    }
}

// The file written where it stands, as a plain open() would: for targets that cannot be
// renamed over (devices, FIFOs) and where no temporary file can be made beside it.
inline void write_in_place(const py::object &path, const char *open_mode, const py::object &encoding,
                           const std::function<void(py::object &)> &write, int perm, bool regular) {
    py::object file;
    if (perm >= 0 && regular) {
        // Created with the final bits and narrowed before any content is written.
        py::object os = import("os");
        py::object fd = os.attr("open")(path, py::int_(static_cast<int>(os.attr("O_WRONLY").cast<int>() |
                                                                     os.attr("O_CREAT").cast<int>() |
                                                                     os.attr("O_TRUNC").cast<int>() |
                                                                     os.attr("O_CLOEXEC").cast<int>())),
                                        perm);
        try {
            os.attr("fchmod")(fd, perm);
            file = open_file(fd, open_mode, encoding);
        } catch (...) {
            quietly([&] { os.attr("close")(fd); });
            throw;
        }
    } else {
        file = open_file(path, open_mode, encoding);
    }
    write_and_close(file, write, false);
}

}  // namespace detail

// Writes the whole file at `path` (str, bytes or path-like). `open_mode` is "w" or "wb";
// `encoding` is the text encoding (None: the platform's default, as open() has it);
// `write(file)` writes the content to the Python file object it is given. `perm`, when not
// negative, is the file's permission bits afterwards, whatever the umask and whatever the
// bits of a file it replaces.
//
// - An existing regular file is replaced by rename and keeps its permission bits (and, for
//   a privileged writer, its owner); one that cannot be opened for writing raises the
//   PermissionError that opening it would, and is left alone.
// - A symbolic link is followed: the file it points to is replaced, the link stays.
// - A target that is not a regular file (/dev/null, a FIFO) is written directly.
// - Where no temporary file can be made in the folder, the file is written in place as
//   open() would, unless the reason is a full disk or quota.
// On any failure the target is as it was, the temporary file is gone, and the caller gets
// the original exception.
inline void write_file(const py::object &path, const char *open_mode, const py::object &encoding,
                       const std::function<void(py::object &)> &write, int perm = -1) {
    py::object os = import("os"), ospath = import("os.path");
    py::object fspath = os.attr("fspath")(path);
    py::object dest = ospath.attr("islink")(fspath).cast<bool>() ? ospath.attr("realpath")(fspath) : fspath;

    py::object st = py::none();
    try {
        st = os.attr("stat")(dest);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        // Missing: a new file. Any other reason (a file where a folder should be, ...) is
        // reported by open() itself.
        if (!e.matches(PyExc_FileNotFoundError)) return detail::write_in_place(fspath, open_mode, encoding, write, perm, false);
    }
    if (!st.is_none() && !S_ISREG(st.attr("st_mode").cast<long>()))
        return detail::write_in_place(fspath, open_mode, encoding, write, perm, false);
    if (!st.is_none()) {
        // The same refusal that opening it for writing would give, without truncating it.
        import_from("builtins", "open")(fspath, "ab").attr("close")();
    }

    py::object folder = ospath.attr("dirname")(os.attr("fsdecode")(dest));
    if (!py::bool_(folder)) folder = py::str(".");
    py::object name = ospath.attr("basename")(os.attr("fsdecode")(dest));
    py::object made;
    try {
        made = import("tempfile").attr("mkstemp")(py::arg("prefix") = py::str(".") + name + py::str("."),
                                                 py::arg("suffix") = ".tmp", py::arg("dir") = folder);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        int err = py::getattr(e.value(), "errno", py::none()).is_none() ? 0 : e.value().attr("errno").cast<int>();
        if (err == ENOSPC || err == EDQUOT) throw;
        return detail::write_in_place(fspath, open_mode, encoding, write, perm, true);
    }
    py::object fd = made[py::int_(0)], temp = made[py::int_(1)];
    py::object file;
    try {
        int bits = perm >= 0 ? perm
                   : st.is_none() ? (0666 & ~detail::current_umask())
                                  : static_cast<int>(st.attr("st_mode").cast<long>() & 07777);
        os.attr("fchmod")(fd, bits);
        if (!st.is_none()) {
            long uid = st.attr("st_uid").cast<long>(), gid = st.attr("st_gid").cast<long>();
            if (uid != static_cast<long>(geteuid()) || gid != static_cast<long>(getegid()))
                detail::quietly([&] { os.attr("fchown")(fd, uid, gid); });
        }
        file = detail::open_file(fd, open_mode, encoding);
    } catch (...) {
        detail::quietly([&] { os.attr("close")(fd); });
        detail::quietly([&] { os.attr("unlink")(temp); });
        throw;
    }
    try {
        detail::write_and_close(file, write, true);
        os.attr("replace")(temp, dest);
    } catch (...) {
        detail::quietly([&] { os.attr("unlink")(temp); });
        throw;
    }
    // The rename itself is made durable where the folder can be synced.
    detail::quietly([&] {
        py::object dfd = os.attr("open")(folder, os.attr("O_RDONLY"));
        detail::quietly([&] { os.attr("fsync")(dfd); });
        os.attr("close")(dfd);
    });
}

}  // namespace native
