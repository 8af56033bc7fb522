#include "pass_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallyhawk::test {

std::vector<std::string> blink() {
    std::vector<std::string> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back("icon:ICON_2");
        frames.push_back("icon:ICON_4");
    }
    frames.push_back("icon:ICON_2");
    return frames;
}

std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

namespace {

// Sets or clears the immutable flag, which holds also for root.
bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

Unwritable::Unwritable(std::string path) : path_(std::move(path)) {
    made_ = ::geteuid() == 0 ? setImmutable(path_, true) : ::chmod(path_.c_str(), 0444) == 0;
}

Unwritable::~Unwritable() {
    if (made_) {
        if (::geteuid() == 0) {
            setImmutable(path_, false);
        } else {
            ::chmod(path_.c_str(), 0600);
        }
    }
}

}  // namespace tallyhawk::test
