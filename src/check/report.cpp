#include "check/report.h"

#include <cstdio>

#include "check/event_wait.h"
#include "common/text.h"

namespace tallyhawk {

namespace {

// The report sets only what differs from what the visits left shown.
void keepIcon(MainModule& m, const std::string& name) {
    if (m.check.shownIcon != name) {
        showIcon(m, name);
    }
}

void keepTooltip(MainModule& m, const std::string& text) {
    if (m.check.shownTooltip != text) {
        showTooltip(m, text);
    }
}

}  // namespace

void logLine(const MainModule& m, std::string line) {
    for (char& c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';  // one line, no terminal controls
        }
    }
    if (m.log) {
        m.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void PassTally::followReloads(const MainModule& m) {
    if (loads == m.check.loads) {
        return;
    }
    if (m.lRemember) {
        const std::vector<int> numbers = followAccounts(accounts, m.aAccounts);
        std::map<int, std::pair<std::string, long long>> moved;
        for (const auto& [n, item] : news) {
            const int to =
                n >= 1 && static_cast<std::size_t>(n) <= numbers.size() ? numbers[n - 1] : 0;
            if (to > 0) {
                moved[to] = {m.aAccounts[static_cast<std::size_t>(to - 1)].name, item.second};
            }
        }
        news = std::move(moved);
    } else {
        news.clear();
    }
    accounts = withoutPasswords(m.aAccounts);
    loads = m.check.loads;
}

namespace {

// The icon of reported news: with a mark when an account failed in the latest pass.
std::string newsIcon(const MainModule& m) {
    for (const ReportLine& line : m.check.lastLines) {
        if (line.failure()) {
            return "ICON_5";
        }
    }
    return "ICON_2";
}

// False when the user saw the news meanwhile (and the tray already shows so).
bool blink(MainModule& m) {
    const unsigned seen = m.check.newsSeen;
    for (int i = 0; i < 5; ++i) {
        for (const char* frame : {"ICON_2", "ICON_4"}) {
            showIcon(m, frame);
            SYSWAIT(0.5);
            if (m.check.newsSeen != seen) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

void showIcon(MainModule& m, const std::string& name) {
    m.check.shownIcon = name;
    if (m.tray) {
        m.tray->setNotifyIcon(name);
    }
}

void showTooltip(MainModule& m, const std::string& text) {
    m.check.shownTooltip = text;
    if (m.tray) {
        m.tray->setNotifyTooltip(text);
    }
}

void showProgressIcon(MainModule& m, const std::string& name) {
    m.check.progressIcon = name;
    if (m.check.news.empty()) {
        showIcon(m, name);
    }
}

void showProgressTooltip(MainModule& m, const std::string& line, bool shortText) {
    m.check.progressTooltip = tooltipText("", {line}, shortText);
    keepTooltip(m, tooltipText(newsSummary(m.check.news), {line}, shortText));
}

void showAccountState(MainModule& m, int n, const std::string& state) {
    const auto shown = m.check.states.find(n);
    if (shown != m.check.states.end() && shown->second == state) {
        return;  // told already, before its turn
    }
    m.check.states[n] = state;
    if (m.tray) {
        m.tray->setAccountState(n, state);
    }
}

void showProgressWithoutNews(MainModule& m) {
    showReport(m, false);  // what the last report showed apart from the news
    if (!m.check.progressIcon.empty()) {
        keepIcon(m, m.check.progressIcon);
    }
    if (!m.check.progressTooltip.empty()) {
        keepTooltip(m, m.check.progressTooltip);
    }
}

namespace {

double storedCount(const MainModule& m, int n) {
    return m.check.mailboxes.knows(n)
               ? 0
               : numberFromText(GETINI(accountSection(n), "MailBox", "0", m.CINIFILE));
}

MailboxMemory::FirstVisit firstVisit(const MainModule& m) {
    return m.lRemember ? MailboxMemory::FirstVisit::ByUnseen : MailboxMemory::FirstVisit::ByCount;
}

}  // namespace

std::string visitState(const MainModule& m, int n, const VisitResult& r) {
    if (r.outcome != VisitResult::Outcome::Ok) {
        return stateText(r, 0);
    }
    // The decision on a copy of this account's memory alone.
    MailboxMemory one;
    if (const auto seen = m.check.mailboxes.all().find(n); seen != m.check.mailboxes.all().end()) {
        one.put(n, seen->second);
    }
    return stateText(r, one.take(n, r.listing, storedCount(m, n), firstVisit(m)).fresh);
}

// What one visit means: new mail and "MailBox" for a complete listing, a report line otherwise.
void takeVisit(MainModule& m, int n, const Account& account, const std::string& server,
               const VisitResult& r, PassTally& pass) {
    if (r.outcome == VisitResult::Outcome::Ok) {
        const std::string section = accountSection(n);
        const MailboxMemory::Decision d =
            m.check.mailboxes.take(n, r.listing, storedCount(m, n), firstVisit(m));
        m.check.stateChanged = m.check.stateChanged || d.changed;
        if (d.renumbered) {
            logLine(m, "Tallyhawk: " + account.name + " (" + server +
                           "): the server renumbered its mailbox (UIDVALIDITY " +
                           numberText(static_cast<long long>(d.uidValidityBefore)) + ", now " +
                           numberText(static_cast<long long>(r.listing.uids.uidValidity)) +
                           "); new is only what it holds beyond the messages seen last");
        }
        if (d.store &&
            !WRITEINI(section, "MailBox", numberText(static_cast<long long>(r.listing.messages)),
                      m.CINIFILE)) {
            // The memory keeps the news from coming back; the file will not have it.
            pass.saveFailed = true;
            logLine(m,
                    "Tallyhawk: " + account.name + ": could not save \"MailBox\" to " + m.CINIFILE);
        }
        if (d.fresh > 0) {
            pass.followReloads(m);
            auto& item = pass.news[n];
            item.first = account.name;
            item.second += d.fresh;
        }
        showAccountState(m, n, stateText(r, d.fresh));
        return;
    }
    showAccountState(m, n, stateText(r, 0));
    const ReportLine line = visitLine(account.name, server, r);
    pass.lines.push_back(line);
    if (!line.failure()) {
        return;
    }
    showProgressIcon(m, "ICON_3");
    showProgressTooltip(m, lineText(line, pass.shortText), pass.shortText);
    logLine(m, "Tallyhawk: " + account.name + " (" + server + "): " + visitStepName(r.step) +
                   " failed: " + r.reason);
}

void showReport(MainModule& m, bool announce) {
    const std::string summary = newsSummary(m.check.news);
    std::vector<std::string> lines;
    bool failure = false;
    for (const ReportLine& line : m.check.lastLines) {
        lines.push_back(lineText(line, m.check.lastShort));
        failure = failure || line.failure();
    }
    std::string text = tooltipText(summary, lines, m.check.lastShort);
    if (!summary.empty()) {
        keepTooltip(m, text);
        if (!announce) {
            keepIcon(m, newsIcon(m));
            return;
        }
        if (m.tray) {
            m.tray->reportNewMail(popupText(m.check.news));
        }
        if (!isAllSpacesTabsCrLf(m.cSoundFile) && m.wave) {
            m.wave->play(m.cSoundFile);
        }
        if (blink(m)) {
            showIcon(m, newsIcon(m));
        }
        return;
    }
    if (text.empty()) {
        text = "Tallyhawk: No new mail";  // every enabled account was checked
    }
    if (failure) {
        keepIcon(m, "ICON_3");
        keepTooltip(m, text);
    } else {
        keepTooltip(m, text);
        keepIcon(m, "ICON_1");
    }
}

}  // namespace tallyhawk
