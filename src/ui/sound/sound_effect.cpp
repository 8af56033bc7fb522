// The sound module: QSoundEffect behind the wave player's SoundEffect.
#include <QSoundEffect>
#include <QUrl>

#include "ui/sound_effect.h"

namespace tallyhawk {
namespace {

class QtSoundEffect final : public SoundEffect {
  public:
    QtSoundEffect(const QString& file, std::function<void(bool)> told)
        : effect_(new QSoundEffect) {
        QObject::connect(effect_, &QSoundEffect::statusChanged, effect_,
                         [this, told = std::move(told)] {
                             const QSoundEffect::Status status = effect_->status();
                             if (status != QSoundEffect::Ready && status != QSoundEffect::Error) {
                                 return;
                             }
                             effect_->disconnect();  // told once
                             told(status == QSoundEffect::Ready);  // may delete this
                         });
        effect_->setLoopCount(1);
        effect_->setSource(QUrl::fromLocalFile(file));
        effect_->play();  // starts as soon as the file has been decoded
    }
    ~QtSoundEffect() override {
        effect_->disconnect();
        effect_->stop();
        effect_->deleteLater();  // it may be the one whose signal is being handled
    }

  private:
    QSoundEffect* effect_;
};

}  // namespace
}  // namespace tallyhawk

extern "C" Q_DECL_EXPORT tallyhawk::SoundEffect* tallyhawkSoundEffect(
    const QString& file, std::function<void(bool)> told) {
    return new tallyhawk::QtSoundEffect(file, std::move(told));
}
