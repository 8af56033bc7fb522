// The refresh tokens of the accounts that sign in with a provider, in the desktop's keyring: so
// that a sign-in outlasts the program's run. Written at a sign-in and whenever the token endpoint
// hands out a new one, read before a pass, removed once the endpoint refuses it or no account
// signs in with it any more. Without a keyring, or with the "Keyring" option off, a sign-in lasts
// for the run.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "check/main_module.h"

namespace tallyhawk {

// Whether sign-ins are kept in the keyring: the option is on and the program has a keyring.
bool keepsSignIns(const MainModule& m);

// The item of account a's refresh token (refreshTokenKey); empty for an account that logs in
// with its password.
std::string signInItem(const Account& a);
// The items of the list's accounts that sign in; none with the option off.
std::set<std::string> signInItems(const AccountList& list, bool keyringOn);

// Makes an account's tokens; `changed` is to be told of a new refresh token, or of a refused one
// (empty), from any thread.
using TokenMaker =
    std::function<std::shared_ptr<BearerTokens>(std::function<void(const SecretText&)> changed)>;

// After a completed sign-in of account a: its tokens (made by make) are kept for the passes, and
// with keepsSignIns its refresh token goes into its item; answered is told the keyring's answer.
// False when the keyring is not asked (the sign-in lasts for the run).
bool keepSignIn(MainModule& m, const Account& a, const SecretText& refreshToken,
                const TokenMaker& make, Keyring::Answered answered);

// Account a's refresh token as its item holds it: tokens made by m.makeTokens are kept for the
// passes (none made: nothing changes, the account needs a sign-in).
void takeSignIn(MainModule& m, const Account& a, const SecretText& refreshToken);

// After a save that turned the option on: the sign-ins kept for the run only so far, of the
// list's accounts, go into their items (their answers are not waited for).
void keepHeldSignIns(MainModule& m);

// Removes the items among these that the module's list no longer signs in with (the account
// went back to its password, was deleted, or its provider, server or login changed; or the
// option is off). Their answers are not waited for.
void removeUnusedSignIns(MainModule& m, const std::set<std::string>& items);

}  // namespace tallyhawk
