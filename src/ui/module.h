// The program's own modules (the sound, the keyring): libraries it loads at their first use, so
// that a program that never needs one never maps it and the libraries behind it.
#pragma once

#include <QByteArray>

namespace tallyhawk {

// The symbol of module file (e.g. "libtallyhawk-sound.so"), the module loaded first: from
// beside the program (the build folder), from the program's own library folder once installed,
// and last along the program's library search path. nullptr when it cannot be had, and why says
// why. Loaded modules stay loaded.
void* moduleSymbol(const char* file, const char* symbol, QByteArray* why);

}  // namespace tallyhawk
