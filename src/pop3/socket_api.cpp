/*
 * Gives the program TCP and TLS client connections whose waits can be bounded and cancelled, on
 * Windows and POSIX alike. connectSocket looks a name up on a thread of its own and then lets the
 * addresses found race; sending, receiving and the TLS calls try the operation first and wait in
 * pollFor only when it would block. A CancelToken ends such a wait through a second handle polled
 * beside the socket. SOCKETINIT has to come first, since connecting, sending, receiving and
 * closing all refuse while gStarted is false.
 */
#include "pop3/socket_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if TALLYHAWK_TLS
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace tallyhawk {

namespace {

std::atomic<bool> gStarted{false};
std::once_flag gInitOnce;
// Guards gBounds, which is copied in and out as a whole, so that a reader cannot see a
// half-changed set.
std::mutex gBoundsMutex;
SocketBounds gBounds;

#ifdef _WIN32
using NativeSocket = SOCKET;
using PollFd = WSAPOLLFD;
constexpr int kSendFlags = 0;
int lastError() {
    return WSAGetLastError();
}
bool wouldBlock(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
bool interrupted(int err) {
    return err == WSAEINTR;
}
bool refusedError(int err) {
    return err == WSAECONNREFUSED;
}
// A local address that is not available counts as unreachable too, as on a machine that has no
// address of the family it tries to connect with.
bool unreachableError(int err) {
    return err == WSAENETUNREACH || err == WSAEHOSTUNREACH || err == WSAENETDOWN ||
           err == WSAEADDRNOTAVAIL;
}
bool timedOutError(int err) {
    return err == WSAETIMEDOUT;
}
int pollSockets(PollFd* fds, std::size_t count, int timeoutMs) {
    return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}
bool closeNative(NativeSocket s) {
    return closesocket(s) == 0;
}
bool setNonBlocking(NativeSocket s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
NativeSocket newSocket(int family) {
    return socket(family, SOCK_STREAM, 0);
}
using IoSize = int;

// A connected pair of loopback sockets: WSAPoll waits on sockets only. Closes what it made and
// returns false when any step fails, or when the connection accepted is not its own.
bool makeWakePair(SocketHandle& readEnd, SocketHandle& writeEnd) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return false;
    }
    BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    // The port stays 0, so bind picks a free one and getsockname reads it back into at for the
    // connect below.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    SOCKET w = INVALID_SOCKET;
    SOCKET r = INVALID_SOCKET;
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
        listen(listener, 1) == 0) {
        w = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (w != INVALID_SOCKET && connect(w, reinterpret_cast<sockaddr*>(&at), len) == 0) {
            sockaddr_in mine{};
            sockaddr_in peer{};
            int mineLen = sizeof mine;
            int peerLen = sizeof peer;
            r = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
            // Any local program could reach the listener first, so the accepted peer must have the
            // same port and address as w itself.
            if (r != INVALID_SOCKET &&
                (getsockname(w, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
                 mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr)) {
                closesocket(r);
                r = INVALID_SOCKET;
            }
        }
    }
    closesocket(listener);
    // A valid r implies a valid w, since accept is reached only after w has connected; the test of
    // r first keeps an invalid w away from setNonBlocking.
    if (r == INVALID_SOCKET || !setNonBlocking(r) || !setNonBlocking(w)) {
        if (r != INVALID_SOCKET) {
            closesocket(r);
        }
        if (w != INVALID_SOCKET) {
            closesocket(w);
        }
        return false;
    }
    readEnd = static_cast<SocketHandle>(r);
    writeEnd = static_cast<SocketHandle>(w);
    return true;
}
void wakeUp(SocketHandle writeEnd) {
    send(static_cast<SOCKET>(writeEnd), "x", 1, 0);
}
void closeWakeEnd(SocketHandle end) {
    closesocket(static_cast<SOCKET>(end));
}
#else
using NativeSocket = int;
using PollFd = pollfd;
#ifdef MSG_NOSIGNAL
// Sending to a peer that has closed then fails with an error code, where otherwise SIGPIPE would
// by default end the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif
int lastError() {
    return errno;
}
// EINPROGRESS is what a non-blocking connect reports once it is under way, so Attempts::start can
// use the same test as the sends.
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}
bool interrupted(int err) {
    return err == EINTR;
}
bool refusedError(int err) {
    return err == ECONNREFUSED;
}
bool unreachableError(int err) {
    return err == ENETUNREACH || err == EHOSTUNREACH || err == ENETDOWN || err == EADDRNOTAVAIL;
}
bool timedOutError(int err) {
    return err == ETIMEDOUT;
}
int pollSockets(PollFd* fds, std::size_t count, int timeoutMs) {
    return poll(fds, static_cast<nfds_t>(count), timeoutMs);
}
bool closeNative(NativeSocket s) {
    return close(s) == 0;
}
bool setNonBlocking(NativeSocket s) {
    // The flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
NativeSocket newSocket(int family) {
    NativeSocket s = socket(family, SOCK_STREAM, 0);
    if (s >= 0) {
        // Keeps the socket out of programs started with exec, where an inherited copy would hold
        // the connection open after it is closed here.
        fcntl(s, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    }
    return s;
}
using IoSize = std::size_t;

// A pipe: one byte written makes the read end readable for good (it is never read).
bool makeWakePair(SocketHandle& readEnd, SocketHandle& writeEnd) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        setNonBlocking(fd);
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}
void wakeUp(SocketHandle writeEnd) {
    // The result is taken only to quiet the compiler's warning; there is nothing useful to do when
    // the write fails.
    [[maybe_unused]] auto n = write(writeEnd, "x", 1);
}
void closeWakeEnd(SocketHandle end) {
    close(end);
}
#endif

NativeSocket native(SocketHandle h) {
    return static_cast<NativeSocket>(h);
}
SocketHandle handleOf(NativeSocket s) {
    return static_cast<SocketHandle>(s);
}

// A socket created for the socket layer, non-blocking so that every wait goes through poll.
SocketHandle openSocket(int family) {
    NativeSocket s = newSocket(family);
    // newSocket reports failure with the platform's invalid value, and the test below relies on
    // that converting to kNoSocket.
    SocketHandle h = handleOf(s);
    if (h == kNoSocket) {
        return kNoSocket;
    }
    if (!setNonBlocking(s)) {
        closeNative(s);
        return kNoSocket;
    }
    return h;
}

// A null token means that the operation cannot be cancelled.
bool isCancelled(const CancelToken* cancel) {
    return cancel && cancel->cancelled();
}

}  // namespace

// What the waits need of a token beyond its public face.
struct CancelAccess {
    static SocketHandle wakeEnd(const CancelToken& token) { return token.wakeRead_; }
    static std::mutex& gate(const CancelToken& token) { return token.gate_; }
};

CancelToken::CancelToken() {
    // Without a wake pair the token still works: pollFor then looks at the flag in short slices.
    if (!makeWakePair(wakeRead_, wakeWrite_)) {
        wakeRead_ = kNoSocket;
        wakeWrite_ = kNoSocket;
    }
}

CancelToken::~CancelToken() {
    if (wakeRead_ != kNoSocket) {
        closeWakeEnd(wakeRead_);
        closeWakeEnd(wakeWrite_);
    }
}

void CancelToken::cancel() {
    {
        std::lock_guard lock(gate_);
        // A second cancel() stops here, so at most one wake byte is written for each token.
        if (cancelled_.exchange(true)) {
            return;
        }
    }
    // The flag is set before the byte is written, so a wait that wakes up finds the token
    // cancelled.
    if (wakeWrite_ != kNoSocket) {
        wakeUp(wakeWrite_);
    }
}

namespace {

// How a wait ended.
enum class Waited { Ready, TimedOut, Failed, Cancelled };

// A token without a wake end is looked at this often.
constexpr int kCancelSliceMs = 20;

// Waits until one of fds is ready (its revents say which), at most timeoutMs (-1: no limit), or
// until cancel is cancelled.
Waited pollFor(PollFd* fds, std::size_t count, int timeoutMs, const CancelToken* cancel) {
    // 0 stands for no limit. With timeoutMs 0, end is the present time, so the sockets are polled
    // once without waiting.
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    const SocketHandle wake = cancel ? CancelAccess::wakeEnd(*cancel) : kNoSocket;
    const bool sliced = cancel && wake == kNoSocket;
    // A copy with the wake end added last, so the first count entries keep the same indexes as
    // fds.
    std::vector<PollFd> all(fds, fds + count);
    if (wake != kNoSocket) {
        PollFd p{};
        p.fd = native(wake);
        p.events = POLLIN;
        all.push_back(p);
    }
    for (;;) {
        if (isCancelled(cancel)) {
            return Waited::Cancelled;
        }
        int wait = -1;
        if (end != 0) {
            // Computed anew in every round, so that interruptions and slices do not lengthen the
            // wait as a whole.
            std::int64_t left = end - monotonicMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        // A limit of 50 ms without a wake end is waited out in slices of about 20, 20 and 10 ms,
        // with a look at the token between them.
        if (sliced && (wait < 0 || wait > kCancelSliceMs)) {
            wait = kCancelSliceMs;
        }
        for (PollFd& p : all) {
            p.revents = 0;
        }
        int r = pollSockets(all.data(), all.size(), wait);
        if (r < 0) {
            if (interrupted(lastError())) {
                continue;
            }
            return Waited::Failed;
        }
        // Asked before the sockets are looked at, so a cancel wins over data that arrived at the
        // same moment.
        if (isCancelled(cancel)) {
            return Waited::Cancelled;
        }
        bool ready = false;
        for (std::size_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
            // Error and hang-up events count as ready too; the caller learns what happened from
            // its next call on the socket.
            ready = ready || all[i].revents != 0;
        }
        if (ready) {
            return Waited::Ready;
        }
        // In sliced mode an empty poll may only be the end of a slice, so the clock decides.
        // Otherwise poll has waited out the full time and the result is a time-out.
        if (r == 0 && (!sliced || (end != 0 && monotonicMs() >= end))) {
            return Waited::TimedOut;
        }
    }
}

Waited waitReady(SocketHandle h, short events, int timeoutMs, const CancelToken* cancel) {
    PollFd p{};
    p.fd = native(h);
    p.events = events;
    return pollFor(&p, 1, timeoutMs, cancel);
}

// Runs call (a send or a connect) unless cancel is cancelled; under the token's gate, so that
// none starts once cancel() has returned. False when it did not run.
template <class Call>
bool unlessCancelled(const CancelToken* cancel, Call call) {
    if (!cancel) {
        call();
        return true;
    }
    // The gate is held during the call, so cancel() waits for a call already begun. The sockets
    // are non-blocking, which keeps that wait short.
    std::lock_guard lock(CancelAccess::gate(*cancel));
    if (cancel->cancelled()) {
        return false;
    }
    call();
    return true;
}

// One send() of data; n < 0 with err on failure; cancelled when it did not start.
struct SendResult {
    long long n = -1;
    int err = 0;
    bool cancelled = false;
};
SendResult sendOnce(SocketHandle h, const char* data, std::size_t size, const CancelToken* cancel) {
    SendResult s;
    s.cancelled = !unlessCancelled(cancel, [&] {
        s.n = send(native(h), data, static_cast<IoSize>(size), kSendFlags);
        // The error code is fetched inside the call, before unlocking the gate or anything else
        // can change it.
        s.err = s.n < 0 ? lastError() : 0;
    });
    return s;
}

// ---- Name look-up

// One address to connect to.
struct Endpoint {
    int family = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

void appendEndpoints(const addrinfo* list, std::vector<Endpoint>& out) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Skips other address families and anything that would not fit in the fixed-size storage
        // of an Endpoint.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Endpoint e;
        e.family = ai->ai_family;
        e.length = static_cast<socklen_t>(ai->ai_addrlen);
        // The bytes are copied because resolve() frees the list right after, while the endpoints
        // live on until the connect.
        std::copy_n(reinterpret_cast<const unsigned char*>(ai->ai_addr), ai->ai_addrlen,
                    reinterpret_cast<unsigned char*>(&e.address));
        out.push_back(e);
    }
}

// getaddrinfo for stream sockets on port; numericHost asks for an IP literal only.
int resolve(const std::string& host, int port, bool numericHost, std::vector<Endpoint>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up. AI_NUMERICHOST makes
    // getaddrinfo fail on a name and not go to the resolver.
    hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc == 0) {
        appendEndpoints(list, out);
        freeaddrinfo(list);
    }
    return rc;
}

// Tells a name without addresses from a look-up that went wrong. EAI_NODATA does not exist on
// every platform, hence the guard.
bool noSuchName(int rc) {
#ifdef EAI_NODATA
    if (rc == EAI_NODATA) {
        return true;
    }
#endif
    return rc == EAI_NONAME;
}

std::mutex gResolverMutex;
NameResolverForTesting gResolver;
// Counts the Lookup objects alive, including those whose connect has already given up, and so
// bounds the threads left waiting on a slow resolver.
std::atomic<int> gLookupsInFlight{0};

// One look-up, shared by the thread that runs it and the connect that waits for it; whichever
// lets go last frees it.
struct Lookup {
    Lookup() { ++gLookupsInFlight; }
    ~Lookup() {
        // makeWakePair sets both ends or neither, so testing one is enough.
        if (wakeRead != kNoSocket) {
            closeWakeEnd(wakeRead);
            closeWakeEnd(wakeWrite);
        }
        --gLookupsInFlight;
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    SocketHandle wakeRead = kNoSocket;  // readable once done
    SocketHandle wakeWrite = kNoSocket;
    // Guards the members below it, which the look-up thread writes and the waiting connect reads.
    std::mutex mutex;
    bool done = false;
    ConnectOutcome failure = ConnectOutcome::LookupFailed;  // when no endpoints came
    std::vector<Endpoint> endpoints;
};

// Runs on the look-up thread.
void runLookup(Lookup& lookup, const NameResolverForTesting& fake, const std::string& host,
               int port) {
    // Results are gathered in locals and handed over at the end, so the lock is not held while the
    // resolver is working.
    std::vector<Endpoint> found;
    ConnectOutcome failure = ConnectOutcome::NoSuchHost;
    if (fake) {
        try {
            for (const auto& [address, addressPort] : fake(host, port)) {
                resolve(address, addressPort, true, found);
            }
        } catch (...) {
            // An exception that left this function would end the whole process, since it runs at
            // the top of a detached thread.
            failure = ConnectOutcome::LookupFailed;
        }
    } else {
        const int rc = resolve(host, port, false, found);
        if (rc != 0 && !noSuchName(rc)) {
            failure = ConnectOutcome::LookupFailed;
        }
    }
    {
        std::lock_guard lock(lookup.mutex);
        lookup.endpoints = std::move(found);
        lookup.failure = failure;
        lookup.done = true;
    }
    // done is set and the lock released before the wake-up, so the waiting connect finds the
    // result complete.
    wakeUp(lookup.wakeWrite);
}

// The addresses of host, waiting for the resolver at most the look-up bound and not past
// deadlineMs. An IP literal needs no resolver. False with why when there are none.
bool lookUp(const std::string& host, int port, std::int64_t deadlineMs, const CancelToken* cancel,
            std::vector<Endpoint>& out, ConnectOutcome& why) {
    // Tried as a literal first, which needs neither a thread nor the resolver; a name fails here
    // at once and goes on below.
    if (resolve(host, port, true, out) == 0) {
        why = out.empty() ? ConnectOutcome::NoSuchHost : ConnectOutcome::Connected;
        return !out.empty();
    }
    out.clear();
    int wait;
    // The wait is the shorter of the look-up bound and the time left until the deadline. A
    // deadline already past ends the look-up before a thread is started.
    if (!nextWait(socketBounds().lookupMs, deadlineMs, wait)) {
        why = ConnectOutcome::TimedOut;
        return false;
    }
    why = ConnectOutcome::LookupFailed;
    auto lookup = std::make_shared<Lookup>();
    // The new Lookup has already counted itself, hence the greater-than: with a bound of 4, the
    // fifth one sees 5 and is turned away.
    if (nameLookupsInFlight() > socketBounds().lookupThreads ||
        !makeWakePair(lookup->wakeRead, lookup->wakeWrite)) {
        return false;
    }
    // The thread gets a copy of its own, so a resolver replaced in the meantime does not affect a
    // look-up in progress.
    NameResolverForTesting fake;
    {
        std::lock_guard lock(gResolverMutex);
        fake = gResolver;
    }
    // The captures are copies because the thread may outlive this call and its arguments; the
    // copied shared_ptr keeps the Lookup alive until the thread is done.
    try {
        // Detached: a resolver that does not answer in time is left to finish on its own.
        std::thread([lookup, fake, host, port] { runLookup(*lookup, fake, host, port); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    PollFd p{};
    p.fd = native(lookup->wakeRead);
    p.events = POLLIN;
    const Waited waited = pollFor(&p, 1, wait, cancel);
    if (waited == Waited::Cancelled) {
        why = ConnectOutcome::Cancelled;
        return false;
    }
    std::lock_guard lock(lookup->mutex);
    // done decides and not the result of the wait, so an answer that comes in just after the
    // time-out is still used.
    if (!lookup->done) {
        // Running out of the overall deadline is a time-out; running out of the look-up bound
        // alone is a failed look-up.
        why = deadlineMs != 0 && monotonicMs() >= deadlineMs ? ConnectOutcome::TimedOut
                                                             : ConnectOutcome::LookupFailed;
        return false;
    }
    out = std::move(lookup->endpoints);
    why = out.empty() ? lookup->failure : ConnectOutcome::Connected;
    return !out.empty();
}

// ---- Connecting

// The addresses with their families alternating, the first address's family first.
std::vector<Endpoint> interleaved(const std::vector<Endpoint>& endpoints) {
    // Addresses 6a, 6b, 4a come out as 6a, 4a, 6b. If one family does not work on this network,
    // the other gets its turn second and not after the whole first group.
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
    // SO_ERROR holds the outcome of a finished non-blocking connect, with 0 for success. Failure
    // to read it counts as a failure of the attempt.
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
    // Closes the attempts that lost. The winner is not in running_ by then, so its socket
    // survives.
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
        // The moment this attempt alone is given up, whatever the others do.
        std::int64_t endMs;
    };
    // Starts endpoint; when it connects at once, winner_ holds it.
    void start(const Endpoint& endpoint, std::int64_t now);
    void failed(int err);
    // Waits for the running attempts until untilMs; when one connects, winner_ holds it.
    void await(std::int64_t untilMs);

    std::int64_t deadlineMs_;
    const CancelToken* cancel_;
    // Copied once, so that all attempts of one connect go by the same bounds.
    SocketBounds bounds_;
    std::vector<Running> running_;
    SocketHandle winner_ = kNoSocket;
    // The family of the last socket opened; -1 while none could be opened.
    int lastFamily_ = -1;
    // The earliest time for the next address to start; 0 lets the first one start at once.
    std::int64_t nextStartMs_ = 0;
    bool cancelled_ = false;
    // This flag and the two after it collect how attempts ended; run() picks one reason from them
    // when nothing connects.
    bool timedOut_ = false;
    bool refused_ = false;
    bool unreachable_ = false;
};

// Each round starts the next address if it is due, or else drops overdue attempts and sleeps until
// the next thing can happen. With an attempt delay of 250 ms, three addresses that do not answer
// start at 0, 250 and 500 ms and then run side by side. The loop ends with a winner, a cancel, the
// deadline or no attempts left.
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
            // Goes back to the top, so cancel and deadline are checked before another address
            // starts, and an address that failed at once is followed without a wait.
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
            // With nothing running there is nothing to give a head start to, so the rest of the
            // delay is skipped.
            nextStartMs_ = now;
            continue;
        }
        // Sleeps until the earliest of three times: the end of a running attempt, the start of the
        // next address, and the overall deadline.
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
    // Addresses may fail in different ways, and the order of these tests picks the one reported:
    // cancel first, then time-out, refusal and unreachable.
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
        // A connect can succeed at once, for instance to the local machine; the socket then goes
        // straight to winner_ and is never listed as running.
        winner_ = h;
        return;
    }
    // Only a would-block error means that the connect is under way; any other one is final for
    // this address.
    if (!wouldBlock(err)) {
        closeNative(native(h));
        failed(err);
        return;
    }
    running_.push_back({h, now + bounds_.connectPerAddressMs});
    // Gives this attempt a head start before the next address joins in.
    nextStartMs_ = now + bounds_.attemptDelayMs;
}

// An error of none of these kinds sets no flag, and run() then reports a plain Failed if nothing
// else is known.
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
    // Entry i belongs to running_[i]; the loop below depends on that when it erases.
    std::vector<PollFd> fds(running_.size());
    for (std::size_t i = 0; i < running_.size(); ++i) {
        fds[i].fd = native(running_[i].handle);
        // The end of a non-blocking connect shows as writable, or as an error event when it
        // failed, so socketError() has to tell the two apart.
        fds[i].events = POLLOUT;
    }
    const std::int64_t left = untilMs - monotonicMs();
    const Waited waited =
        pollFor(fds.data(), fds.size(), left > 0 ? static_cast<int>(left) : 0, cancel_);
    if (waited == Waited::Cancelled) {
        cancelled_ = true;
        return;
    }
    // A wait that ran out needs no handling here: run() checks all time limits in its next round.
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
        // Taken off the list before it is kept or closed, so that the destructor cannot close the
        // same handle again.
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        // Two attempts may connect in the same round. The first one seen wins, and the other falls
        // through and is closed without counting as a failure.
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

// Reads the steady clock, so deadlines do not move when the system time is changed. The values are
// only good for comparing with each other.
std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Works out the next wait from a limit per wait and an overall end, where -1 and 0 mean no limit.
// With 5000 per wait and 1200 ms left, waitMs is 1200; false means that the end has passed.
bool nextWait(int perWaitMs, std::int64_t endMs, int& waitMs) {
    waitMs = perWaitMs;
    if (endMs == 0) {
        return true;
    }
    std::int64_t left = endMs - monotonicMs();
    if (left <= 0) {
        return false;
    }
    if (waitMs < 0 || left < waitMs) {
        waitMs = static_cast<int>(left);
    }
    return true;
}

// Calls after the first do nothing. If Winsock does not start, gStarted stays false and the
// functions that check it refuse to work.
void SOCKETINIT() {
    std::call_once(gInitOnce, [] {
#ifdef _WIN32
        // 2.2 rather than 1.1: name lookup for IPv6 needs it.
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
            gStarted = true;
        }
#else
        gStarted = true;
#endif
    });
}

