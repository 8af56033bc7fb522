// What the tray says in words: the lines of a pass's report, its progress, the tooltip they
// make, each account's state in the menu and the new-mail popup's text. Plain byte texts and no
// toolkit, so the Windows build of the core tests them too.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mail/visit.h"

namespace tallyhawk {

// How much of a tooltip the tray shows. The Windows notification area shows its first 127
// characters, so there a pass of one account keeps the short texts of old; elsewhere the tray
// shows the whole text, one line for each account.
enum class TooltipRoom { Whole, Cut127 };
#ifdef _WIN32
inline constexpr TooltipRoom kTooltipRoom = TooltipRoom::Cut127;
#else
inline constexpr TooltipRoom kTooltipRoom = TooltipRoom::Whole;
#endif

// Whether a pass over that many accounts speaks in the short texts of old.
inline bool shortTexts(TooltipRoom room, std::size_t accountsInPass) {
    return room == TooltipRoom::Cut127 && accountsInPass == 1;
}

// One line of a pass's report below the news: a failed account, a cancelled visit, the sample
// account not set up yet, an account its server wants left alone for now, a failed save.
struct ReportLine {
    enum class Kind {
        BadConnect,
        BadCertificate,
        BadLogin,
        SignInNeeded,  // an account that signs in with a provider has no token that will do
        BadAnswer,  // the connection stood; the server's answer ended the visit
        NoPassword,
        Cancelled,
        NotSetUp,
        Paced,  // not visited: its server asks to wait between logins; reason says until when
        SaveFailed,
    };
    Kind kind = Kind::BadConnect;
    std::string account;  // its name; for SaveFailed the file's path
    std::string server;   // as visited
    std::string reason;   // for Paced: the time it is checked again from ("15:42:10")
    std::string wait;     // for Paced: the server's wait between logins ("900 s")
    bool failure() const {
        return kind != Kind::Cancelled && kind != Kind::NotSetUp && kind != Kind::Paced;
    }
    bool operator==(const ReportLine&) const = default;
};

// The line for a visit that did not come whole (any outcome but Ok).
ReportLine visitLine(const std::string& account, const std::string& server, const VisitResult& r);

// "Dead: bad connect to localhost:57999 (connection refused)"; in the short texts the line of
// old, "Tallyhawk: Bad connect to localhost:57999: connection refused". Always one line.
std::string lineText(const ReportLine& line, bool shortText);

// What the tray says while a pass waits for an account: "Checking Dead…", from the first whole
// second on "Checking Dead… 12 s"; in the short texts "Tallyhawk: Login to Dead" once logged in.
std::string checkingLine(const std::string& account, long long seconds);
std::string loginLine(const std::string& account);

// The tooltip made of the news summary (may be empty) and the lines below it, as lineText or
// checkingLine gave them. "Tallyhawk: " comes once, before the first line, unless that is the
// news; the short texts carry their own.
std::string tooltipText(const std::string& summary, const std::vector<std::string>& lines,
                        bool shortText);

// One account's news: the messages a visit (or a push) found new, under the account's name as
// it is shown. The one shape news has from the mailbox memory's decision to the tooltip.
struct AccountNews {
    std::string account;
    long long messages = 0;
    bool operator==(const AccountNews&) const = default;
};
// Reported news by account number.
using NewsByAccount = std::map<int, AccountNews>;
// "Home: 2, Work: 5", for the tooltip.
std::string newsSummary(const NewsByAccount& news);
// The popup's text: the summary for one account, the total first for several
// ("7 new: Home 2, Work 5").
std::string popupText(const NewsByAccount& news);

// An account's state in the menu, after its caption: "3 new", "no new mail", "login refused",
// "no answer", "certificate not trusted", ...; fresh is what the visit found new.
std::string stateText(const VisitResult& r, long long fresh);
// Texts are in the locale's 8-bit encoding: on Windows an ANSI code page, without an ellipsis
// character in most.
#ifdef _WIN32
inline constexpr const char* kEllipsis = "...";
#else
inline constexpr const char* kEllipsis = "\u2026";
#endif
inline const std::string kCheckingState = std::string("checking") + kEllipsis;
inline constexpr const char* kOffState = "off";
inline constexpr const char* kNotSetUpState = "not set up yet";
// An account that signs in with a provider has no token that will do: the tray offers "Sign in…".
inline constexpr const char* kSignInNeededState = "sign-in needed";

}  // namespace tallyhawk
