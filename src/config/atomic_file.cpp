#include "config/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include <limits.h>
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

}  // namespace

int removeLeftoverTemporaries(const std::string& file) {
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
    auto fail = [&](const char* why) {
        if (problem) {
            *problem = why;
        }
        return false;
    };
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
    if (pathIn.empty()) {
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
    // Owner-only whatever the file's mode was: it holds the scrambled passwords.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes);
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