void SOCKETEXIT() {
    if (gStarted) {
#ifdef _WIN32
        WSACleanup();
#endif
    }
}

bool socketStarted() {
    return gStarted;
}

void setSocketStartedForTesting(bool started) {
    gStarted = started;
}

// Returns a copy taken under the lock, so the caller can use it without holding anything.
SocketBounds socketBounds() {
    std::lock_guard lock(gBoundsMutex);
    return gBounds;
}

void setSocketBoundsForTesting(const SocketBounds& bounds) {
    std::lock_guard lock(gBoundsMutex);
    gBounds = bounds;
}

void setNameResolverForTesting(NameResolverForTesting resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = std::move(resolver);
}

int nameLookupsInFlight() {
    return gLookupsInFlight.load();
}

ConnectOutcome connectSocket(SocketHandle& handle, const std::string& host, int port,
                             std::int64_t deadlineMs, const CancelToken* cancel) {
    // Cleared first, so that an early return leaves no stale handle. After a failed attempt run()
    // may still put an unconnected socket here, which the caller then has to close.
    handle = kNoSocket;
    // A zero byte would silently shorten the name handed to the resolver.
    if (!gStarted || host.empty() || host.find('\0') != std::string::npos || port < 1 ||
        port > 65535) {
        return ConnectOutcome::Failed;
    }
    if (isCancelled(cancel)) {
        return ConnectOutcome::Cancelled;
    }
    std::vector<Endpoint> endpoints;
    ConnectOutcome why;
    if (!lookUp(host, port, deadlineMs, cancel, endpoints, why)) {
        return why;
    }
    Attempts attempts(deadlineMs, cancel);
    // Once this returns, the destructor of attempts closes every socket that is still trying.
    return attempts.run(interleaved(endpoints), handle);
}

