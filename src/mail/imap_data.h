// Reading what an IMAP server sends: the pieces of a response that a visit looks at. No I/O:
// a response comes as its wire form, each literal's "{n}" followed by CR LF and its n bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"

namespace tallyhawk {

// Caps of the IMAP session; the socket layer's bounds (line length, waits) apply as well.
namespace imap_limits {
inline constexpr std::size_t kMaxLiteralBytes = 64 * 1024;
inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;  // a response's lines and literals
inline constexpr std::size_t kMaxUntagged = 10'000;            // untagged responses to a command
// UIDs a SEARCH may ask about: their answer stays well below the socket layer's line cap.
inline constexpr std::uint32_t kMaxSearchUids = 4096;
}  // namespace imap_limits

// The INBOX as STATUS reports it; the numbers mean something only when ok.
struct ImapStatus {
    bool ok = false;
    std::uint32_t messages = 0;
    std::uint32_t uidNext = 0;
    std::uint32_t uidValidity = 0;
    std::uint32_t unseen = 0;
};

namespace imap_data {

// The first word of data and what follows the blank after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view data);

// resp-text: an optional "[code]", then the human text.
struct RespText {
    std::string_view code;
    std::string_view text;
};
RespText respText(std::string_view data);
// What the server says in a resp-text, fit for a reason: its words rather than its code when it
// gives both; the secrets hidden in the raw text first (see serverText).
std::string wordsOf(std::string_view data, const std::vector<SecretText>& secrets = {});

// The list of a CAPABILITY response or response code, when data is one.
bool capabilityList(std::string_view data, std::string_view& list);

enum class StatusData { OtherMailbox, Inbox, Incomplete, Malformed };
// Reads "STATUS" SP mailbox SP "(" [att SP number *(SP att SP number)] ")"; for the INBOX (in
// any letter case) with all four numbers, fills status.
StatusData parseStatus(std::string_view data, ImapStatus& status);

// The number of a response code such as "UIDVALIDITY 3857529045" (name given in lower case).
bool numberCode(std::string_view code, std::string_view lowerName, std::uint32_t& value);

// Reads message data with a number first, "3 EXISTS", "2 EXPUNGE", "1 RECENT": the number and
// the word after it. False when data is no such response.
bool numberedData(std::string_view data, std::uint32_t& number, std::string_view& word);

// Reads "SEARCH" *(SP nz-number) and appends the numbers from first up to before next to uids.
// False when it is no such answer.
bool parseSearch(std::string_view data, std::uint32_t first, std::uint32_t next,
                 std::vector<std::uint32_t>& uids);

enum class Literal { None, Announced, TooLarge };
// Whether a line announces a literal ("{n}" at its end) of at most imap_limits::kMaxLiteralBytes.
Literal literalAtEnd(std::string_view line, std::size_t& size);

// Whether a text can go as a quoted string as it is: 7-bit, no line end, no quote or backslash.
bool quotable(const std::string& text);

}  // namespace imap_data
}  // namespace tallyhawk
