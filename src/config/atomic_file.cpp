#include "config/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace tallyhawk {

#ifndef _WIN32

namespace {

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The writer's temporary files for a file: "." + its name + ".tmp-" + six letters or digits.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryTail = 6;  // mkostemp's XXXXXX

std::string temporaryPrefix(const std::string& path) {
    return "." + baseNameOf(path) + std::string(kTemporaryInfix);
}

bool isTemporaryName(std::string_view name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporaryTail) {
        return false;
    }
    for (char c : name.substr(prefix.size())) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

// Where a symbolic link leads: writes replace that file, not the link.
std::optional<std::string> linkTarget(const std::string& link) {
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved)) {
        return std::nullopt;
    }
    return std::string(resolved);
}

// ---- Whose the places on the way are

bool trustedOwner(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// A group of the user alone: the user's primary group, of the user's own name, with no other
// member listed (as systems with a group per user make them).
bool privateGroup(gid_t gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || pw->pw_gid != gid || !pw->pw_name) {
        return false;
    }
    const std::string user = pw->pw_name;
    const group* gr = ::getgrgid(gid);
    if (!gr || !gr->gr_name || user != gr->gr_name) {
        return false;
    }
    for (char** member = gr->gr_mem; member && *member; ++member) {
        if (user != *member) {
            return false;
        }
    }
    return true;
}

// Whether others may put, replace or remove entries of a directory. Of a sticky one only the
// owners of entries may replace or remove them, which is enough above the file's own directory.
bool othersMayWrite(const struct stat& st, bool stickyWillDo) {
    if (stickyWillDo && (st.st_mode & S_ISVTX)) {
        return false;
    }
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !privateGroup(st.st_gid));
}

std::string shownPath(const std::string& resolved) {
    return resolved.empty() ? "/" : resolved;
}

}  // namespace

std::string unsafePlaceOf(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // The path's parts are walked as the system walks them, links followed, so that every
    // directory and link that decides where the file is comes under the same rules.
    std::deque<std::string> pending;
    auto push = [&pending](const std::string& p) {
        std::deque<std::string> parts;
        for (std::size_t at = 0; at <= p.size();) {
            std::size_t slash = p.find('/', at);
            if (slash == std::string::npos) {
                slash = p.size();
            }
            if (slash > at) {
                parts.push_back(p.substr(at, slash - at));
            }
            at = slash + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    std::string resolved;  // a real directory ("" is /), no link in it
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) {
            return {};
        }
        push(path);
        push(cwd);
    } else {
        push(path);
    }
    auto checkDirectory = [](const std::string& dir, bool holdsTheFile) -> std::string {
        struct stat st {};
        if (::lstat(shownPath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return {};  // nothing there to trust or distrust: the read or write fails on its own
        }
        if (!trustedOwner(st.st_uid)) {
            return shownPath(dir) + " belongs to another user";
        }
        if (othersMayWrite(st, !holdsTheFile)) {
            return shownPath(dir) + " may be written by other users";
        }
        return {};
    };
    if (std::string why = checkDirectory(resolved, false); !why.empty()) {
        return why;
    }
    for (int links = 0; !pending.empty();) {
        const std::string part = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            resolved = resolved.substr(
                0, resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
            continue;
        }
        if (last) {
            if (std::string why = checkDirectory(resolved, true); !why.empty()) {
                return why;
            }
        }
        const std::string here = resolved + "/" + part;
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0) {
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trustedOwner(st.st_uid)) {
                return here + " is a link that belongs to another user";
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlink(here.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++links > 40) {
                return {};
            }
            const std::string to(target, static_cast<std::size_t>(n));
            if (to[0] == '/') {
                resolved.clear();
            }
            push(to);
            continue;
        }
        if (!trustedOwner(st.st_uid)) {
            return here + " belongs to another user";
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                return {};
            }
            if (othersMayWrite(st, true)) {
                return here + " may be written by other users";
            }
        }
        resolved = here;
    }
    return {};
}

int removeLeftoverTemporaries(const std::string& file) {
    if (!unsafePlaceOf(file).empty()) {
        return 0;
    }
    std::string path = file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::optional<std::string> target = linkTarget(path);
        if (!target) {
            return 0;
        }
        path = *target;
    }
    const std::string prefix = temporaryPrefix(path);
    DIR* dir = ::opendir(directoryOf(path).c_str());
    if (!dir) {
        return 0;
    }
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (!isTemporaryName(e->d_name, prefix)) {
            continue;
        }
        struct stat entry {};
        if (::fstatat(::dirfd(dir), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(entry.st_mode) && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

bool readWholeFile(const std::string& file, std::string& bytes, std::string* problem) {
    auto fail = [&](const std::string& why) {
        if (problem) {
            *problem = why;
        }
        return false;
    };
    if (std::string why = unsafePlaceOf(file); !why.empty()) {
        return fail(why);
    }
    // Non-blocking, so that a FIFO at the path cannot hold the program waiting for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            bytes.clear();
            return true;
        }
        return fail(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file");
    }
    bytes.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeFileAtomically(const std::string& pathIn, const std::string& bytes) {
    if (pathIn.empty() || !unsafePlaceOf(pathIn).empty()) {
        return false;
    }
    std::string path = pathIn;
    struct stat st {};
    bool exists = false;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            std::optional<std::string> target = linkTarget(path);
            if (!target) {
                return false;
            }
            path = *target;
            if (::stat(path.c_str(), &st) != 0) {
                return false;
            }
        }
        if (!S_ISREG(st.st_mode)) {
            return false;
        }
        // A file we may not write stays as it is, although its directory would let us replace it.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            return false;
        }
        exists = true;
    } else if (errno != ENOENT) {
        return false;
    }

    const std::string dir = directoryOf(path);
    std::string tmp =
        (dir == "/" ? "" : dir) + "/" + temporaryPrefix(path) + std::string(kTemporaryTail, 'X');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A new file is owner-only: it holds the scrambled passwords. An existing one keeps the mode
    // its owner gave it, or the 0600 it got when this made it.
    bool ok = ::fchmod(fd, exists ? (st.st_mode & 07777) : 0600) == 0 && writeAll(fd, bytes);
    if (ok && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // makes the rename itself durable; the file is already complete
        ::close(dfd);
    }
    return true;
}

#else  // _WIN32

std::string unsafePlaceOf(const std::string&) {
    return {};
}

bool readWholeFile(const std::string& file, std::string& bytes, std::string* problem) {
    auto fail = [&](const char* why) {
        if (problem) {
            *problem = why;
        }
        return false;
    };
    DWORD attrs = GetFileAttributesA(file.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            bytes.clear();
            return true;
        }
        return fail("Cannot be reached");
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        return fail("Is a directory");
    }
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        return fail(std::strerror(errno));
    }
    bytes.clear();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.append(buf, n);
    }
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        return fail("Read error");
    }
    return true;
}

int removeLeftoverTemporaries(const std::string& file) {
    const std::string tmp = file + ".tmp";
    DWORD attrs = GetFileAttributesA(tmp.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return 0;
    }
    return DeleteFileA(tmp.c_str()) ? 1 : 0;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
    if (path.empty()) {
        return false;
    }
    DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
        return false;
    }
    std::string tmp = path + ".tmp";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    bool ok = bytes.empty() ||
              (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size());
    ok = ok && FlushFileBuffers(h);
    CloseHandle(h);
    ok = ok &&
         MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DeleteFileA(tmp.c_str());
    }
    return ok;
}

#endif

}  // namespace tallyhawk
