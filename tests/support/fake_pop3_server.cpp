#include "fake_pop3_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tallyhawk::test {

namespace {
constexpr int kSliceMs = 20;  // how often a waiting server looks at its stop flag

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

FakePop3Server::Step FakePop3Server::send(std::string bytes) {
    return {Step::Kind::Send, std::move(bytes)};
}
FakePop3Server::Step FakePop3Server::readLine() {
    return {Step::Kind::ReadLine, {}};
}
FakePop3Server::Step FakePop3Server::close() {
    return {Step::Kind::Close, {}};
}
FakePop3Server::Step FakePop3Server::abort() {
    return {Step::Kind::Abort, {}};
}
FakePop3Server::Step FakePop3Server::silent(int ms) {
    return {Step::Kind::Silent, {}, ms};
}
FakePop3Server::Step FakePop3Server::drip(std::string bytes, int delayMs) {
    return {Step::Kind::Drip, std::move(bytes), delayMs};
}
FakePop3Server::Step FakePop3Server::repeat(std::string chunk, std::size_t times) {
    return {Step::Kind::Repeat, std::move(chunk), 0, times};
}

FakePop3Server::FakePop3Server(std::vector<Step> script, bool ipv6)
    : script_(std::move(script)), ipv6_(ipv6) {
    listenOn(ipv6 ? "::1" : "127.0.0.1", 0);
}

FakePop3Server::FakePop3Server(std::vector<Step> script, const std::string& ipv4Address, int port)
    : script_(std::move(script)), ipv6_(false) {
    listenOn(ipv4Address, port);
}

void FakePop3Server::listenOn(const std::string& address, int port) {
    address_ = address;
    listenFd_ = openTestSocket(ipv6_ ? AF_INET6 : AF_INET);
    if (listenFd_ < 0) {
        throw std::runtime_error("socket failed");
    }
#ifndef _WIN32
    // (On Windows this would let another socket take the port over.)
    setIntOption(listenFd_, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6_) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
            closeTestSocket(listenFd_);
            throw std::runtime_error("not an IPv4 address: " + address);
        }
        len = sizeof(*a);
    }
    const NativeTestSocket l = nativeOf(listenFd_);
    if (bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || listen(l, 4) != 0) {
        closeTestSocket(listenFd_);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    port_ = ipv6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { run(); });
}

FakePop3Server::~FakePop3Server() {
    stop_ = true;
    thread_.join();
    closeTestSocket(listenFd_);
}

std::string FakePop3Server::hostPort() const {
    return ipv6_ ? "[" + address_ + "]:" + std::to_string(port_)
                 : address_ + ":" + std::to_string(port_);
}

bool FakePop3Server::waitDone(int timeoutMs) {
    std::unique_lock lock(mutex_);
    return doneCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

std::string FakePop3Server::received(int timeoutMs) {
    waitDone(timeoutMs);
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> FakePop3Server::lines(int timeoutMs) {
    waitDone(timeoutMs);
    std::lock_guard lock(mutex_);
    return lines_;
}

void FakePop3Server::thenServe(std::vector<Step> script) {
    std::lock_guard lock(mutex_);
    next_.push_back(std::move(script));
}

void FakePop3Server::run() {
    for (;;) {
        TestSocket fd = -1;
        while (!stopping()) {
            if (pollOne(listenFd_, POLLIN, kSliceMs) > 0) {
                fd = acceptNonBlocking(listenFd_);
                if (fd >= 0) {
                    break;
                }
            }
        }
        if (fd < 0) {
            break;
        }
        ++connections_;
        session(fd);
        closeTestSocket(fd);
        std::lock_guard lock(mutex_);
        if (next_.empty()) {
            break;
        }
        script_ = std::move(next_.front());
        next_.erase(next_.begin());
        pending_.clear();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    doneCv_.notify_all();
}

int FakePop3Server::readSome(TestSocket fd, int timeoutMs) {
    if (pollOne(fd, POLLIN, timeoutMs) <= 0) {
        return -1;
    }
    char buf[4096];
    auto n = recv(nativeOf(fd), buf, sizeof buf, 0);
    if (n < 0 && lastCallWouldWait()) {
        return -1;
    }
    if (n <= 0) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    received_.append(buf, static_cast<std::size_t>(n));
    pending_.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

bool FakePop3Server::sendAll(TestSocket fd, const char* data, std::size_t size) {
    while (size > 0) {
        if (stopping()) {
            return false;
        }
        auto n = ::send(nativeOf(fd), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)),
                        kNoSigpipe);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !lastCallWouldWait()) {
            return false;
        }
        // Full: wait for room, recording what the client sends meanwhile.
        short revents = 0;
        if (pollOne(fd, POLLOUT | POLLIN, kSliceMs, &revents) > 0 && (revents & POLLIN) &&
            readSome(fd, 0) == 0) {
            return false;
        }
    }
    return true;
}

void FakePop3Server::session(TestSocket fd) {
    bool open = true;  // our sending side
    for (const Step& step : script_) {
        if (stopping()) {
            return;
        }
        switch (step.kind) {
            case Step::Kind::Send:
                if (!sendAll(fd, step.bytes.data(), step.bytes.size())) {
                    return;
                }
                break;
            case Step::Kind::ReadLine:
                for (;;) {
                    {
                        std::lock_guard lock(mutex_);
                        auto lf = pending_.find('\n');
                        if (lf != std::string::npos) {
                            lines_.push_back(pending_.substr(0, lf + 1));
                            pending_.erase(0, lf + 1);
                            break;
                        }
                    }
                    if (stopping() || readSome(fd, kSliceMs) == 0) {
                        return;
                    }
                }
                break;
            case Step::Kind::Close:
                shutdown(nativeOf(fd), kShutWrite);
                open = false;
                break;
            case Step::Kind::Abort: {
                linger hard{1, 0};
                setsockopt(nativeOf(fd), SOL_SOCKET, SO_LINGER,
                           reinterpret_cast<const char*>(&hard), sizeof hard);
                return;
            }
            case Step::Kind::Silent: {
                auto end = Clock::now() + std::chrono::milliseconds(step.delayMs);
                while (!stopping() && msLeft(end) > 0) {
                    if (readSome(fd, std::min(kSliceMs, msLeft(end))) == 0) {
                        return;
                    }
                }
                break;
            }
            case Step::Kind::Drip:
                for (char c : step.bytes) {
                    auto end = Clock::now() + std::chrono::milliseconds(step.delayMs);
                    while (!stopping() && msLeft(end) > 0) {
                        if (readSome(fd, std::min(kSliceMs, msLeft(end))) == 0) {
                            return;
                        }
                    }
                    if (!sendAll(fd, &c, 1)) {
                        return;
                    }
                }
                break;
            case Step::Kind::Repeat:
                for (std::size_t i = 0; step.times == 0 || i < step.times; ++i) {
                    if (!sendAll(fd, step.bytes.data(), step.bytes.size())) {
                        return;
                    }
                }
                break;
        }
        if (!open) {
            break;
        }
    }
    // Script done: keep recording until the client closes.
    while (!stopping() && readSome(fd, kSliceMs) != 0) {
    }
}

}  // namespace tallyhawk::test
