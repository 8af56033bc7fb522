// Where the passwords of a save go: with the "Keyring" option on and a keyring that answers,
// into the keyring (the file then holds "PasswordIn=keyring" and no password); else into the
// file, scrambled, as always. The keyring is asked before the file is written; its old items
// go once the file no longer names them.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/accounts.h"
#include "config/keyring.h"

namespace tallyhawk {

struct Placement {
    // The accounts as the file is to hold them: Account::keyringItem names the item of every
    // password in the keyring, whose `password` is then empty.
    AccountList accounts;
    // Accounts whose password the keyring did not take and that stay in the file, one line
    // each: "Alice: keyring locked".
    std::vector<std::string> refused;
    // When not empty, the save cannot go on: a password in the keyring could not be read back
    // to be moved, and saving would lose it.
    std::string stop;
    // The items this save wrote.
    std::vector<std::string> written;
};

// Whether a save of these accounts asks the keyring anything.
bool placementAsks(const AccountList& accounts, bool keyringUsable, bool keyringOn);

// Asks the keyring what the save needs, all requests at once, and hands the result to done
// on this thread; a request the keyring has not answered within boundMs counts as failed. An
// account whose item is to be moved (its server or login changed, or the option turned off) is
// read first. Nothing is asked when placementAsks is false: done then follows at once, with
// the accounts as they are. Destroying the object drops the answers still to come.
class PasswordPlacer : public QObject {
  public:
    PasswordPlacer(Keyring* keyring, bool keyringUsable, bool keyringOn, AccountList accounts,
                   std::function<void(Placement)> done, int boundMs, QObject* parent = nullptr);

  private:
    void place(std::size_t i);
    void answered();
    void finish();

    Keyring* keyring_;
    bool usable_;
    bool on_;
    Placement result_;
    std::function<void(Placement)> done_;
    std::size_t pending_ = 0;
    bool finished_ = false;
    QTimer bound_;
    std::map<std::size_t, std::string> asked_;  // account -> what it waits for, if it does
};

// Removes the items the accounts before a save named, and those the save wrote, that the
// accounts as saved no longer name. Their answers are not waited for.
void removeUnusedItems(Keyring* keyring, const AccountList& before,
                       const std::vector<std::string>& written, const AccountList& after);

}  // namespace tallyhawk
