// What a pass shows: the tray's icon and tooltip while it goes, what each visit means, and the
// report at its end (news, sound, blink, the failed accounts' lines). News may also come from
// outside a pass: reportListing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/main_module.h"
#include "config/accounts.h"

namespace tallyhawk {

// What a pass gathers from its visits for its report.
struct PassTally {
    bool visited = false;
    bool shortText = false;  // the pass speaks in the short texts (shortTexts)
    bool saveFailed = false;
    std::vector<ReportLine> lines;
    // What this pass found, kept apart until its report: a click meanwhile sees only the news
    // already shown. A reload of the list drops it with "Remember" off (the news shown goes too,
    // and the next pass finds it all again); with it on, the news follows its accounts as the
    // memory does.
    NewsByAccount news;
    unsigned loads = 0;
    AccountList accounts;  // the list as it was at loads

    // "MailBox" of the file, read once when a first visit needs it and written once at the
    // report, by account number. A reload of the list sets every "MailBox" to "0" again: what
    // was read and what waits to be written go with it.
    std::optional<std::map<int, std::string>> storedBoxes;
    std::map<int, AccountNews> boxesToWrite;  // the name (for the log) and the count to store

    explicit PassTally(const MainModule& m)
        : loads(m.check.loads), accounts(withoutPasswords(m.aAccounts)) {}
    // What the tally holds, made to agree with the list after a reload since loads.
    void followReloads(const MainModule& m);
    // Account n's "MailBox" as a number, for a first visit's decision.
    double storedCount(const MainModule& m, int n);
};

// The news after a reload of the list: each account's goes to its new number (numbers as
// followAccounts gives them), under its name there; that of an account gone is dropped, and
// dropped (when given) tells whether any was.
NewsByAccount followNews(const NewsByAccount& news, const std::vector<int>& numbers,
                         const AccountList& now, bool* dropped = nullptr);

// One line on the log (standard error unless the module has its own), without control bytes.
void logLine(const MainModule& m, std::string line);

void showIcon(MainModule& m, const std::string& name);
void showTooltip(MainModule& m, const std::string& text);

// A pass's progress: a connect ("ICON_1"), the account waited for, a failed account. Reported
// news the user has not seen stays shown through it: the icon stays, the line goes below the
// summary. line as lineText or checkingLine give it.
void showProgressIcon(MainModule& m, const std::string& name);
void showProgressTooltip(MainModule& m, const std::string& line, bool shortText);
// The progress again, once the news over it has been seen.
void showProgressWithoutNews(MainModule& m);

// Account n's state in the menu.
void showAccountState(MainModule& m, int n, const std::string& state);

// Account n's state in the menu after this visit, as takeVisit will find it; nothing changes.
std::string visitState(const MainModule& m, int n, const VisitResult& r, PassTally& pass);

// What one visit means: news for a complete listing (its "MailBox" waits in the tally), a
// report line otherwise.
void takeVisit(MainModule& m, int n, const Account& account, const std::string& server,
               const VisitResult& r, PassTally& pass);

// Writes the "MailBox" values waiting in the tally, in one write of the file; a failure is said
// on the log for each account and makes the report say so. The report does it; a pass also does
// it before it asks for a password, which may wait long for the user.
void storeMailBoxes(MainModule& m, PassTally& pass);

// The end of a pass (lChecking is false again): "MailBox" written (storeMailBoxes), the
// pass's lines become the report's, its news joins what is shown, the memory is saved, and the
// report is shown, with sound, popup and blink when there is news.
void reportPass(MainModule& m, PassTally& pass);

// The entry point for news from outside a pass, such as a connection that the server tells of
// new mail as it comes: r is a complete listing of account n (outcome Ok; anything else is
// ignored), taken as a pass takes it. Its news is reported at once, as a pass's news is (popup,
// sound, blink), and once only: the mailbox memory has it then, so the same listing again, or
// the next pass, finds nothing more. While a pass is under way it joins that pass's news and
// comes with its report. GUI thread only.
void reportListing(MainModule& m, int n, const VisitResult& r);
// The same for listings of several accounts that came together (push): one report for them all.
void reportListings(MainModule& m, const std::vector<std::pair<int, VisitResult>>& listings);

// Without a network: the news the user has not seen, and "offline" in place of the lines.
void showOffline(MainModule& m);

// The news first, then the last pass's lines; sound, popup and blink when announce.
void showReport(MainModule& m, bool announce);

// The blink of the icon that a report with news starts: ten frames half a second apart, by a
// timer, then the news icon. The user's seeing the news ends it (newsSeen); a report with newer
// news starts it again.
bool blinking(const MainModule& m);
void stopBlink(MainModule& m);

}  // namespace tallyhawk
