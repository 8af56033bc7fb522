// Connecting: the host looked up, then its addresses tried side by side until one answers.
#include "net/socket_connect.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "net/socket_native.h"

namespace tallyhawk {

using namespace socket_native;

namespace {

// The addresses with their families alternating, the first address's family first.
std::vector<Endpoint> interleaved(const std::vector<Endpoint>& endpoints) {
    std::vector<Endpoint> first;
    std::vector<Endpoint> other;
    for (const Endpoint& e : endpoints) {
        (e.family == endpoints.front().family ? first : other).push_back(e);
    }
    std::vector<Endpoint> out;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) {
            out.push_back(first[i]);
        }
        if (i < other.size()) {
            out.push_back(other[i]);
        }
    }
    return out;
}

int socketError(SocketHandle h) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(native(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        return lastError();
    }
    return err;
}

// The attempts of one connect, side by side.
class Attempts {
  public:
    Attempts(std::int64_t deadlineMs, const CancelToken* cancel)
        : deadlineMs_(deadlineMs), cancel_(cancel), bounds_(socketBounds()) {}
    ~Attempts() {
        for (const Running& r : running_) {
            closeNative(native(r.handle));
        }
    }
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;

    ConnectOutcome run(const std::vector<Endpoint>& endpoints, SocketHandle& handle);

  private:
    struct Running {
        SocketHandle handle;
        std::int64_t endMs;
    };
    // Starts endpoint; when it connects at once, winner_ holds it.
    void start(const Endpoint& endpoint, std::int64_t now);
    void failed(int err);
    // Waits for the running attempts until untilMs; when one connects, winner_ holds it.
    void await(std::int64_t untilMs);

    std::int64_t deadlineMs_;
    const CancelToken* cancel_;
    SocketBounds bounds_;
    std::vector<Running> running_;
    SocketHandle winner_ = kNoSocket;
    int lastFamily_ = -1;
    std::int64_t nextStartMs_ = 0;
    bool cancelled_ = false;
    bool timedOut_ = false;
    bool refused_ = false;
    bool unreachable_ = false;
};

ConnectOutcome Attempts::run(const std::vector<Endpoint>& endpoints, SocketHandle& handle) {
    std::size_t next = 0;
    while (winner_ == kNoSocket && !cancelled_) {
        if (isCancelled(cancel_)) {
            cancelled_ = true;
            break;
        }
        const std::int64_t now = monotonicMs();
        if (deadlineMs_ != 0 && now >= deadlineMs_) {
            timedOut_ = true;
            break;
        }
        if (next < endpoints.size() && now >= nextStartMs_) {
            start(endpoints[next++], now);
            continue;
        }
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->endMs <= now) {
                closeNative(native(it->handle));
                timedOut_ = true;
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        if (running_.empty()) {
            if (next == endpoints.size()) {
                break;
            }
            nextStartMs_ = now;
            continue;
        }
        std::int64_t until = running_.front().endMs;
        for (const Running& r : running_) {
            until = std::min(until, r.endMs);
        }
        if (next < endpoints.size()) {
            until = std::min(until, nextStartMs_);
        }
        if (deadlineMs_ != 0) {
            until = std::min(until, deadlineMs_);
        }
        await(until);
    }
    if (winner_ != kNoSocket) {
        handle = winner_;
        return ConnectOutcome::Connected;
    }
    if (lastFamily_ != -1) {
        // Hand back a socket that never tried to connect: a failed attempt itself could still
        // complete later (after a time-out) and must not carry a QUIT out.
        handle = openSocket(lastFamily_);
    }
    if (cancelled_) {
        return ConnectOutcome::Cancelled;
    }
    if (timedOut_) {
        return ConnectOutcome::TimedOut;
    }
    if (refused_) {
        return ConnectOutcome::Refused;
    }
    return unreachable_ ? ConnectOutcome::Unreachable : ConnectOutcome::Failed;
}

void Attempts::start(const Endpoint& endpoint, std::int64_t now) {
    nextStartMs_ = now;  // a failure lets the next address start at once
    SocketHandle h = openSocket(endpoint.family);
    if (h == kNoSocket) {
        return;
    }
    lastFamily_ = endpoint.family;
    int r = -1;
    int err = 0;
    const bool started = unlessCancelled(cancel_, [&] {
        r = connect(native(h), reinterpret_cast<const sockaddr*>(&endpoint.address),
                    endpoint.length);
        err = r == 0 ? 0 : lastError();
    });
    if (!started) {
        closeNative(native(h));
        cancelled_ = true;
        return;
    }
    if (r == 0) {
        winner_ = h;
        return;
    }
    if (!wouldBlock(err)) {
        closeNative(native(h));
        failed(err);
        return;
    }
    running_.push_back({h, now + bounds_.connectPerAddressMs});
    nextStartMs_ = now + bounds_.attemptDelayMs;
}

void Attempts::failed(int err) {
    if (refusedError(err)) {
        refused_ = true;
    } else if (unreachableError(err)) {
        unreachable_ = true;
    } else if (timedOutError(err)) {
        timedOut_ = true;
    }
}

void Attempts::await(std::int64_t untilMs) {
    std::vector<PollFd> fds(running_.size());
    for (std::size_t i = 0; i < running_.size(); ++i) {
        fds[i].fd = native(running_[i].handle);
        fds[i].events = POLLOUT;
    }
    const std::int64_t left = untilMs - monotonicMs();
    const Waited waited =
        pollFor(fds.data(), fds.size(), left > 0 ? static_cast<int>(left) : 0, cancel_);
    if (waited == Waited::Cancelled) {
        cancelled_ = true;
        return;
    }
    if (waited != Waited::Ready) {
        return;
    }
    // Backwards, so that erasing keeps the indexes of the attempts still to look at.
    for (std::size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) {
            continue;
        }
        const SocketHandle h = running_[i].handle;
        const int err = socketError(h);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        if (err == 0 && winner_ == kNoSocket) {
            winner_ = h;
            continue;
        }
        closeNative(native(h));
        if (err != 0) {
            failed(err);
            nextStartMs_ = monotonicMs();
        }
    }
}

}  // namespace

ConnectOutcome connectSocket(SocketHandle& handle, const std::string& host, int port,
                             std::int64_t deadlineMs, const CancelToken* cancel,
                             NameLookups* lookups) {
    handle = kNoSocket;
    // A zero byte would silently shorten the name handed to the resolver.
    if (!socketStarted() || host.empty() || host.find('\0') != std::string::npos || port < 1 ||
        port > 65535) {
        return ConnectOutcome::Failed;
    }
    if (isCancelled(cancel)) {
        return ConnectOutcome::Cancelled;
    }
    std::vector<Endpoint> endpoints;
    ConnectOutcome why;
    if (!lookUp(host, port, deadlineMs, cancel, lookups, endpoints, why)) {
        return why;
    }
    Attempts attempts(deadlineMs, cancel);
    return attempts.run(interleaved(endpoints), handle);
}

bool SOCKETCONNECT(SocketHandle& handle, const std::string& host, int port, std::int64_t deadlineMs,
                   const CancelToken* cancel) {
    return connectSocket(handle, host, port, deadlineMs, cancel) == ConnectOutcome::Connected;
}

}  // namespace tallyhawk
