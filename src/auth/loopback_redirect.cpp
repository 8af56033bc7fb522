#include "auth/loopback_redirect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tallyhawk {

namespace {

constexpr int kSliceMs = 100;              // how often a wait looks at its cancel
constexpr int kRequestMs = 5'000;          // for one browser request to come whole
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void answer(int fd, int status, const char* title, const char* text) {
    const std::string body = std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") +
                             title + "</title></head><body><h1>" + title + "</h1><p>" + text +
                             "</p></body></html>\n";
    const char* statusText = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + statusText +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

// The request's head, up to its blank line; "" when it did not come whole in time.
std::string readHead(int fd, const std::function<bool()>& cancelled) {
    std::string head;
    const std::int64_t end = nowMs() + kRequestMs;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        const std::int64_t left = end - nowMs();
        if (left <= 0 || head.size() > kMaxRequestBytes || (cancelled && cancelled())) {
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kSliceMs)));
        if (ready < 0 && errno != EINTR) {
            return {};
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {};
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

// Compares without leaving how much matched in the time taken.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

std::string queryValue(const std::string& query, const std::string& name, bool* found) {
    if (found) {
        *found = false;
    }
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string_view part(query.data() + start, end - start);
        const std::size_t eq = part.find('=');
        const std::string key = percentDecode(part.substr(0, eq));
        if (key == name) {
            if (found) {
                *found = true;
            }
            return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
        }
        start = end + 1;
    }
    return {};
}

LoopbackRedirect::~LoopbackRedirect() {
    close();
}

bool LoopbackRedirect::listen(std::string* why) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        if (why) *why = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (why) *why = std::string("cannot listen: ") + std::strerror(errno);
        close();
        return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    port_ = ntohs(a.sin_port);
    return true;
}

std::string LoopbackRedirect::redirectUri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void LoopbackRedirect::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopbackRedirect::Result LoopbackRedirect::wait(const std::string& state, int timeoutMs,
                                                const std::function<bool()>& cancelled) {
    Result r;
    if (fd_ < 0) {
        return r;
    }
    const std::int64_t end = nowMs() + timeoutMs;
    for (;;) {
        if (cancelled && cancelled()) {
            r.outcome = Result::Outcome::Cancelled;
            return r;
        }
        const std::int64_t left = end - nowMs();
        if (left <= 0) {
            r.outcome = Result::Outcome::TimedOut;
            return r;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kSliceMs)));
        if (ready < 0 && errno != EINTR) {
            return r;
        }
        if (ready <= 0) {
            continue;
        }
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::string head = readHead(client, cancelled);
        // "GET /?code=...&state=... HTTP/1.1"
        const std::size_t lineEnd = head.find_first_of("\r\n");
        const std::string line = head.substr(0, lineEnd);
        wipe(head);
        const bool get = line.rfind("GET /", 0) == 0;
        const std::size_t targetEnd = line.find(' ', 4);
        std::string target = get && targetEnd != std::string::npos ? line.substr(4, targetEnd - 4)
                                                                   : std::string();
        const std::size_t q = target.find('?');
        const std::string path = target.substr(0, q);
        std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        wipe(target);
        bool haveState = false;
        std::string gotState = queryValue(query, "state", &haveState);
        if (!get || path != "/") {
            answer(client, 404, "Not found", "Nothing here.");
        } else if (!haveState || !sameSecret(gotState, state)) {
            answer(client, 400, "Sign-in not recognised",
                   "This answer does not belong to the sign-in Tallyhawk started. "
                   "Nothing was changed.");
        } else {
            bool haveCode = false;
            SecretText code = queryValue(query, "code", &haveCode);
            const std::string error = queryValue(query, "error");
            if (haveCode && !code.empty()) {
                answer(client, 200, "Signed in",
                       "Tallyhawk has the sign-in. You can close this page.");
                r.outcome = Result::Outcome::Code;
                r.code = std::move(code);
            } else {
                answer(client, 200, "Sign-in not completed",
                       "The sign-in was not completed. Nothing was changed; you can close this "
                       "page.");
                r.outcome = Result::Outcome::Denied;
                r.error = error.empty() ? "no code" : error;
            }
        }
        wipe(query);
        wipe(gotState);
        ::close(client);
        if (r.outcome == Result::Outcome::Code || r.outcome == Result::Outcome::Denied) {
            return r;
        }
    }
}

}  // namespace tallyhawk
