// Values as the configuration file writes them, and the two primitives every value goes
// through.
#pragma once

#include <string>

namespace tallyhawk {

// Reads number text: leading blanks, an optional sign, digits with at most one decimal point;
// stops at the first character that does not fit; no digits reads as 0.
double numberFromText(const std::string& text);
// The check interval, in seconds, from the text of "Interval": a whole number of seconds, and at
// least kMinIntervalSeconds (a server polled more often may lock the account or ban the address).
// Other text gives kDefaultIntervalSeconds. note (when given) says in one line what was made of a
// value not taken as it stands, and is emptied for one that was.
inline constexpr long long kDefaultIntervalSeconds = 180;
inline constexpr long long kMinIntervalSeconds = 10;
long long intervalFromText(const std::string& text, std::string* note = nullptr);
// Whole numbers as decimal text without blanks or leading zeros ("180", "-5").
std::string numberText(long long n);
// A switch: "ON" or "OFF".
const char* onOff(bool on);

// `file` is always the module's CINIFILE.
std::string GETINI(const std::string& section, const std::string& key, const std::string& def,
                   const std::string& file);
bool WRITEINI(const std::string& section, const std::string& key, const std::string& value,
              const std::string& file);

}  // namespace tallyhawk