bool SOCKETCONNECT(SocketHandle& handle, const std::string& host, int port, std::int64_t deadlineMs,
                   const CancelToken* cancel) {
    return connectSocket(handle, host, port, deadlineMs, cancel) == ConnectOutcome::Connected;
}

bool SOCKETSEND(SocketHandle handle, const std::string& data, int timeoutMs,
                const CancelToken* cancel) {
    if (!gStarted || handle == kNoSocket || isCancelled(cancel)) {
        return false;
    }
    // One limit for the whole text and not for each piece, so a peer that takes a few bytes at a
    // time cannot stretch the send.
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const SendResult s = sendOnce(handle, p, left, cancel);
        if (s.cancelled) {
            return false;
        }
        if (s.n > 0) {
            // send may take only part of the data, so the loop goes on with the rest. After a
            // false result some bytes may already be out.
            p += s.n;
            left -= static_cast<std::size_t>(s.n);
            continue;
        }
        if (s.n < 0 && interrupted(s.err)) {
            continue;
        }
        if (s.n < 0 && !wouldBlock(s.err)) {
            return false;
        }
        int wait = -1;
        // No limit per wait is given, so only the overall end shortens it.
        if (!nextWait(-1, end, wait)) {
            return false;
        }
        if (waitReady(handle, POLLOUT, wait, cancel) != Waited::Ready) {
            return false;
        }
    }
    return true;
}

