#include "ui/module.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cstddef>
#include <dlfcn.h>
#include <vector>

namespace tallyhawk {
namespace {

// The folders the program's own library search path names (the build's, for its programs and
// tests, wherever a copy of them runs), as the loader would search them for the program. Asked
// for by name instead, the loader would search for whoever calls it, which under a sanitizer is
// the sanitizer's own library.
std::vector<QByteArray> programSearchPath() {
    std::vector<QByteArray> dirs;
    void* program = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (!program || ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0) {
        return dirs;
    }
    std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    if (::dlinfo(program, RTLD_DI_SERINFOSIZE, info) == 0 &&
        ::dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
        for (unsigned i = 0; i < info->dls_cnt; ++i) {
            dirs.emplace_back(info->dls_serpath[i].dls_name);
        }
    }
    return dirs;
}

}  // namespace

void* moduleSymbol(const char* file, const char* symbol, QByteArray* why) {
    const QString dir = QCoreApplication::applicationDirPath();
    std::vector<QByteArray> places = {
        QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(file)),
        QFile::encodeName(dir + QStringLiteral("/../" TALLYHAWK_MODULE_DIR "/") +
                          QLatin1String(file))};
    for (const QByteArray& folder : programSearchPath()) {
        places.push_back(folder + '/' + file);
    }
    QByteArray failed;
    for (const QByteArray& place : places) {
        if (!QFileInfo::exists(QFile::decodeName(place))) {
            continue;
        }
        if (void* module = ::dlopen(place.constData(), RTLD_NOW | RTLD_LOCAL)) {
            if (void* sym = ::dlsym(module, symbol)) {
                return sym;
            }
        }
        failed = ::dlerror();
    }
    if (why) {
        *why = failed.isEmpty() ? QByteArray(file) + " not found" : failed;
    }
    return nullptr;
}

}  // namespace tallyhawk
