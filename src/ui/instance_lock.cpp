#include "ui/instance_lock.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tallyhawk {
namespace {

// The file as the system finds it, whichever way its path was spelled; a file not yet created
// is named by its folder's canonical path.
QString canonicalPath(const std::string& configPath) {
    const QFileInfo file(QFile::decodeName(QByteArray::fromStdString(configPath)));
    QString path = file.canonicalFilePath();
    if (path.isEmpty()) {
        const QString dir = QFileInfo(file.absolutePath()).canonicalFilePath();
        path = (dir.isEmpty() ? file.absolutePath() : dir) + QLatin1Char('/') + file.fileName();
    }
#ifdef _WIN32
    path = path.toLower();  // one file, however its name is cased
#endif
    return path;
}

// A name of fixed length for the lock of one configuration file.
QString lockName(const std::string& configPath) {
    const QByteArray hash =
        QCryptographicHash::hash(canonicalPath(configPath).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("tallyhawk-") + QString::fromLatin1(hash.toHex().left(32));
}

}  // namespace

#ifdef _WIN32

InstanceLock::Outcome InstanceLock::acquire(const std::string& configPath) {
    // A named mutex of the session; the system closes it with the process.
    const std::wstring name = (QStringLiteral("Local\\") + lockName(configPath)).toStdWString();
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!h) {
        error_ = "cannot create the mutex " + QString::fromStdWString(name).toStdString();
        return Outcome::Unavailable;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return Outcome::Busy;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return Outcome::Held;
}

InstanceLock::~InstanceLock() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

#else

InstanceLock::Outcome InstanceLock::acquire(const std::string& configPath) {
    // A lock file in the user's runtime directory (owner-only, gone at log-out), locked with
    // flock: the kernel drops the lock with the last descriptor, also when the process is killed.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        error_ = "no runtime directory";
        return Outcome::Unavailable;
    }
    const QByteArray path =
        QFile::encodeName(dir + QLatin1Char('/') + lockName(configPath) + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = path.toStdString() + ": " + std::strerror(errno);
        return Outcome::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return Outcome::Busy;
        }
        error_ = path.toStdString() + ": " + std::strerror(err);
        return Outcome::Unavailable;
    }
    handle_ = fd;
    return Outcome::Held;
}

InstanceLock::~InstanceLock() {
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
    }
}

#endif

}  // namespace tallyhawk