// Returns the number of bytes read, 0 when the peer has closed or the handle or buffer is not
// usable, and -1 for an error, time-out or cancel. The size of buffer is the most that is read and
// does not change, so the caller has to go by the count.
int SOCKETRECEIVE(SocketHandle handle, std::string& buffer, int timeoutMs,
                  const CancelToken* cancel) {
    if (!gStarted || handle == kNoSocket || buffer.empty()) {
        return 0;
    }
    if (isCancelled(cancel)) {
        return -1;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        // Reads before waiting, so data that is already there comes back even with a timeout of 0.
        auto n = recv(native(handle), buffer.data(), static_cast<IoSize>(buffer.size()), 0);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        int err = lastError();
        if (interrupted(err)) {
            continue;
        }
        if (!wouldBlock(err)) {
            return -1;
        }
        int wait = -1;
        if (!nextWait(-1, end, wait)) {
            return -1;
        }
        if (waitReady(handle, POLLIN, wait, cancel) != Waited::Ready) {
            return -1;
        }
    }
}

// ---- TLS

#if TALLYHAWK_TLS

struct TlsSession {
    SSL* ssl = nullptr;
    // Used but not owned: tlsClose leaves the socket open for SOCKETCLOSE.
    SocketHandle handle = kNoSocket;
    // Kept as a plain pointer, so the token has to outlive the session.
    const CancelToken* cancel = nullptr;
    bool broken = false;  // a fatal error or an unfinished write: no more use, no goodbye
};

