// What the keyring module offers the program's keyring (desktop_keyring.h): the keyring
// library's three requests. The module, with the keyring library (and the Secret Service's
// client and GLib behind it), is loaded at the first request, so that a program that never
// asks the keyring never maps them.
#pragma once

#include <QString>
#include <functional>

#include "config/keyring.h"

namespace tallyhawk {

struct KeyringReply {
    KeyringAnswer::Outcome outcome = KeyringAnswer::Outcome::Failed;
    QString password;  // what a read found
    QString why;
};

class KeyringJobs {
  public:
    using Replied = std::function<void(const KeyringReply&)>;
    virtual ~KeyringJobs() = default;
    // Each replies once, later, from the event loop of the thread that asked; nothing more
    // once the jobs object is deleted.
    virtual void read(const QString& key, Replied replied) = 0;
    virtual void write(const QString& key, const QString& password, Replied replied) = 0;
    virtual void remove(const QString& key, Replied replied) = 0;
};

// The program's items, under service (the keyring's name for the program).
using KeyringJobsMaker = KeyringJobs* (*)(const QString& service);

inline constexpr const char* kKeyringModule = "libtallyhawk-keyring.so";
inline constexpr const char* kKeyringJobsMaker = "tallyhawkKeyringJobs";

}  // namespace tallyhawk
