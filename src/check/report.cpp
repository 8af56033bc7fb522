#include "check/report.h"

#include <QTimer>
#include <cstdio>

#include "check/state_file.h"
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

NewsByAccount followNews(const NewsByAccount& news, const std::vector<int>& numbers,
                         const AccountList& now, bool* dropped) {
    NewsByAccount moved;
    for (const auto& [n, item] : news) {
        const int to = n >= 1 && static_cast<std::size_t>(n) <= numbers.size() ? numbers[n - 1] : 0;
        if (to > 0) {
            moved[to] = {now[static_cast<std::size_t>(to - 1)].name, item.messages};
        } else if (dropped) {
            *dropped = true;
        }
    }
    return moved;
}

void PassTally::followReloads(const MainModule& m) {
    if (loads == m.check.loads) {
        return;
    }
    if (m.lRemember) {
        news = followNews(news, followAccounts(accounts, m.aAccounts), m.aAccounts);
    } else {
        news.clear();
    }
    // The load has set every "MailBox" to "0".
    storedBoxes.reset();
    boxesToWrite.clear();
    accounts = withoutPasswords(m.aAccounts);
    loads = m.check.loads;
}

double PassTally::storedCount(const MainModule& m, int n) {
    followReloads(m);
    if (!storedBoxes) {
        storedBoxes = readMailBoxes(m);
    }
    const auto found = storedBoxes->find(n);
    return found == storedBoxes->end() ? 0 : numberFromText(found->second);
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

constexpr int kBlinkFrames = 10;  // ICON_2 and ICON_4 in turn, half a second each

void blinkOn(MainModule& m) {
    if (++m.blinkFrame < kBlinkFrames) {
        showIcon(m, m.blinkFrame % 2 == 0 ? "ICON_2" : "ICON_4");
        return;
    }
    m.blinkTimer->stop();
    showIcon(m, newsIcon(m));
}

void startBlink(MainModule& m) {
    if (!m.blinkTimer) {
        m.blinkTimer = std::make_unique<QTimer>();
        m.blinkTimer->setInterval(500);
        m.blinkTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m.blinkTimer.get(), &QTimer::timeout, [&m] { blinkOn(m); });
    }
    m.blinkFrame = 0;
    showIcon(m, "ICON_2");
    m.blinkTimer->start();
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

// Account n's "MailBox", read only while the memory knows nothing of the account.
double storedCount(const MainModule& m, int n, PassTally& pass) {
    return m.check.mailboxes.knows(n) ? 0 : pass.storedCount(m, n);
}

MailboxMemory::FirstVisit firstVisit(const MainModule& m) {
    return m.lRemember ? MailboxMemory::FirstVisit::ByUnseen : MailboxMemory::FirstVisit::ByCount;
}

}  // namespace

std::string visitState(const MainModule& m, int n, const VisitResult& r, PassTally& pass) {
    if (r.outcome != VisitResult::Outcome::Ok) {
        return stateText(r, 0);
    }
    // The decision on a copy of this account's memory alone.
    MailboxMemory one;
    if (const auto seen = m.check.mailboxes.all().find(n); seen != m.check.mailboxes.all().end()) {
        one.put(n, seen->second);
    }
    return stateText(r, one.take(n, r.listing, storedCount(m, n, pass), firstVisit(m)).fresh);
}

void takeVisit(MainModule& m, int n, const Account& account, const std::string& server,
               const VisitResult& r, PassTally& pass) {
    if (r.outcome == VisitResult::Outcome::Ok) {
        const MailboxMemory::Decision d =
            m.check.mailboxes.take(n, r.listing, storedCount(m, n, pass), firstVisit(m));
        m.check.stateChanged = m.check.stateChanged || d.changed;
        if (d.renumbered) {
            logLine(m, "Tallyhawk: " + account.name + " (" + server +
                           "): the server renumbered its mailbox (UIDVALIDITY " +
                           numberText(static_cast<long long>(d.uidValidityBefore)) + ", now " +
                           numberText(static_cast<long long>(r.listing.uids.uidValidity)) +
                           "); new is only what it holds beyond the messages seen last");
        }
        pass.followReloads(m);
        if (d.store) {
            pass.boxesToWrite[n] = {account.name, static_cast<long long>(r.listing.messages)};
        }
        if (d.fresh > 0) {
            AccountNews& item = pass.news[n];
            item.account = account.name;
            item.messages += d.fresh;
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

void storeMailBoxes(MainModule& m, PassTally& pass) {
    pass.followReloads(m);
    std::map<int, long long> counts;
    for (const auto& [n, box] : pass.boxesToWrite) {
        counts[n] = box.messages;
    }
    if (!writeMailBoxes(m, counts)) {
        // The memory keeps the news from coming back; the file will not have it.
        pass.saveFailed = true;
        for (const auto& [n, box] : pass.boxesToWrite) {
            logLine(m,
                    "Tallyhawk: " + box.account + ": could not save \"MailBox\" to " + m.CINIFILE);
        }
    }
    pass.boxesToWrite.clear();
}

namespace {

// The tally's news joins the news shown.
void showNewsOf(MainModule& m, PassTally& pass) {
    pass.followReloads(m);
    for (const auto& [n, item] : pass.news) {
        AccountNews& shown = m.check.news[n];
        shown.account = item.account;
        shown.messages += item.messages;
        m.check.stateChanged = true;
    }
}

}  // namespace

void reportPass(MainModule& m, PassTally& pass) {
    storeMailBoxes(m, pass);
    if (pass.saveFailed) {
        pass.lines.push_back({ReportLine::Kind::SaveFailed, m.CINIFILE, "", "", ""});
    }
    m.check.lastLines = std::move(pass.lines);
    m.check.lastShort = pass.shortText;
    showNewsOf(m, pass);
    // Before the blink: a program ended during it keeps what this pass saw.
    saveRemembered(m);
    showReport(m, !pass.news.empty());
}

void reportListing(MainModule& m, int n, const VisitResult& r) {
    reportListings(m, {{n, r}});
}

void reportListings(MainModule& m, const std::vector<std::pair<int, VisitResult>>& listings) {
    PassTally one(m);
    one.shortText = m.check.lastShort;
    for (const auto& [n, r] : listings) {
        if (r.outcome != VisitResult::Outcome::Ok || n < 1 ||
            static_cast<std::size_t>(n) > m.aAccounts.size()) {
            continue;
        }
        Account account = m.aAccounts[static_cast<std::size_t>(n - 1)];
        wipe(account.password);
        const std::string server(trimSpacesTabsCrLf(account.server));
        takeVisit(m, n, account, server, r, m.passTally ? *m.passTally : one);
    }
    if (m.passTally) {
        return;  // they come with the report of the pass under way
    }
    storeMailBoxes(m, one);
    showNewsOf(m, one);
    saveRemembered(m);
    if (!one.news.empty()) {
        showReport(m, true);
    }
}

void showOffline(MainModule& m) {
    keepTooltip(m, tooltipText(newsSummary(m.check.news), {"offline"}, false));
    keepIcon(m, m.check.news.empty() ? "ICON_1" : "ICON_2");
}

bool blinking(const MainModule& m) {
    return m.blinkTimer && m.blinkTimer->isActive();
}

void stopBlink(MainModule& m) {
    if (m.blinkTimer) {
        m.blinkTimer->stop();
    }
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
        startBlink(m);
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