namespace {

// Guards both the context and the trust anchors, since a change of the anchors also throws the
// context away.
std::mutex gTlsMutex;
SSL_CTX* gTlsContext = nullptr;
std::string gTrustAnchors;  // "" = the system's trust store

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE on a closed
// peer; this one sends as SOCKETSEND does, and nothing once the session is cancelled.
TlsSession& bioSession(BIO* b) {
    return *static_cast<TlsSession*>(BIO_get_data(b));
}

int bioWrite(BIO* b, const char* data, int size) {
    BIO_clear_retry_flags(b);
    const TlsSession& s = bioSession(b);
    for (;;) {
        const SendResult sent = sendOnce(s.handle, data, static_cast<std::size_t>(size), s.cancel);
        if (sent.cancelled) {
            // No retry flag is set here, so OpenSSL reports an error and driveTls gives up where
            // it would otherwise wait for the socket.
            return -1;
        }
        if (sent.n >= 0) {
            return static_cast<int>(sent.n);
        }
        if (interrupted(sent.err)) {
            continue;
        }
        if (wouldBlock(sent.err)) {
            // The flag tells OpenSSL that the -1 only means "not now"; SSL_get_error then asks for
            // a wait and does not report a broken connection.
            BIO_set_retry_write(b);
        }
        return -1;
    }
}

// Reads for OpenSSL with the same retry rule as bioWrite; a closed peer gives 0 without a retry
// flag.
int bioRead(BIO* b, char* data, int size) {
    BIO_clear_retry_flags(b);
    for (;;) {
        auto n = recv(native(bioSession(b).handle), data, static_cast<IoSize>(size), 0);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        int err = lastError();
        if (interrupted(err)) {
            continue;
        }
        if (wouldBlock(err)) {
            BIO_set_retry_read(b);
        }
        return -1;
    }
}

long bioCtrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes during the handshake and takes anything but success as an error, so this
    // command has to answer 1.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

int bioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketBioMethod() {
    // Built once, even when several threads get here together. A null result is kept as well, and
    // tlsStart then refuses.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pop3 socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// The process-wide client context, made on first use (loading the trust store once).
SSL_CTX* tlsContext() {
    // Held while the context is built, so two first connects cannot each make one.
    std::lock_guard lock(gTlsMutex);
    if (gTlsContext) {
        return gTlsContext;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        return nullptr;
    }
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
    ok = ok && (gTrustAnchors.empty()
                    ? SSL_CTX_set_default_verify_paths(ctx) == 1
                    : SSL_CTX_load_verify_locations(ctx, gTrustAnchors.c_str(), nullptr) == 1);
    if (!ok) {
        // A context that could not be set up is not kept, so the next connect tries again from the
        // start.
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // With peer verification on, a client handshake fails when the certificate does not check out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A peer that just drops the connection ends the stream like a closed one.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    gTlsContext = ctx;
    return ctx;
}

bool isIpLiteral(const std::string& host) {
    // Sixteen bytes hold an address of either family; the parsed value itself is not used.
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// What a failed verification means to the user.
const char* certificateProblem(long verifyResult) {
    switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "certificate expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "certificate not yet valid";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "certificate names another server";
        // In all of these cases no chain could be built from the certificate to a trusted root.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "certificate not trusted";
        case X509_V_ERR_CERT_REVOKED:
            return "certificate revoked";
        default:
            return "certificate not accepted";
    }
}

// Runs one TLS call until it gets somewhere, waiting for the socket whenever OpenSSL asks.
// Returns the call's result; when that is not positive, sslError tells why (and is
// SSL_ERROR_SYSCALL for a wait that timed out or failed).
template <class Call>
int driveTls(TlsSession& s, int perWaitMs, std::int64_t endMs, int& sslError, Call call) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call could make a plain retry look fatal.
        ERR_clear_error();
        int r = call();
        if (r > 0) {
            sslError = SSL_ERROR_NONE;
            return r;
        }
        sslError = SSL_get_error(s.ssl, r);
        short events;
        // The event follows what OpenSSL asks for and not the direction of the call: a TLS read
        // may have to write first, and the other way round.
        if (sslError == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return r;
        }
        int wait;
        // perWaitMs bounds each single wait, endMs all of them together. After the wait the same
        // call is made again, as OpenSSL requires.
        if (!nextWait(perWaitMs, endMs, wait) ||
            waitReady(s.handle, events, wait, s.cancel) != Waited::Ready) {
            sslError = SSL_ERROR_SYSCALL;
            return -1;
        }
    }
}

}  // namespace

