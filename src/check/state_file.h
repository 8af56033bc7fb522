// The state file: what the passes have seen in each mailbox and the news the user has not seen
// yet, kept beside the configuration file across runs while "Remember" is on. Each record is
// tied to its mailbox's server and login (mailboxKey), never to the account's name or place.
// It holds no password. A missing, unreadable or damaged file is an empty memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/main_module.h"

namespace tallyhawk {

// One mailbox as the file keeps it.
struct RememberedMailbox {
    std::string key;     // mailboxKey
    bool known = false;  // seen holds a complete listing
    MailboxMemory::Seen seen;
    long long news = 0;  // announced, not yet seen by the user
    // A POP3 server that takes a visit in one flight, as far as the file keeps it (see
    // keptCapabilities); not known otherwise.
    Pop3Capabilities capabilities;

    bool operator==(const RememberedMailbox&) const = default;
};

// What the file keeps of a POP3 server's capabilities: that it takes a visit in one flight
// (PIPELINING and USER), and whether it lists UIDL and AUTH-RESP-CODE; nothing for any other
// server, nor for one that asks for a delay between logins (its number is not kept), so that
// the first visit after a start asks again. Known, with those lines, or not known.
Pop3Capabilities keptCapabilities(const Pop3Capabilities& capabilities);

// A mailbox with more unique ids than this is kept by its number of messages alone (its first
// visit after a start then goes by the count); 100,000 fit with room to spare.
inline constexpr std::size_t kMaxRememberedIds = 250'000;
inline constexpr std::size_t kMaxRememberedKey = 4096;
// No file written by encodeState is larger.
std::size_t maxStateBytes();

// The checksum over all bytes before it that a state file ends with.
std::uint64_t stateChecksum(std::string_view bytes);

// "tallyhawk.ini" gives "tallyhawk.state" in the same folder.
std::string stateFilePath(const std::string& iniFile);

// At most kMaxAccounts records; ids beyond kMaxRememberedIds are left out as said above.
std::string encodeState(const std::vector<RememberedMailbox>& records);
// False, with why, when the bytes are not a whole state file as encodeState writes them.
bool decodeState(std::string_view bytes, std::vector<RememberedMailbox>& records, std::string& why);

// Start-up, after the list is loaded: with "Remember" on, reads the file into the memory and
// the news of the accounts it names, and shows news not seen yet quietly (no sound, no blink,
// no popup). Anything wrong with the file is one line on the log. With "Remember" off nothing
// is read.
void restoreRemembered(MainModule& m);
// Writes the file when what it would hold has changed since it was read or last written, and
// only once restoreRemembered has read it (or found it missing or damaged), never while a pass
// is under way. A failed write is said once on the log until one succeeds.
void saveRemembered(MainModule& m);
// After a load of the list: with "Remember" on, the memory and the news follow each account to
// its new place by server and login (a changed server or login starts afresh); else they are
// forgotten, and a state file this run wrote is removed.
void followReload(MainModule& m, const AccountList& before);

}  // namespace tallyhawk
