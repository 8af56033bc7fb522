#include "ui/wave_player.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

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

void QtWavePlayer::play(const std::string& file) {
    dropEffect();
    const QString path = toQt(file);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !looksLikeWave(path)) {
        fallBack();
        return;
    }
    auto* effect = new QSoundEffect(this);
    effect_ = effect;
    connect(effect, &QSoundEffect::statusChanged, this, [this, effect] {
        if (effect != effect_) {
            return;  // a later play() replaced this one
        }
        switch (effect->status()) {
            case QSoundEffect::Ready:
                setOutcome(Outcome::PlayingFile);
                break;
            case QSoundEffect::Error:
                dropEffect();
                fallBack();
                break;
            default:
                break;
        }
    });
    effect->setLoopCount(1);
    setOutcome(Outcome::Loading);
    effect->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    effect->play();  // starts as soon as the file has been decoded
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
    if (!effect_) {
        return;
    }
    QSoundEffect* old = effect_;
    effect_ = nullptr;
    old->stop();
    old->disconnect(this);
    old->deleteLater();
}

}  // namespace tallyhawk
