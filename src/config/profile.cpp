#include "config/profile.h"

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

#include "common/text.h"

namespace tallyhawk {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string cutAtZero(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string name;         // trimmed section or key name
    std::size_t valueAt = 0;  // for keys: offset of the value (just after '=')
};

Parsed classify(const std::string& text) {
    Parsed p;
    std::size_t i = 0;
    while (i < text.size() && isSpaceOrTab(text[i])) {
        ++i;
    }
    if (i == text.size() || text[i] == ';') {
        return p;
    }
    if (text[i] == '[') {
        std::size_t close = text.find(']', i + 1);
        std::size_t end = close == std::string::npos ? text.size() : close;
        p.kind = Kind::Section;
        p.name = trimSpacesTabs(std::string_view(text).substr(i + 1, end - i - 1));
        return p;
    }
    std::size_t eq = text.find('=', i);
    if (eq == std::string::npos) {
        return p;
    }
    p.name = trimSpacesTabs(std::string_view(text).substr(i, eq - i));
    if (p.name.empty()) {
        return p;
    }
    p.kind = Kind::Key;
    p.valueAt = eq + 1;
    return p;
}

std::string readValue(const std::string& raw, std::size_t maxBytes) {
    std::string v(trimSpacesTabs(raw));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    v = cutAtZero(v);
    if (v.size() > maxBytes) {
        v.resize(maxBytes);
    }
    return v;
}

bool hasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

bool isStorableSection(const std::string& section) {
    return section.find_first_of(std::string("\r\n]\0", 4)) == std::string::npos;
}

bool isStorableKey(const std::string& key) {
    if (key.find_first_of(std::string("\r\n=\0", 4)) != std::string::npos) {
        return false;
    }
    const std::string_view name = trimSpacesTabs(key);
    // A key that would read back as a comment or a section line is no key.
    return !name.empty() && name.front() != ';' && name.front() != '[';
}

bool isStorableValue(const std::string& value) {
    return !hasLineBreak(cutAtZero(value));
}

ProfileDocument::ProfileDocument(std::string lineEnd) : lineEnd_(std::move(lineEnd)) {}

ProfileDocument ProfileDocument::parse(const std::string& all) {
    ProfileDocument doc;
    std::string_view bytes(all);
    if (bytes.starts_with(kUtf8Bom)) {
        doc.bom_ = kUtf8Bom;
        bytes.remove_prefix(doc.bom_.size());
    }
    bool styleSeen = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t e = bytes.find_first_of("\r\n", pos);
        Line line;
        if (e == std::string_view::npos) {
            line.text = bytes.substr(pos);
            pos = bytes.size();
        } else {
            // Any CR ends a line, as LF does; CRs straight before an LF end it together with
            // the LF (CR LF, and the CR CR LF that some transfers make of it).
            std::size_t after = e;
            while (after < bytes.size() && bytes[after] == '\r') {
                ++after;
            }
            if (after < bytes.size() && bytes[after] == '\n') {
                ++after;
            } else if (bytes[e] == '\r') {
                after = e + 1;  // lone CRs each end a line of their own
            }
            line.text = bytes.substr(pos, e - pos);
            line.end = bytes.substr(e, after - e);
            pos = after;
            if (!styleSeen) {
                doc.lineEnd_ = line.end;
                styleSeen = true;
            }
        }
        doc.lines_.push_back(std::move(line));
    }
    return doc;
}

std::string ProfileDocument::value(const std::string& section, const std::string& key,
                                   std::size_t maxBytes, bool* found) const {
    if (found) {
        *found = false;
    }
    const std::string wantSection(trimSpacesTabs(section));
    const std::string wantKey(trimSpacesTabs(key));
    bool inSection = false;
    for (const Line& line : lines_) {
        Parsed p = classify(line.text);
        if (p.kind == Kind::Section) {
            if (inSection) {
                break;  // a later section of the same name is never looked at
            }
            inSection = sameName(p.name, wantSection);
        } else if (p.kind == Kind::Key && inSection && sameName(p.name, wantKey)) {
            if (found) {
                *found = true;
            }
            return readValue(line.text.substr(p.valueAt), maxBytes);
        }
    }
    return {};
}

bool ProfileDocument::set(const std::string& section, const std::string& key,
                          const std::string& value) {
    const std::string stored = cutAtZero(value);
    if (!isStorableSection(section) || !isStorableKey(key) || hasLineBreak(stored)) {
        return false;
    }
    const std::string wantSection(trimSpacesTabs(section));
    const std::string wantKey(trimSpacesTabs(key));

    // Only the first section of the name counts: find the key there, or where its lines end.
    std::size_t insertAt = lines_.size() + 1;  // > size: no matching section yet
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Parsed p = classify(lines_[i].text);
        if (p.kind == Kind::Section) {
            if (inSection) {
                break;
            }
            inSection = sameName(p.name, wantSection);
            if (inSection) {
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (p.kind == Kind::Key && sameName(p.name, wantKey)) {
            // Keep the user's spelling of the key and everything before '='.
            lines_[i].text = lines_[i].text.substr(0, p.valueAt) + stored;
            return true;
        }
        if (!trimSpacesTabs(lines_[i].text).empty()) {
            insertAt = i + 1;  // new keys go after the section's last non-blank line
        }
    }

    std::vector<Line> added;
    if (insertAt > lines_.size()) {
        added.push_back({"[" + wantSection + "]", lineEnd_});
        insertAt = lines_.size();
    }
    added.push_back({wantKey + "=" + stored, lineEnd_});
    if (insertAt > 0 && lines_[insertAt - 1].end.empty()) {
        lines_[insertAt - 1].end = lineEnd_;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(),
                  added.end());
    return true;
}

std::string ProfileDocument::text() const {
    std::string out = bom_;
    for (const Line& line : lines_) {
        out += line.text;
        out += line.end;
    }
    return out;
}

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

bool loadProfile(const std::string& file, ProfileDocument& doc, std::string* problem) {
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
            doc = ProfileDocument();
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
    std::string bytes;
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
    doc = ProfileDocument::parse(bytes);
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

bool loadProfile(const std::string& file, ProfileDocument& doc, std::string* problem) {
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
            doc = ProfileDocument();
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
    std::string bytes;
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
    doc = ProfileDocument::parse(bytes);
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

bool updateProfile(const std::string& file, const std::function<bool(ProfileDocument&)>& edit) {
    ProfileDocument doc;
    if (!loadProfile(file, doc)) {
        return false;  // never replace a file we could not read
    }
    if (!edit(doc)) {
        return false;
    }
    return writeFileAtomically(file, doc.text());
}

std::string GETPRIVATEPROFILESTRING(const std::string& section, const std::string& key,
                                    const std::string& def, const std::string& file) {
    ProfileDocument doc;
    if (!loadProfile(file, doc)) {
        return def;
    }
    bool found = false;
    std::string v = doc.value(section, key, kProfileBufferSize - 1, &found);
    if (!v.empty()) {
        return v;
    }
    // A key that is there gives nothing, and so the default as passed. For a missing one the
    // default stands in and loses its trailing blanks, unless nothing else is left of it.
    if (found) {
        return def;
    }
    const std::string_view kept = trimTrailingSpaces(def);
    return kept.empty() ? def : std::string(kept);
}

bool WRITEPRIVATEPROFILESTRING(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file) {
    if (!isStorableSection(section) || !isStorableKey(key) || !isStorableValue(value)) {
        return false;
    }
    return updateProfile(file, [&](ProfileDocument& doc) { return doc.set(section, key, value); });
}

}  // namespace tallyhawk
