// A fresh directory under the system's temp dir, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tallyhawk::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Full path of a name inside the directory, as a string.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

#ifndef _WIN32
// While it lives, no file this process writes may grow beyond `bytes`: a longer write fails
// (EFBIG), for root as well, which ignores file modes. Other files stay readable.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    unsigned long oldSoft_;
    void (*oldHandler_)(int);
};

// Runs body in a child process, as an unprivileged user when we are root (root ignores file
// modes); the temp dir is opened to that user. Returns the child's exit code.
int runUnprivileged(const TempDir& t, const std::function<int()>& body);
#endif

// Whole file as bytes ("" when missing), and writing bytes to a file.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace tallyhawk::test
