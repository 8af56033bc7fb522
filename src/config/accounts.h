// An account, the account list, and an account's keys in its section of the file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tallyhawk {

class ProfileDocument;

struct Account {
    std::string name;
    std::string server;
    std::string login;
    std::string password;  // clear text in memory
    bool check = true;
    // "CertPin": the SHA-256 fingerprint of the one TLS certificate its user trusted for this
    // account's server; empty: the system's trust store decides.
    std::string certPin = {};
    // The keyring item (keyringKey) that holds its password, the file's "PasswordIn=keyring";
    // empty: the password, if any, is in the file. `password` is then empty until the keyring
    // has been asked.
    std::string keyringItem = {};
    // "Auth": how the account logs in: "" with its password, or signed in with a provider,
    // "oauth2-" and the provider's key ("oauth2-microsoft", "oauth2-google", "oauth2-custom");
    // the tokens of a sign-in are in the keyring, never in the file.
    std::string auth = {};
    // n when loaded from section "n/16", 0 for an account not yet saved: a save keeps the other
    // lines of that section with the account. Bookkeeping, no part of the account's settings.
    int section = 0;

    bool operator==(const Account& o) const {
        return name == o.name && server == o.server && login == o.login && password == o.password &&
               check == o.check && certPin == o.certPin && keyringItem == o.keyringItem &&
               auth == o.auth;
    }
};
using AccountList = std::vector<Account>;

inline constexpr int kMaxAccounts = 16;

// The server of the sample account the first run writes: a placeholder that names no server.
inline constexpr const char* kSampleServer = "POP3Server";
// Whether the account still holds the sample's server, blanks around it aside: it is not set
// up yet, and no pass looks it up.
bool isSampleAccount(const Account& a);

// "Auth"'s value for an account that signs in with a provider, and the provider's key of one
// ("" for an account that logs in with its password, or for a value of another kind).
inline constexpr const char* kOAuthPrefix = "oauth2-";
std::string oauthProviderKey(const Account& a);

// A copy of the list for telling its accounts apart later, without the passwords: no copy of
// a password stays behind in it.
AccountList withoutPasswords(const AccountList& list);

// Section name of account n (1-based): "n/16".
std::string accountSection(int n);
// n for a section named as account n's ("n/16", n from 1, no leading zero; blanks around it
// trimmed), also beyond 16; 0 for any other name.
int accountNumberOf(const std::string& section);

// Writes one key: section, key, value. False when it could not be stored.
using KeyWriter = std::function<bool(const std::string&, const std::string&, const std::string&)>;

// An account's keys in the order a fresh file holds them, the password in its stored form;
// "MailBox" starts at "0"; "CertPin" and "Auth" only when there is one. A password in the
// keyring leaves "Password" empty and adds "PasswordIn=keyring".
void writeAccountKeys(const std::string& section, const Account& a, const std::string& cryptKey,
                      const KeyWriter& put);
// The keys of its section that writeAccountKeys leaves out for this account (an empty
// "CertPin", "PasswordIn" of a password in the file, an empty "Auth"): a save that keeps the
// section removes them, so that no old value stays.
std::vector<std::string> accountKeysLeftOut(const Account& a);
// An account as its section holds it; a missing or empty key reads as its default. "Password"
// is read with kStoredPasswordBufferSize. "PasswordIn=keyring" with an empty "Password" gives
// the item of its server and login; a password in the file wins over the key (a build that
// knows no keyring saved one there).
Account readAccountKeys(const ProfileDocument& doc, const std::string& section,
                        const std::string& cryptKey);

}  // namespace tallyhawk
