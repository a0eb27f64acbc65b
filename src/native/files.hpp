// Writing the files the product leaves for its users.
//
// Every output that may replace a user's file goes through write_file, which keeps what a
// plain open(path, "w") keeps and, unlike it, loses nothing when the write fails:
// - the content is made first, in memory (Content), so its length is known before the
//   target is touched;
// - a regular file with one link is replaced by a temporary file beside it (written,
//   fsynced, renamed over it) when that file can carry the target's owner, group and
//   extended attributes (ACLs included) and the rename is allowed;
// - any other regular file is written where it stands, as open() does, but only once its
//   final length has been reserved on disk and checked against the file-size limit, so a
//   full disk or a limit fails before the old content is touched;
// - devices and FIFOs are written directly.
#pragma once

#include "native/interrupts.hpp"
#include "native/py.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace native {

// The bytes of a file to be written, in pieces that stay where they lie: strings the caller
// keeps, the characters of ASCII strs, the memory of bytes-like objects.
class Content {
  public:
    Content() = default;
    Content(const Content &) = delete;
    Content &operator=(const Content &) = delete;
    ~Content() {
        for (auto &view : views_) PyBuffer_Release(view.get());
    }

    // Memory that the caller keeps alive and unchanged until the write is done.
    void add(const std::string &s) { add(s.data(), s.size()); }
    void add(const char *data, size_t n) {
        if (n) pieces_.push_back({const_cast<char *>(data), n});
        size_ += n;
    }

    // The characters of a compact ASCII str, which are its UTF-8 bytes.
    void add_ascii(const py::object &s) {
        owners_.push_back(s);
        add(static_cast<const char *>(PyUnicode_DATA(s.ptr())), static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
    }

    // What the write() of a binary file takes: a bytes-like object, or that call's TypeError.
    void add_bytes(const py::handle &b) {
        views_.push_back(std::make_unique<Py_buffer>());
        Py_buffer *view = views_.back().get();
        if (PyObject_GetBuffer(b.ptr(), view, PyBUF_SIMPLE) < 0) {
            views_.pop_back();
            throw py::error_already_set();
        }
        add(static_cast<const char *>(view->buf), static_cast<size_t>(view->len));
    }

    size_t size() const { return size_; }
    const std::vector<iovec> &pieces() const { return pieces_; }

  private:
    std::vector<iovec> pieces_;
    std::vector<py::object> owners_;
    std::vector<std::unique_ptr<Py_buffer>> views_;
    size_t size_ = 0;
};

namespace detail {

// Runs `cleanup` while an error is on its way out; errors of the cleanup itself are dropped
// so that the caller sees the original one.
template <class F>
void quietly(F &&cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set &) {
    }
}

// A raw binary stream that keeps what is written to it, in the pieces it was handed: the
// buffer under the text file object of add_text. Made once; its instances hold a list
// `pieces`.
inline py::object collecting_stream() {
    static PyObject *type = nullptr;
    if (!type) {
        py::dict ns;
        ns["__module__"] = "native";
        py::object cls =
            import_from("builtins", "type")("_CollectedBytes", py::make_tuple(import_from("io", "RawIOBase")), ns);
        cls.attr("writable") = py::cpp_function([](py::object) { return true; }, py::is_method(cls));
        cls.attr("write") = py::cpp_function(
            [](py::object self, py::object b) {
                py::object piece = b;
                if (!PyBytes_CheckExact(b.ptr())) {
                    piece = py::reinterpret_steal<py::object>(PyBytes_FromObject(b.ptr()));
                    if (!piece) throw py::error_already_set();
                }
                self.attr("pieces").attr("append")(piece);
                return py::int_(PyBytes_GET_SIZE(piece.ptr()));
            },
            py::is_method(cls));
        type = cls.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(type);
}

}  // namespace detail

// Adds what `write(file)` writes to a text file object that `open(path, "w",
// encoding=encoding)` would give: the same encoder, error handling and line ends, over a
// stream that keeps the encoded bytes instead of a file.
inline void add_text(Content &content, const py::object &encoding, const std::function<void(py::object &)> &write) {
    py::object sink = detail::collecting_stream()();
    py::list pieces;
    sink.attr("pieces") = pieces;
    py::object file = import_from("io", "TextIOWrapper")(sink, py::arg("encoding") = encoding);
    try {
        write(file);
        file.attr("close")();
    } catch (...) {
        detail::quietly([&] { file.attr("close")(); });
        throw;
    }
    for (py::handle piece : pieces) content.add_bytes(piece);
}

namespace detail {

// OSError for `err`, named after `filename` as open() names it, or unnamed as the errors of
// write() and fsync() are.
[[noreturn]] inline void raise_os_error(int err, const py::object &filename = py::object()) {
    errno = err;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// A file descriptor that closes itself.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&other) noexcept {
        reset(other.fd_);
        other.fd_ = -1;
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes it now; 0 or the errno of close().
    int close() {
        int r = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return r == 0 ? 0 : errno;
    }

  private:
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int fd_;
};

// `call()` with the interpreter free for other threads (it may take long: writes, fsync,
// opening a FIFO); its result, with errno in `err`.
template <class F>
auto blocking(int &err, F &&call) {
    py::gil_scoped_release unlocked;
    errno = 0;
    auto r = call();
    err = errno;
    return r;
}

// open(2), retried when a signal interrupts it and no handler raises, as open() does.
inline int open_retrying(int dir, const char *name, int flags, mode_t mode, int &err) {
    for (;;) {
        int fd = blocking(err, [&] { return openat(dir, name, flags, mode); });
        if (fd >= 0 || err != EINTR) return fd;
        check_signals();
    }
}

// Writes the whole content at the start of a regular file (`at_start`) or at the position
// of a device or FIFO, in as few calls as the system allows; 0 or the failed call's errno.
inline int write_all(int fd, const Content &content, bool at_start) {
    std::vector<iovec> iov = content.pieces();
    size_t i = 0;
    off_t at = 0;
    while (i < iov.size()) {
        int count = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX)), err = 0;
        ssize_t n =
            blocking(err, [&] { return at_start ? pwritev(fd, &iov[i], count, at) : writev(fd, &iov[i], count); });
        if (n < 0) {
            if (err != EINTR) return err;
            check_signals();
            continue;
        }
        if (n == 0) return EIO;
        at += n;
        for (auto left = static_cast<size_t>(n); left;) {
            if (left >= iov[i].iov_len) {
                left -= iov[i++].iov_len;
            } else {
                iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + left;
                iov[i].iov_len -= left;
                left = 0;
            }
        }
    }
    return 0;
}

