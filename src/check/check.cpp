#include "check/check.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <thread>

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

void showIcon(MainModule& m, const char* name) {
    if (m.tray) {
        m.tray->setNotifyIcon(name);
    }
}

void showTooltip(MainModule& m, const std::string& text) {
    if (m.tray) {
        m.tray->setNotifyTooltip(text);
    }
}

void reportFailure(MainModule& m, const std::string& tooltip) {
    m.lChecking = false;
    showIcon(m, "ICON_3");
    showTooltip(m, tooltip);
}

}  // namespace

void STARTCHECK(MainModule& m) {
    std::string summary;

    // The bound and the account are read afresh every time: the list may be replaced, or a
    // flag toggled, while this pass waits in the prompt.
    for (std::size_t n = 1; n <= m.aAccounts.size(); ++n) {
        const Account account = m.aAccounts[n - 1];
        if (!account.check) {
            continue;
        }
        m.oPop3 = TPOP3::New();
        const std::string server = trimmed(account.server);
        std::string password = account.password;

        if (m.oPop3->Connect(server)) {
            m.lChecking = true;
            showIcon(m, "ICON_1");
            if (isBlank(password) && m.prompt) {
                password = m.prompt->CGETPASSWORD(15, "Enter password for " + account.login);
            }
            // A left click during the prompt may have closed this session; Login, List and
            // Close then send nothing.
            if (m.oPop3->Login(trimmed(account.login), trimmed(password)) != LoginResult::Ok) {
                // A refused login is an error, not an empty mailbox.
                reportFailure(m, "Tallyhawk: Bad login to " + account.name);
            } else {
                showTooltip(m, "Tallyhawk: Login to " + account.name);
                const std::size_t total = m.oPop3->List(false).size();
                const std::string section = accountSection(static_cast<int>(n));
                const double stored =
                    std::trunc(numberFromText(GETINI(section, "MailBox", "0", m.CINIFILE)));
                const long long fresh =
                    static_cast<long long>(total) - static_cast<long long>(stored);
                if (fresh > 0) {
                    WRITEINI(section, "MailBox", numberText(static_cast<long long>(total)),
                             m.CINIFILE);
                    if (!isBlank(summary)) {
                        summary += ", ";
                    }
                    summary += account.name + ": " + numberText(fresh);
                }
            }
        } else if (m.oPop3->connectFailure() == ConnectFailure::Certificate) {
            // Told apart from a dead server: the user can act on it.
            reportFailure(m, "Tallyhawk: Bad certificate from " + server);
        } else {
            reportFailure(m, "Tallyhawk: Bad connect to " + server);
        }
        m.oPop3->Close();
    }

    if (!m.lChecking) {
        return;
    }
    m.lChecking = false;
    if (isBlank(summary)) {
        showTooltip(m, "Tallyhawk: No new mail");
        return;
    }
    showTooltip(m, summary);
    if (m.tray) {
        m.tray->reportNewMail(summary);
    }
    if (!isBlank(m.cSoundFile) && m.wave) {
        m.wave->play(m.cSoundFile);
    }
    for (int i = 0; i < 5; ++i) {
        showIcon(m, "ICON_2");
        SYSWAIT(0.5);
        showIcon(m, "ICON_4");
        SYSWAIT(0.5);
    }
    showIcon(m, "ICON_2");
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
