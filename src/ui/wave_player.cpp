#include "ui/wave_player.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstddef>
#include <cstdio>
#include <dlfcn.h>
#include <vector>

#include "ui/toolkit.h"

namespace tallyhawk {
namespace {

// Only RIFF/WAVE files can be played; anything else goes straight to the default sound
// instead of waiting for the decoder to give up.
bool looksLikeWave(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = f.read(12);
    return head.size() == 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WAVE";
}

}  // namespace

QtWavePlayer::QtWavePlayer(QObject* parent) : QObject(parent) {}

QtWavePlayer::~QtWavePlayer() {
    dropEffect();
}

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

SoundEffectMaker QtWavePlayer::soundModule() {
    static const SoundEffectMaker maker = []() -> SoundEffectMaker {
        const QString dir = QCoreApplication::applicationDirPath();
        // Beside the program (the build folder), in its own library folder once installed, and
        // last along the program's search path.
        std::vector<QByteArray> places = {
            QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(kSoundModule)),
            QFile::encodeName(dir + QStringLiteral("/../" TALLYHAWK_MODULE_DIR "/") +
                              QLatin1String(kSoundModule))};
        for (const QByteArray& folder : programSearchPath()) {
            places.push_back(folder + '/' + kSoundModule);
        }
        QByteArray why;
        for (const QByteArray& place : places) {
            if (!QFileInfo::exists(QFile::decodeName(place))) {
                continue;
            }
            if (void* module = ::dlopen(place.constData(), RTLD_NOW | RTLD_LOCAL)) {
                if (void* sym = ::dlsym(module, kSoundEffectMaker)) {
                    return reinterpret_cast<SoundEffectMaker>(sym);
                }
            }
            why = ::dlerror();
        }
        if (why.isEmpty()) {
            why = QByteArray(kSoundModule) + " not found";
        }
        std::fprintf(stderr, "Tallyhawk: cannot play wave files (%s); the default sound stands in\n",
                     why.constData());
        return nullptr;
    }();
    return maker;
}

void QtWavePlayer::play(const std::string& file) {
    dropEffect();
    const QString path = toQt(file);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !looksLikeWave(path)) {
        fallBack();
        return;
    }
    const SoundEffectMaker make = soundModule();
    if (!make) {
        fallBack();
        return;
    }
    setOutcome(Outcome::Loading);
    effect_.reset(make(QFileInfo(path).absoluteFilePath(), [this](bool playing) {
        // A later play() deletes this effect first, and with it this call.
        if (playing) {
            setOutcome(Outcome::PlayingFile);
        } else {
            dropEffect();
            fallBack();
        }
    }));
}

void QtWavePlayer::setOutcome(Outcome o) {
    outcome_ = o;
    emit outcomeChanged(o);
}

void QtWavePlayer::fallBack() {
    QApplication::beep();
    setOutcome(Outcome::DefaultSound);
}

void QtWavePlayer::dropEffect() {
    effect_.reset();
}

}  // namespace tallyhawk