// fsync(2); 0 or its errno, none where the file cannot be synced at all (EINVAL).
inline int sync(int fd) {
    int err = 0;
    if (blocking(err, [&] { return fsync(fd); }) == 0 || err == EINVAL) return 0;
    return err;
}

// A write of `size` bytes from the start of a regular file is within RLIMIT_FSIZE.
inline bool within_size_limit(size_t size) {
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// Room on disk for `size` bytes from the start of `fd`, taken without changing its size or
// content: 0, or the errno with which writing them would fail (a full disk or quota). A file
// system that cannot reserve space leaves the question to the write itself.
inline int reserve(int fd, size_t size) {
    if (!size) return 0;
    for (;;) {
        int err = 0;
        if (blocking(err, [&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); }) == 0)
            return 0;
        if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return 0;
        if (err != EINTR) return err;
        check_signals();
    }
}

// The names of the extended attributes of `fd` (none where the file system has none).
inline bool list_xattrs(int fd, std::vector<std::string> &names) {
    names.clear();
    for (;;) {
        ssize_t n = flistxattr(fd, nullptr, 0);
        if (n < 0) return errno == ENOTSUP;
        std::string buf(static_cast<size_t>(n), '\0');
        ssize_t got = n ? flistxattr(fd, &buf[0], buf.size()) : 0;
        if (got < 0) {
            if (errno == ERANGE) continue;
            return errno == ENOTSUP;
        }
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            size_t end = buf.find('\0', at);
            if (end == std::string::npos) end = static_cast<size_t>(got);
            if (end > at) names.push_back(buf.substr(at, end - at));
            at = end + 1;
        }
        return true;
    }
}

// A write drops a file's capabilities; so does open("w"), and so must its replacement.
inline bool dropped_by_writes(const std::string &name) { return name == "security.capability"; }

