#include "check/tray_text.h"

namespace tallyhawk {

namespace {

// A line of the tooltip stays one line whatever a server or a name holds.
std::string oneLine(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = ' ';
        }
    }
    return text;
}

// "reason" in brackets after what failed, when there is one.
std::string because(const std::string& what, const std::string& reason) {
    return reason.empty() ? what : what + " (" + reason + ")";
}

std::string oldLine(const ReportLine& line) {
    using Kind = ReportLine::Kind;
    switch (line.kind) {
        case Kind::NoPassword:
            return because("Tallyhawk: No password for " + line.account, line.reason);
        case Kind::Cancelled:
            return "Tallyhawk: Check of " + line.account + " cancelled";
        case Kind::NotSetUp:
            return "Tallyhawk: " + line.account + " not set up yet";
        case Kind::SaveFailed:
            return "Tallyhawk: Could not save to " + line.account;
        case Kind::BadLogin:
            return "Tallyhawk: Bad login to " + line.account + ": " + line.reason;
        case Kind::SignInNeeded:
            return because("Tallyhawk: Sign-in needed for " + line.account, line.reason);
        case Kind::BadCertificate:
            return "Tallyhawk: Bad certificate from " + line.server + ": " + line.reason;
        case Kind::BadAnswer:
            return "Tallyhawk: Bad answer from " + line.server + ": " + line.reason;
        case Kind::Paced:
            return "Tallyhawk: " + line.account + " next checked after " + line.reason +
                   ": server asks to wait " + line.wait + " between logins";
        case Kind::BadConnect:
            break;
    }
    return "Tallyhawk: Bad connect to " + line.server + ": " + line.reason;
}

// Named by the account first: two accounts on one server are told apart.
std::string newLine(const ReportLine& line) {
    using Kind = ReportLine::Kind;
    switch (line.kind) {
        case Kind::NoPassword:
            return line.account + ": " + because("no password", line.reason);
        case Kind::Cancelled:
            return line.account + ": check cancelled";
        case Kind::NotSetUp:
            return line.account + ": not set up yet";
        case Kind::SaveFailed:
            return "Could not save to " + line.account;
        case Kind::BadLogin:
            return line.account + ": " + because("bad login", line.reason);
        case Kind::SignInNeeded:
            return line.account + ": " + because("sign-in needed", line.reason);
        case Kind::BadCertificate:
            return line.account + ": " +
                   because("bad certificate from " + line.server, line.reason);
        case Kind::BadAnswer:
            return line.account + ": " + because("bad answer from " + line.server, line.reason);
        case Kind::Paced:
            return line.account + ": next checked after " + line.reason + " (server asks to wait " +
                   line.wait + " between logins)";
        case Kind::BadConnect:
            break;
    }
    return line.account + ": " + because("bad connect to " + line.server, line.reason);
}

}  // namespace

ReportLine visitLine(const std::string& account, const std::string& server, const VisitResult& r) {
    ReportLine line;
    line.account = account;
    line.server = server;
    line.reason = r.reason;
    if (r.outcome == VisitResult::Outcome::NoPassword) {
        line.kind = ReportLine::Kind::NoPassword;
        // Said only when there is more to say than that none was given: "keyring locked".
        line.reason = r.reason == kNoPasswordGiven ? "" : r.reason;
    } else if (r.outcome == VisitResult::Outcome::Cancelled) {
        line.kind = ReportLine::Kind::Cancelled;
    } else if (r.signInNeeded) {
        line.kind = ReportLine::Kind::SignInNeeded;
        // Said only when it is not the token's fault: "keyring locked".
        line.reason = r.loginRefused || r.reason == kSignInNeeded ? "" : r.reason;
    } else if (r.loginRefused) {
        line.kind = ReportLine::Kind::BadLogin;
    } else if (r.connectFailure == ConnectFailure::Certificate) {
        // Told apart from a dead server: the user can act on it.
        line.kind = ReportLine::Kind::BadCertificate;
    } else if (r.step == VisitStep::Connect || r.connectFailure != ConnectFailure::None) {
        line.kind = ReportLine::Kind::BadConnect;
    } else {
        // The connection stood and the server spoke: what went wrong is in its answer.
        line.kind = ReportLine::Kind::BadAnswer;
    }
    return line;
}

std::string lineText(const ReportLine& line, bool shortText) {
    return oneLine(shortText ? oldLine(line) : newLine(line));
}

std::string checkingLine(const std::string& account, long long seconds) {
    std::string line = "Checking " + account + kEllipsis;
    if (seconds >= 1) {
        line += " " + std::to_string(seconds) + " s";
    }
    return oneLine(line);
}

std::string loginLine(const std::string& account) {
    return oneLine("Tallyhawk: Login to " + account);
}

std::string tooltipText(const std::string& summary, const std::vector<std::string>& lines,
                        bool shortText) {
    std::string text = summary;
    for (const std::string& line : lines) {
        if (text.empty() && !shortText) {
            text = "Tallyhawk: ";
        } else if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

std::string newsSummary(const NewsByAccount& news) {
    std::string summary;
    for (const auto& [n, item] : news) {
        if (!summary.empty()) {
            summary += ", ";
        }
        summary += item.account + ": " + std::to_string(item.messages);
    }
    return summary;
}

std::string popupText(const NewsByAccount& news) {
    if (news.size() < 2) {
        return newsSummary(news);
    }
    long long total = 0;
    std::string each;
    for (const auto& [n, item] : news) {
        total += item.messages;
        each += (each.empty() ? "" : ", ") + item.account + " " + std::to_string(item.messages);
    }
    return std::to_string(total) + " new: " + each;
}

std::string stateText(const VisitResult& r, long long fresh) {
    switch (r.outcome) {
        case VisitResult::Outcome::Ok:
            return fresh > 0 ? std::to_string(fresh) + " new" : "no new mail";
        case VisitResult::Outcome::NoPassword:
            return "no password";
        case VisitResult::Outcome::Cancelled:
            return "cancelled";
        case VisitResult::Outcome::Failed:
            break;
    }
    if (r.signInNeeded) {
        return kSignInNeededState;
    }
    if (r.loginRefused) {
        return "login refused";
    }
    switch (r.connectFailure) {
        case ConnectFailure::Certificate:
            return "certificate not trusted";
        case ConnectFailure::Network:
        case ConnectFailure::Cancelled:
            return "no answer";
        case ConnectFailure::Address:
            return "bad server name";
        case ConnectFailure::NoStartTls:
        case ConnectFailure::TlsRequired:
        case ConnectFailure::Tls:
        case ConnectFailure::NoTls:
            return "TLS failed";
        case ConnectFailure::Protocol:
        case ConnectFailure::None:
            break;
    }
    return "bad answer";
}

}  // namespace tallyhawk
