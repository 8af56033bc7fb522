// What a pass shows: the tray's icon and tooltip while it goes, what each visit means, and the
// report at its end (news, sound, blink, the failed accounts' lines).
#pragma once

#include <map>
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
    // already shown. A reload of the list drops it with "Remember" off (the news shown goes too, and the next
    // pass finds it all again); with it on, the news follows its accounts as the memory does.
    NewsByAccount news;
    unsigned loads = 0;
    AccountList accounts;  // the list as it was at loads

    explicit PassTally(const MainModule& m)
        : loads(m.check.loads), accounts(withoutPasswords(m.aAccounts)) {}
    void followReloads(const MainModule& m);
};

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

// What one visit means: new mail and "MailBox" for a complete listing, a report line otherwise.
// Account n's state in the menu after this visit, as takeVisit will find it; nothing changes.
std::string visitState(const MainModule& m, int n, const VisitResult& r);

void takeVisit(MainModule& m, int n, const Account& account, const std::string& server,
               const VisitResult& r, PassTally& pass);

// The news first, then the last pass's lines; sound and blink when announce.
void showReport(MainModule& m, bool announce);

}  // namespace tallyhawk