// Gives `to` exactly the extended attributes of `from` (POSIX ACLs are the attribute
// system.posix_acl_access); false where one cannot be read, set or removed.
inline bool copy_xattrs(int from, int to) {
    std::vector<std::string> names, present;
    if (!list_xattrs(from, names)) return false;
    for (const std::string &name : names) {
        if (dropped_by_writes(name)) continue;
        std::string value;
        for (;;) {
            ssize_t n = fgetxattr(from, name.c_str(), nullptr, 0);
            if (n < 0) return false;
            value.assign(static_cast<size_t>(n), '\0');
            ssize_t got = n ? fgetxattr(from, name.c_str(), &value[0], value.size()) : 0;
            if (got >= 0) {
                value.resize(static_cast<size_t>(got));
                break;
            }
            if (errno != ERANGE) return false;
        }
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    // What the new file got from its folder (a default ACL) and the old one lacks.
    if (!list_xattrs(to, present)) return false;
    for (const std::string &name : present) {
        bool kept = std::find(names.begin(), names.end(), name) != names.end() && !dropped_by_writes(name);
        if (!kept && fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
    }
    return true;
}

// The target and its folder are one mount (a file bind-mounted over another cannot be
// renamed over); true where the system cannot tell.
inline bool same_mount(int dir, const std::string &name) {
#ifdef STATX_MNT_ID
    struct statx folder, file;
    if (statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
        statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0)
        return true;
    if (!(folder.stx_mask & STATX_MNT_ID) || !(file.stx_mask & STATX_MNT_ID)) return true;
    return folder.stx_mnt_id == file.stx_mnt_id;
#else
    (void)dir;
    (void)name;
    return true;
#endif
}

// ".<name>.<8 random characters>.tmp", the name shortened (at a character boundary) so
// that the whole fits the folder's longest name.
inline std::string temp_name(const std::string &name, int dir) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    static unsigned counter = 0;
    unsigned char random[8];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet (early boot): the name only has to be unlikely to exist; O_EXCL
        // and the retries take care of the rest.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(getpid()) << 32) ^ ++counter;
        for (unsigned char &c : random) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string suffix = ".";
    for (unsigned char c : random) suffix += alphabet[c % (sizeof alphabet - 1)];
    suffix += ".tmp";
    long longest = fpathconf(dir, _PC_NAME_MAX);
    if (longest <= 0) longest = NAME_MAX;
    size_t fixed = 1 + suffix.size();
    size_t room = static_cast<size_t>(longest) > fixed ? static_cast<size_t>(longest) - fixed : 0;
    std::string stem = name;
    if (stem.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) cut--;
        stem.resize(cut);
    }
    return "." + stem + suffix;
}

// Where open() would write `path`: the folder (an O_PATH descriptor) and name of the file
// at the end of its chain of symbolic links, and that file's status (`exists` false when
// it is missing). False when the path cannot be followed that way (a missing folder, a
// loop, a name ending in "/"): open() itself then says what is wrong.
inline bool locate(const std::string &path, Fd &dir, std::string &name, struct stat &st, bool &exists) {
    std::string p = path;
    for (int hops = 0; hops <= 40; hops++) {
        size_t slash = p.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return false;
        int err = 0;
        Fd next(
            open_retrying(dir.ok() ? dir.get() : AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, err));
        if (!next.ok()) return false;
        dir = std::move(next);
        if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            exists = false;
            return errno == ENOENT;
        }
        exists = true;
        if (!S_ISLNK(st.st_mode)) return true;
        std::string target(PATH_MAX, '\0');
        ssize_t n = readlinkat(dir.get(), name.c_str(), &target[0], target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        target.resize(static_cast<size_t>(n));
        p = target;  // a relative target is taken from the link's folder, `dir`
    }
    return false;
}

// One write_file call.
class Writer {
  public:
    Writer(const py::object &filename, std::string path, const Content &content, bool owner_only)
        : filename_(filename), path_(std::move(path)), content_(content), owner_only_(owner_only) {}

    void run() {
        Fd dir;
        std::string name;
        struct stat st;
        bool exists = false;
        if (!locate(path_, dir, name, st, exists) || (exists && !S_ISREG(st.st_mode))) return write_opened();
        if (!within_size_limit(content_.size())) raise_os_error(EFBIG);
        if (!exists) {
            if (!replace(dir.get(), name, nullptr, -1)) return write_opened();
            return check_signals();
        }
        // The refusal that open() would give (a read-only file, a busy executable, ...),
        // before anything else is done.
        int err = 0;
        Fd target(open_retrying(dir.get(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0, err));
        if (!target.ok()) raise_os_error(err, filename_);
        if (fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            target.close();
            return write_opened();
        }
        if (st.st_nlink == 1 && same_mount(dir.get(), name) && replace(dir.get(), name, &st, target.get()))
            return check_signals();
        write_in_place(target, st);
    }

  private:
    // open()'s own way, for devices and FIFOs and wherever the path could not be followed:
    // opened (and created if missing) as open() opens it, then written there. A regular file
    // found this way is written in place.
    void write_opened() {
        int err = 0;
        const mode_t mode = owner_only_ ? 0600 : 0666;
        // A file made here is removed again if the write fails: it was not there before.
        Fd fd(open_retrying(AT_FDCWD, path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, err));
        const bool made = fd.ok();
        if (!made && err == EEXIST)
            fd = Fd(open_retrying(AT_FDCWD, path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode, err));
        if (!fd.ok()) raise_os_error(err, filename_);
        struct stat st;
        if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            try {
                if (!within_size_limit(content_.size())) raise_os_error(EFBIG);
                return write_in_place(fd, st);
            } catch (...) {
                if (made) unlink(path_.c_str());
                throw;
            }
        }
        // A device or FIFO: its mode is not the product's to change.
        if ((err = write_all(fd.get(), content_, false)) != 0) raise_os_error(err);
        if ((err = fd.close()) != 0) raise_os_error(err);
        check_signals();
    }

