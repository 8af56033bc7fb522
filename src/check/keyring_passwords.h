// The passwords a pass takes from the desktop's keyring, and a typed one it keeps there.
#pragma once

#include <string>

#include "check/main_module.h"

namespace tallyhawk {

// Whether the prompt offers "Remember": the option is on and a keyring answers.
bool offersRemember(const MainModule& m);
// What a keyring's answer tells of whether one answers at all.
void learnKeyring(MainModule& m, const KeyringAnswer& answer);

// Keeps a typed password that logged in in the keyring, under the item of its server and login
// (as a visit uses them, trimmed). Once the keyring has taken it, every account of the list
// with that server and login and no password of its own says so in the file
// ("PasswordIn=keyring"), and the passes take it from there. A refusal is logged.
void keepTypedInKeyring(MainModule& m, const std::string& server, const std::string& login,
                        const SecretText& password);

}  // namespace tallyhawk
