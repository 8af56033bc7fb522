#include "ui/wave_player.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "ui/module.h"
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

SoundEffectMaker QtWavePlayer::soundModule() {
    static const SoundEffectMaker maker = []() -> SoundEffectMaker {
        QByteArray why;
        if (void* sym = moduleSymbol(kSoundModule, kSoundEffectMaker, &why)) {
            return reinterpret_cast<SoundEffectMaker>(sym);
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