    // The file written where it stands, after its final length was reserved.
    void write_in_place(Fd &fd, const struct stat &st) {
        // The key file must end up readable by its owner alone: refused untouched where the
        // mode cannot be set (a file of another user).
        if (owner_only_ && fchmod(fd.get(), 0600) != 0) raise_os_error(errno, filename_);
        int err = reserve(fd.get(), content_.size());
        if (err) raise_os_error(err);
        check_signals();
        // The overwrite. Until the truncation the file holds the new content's first bytes
        // and, past them, the old content.
        if ((err = write_all(fd.get(), content_, true)) != 0) raise_os_error(err);
        if (static_cast<size_t>(st.st_size) > content_.size() &&
            ftruncate(fd.get(), static_cast<off_t>(content_.size())) != 0)
            raise_os_error(errno);
        if ((err = sync(fd.get())) != 0 || (err = fd.close()) != 0) raise_os_error(err);
        check_signals();
    }

    // Makes the temporary file carry the owner, group and extended attributes of the file
    // it replaces; false where it cannot. The permission bits are set afterwards.
    bool take_identity(int temp, const struct stat &st, int target) {
        struct stat own;
        if (fstat(temp, &own) != 0) return false;
        // The group alone where the owner is already right: a member of the file's group may
        // set that, though not the owner.
        uid_t uid = st.st_uid != own.st_uid ? st.st_uid : static_cast<uid_t>(-1);
        gid_t gid = st.st_gid != own.st_gid ? st.st_gid : static_cast<gid_t>(-1);
        if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && fchown(temp, uid, gid) != 0)
            return false;
        return copy_xattrs(target, temp);
    }

    // Writes the content into a new temporary file in `dir` and renames it over `name`, the
    // file (of status `st`, open as `target`) that it replaces, if any. False, with nothing
    // left behind, where the rename would lose what the old file carries or is refused: the
    // caller then writes in place.
    bool replace(int dir, const std::string &name, const struct stat *st, int target) {
        std::string temp;
        Fd fd;
        for (int tries = 0; tries < 100 && !fd.ok(); tries++) {
            temp = temp_name(name, dir);
            int err = 0;
            fd = Fd(open_retrying(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only_ ? 0600 : 0666,
                                  err));
            if (!fd.ok() && err != EEXIST) return false;
        }
        if (!fd.ok()) return false;
        struct Remove {
            int dir;
            const std::string &name;
            bool armed = true;
            ~Remove() {
                if (armed) unlinkat(dir, name.c_str(), 0);
            }
        } remove{dir, temp};

        // A new file keeps the bits the kernel gave it under the umask (or the folder's
        // default ACL), as open() would have made it.
        if (st && !take_identity(fd.get(), *st, target)) return false;
        if (owner_only_ ? fchmod(fd.get(), 0600) != 0 : st && fchmod(fd.get(), st->st_mode & 07777) != 0) return false;
        int err = write_all(fd.get(), content_, true);
        if (!err) err = sync(fd.get());
        if (!err) err = fd.close();
        // Writing in place needs only the room that the old content does not already take.
        if (err == ENOSPC || err == EDQUOT) return false;
        if (err) raise_os_error(err);
        check_signals();  // the last moment at which the target is still as it was
        if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return false;  // a mount point, a sticky folder, ...
        remove.armed = false;
        // The rename itself is made durable where the folder can be synced.
        Fd folder(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.ok()) sync(folder.get());
        return true;
    }

    py::object filename_;
    std::string path_;
    const Content &content_;
    bool owner_only_;
};

}  // namespace detail

// Writes `content` as the whole file at `path` (str, bytes or path-like), keeping what
// open(path, "w") keeps and losing nothing on failure:
// - an existing regular file with one link is replaced by rename where the new file can
//   carry its owner, group, permission bits and extended attributes (ACLs included);
// - any other regular file is written in place as open() writes it, once its final length
//   is reserved: a full disk or the file-size limit fails before the old content is
//   touched; the same where the rename is refused (a bind-mounted file, a sticky folder);
// - a symbolic link is followed (the link stays); devices and FIFOs are written directly;
// - a file that cannot be opened for writing gives open()'s error and is left alone.
// `owner_only`: the file ends up with mode 0600 whatever the umask or its earlier mode; an
// existing file whose mode the caller cannot set is refused untouched with open()-style
// PermissionError. Errors name `path` as open() does; those of the write itself (EFBIG,
// ENOSPC, EIO) name no file, as write() gives them. A temporary file never outlives a
// failure.
inline void write_file(const py::object &path, const Content &content, bool owner_only = false) {
    py::object os = import("os");
    py::object filename = os.attr("fspath")(path);
    std::string encoded = py::bytes(os.attr("fsencode")(filename));
    if (encoded.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    check_signals();
    detail::Writer(filename, encoded, content, owner_only).run();
}

}  // namespace native
