#include "oauth2_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <vector>

#include "temp_dir.h"
#include "test_certificates.h"

#ifndef TALLYHAWK_OAUTH2_RIG
#error "TALLYHAWK_OAUTH2_RIG names the folder ./dev installs the authorization server into"
#endif

namespace tallyhawk::test {

namespace {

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

std::string scriptPath() {
    return (std::filesystem::path(__FILE__).parent_path() / "oauth2-rig" / "server.js").string();
}

int number(const std::string& json, const std::string& name) {
    const std::regex re("\"" + name + "\":([0-9]+)");
    std::smatch m;
    return std::regex_search(json, m, re) ? std::stoi(m[1]) : -1;
}

}  // namespace

OAuthServer::OAuthServer(std::string user, std::string clientId)
    : dir_(std::make_unique<TempDir>()), user_(std::move(user)), clientId_(std::move(clientId)) {
    const std::string rig = TALLYHAWK_OAUTH2_RIG;
    if (!std::filesystem::exists(rig + "/node_modules/oauth2-mock-server")) {
        throw std::runtime_error("the authorization server is not installed in " + rig +
                                 " (./dev test installs it)");
    }
    const std::string key = dir_->file("signing.pem");
    const std::string keygen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                               quote(key) + " 2>/dev/null && openssl pkey -in " + quote(key) +
                               " -pubout -out " + quote(publicKeyFile()) + " 2>/dev/null";
    if (std::system(keygen.c_str()) != 0) {
        throw std::runtime_error("openssl could not make the signing key");
    }
    const TestCertificates& certs = testCertificates();

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipes for the authorization server");
    }
    const std::string log = dir_->file("server.log");
    const std::string nodePath = "NODE_PATH=" + rig + "/node_modules";
    std::vector<std::string> args = {"node",      scriptPath(),  "--key",      key,
                                     "--kid",     kid(),         "--client",   clientId_,
                                     "--user",    user_,         "--tls-key",  certs.keyFile,
                                     "--tls-cert", certs.good};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = {nodePath};
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("NODE_PATH=", 0) != 0) {
            envStrings.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not kill it
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(err, 2);
        execvpe("node", argv.data(), envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    if (pid_ < 0) {
        throw std::runtime_error("cannot start the authorization server");
    }
    const std::string first = readLine(30'000);
    port_ = number(first, "port");
    if (port_ <= 0) {
        throw std::runtime_error("the authorization server did not start: " + first + " " +
                                 readFile(log));
    }
}

OAuthServer::~OAuthServer() {
    if (toServer_ >= 0) {
        ::close(toServer_);  // its end of input: it stops
    }
    if (pid_ > 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(10'000);
        }
    }
    if (fromServer_ >= 0) {
        ::close(fromServer_);
    }
}

std::string OAuthServer::authorizeUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/authorize";
}

std::string OAuthServer::tokenUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/token";
}

std::string OAuthServer::publicKeyFile() const {
    return dir_->file("signing.pub.pem");
}

std::string OAuthServer::readLine(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return {};
        }
        pollfd p{fromServer_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fromServer_, buffer, sizeof buffer);
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string OAuthServer::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(toServer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("the authorization server is gone");
    }
    return readLine(10'000);
}

void OAuthServer::setTokenLifetime(int seconds) {
    command("ttl " + std::to_string(seconds));
}

void OAuthServer::revokeAll() {
    command("revoke");
}

void OAuthServer::requireSecret(const std::string& secret) {
    command("secret " + secret);
}

OAuthServer::Stats OAuthServer::stats() {
    const std::string json = command("stats");
    return {number(json, "authorize"), number(json, "code"), number(json, "refresh"),
            number(json, "refused")};
}

int followInBrowser(const std::string& url) {
    const std::string cmd = "curl -s -L --max-redirs 3 --max-time 30 --cacert " +
                            quote(testCertificates().caFile) +
                            " -o /dev/null -w '%{http_code}' " + quote(url);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, p)) {
            out += buffer;
        }
        pclose(p);
    }
    return std::atoi(out.c_str());
}

}  // namespace tallyhawk::test
