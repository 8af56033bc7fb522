// A real Secret Service for the keyring tests: gnome-keyring-daemon on a session bus the test
// started, its keyrings in a temporary directory, unlocked with a test password when it starts
// (no prompt ever asks anyone). Looked at from outside with secret-tool, as a user would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "temp_dir.h"

namespace tallyhawk::test {

class SecretService {
  public:
    // On the bus at that address; false unlocked: its keyring is made, then locked.
    explicit SecretService(const std::string& busAddress, bool unlocked = true);

    // The password of the program's item with that key (keyringKey), as secret-tool finds it;
    // none when there is no such item (or it is locked).
    std::optional<std::string> lookup(const std::string& key) const;
    // Stores an item as the program would.
    bool store(const std::string& key, const std::string& password) const;
    // Locks the login keyring: reads find nothing and writes are refused until it is unlocked.
    void lock() const;

  private:
    std::string tool(const std::string& args) const;

    std::string bus_;
    TempDir dir_;
    std::optional<Child> daemon_;
};

}  // namespace tallyhawk::test