void setTrustAnchorsForTesting(const std::string& caFile) {
    std::lock_guard lock(gTlsMutex);
    gTrustAnchors = caFile;
    SSL_CTX_free(gTlsContext);  // sessions keep their own reference
    // The next tlsStart finds no context and builds one with the new anchors.
    gTlsContext = nullptr;
}

TlsOutcome tlsStart(SocketHandle handle, const std::string& host, TlsSession*& session, int waitMs,
                    std::int64_t deadlineMs, const CancelToken* cancel, std::string* why) {
    // Stays null on every result but Ok. The socket is left open in every case and remains the
    // caller's to close.
    session = nullptr;
    if (why) {
        *why = "TLS handshake failed";
    }
    if (!gStarted || handle == kNoSocket || host.empty()) {
        return TlsOutcome::Failed;
    }
    if (isCancelled(cancel)) {
        return TlsOutcome::Cancelled;
    }
    SSL_CTX* ctx = tlsContext();
    BIO_METHOD* method = socketBioMethod();
    if (!ctx || !method) {
        return TlsOutcome::Failed;
    }
    auto s = std::make_unique<TlsSession>();
    s->handle = handle;
    s->cancel = cancel;
    s->ssl = SSL_new(ctx);
    BIO* bio = s->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        // SSL_free accepts null, so this also covers the case where SSL_new itself failed.
        SSL_free(s->ssl);
        return TlsOutcome::Failed;
    }
    // The BIO keeps this raw pointer. It stays valid after release() below, because the session
    // itself does not move.
    BIO_set_data(bio, s.get());
    // Hands the BIO over to the SSL object, so from here on SSL_free releases both.
    SSL_set_bio(s->ssl, bio, bio);
    SSL_set_connect_state(s->ssl);
    bool named;
    if (isIpLiteral(host)) {
        // No SNI for an address; the certificate must name the address itself.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host.c_str()) == 1;
    } else {
        // A wildcard must stand for a whole label: "*.example" can match, "ma*.example" cannot.
        SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The first call sets the name the certificate is checked against, the second the name
        // sent to the server so that it can choose its certificate.
        named = SSL_set1_host(s->ssl, host.c_str()) == 1 &&
                SSL_set_tlsext_host_name(s->ssl, host.c_str()) == 1;
    }
    if (!named) {
        SSL_free(s->ssl);
        return TlsOutcome::Failed;
    }
    int err;
    int r = driveTls(*s, waitMs, deadlineMs, err, [&] { return SSL_connect(s->ssl); });
    // Checked before the certificate, so a handshake the user broke off is reported as cancelled
    // and not as a TLS failure.
    if (r != 1 && isCancelled(cancel)) {
        SSL_free(s->ssl);
        return TlsOutcome::Cancelled;
    }
    const long verify = SSL_get_verify_result(s->ssl);
    const bool verified = verify == X509_V_OK;
    // The verify result is also X509_V_OK when the server sent no certificate at all, so its
    // presence is tested separately.
    if (r != 1 || !verified || !SSL_get0_peer_certificate(s->ssl)) {
        SSL_free(s->ssl);
        if (!verified && why) {
            *why = certificateProblem(verify);
        }
        // A handshake that failed for another reason keeps the general text in why and comes back
        // as Failed.
        return verified ? TlsOutcome::Failed : TlsOutcome::BadCertificate;
    }
    session = s.release();
    return TlsOutcome::Ok;
}

