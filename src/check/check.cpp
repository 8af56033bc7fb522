#include "check/check.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "pop3/visit.h"

namespace tallyhawk {

namespace {

bool isBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isBlankChar(s[b])) {
        ++b;
    }
    while (e > b && isBlankChar(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

bool isBlank(const std::string& s) {
    return trimmed(s).empty();
}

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

void writeLog(const MainModule& m, std::string line) {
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

// The session of this visit is m.oPop3 or m.oImap, which a left click may close while the
// prompt is open.
void visitAccount(MainModule& m, int n, const Account& account, const std::string& server,
                  MailboxVisit& visit) {
    if (!visit.connect(server)) {
        return;
    }
    m.lChecking = true;
    showIcon(m, "ICON_1");
    std::string password = account.password;
    bool typed = false;
    if (isBlank(password)) {
        const auto known = m.check.typedPasswords.find(n);
        if (known != m.check.typedPasswords.end()) {
            password = known->second;
        } else if (m.prompt) {
            const unsigned loads = m.check.loads;
            password = m.prompt->CGETPASSWORD(255, "Enter password for " + account.login);
            // A save meanwhile forgets typed passwords; this one is not kept either.
            typed = loads == m.check.loads;
        }
        if (isBlank(password)) {
            visit.noPassword();
            return;
        }
    }
    password = trimmed(password);
    if (!visit.login(trimmed(account.login), password)) {
        if (visit.result().loginRefused) {
            m.check.typedPasswords.erase(n);  // asked for again next time
        }
        return;
    }
    if (typed) {
        m.check.typedPasswords[n] = password;
    }
    showTooltip(m, "Tallyhawk: Login to " + account.name);
    visit.list(m.check.mailboxes.uidMark(n));
}

std::string failureLine(const Account& account, const std::string& server, const VisitResult& r) {
    switch (r.outcome) {
        case VisitResult::Outcome::NoPassword:
            return "Tallyhawk: No password for " + account.name;
        case VisitResult::Outcome::Cancelled:
            return "Tallyhawk: Check of " + account.name + " cancelled";
        case VisitResult::Outcome::Ok:
        case VisitResult::Outcome::Failed:
            break;
    }
    if (r.loginRefused) {
        return "Tallyhawk: Bad login to " + account.name + ": " + r.reason;
    }
    if (r.connectFailure == ConnectFailure::Certificate) {
        // Told apart from a dead server: the user can act on it.
        return "Tallyhawk: Bad certificate from " + server + ": " + r.reason;
    }
    return "Tallyhawk: Bad connect to " + server + ": " + r.reason;
}

struct PassTally {
    bool visited = false;
    long long fresh = 0;
    bool saveFailed = false;
    std::vector<ReportLine> lines;
};

// What one visit means: new mail and "MailBox" for a complete listing, a report line otherwise.
void takeVisit(MainModule& m, int n, const Account& account, const std::string& server,
               const VisitResult& r, PassTally& pass) {
    if (r.outcome == VisitResult::Outcome::Ok) {
        const std::string section = accountSection(n);
        const double stored = m.check.mailboxes.knows(n)
                                  ? 0
                                  : numberFromText(GETINI(section, "MailBox", "0", m.CINIFILE));
        const MailboxMemory::Decision d = m.check.mailboxes.take(n, r.listing, stored);
        if (d.store &&
            !WRITEINI(section, "MailBox", numberText(static_cast<long long>(r.listing.messages)),
                      m.CINIFILE)) {
            // The memory keeps the news from coming back; the file will not have it.
            pass.saveFailed = true;
            writeLog(
                m, "Tallyhawk: " + account.name + ": could not save \"MailBox\" to " + m.CINIFILE);
        }
        if (d.fresh > 0) {
            auto& item = m.check.news[n];
            item.first = account.name;
            item.second += d.fresh;
            pass.fresh += d.fresh;
        }
        return;
    }
    const std::string line = failureLine(account, server, r);
    if (r.outcome == VisitResult::Outcome::Cancelled) {
        pass.lines.push_back({line, false});
        return;
    }
    pass.lines.push_back({line, true});
    showIcon(m, "ICON_3");
    showTooltip(m, line);
    writeLog(
        m, "Tallyhawk: " + account.name + " (" + server + "): " + r.step + " failed: " + r.reason);
}

std::string newsSummary(const MainModule& m) {
    std::string summary;
    for (const auto& [n, item] : m.check.news) {
        if (!summary.empty()) {
            summary += ", ";
        }
        summary += item.first + ": " + numberText(item.second);
    }
    return summary;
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

// The news first, then the last pass's lines; sound and blink when announce.
void showReport(MainModule& m, bool announce) {
    const std::string summary = newsSummary(m);
    std::string text = summary;
    bool failure = false;
    for (const ReportLine& line : m.check.lastLines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += line.text;
        failure = failure || line.failure;
    }
    if (!summary.empty()) {
        keepTooltip(m, text);
        if (!announce) {
            keepIcon(m, "ICON_2");
            return;
        }
        if (m.tray) {
            m.tray->reportNewMail(summary);
        }
        if (!isBlank(m.cSoundFile) && m.wave) {
            m.wave->play(m.cSoundFile);
        }
        if (blink(m)) {
            showIcon(m, "ICON_2");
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

}  // namespace

void MainModule::RIGHTMENU() {
    ConfigModule::RIGHTMENU();
    check.mailboxes.forget();
    check.typedPasswords.clear();
    check.news.clear();  // the next pass reports everything waiting anew
    ++check.loads;
}

void STARTCHECK(MainModule& m) {
    PassTally pass;
    // The bound and the account are read afresh every time: the list may be replaced, or a
    // flag toggled, while this pass waits in the prompt.
    for (std::size_t n = 1; n <= m.aAccounts.size(); ++n) {
        const Account account = m.aAccounts[n - 1];
        if (!account.check) {
            continue;
        }
        pass.visited = true;
        m.oPop3 = TPOP3::New();
        m.oImap = TIMAP::New();
        const std::string server = trimmed(account.server);
        MailboxVisit visit(*m.oPop3, *m.oImap);
        visitAccount(m, static_cast<int>(n), account, server, visit);
        visit.close();
        takeVisit(m, static_cast<int>(n), account, server, visit.result(), pass);
    }
    if (!pass.visited) {
        return;
    }
    m.lChecking = false;
    if (pass.saveFailed) {
        pass.lines.push_back({"Tallyhawk: Could not save to " + m.CINIFILE, true});
    }
    m.check.lastLines = std::move(pass.lines);
    showReport(m, pass.fresh > 0);
}

void newsSeen(MainModule& m) {
    if (m.check.news.empty()) {
        return;
    }
    m.check.news.clear();
    ++m.check.newsSeen;
    if (!m.lChecking) {
        showReport(m, false);
    }
}

void SYSWAIT(double nSeconds) {
    if (!(nSeconds > 0)) {
        return;
    }
    const qint64 total = static_cast<qint64>(std::ceil(nSeconds * 1000.0));
    QElapsedTimer clock;  // monotonic
    clock.start();
    for (qint64 left = total; left > 0; left = total - clock.elapsed()) {
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
            continue;
        }
        // Blocks until the next event or the time-out; events that arrive meanwhile, nested
        // actions included, run inside. The clock is looked at only once they have returned.
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace tallyhawk
