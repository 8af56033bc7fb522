// The new-mail sound: a wave file played once in the background, or the desktop's default
// sound when the file is missing or cannot be played.
#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "check/check.h"
#include "ui/sound_effect.h"

namespace tallyhawk {

class QtWavePlayer : public QObject, public WavePlayer {
    Q_OBJECT
  public:
    enum class Outcome {
        Idle,          // nothing asked yet
        Loading,       // the file is being read; playback starts when it is ready
        PlayingFile,   // the file is playing (or has played)
        DefaultSound,  // the file could not be played; the default sound was given
    };
    Q_ENUM(Outcome)

    explicit QtWavePlayer(QObject* parent = nullptr);
    ~QtWavePlayer() override;

    // Returns at once; a new call replaces a sound still playing.
    void play(const std::string& file) override;

    Outcome lastOutcome() const { return outcome_; }

    // The sound module's maker, loaded at the first call (beside the program, in the program's
    // own folder of the installed libraries, or where the build left it); none, said once on
    // standard error, when it cannot be loaded: then every file gives the default sound.
    static SoundEffectMaker soundModule();

  signals:
    void outcomeChanged(tallyhawk::QtWavePlayer::Outcome outcome);

  private:
    void setOutcome(Outcome o);
    void fallBack();
    void dropEffect();

    std::unique_ptr<SoundEffect> effect_;
    Outcome outcome_ = Outcome::Idle;
};

}  // namespace tallyhawk
