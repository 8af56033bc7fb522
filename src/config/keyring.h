// Passwords in the desktop's keyring: what the program asks of one, and how its items are named.
// The keyring itself (the Secret Service, KWallet, the Credential Manager) is reached by the tray
// program; a build without it has no keyring, and every request answers so.
#pragma once

#include <functional>
#include <string>

#include "common/secret.h"

namespace tallyhawk {

// "Password" of an account whose password is in the keyring is empty; "PasswordIn" says where
// it is. Older builds see an empty password and ask for it.
inline constexpr const char* kPasswordInKey = "PasswordIn";
inline constexpr const char* kPasswordInKeyring = "keyring";

// The keyring item of an account: one per program, server and login (as a visit uses them,
// trimmed), so that renaming or reordering accounts keeps it. The service names the program;
// the key the login and the server.
inline constexpr const char* kKeyringService = "Tallyhawk";
std::string keyringKey(const std::string& server, const std::string& login);
// The item of the refresh token of an account that signs in with a provider, apart from its
// password's: "oauth2-google refresh token: alice@imap.gmail.com". A new provider, server or
// login is a new sign-in, and another item.
std::string refreshTokenKey(const std::string& providerKey, const std::string& server,
                            const std::string& login);

struct KeyringAnswer {
    enum class Outcome {
        Done,       // read (the password is in `password`), written or removed
        NotFound,   // no such item
        Locked,     // the keyring is locked and was not unlocked
        Failed,     // the keyring answered but refused or failed; `why` says how
        NoKeyring,  // no keyring answers; `why` says why
    };
    Outcome outcome = Outcome::NoKeyring;
    SecretText password;
    std::string why;
};

// What a keyring answers to in the word a tooltip or a note uses: "keyring locked",
// "not in the keyring", "keyring failed: ...", "no keyring: ...".
std::string keyringTrouble(const KeyringAnswer& answer);

// A desktop keyring. Every request returns at once; its answer comes later, on the thread that
// asked, from that thread's event loop, never from inside the request. No answer ever comes
// after the keyring object is gone.
class Keyring {
  public:
    using Answered = std::function<void(const KeyringAnswer&)>;
    virtual ~Keyring() = default;

    virtual void read(const std::string& key, Answered answered) = 0;
    virtual void write(const std::string& key, const SecretText& password, Answered answered) = 0;
    virtual void remove(const std::string& key, Answered answered) = 0;
    // Whether a keyring answers at all: Done, or NoKeyring with the reason. Asks for nothing
    // the user would have to unlock.
    virtual void probe(Answered answered) = 0;
};

}  // namespace tallyhawk
