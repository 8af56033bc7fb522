// What the sound module offers the wave player: one wave file playing. The module, with the
// toolkit's multimedia libraries (and the sound server's client and codecs behind them), is
// loaded at the first sound, so that a program that never plays one never maps them.
#pragma once

#include <QString>
#include <functional>

namespace tallyhawk {

class SoundEffect {
  public:
    virtual ~SoundEffect() = default;
};

// Plays file (an absolute path) once it has been decoded; told is called once, on the GUI
// thread from the event loop, with whether it could be. Deleting the effect stops it, and
// nothing more is told.
using SoundEffectMaker = SoundEffect* (*)(const QString& file, std::function<void(bool)> told);

inline constexpr const char* kSoundModule = "libtallyhawk-sound.so";
inline constexpr const char* kSoundEffectMaker = "tallyhawkSoundEffect";

}  // namespace tallyhawk