bool tlsSend(TlsSession* session, const std::string& data, int timeoutMs) {
    if (!gStarted || !session || session->broken || isCancelled(session->cancel)) {
        return false;
    }
    // OpenSSL does not define SSL_write with zero bytes, so an empty text counts as sent.
    if (data.empty()) {
        return true;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    int err;
    int r = driveTls(*session, -1, end, err, [&] {
        // Partial writes are not enabled, so a positive result means that all of data was written.
        // Retries pass the same buffer and length, as OpenSSL demands.
        return SSL_write(session->ssl, data.data(), static_cast<int>(data.size()));
    });
    if (r <= 0) {
        // A write cut short cannot be resumed with other data: the session is over.
        session->broken = true;
        return false;
    }
    return true;
}

// Follows the result rule of SOCKETRECEIVE: a count, 0 for the end of the stream or an unusable
// session, and -1 for a failure.
int tlsReceive(TlsSession* session, std::string& buffer, int timeoutMs) {
    if (!gStarted || !session || session->broken || buffer.empty()) {
        return 0;
    }
    if (isCancelled(session->cancel)) {
        return -1;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    int err;
    int r = driveTls(*session, -1, end, err, [&] {
        return SSL_read(session->ssl, buffer.data(), static_cast<int>(buffer.size()));
    });
    if (r > 0) {
        return r;
    }
    // The peer has ended the TLS stream, which is an ordinary end and not an error.
    if (err == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    // Only a fatal TLS error ends the session here; after a mere time-out a later read may still
    // succeed.
    if (err == SSL_ERROR_SSL) {
        session->broken = true;
    }
    return -1;
}

void tlsClose(TlsSession*& session) {
    if (!session) {
        return;
    }
    // OpenSSL forbids SSL_shutdown after a fatal error, and a cancelled session must not send
    // anything more.
    if (!session->broken && !isCancelled(session->cancel)) {
        ERR_clear_error();
        SSL_shutdown(session->ssl);  // one try: the socket is closed right after
    }
    // Frees the BIO along with the SSL object, so it comes before the session that the BIO points
    // to is deleted.
    SSL_free(session->ssl);
    delete session;
    session = nullptr;
}

#else  // !TALLYHAWK_TLS

// A build without TLS: no session ever starts, so nothing can pass for protected.
struct TlsSession {};

void setTrustAnchorsForTesting(const std::string&) {}

TlsOutcome tlsStart(SocketHandle, const std::string&, TlsSession*& session, int, std::int64_t,
                    const CancelToken*, std::string* why) {
    session = nullptr;
    if (why) {
        *why = "TLS handshake failed";
    }
    return TlsOutcome::Failed;
}

bool tlsSend(TlsSession*, const std::string&, int) {
    return false;
}

int tlsReceive(TlsSession*, std::string&, int) {
    // -1 and not 0, since 0 would read as a stream that ended normally.
    return -1;
}

void tlsClose(TlsSession*& session) {
    session = nullptr;
}

#endif  // TALLYHAWK_TLS

// Clears handle even when closing fails, so that a second call cannot close a number the system
// has since given to another socket. A TLS session on the handle has to go through tlsClose first,
// because its goodbye is still sent over this socket.
bool SOCKETCLOSE(SocketHandle& handle) {
    bool closed = false;
    if (gStarted && handle != kNoSocket) {
        closed = closeNative(native(handle));
    }
    handle = kNoSocket;
    return closed;
}

}  // namespace tallyhawk
