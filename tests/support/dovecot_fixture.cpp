#include "dovecot_fixture.h"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "loopback.h"
#include "temp_dir.h"

namespace tallyhawk::test {

namespace {

// Must match the message dovecot-up.sh writes.
const std::string kMessage =
    "From: sender@example.test\nTo: user@example.test\nSubject: Test\n\nHello.\n";
constexpr int kMessageLines = 5;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::string DovecotServer::scriptPath() {
    return (std::filesystem::path(__FILE__).parent_path() / "dovecot-up.sh").string();
}

DovecotServer::DovecotServer(std::vector<User> users, bool ipv6)
    : dir_(std::make_unique<TempDir>()), ipv6_(ipv6) {
    start(users, nullptr);
}

DovecotServer::DovecotServer(std::vector<User> users, const Tls& tls)
    : dir_(std::make_unique<TempDir>()), ipv6_(false) {
    start(users, &tls);
}

void DovecotServer::start(const std::vector<User>& users, const Tls* tls) {
    std::string userArgs;
    for (const User& u : users) {
        userArgs += " " + quote(u.name + ":" + u.password + ":" + std::to_string(u.messages));
    }
    const std::string err = dir_->file("up.err");
    // A port found free can be taken by a parallel test before Dovecot binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<int> taken;
        auto freePort = [&] {
            int p;
            do {
                p = freeLoopbackPort(ipv6_);
            } while (std::find(taken.begin(), taken.end(), p) != taken.end());
            taken.push_back(p);
            return p;
        };
        port_ = freePort();
        imapPort_ = freePort();
        std::string portArgs = " --imap " + std::to_string(imapPort_);
        if (tls) {
            tlsPort_ = freePort();
            imapsPort_ = freePort();
            portArgs += " --ssl " + quote(tls->certFile) + " " + quote(tls->keyFile) + " " +
                        std::to_string(tlsPort_) + " --imaps " + std::to_string(imapsPort_) +
                        (tls->noPlaintextInTheClear ? " --no-plaintext-in-clear" : "");
            if (!tls->oauth2Key.empty()) {
                portArgs += " --oauth2 " + quote(tls->oauth2Key) + " " + quote(tls->oauth2Kid) +
                            " --oauth2-mechanisms " + quote(tls->oauth2Mechanisms);
            }
        }
        std::string cmd = quote(scriptPath()) + (ipv6_ ? " --ipv6" : "") + portArgs + " " +
                          quote(dir_->path().string()) + " " + std::to_string(port_) + userArgs +
                          " 2>" + quote(err);
        if (std::system(cmd.c_str()) == 0) {
            return;
        }
        if (readFile(err).find("Address already in use") == std::string::npos) {
            break;
        }
    }
    std::string log = readFile(err);
    std::string cmd = quote(scriptPath()) + " --stop " + quote(dir_->path().string());
    std::system(cmd.c_str());
    throw std::runtime_error("Dovecot did not start:\n" + log);
}

DovecotServer::~DovecotServer() {
    stop();
}

void DovecotServer::stop() {
    std::string cmd = quote(scriptPath()) + " --stop " + quote(dir_->path().string());
    std::system(cmd.c_str());
}

std::string DovecotServer::hostPort() const {
    return loopbackHostPort(port_, ipv6_);
}

std::string DovecotServer::imapServer(const std::string& scheme) const {
    return scheme + "://" + loopbackHostPort(scheme == "imaps" ? imapsPort_ : imapPort_, ipv6_);
}

std::string DovecotServer::dir() const {
    return dir_->path().string();
}

int DovecotServer::logins() const {
    const std::string log = readFile(dir() + "/dovecot.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Login: user=<", at)) != std::string::npos; ++at) {
        ++n;
    }
    return n;
}

void DovecotServer::deleteMessages(const std::string& user, int count) {
    const auto maildir = dir_->path() / "home" / user / "Maildir";
    std::vector<std::filesystem::path> messages;
    for (const char* sub : {"cur", "new"}) {
        for (const auto& entry : std::filesystem::directory_iterator(maildir / sub)) {
            messages.push_back(entry.path());
        }
    }
    // Names begin with the delivery time and a sequence number: oldest first.
    std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    if (static_cast<int>(messages.size()) < count) {
        throw std::runtime_error("not so many messages: " + user);
    }
    for (int i = 0; i < count; ++i) {
        std::filesystem::remove(messages[static_cast<std::size_t>(i)]);
    }
}

void DovecotServer::markSeen(const std::string& user, int count) {
    const auto maildir = dir_->path() / "home" / user / "Maildir";
    std::vector<std::filesystem::path> messages;
    for (const auto& entry : std::filesystem::directory_iterator(maildir / "new")) {
        messages.push_back(entry.path());
    }
    std::sort(messages.begin(), messages.end());
    if (static_cast<int>(messages.size()) < count) {
        throw std::runtime_error("not so many new messages: " + user);
    }
    for (int i = 0; i < count; ++i) {
        const auto& from = messages[static_cast<std::size_t>(i)];
        std::filesystem::rename(from, maildir / "cur" / (from.filename().string() + ":2,S"));
    }
}

void DovecotServer::deleteNewest(const std::string& user, int count) {
    // Through the server, so that it has given them their UIDs and knows at once they are gone.
    const std::string expunge = "doveadm -c " + quote(dir() + "/dovecot.conf") + " expunge -u " +
                                quote(user) + " mailbox INBOX '*'";
    for (int i = 0; i < count; ++i) {
        if (std::system(expunge.c_str()) != 0) {
            throw std::runtime_error("doveadm could not delete from the mailbox of " + user);
        }
    }
}

void DovecotServer::resetUids(const std::string& user) {
    const auto maildir = dir_->path() / "home" / user / "Maildir";
    std::vector<std::filesystem::path> state;
    for (const auto& entry : std::filesystem::directory_iterator(maildir)) {
        const std::string name = entry.path().filename().string();
        if (name == "dovecot-uidlist" || name.rfind("dovecot.index", 0) == 0) {
            state.push_back(entry.path());
        }
    }
    if (state.empty()) {
        throw std::runtime_error("no UIDs given yet: " + user);
    }
    for (const auto& path : state) {
        std::filesystem::remove(path);
    }
}

void DovecotServer::addMessages(const std::string& user, int count) {
    const auto newDir = dir_->path() / "home" / user / "Maildir" / "new";
    if (!std::filesystem::is_directory(newDir)) {
        throw std::runtime_error("no such mailbox: " + user);
    }
    const std::string suffix = ",S=" + std::to_string(kMessage.size()) +
                               ",W=" + std::to_string(kMessage.size() + kMessageLines);
    for (int i = 0; i < count; ++i) {
        ++added_;
        std::string name = std::to_string(time(nullptr)) + ".A" + std::to_string(added_) + "P" +
                           std::to_string(getpid()) + ".tallyhawk" + suffix;
        std::string path = (newDir / name).string();
        writeFile(path, kMessage);
        if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0) {
            throw std::runtime_error("chown failed: " + path);
        }
    }
}

}  // namespace tallyhawk::test
