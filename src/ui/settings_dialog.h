// The settings dialog: accounts, wave file, check interval, splash and notification options.
#pragma once

#include <QString>

#include "check/check.h"

namespace tallyhawk {

// Opens the modal window Form_2 on working copies of the module's settings and returns when it
// has been closed. Only "&Save" changes the module (through SAVECONFIG). While a settings
// dialog is open, a further call brings that one to the front and returns at once.
void SETTINGS(MainModule& m);

// The dialog's sound test: plays the file in the background; a blank name plays nothing.
void PLAY_CLICK(WavePlayer* player, const QString& file);

}  // namespace tallyhawk
