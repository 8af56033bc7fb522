// Starting the program when its user logs in. Elsewhere than on Windows: an XDG autostart entry,
// the file tallyhawk.desktop in $XDG_CONFIG_HOME/autostart/ (~/.config/autostart/ without it).
// On Windows: the value "Tallyhawk" under the current user's key
// Software\Microsoft\Windows\CurrentVersion\Run. Nothing here links Qt.
#pragma once

#include <string>

namespace tallyhawk {

// Where the entry lives: the autostart file's path, or on Windows the registry key below
// HKEY_CURRENT_USER.
std::string autostartLocation();

// Whether the entry is there (whatever it holds: one written by hand counts as well).
bool autostartEnabled(const std::string& location);

// Puts down (on) or removes (off) the entry that starts the program at exePath, an absolute
// path. Returns "" when done, else what went wrong, in words for the user. An entry that is
// there already is left as it is, as is a missing one that is to go.
std::string setAutostart(const std::string& location, bool on, const std::string& exePath);

// The command line an entry holds for exePath: for a desktop entry its Exec value (quoted and
// escaped as desktop entries want it), on Windows the quoted path.
std::string autostartCommand(const std::string& exePath);

}  // namespace tallyhawk
