#include "pop3/socket_api.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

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
int pollSockets(PollFd* fds, int timeoutMs) {
    return WSAPoll(fds, 1, timeoutMs);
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
#else
using NativeSocket = int;
using PollFd = pollfd;
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif
int lastError() {
    return errno;
}
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}
bool interrupted(int err) {
    return err == EINTR;
}
int pollSockets(PollFd* fds, int timeoutMs) {
    return poll(fds, 1, timeoutMs);
}
bool closeNative(NativeSocket s) {
    return close(s) == 0;
}
bool setNonBlocking(NativeSocket s) {
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
NativeSocket newSocket(int family) {
    NativeSocket s = socket(family, SOCK_STREAM, 0);
    if (s >= 0) {
        fcntl(s, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    }
    return s;
}
using IoSize = std::size_t;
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

// Waits until the socket is ready for events, at most timeoutMs (-1: no limit). 1 ready,
// 0 time-out, -1 failure.
int waitReady(SocketHandle h, short events, int timeoutMs) {
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            std::int64_t left = end - monotonicMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        PollFd p{};
        p.fd = native(h);
        p.events = events;
        int r = pollSockets(&p, wait);
        if (r > 0) {
            return 1;
        }
        if (r == 0) {
            return 0;
        }
        if (!interrupted(lastError())) {
            return -1;
        }
    }
}

// Milliseconds until deadlineMs (0 = none: -1), never below 0, capped by capMs (>= 0).
int timeLeft(std::int64_t deadlineMs, int capMs) {
    if (deadlineMs == 0) {
        return capMs;
    }
    std::int64_t left = deadlineMs - monotonicMs();
    if (left < 0) {
        left = 0;
    }
    return left < capMs ? static_cast<int>(left) : capMs;
}

// One non-blocking connect attempt, waiting at most timeoutMs.
bool connectOnce(SocketHandle h, const addrinfo* ai, int timeoutMs) {
    if (connect(native(h), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0) {
        return true;
    }
    if (!wouldBlock(lastError()) || waitReady(h, POLLOUT, timeoutMs) != 1) {
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(native(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        return false;
    }
    return err == 0;
}

}  // namespace

std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

SocketBounds socketBounds() {
    std::lock_guard lock(gBoundsMutex);
    return gBounds;
}

void setSocketBoundsForTesting(const SocketBounds& bounds) {
    std::lock_guard lock(gBoundsMutex);
    gBounds = bounds;
}

bool SOCKETCONNECT(SocketHandle& handle, const std::string& host, int port,
                   std::int64_t deadlineMs) {
    handle = kNoSocket;
    // A zero byte would silently shorten the name handed to the resolver.
    if (!gStarted || host.empty() || host.find('\0') != std::string::npos || port < 1 ||
        port > 65535) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // A literal address needs no lookup; anything else asks the resolver.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
        list = nullptr;
        hints.ai_flags = AI_NUMERICSERV;
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
            return false;
        }
    }
    const int perAddress = socketBounds().connectPerAddressMs;
    int lastFamily = -1;
    bool connected = false;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (deadlineMs != 0 && monotonicMs() >= deadlineMs) {
            break;
        }
        SocketHandle h = openSocket(ai->ai_family);
        if (h == kNoSocket) {
            continue;
        }
        lastFamily = ai->ai_family;
        if (connectOnce(h, ai, timeLeft(deadlineMs, perAddress))) {
            handle = h;
            connected = true;
            break;
        }
        closeNative(native(h));
    }
    freeaddrinfo(list);
    if (!connected && lastFamily != -1) {
        // Hand back a socket that never tried to connect: the failed attempt itself could
        // still complete later (after a time-out) and must not carry a QUIT out.
        handle = openSocket(lastFamily);
    }
    return connected;
}

bool SOCKETSEND(SocketHandle handle, const std::string& data, int timeoutMs) {
    if (!gStarted || handle == kNoSocket) {
        return false;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        auto n = send(native(handle), p, static_cast<IoSize>(left), kSendFlags);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        int err = lastError();
        if (n < 0 && interrupted(err)) {
            continue;
        }
        if (n < 0 && !wouldBlock(err)) {
            return false;
        }
        int wait = -1;
        if (!nextWait(-1, end, wait)) {
            return false;
        }
        if (waitReady(handle, POLLOUT, wait) != 1) {
            return false;
        }
    }
    return true;
}

int SOCKETRECEIVE(SocketHandle handle, std::string& buffer, int timeoutMs) {
    if (!gStarted || handle == kNoSocket || buffer.empty()) {
        return 0;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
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
        if (waitReady(handle, POLLIN, wait) != 1) {
            return -1;
        }
    }
}

// ---- TLS

#if TALLYHAWK_TLS

struct TlsSession {
    SSL* ssl = nullptr;
    SocketHandle handle = kNoSocket;
    bool broken = false;  // a fatal error or an unfinished write: no more use, no goodbye
};

namespace {

std::mutex gTlsMutex;
SSL_CTX* gTlsContext = nullptr;
std::string gTrustAnchors;  // "" = the system's trust store

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE on a closed
// peer; this one sends with the same flags as SOCKETSEND.
SocketHandle bioHandle(BIO* b) {
    return static_cast<SocketHandle>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

int bioWrite(BIO* b, const char* data, int size) {
    BIO_clear_retry_flags(b);
    for (;;) {
        auto n = send(native(bioHandle(b)), data, static_cast<IoSize>(size), kSendFlags);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        int err = lastError();
        if (interrupted(err)) {
            continue;
        }
        if (wouldBlock(err)) {
            BIO_set_retry_write(b);
        }
        return -1;
    }
}

int bioRead(BIO* b, char* data, int size) {
    BIO_clear_retry_flags(b);
    for (;;) {
        auto n = recv(native(bioHandle(b)), data, static_cast<IoSize>(size), 0);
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
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketBioMethod() {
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
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A peer that just drops the connection ends the stream like a closed one.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    gTlsContext = ctx;
    return ctx;
}

bool isIpLiteral(const std::string& host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Runs one TLS call until it gets somewhere, waiting for the socket whenever OpenSSL asks.
// Returns the call's result; when that is not positive, sslError tells why (and is
// SSL_ERROR_SYSCALL for a wait that timed out or failed).
template <class Call>
int driveTls(TlsSession& s, int perWaitMs, std::int64_t endMs, int& sslError, Call call) {
    for (;;) {
        ERR_clear_error();
        int r = call();
        if (r > 0) {
            sslError = SSL_ERROR_NONE;
            return r;
        }
        sslError = SSL_get_error(s.ssl, r);
        short events;
        if (sslError == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return r;
        }
        int wait;
        if (!nextWait(perWaitMs, endMs, wait) || waitReady(s.handle, events, wait) != 1) {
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
    gTlsContext = nullptr;
}

TlsOutcome tlsStart(SocketHandle handle, const std::string& host, TlsSession*& session, int waitMs,
                    std::int64_t deadlineMs) {
    session = nullptr;
    if (!gStarted || handle == kNoSocket || host.empty()) {
        return TlsOutcome::Failed;
    }
    SSL_CTX* ctx = tlsContext();
    BIO_METHOD* method = socketBioMethod();
    if (!ctx || !method) {
        return TlsOutcome::Failed;
    }
    auto s = std::make_unique<TlsSession>();
    s->handle = handle;
    s->ssl = SSL_new(ctx);
    BIO* bio = s->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(s->ssl);
        return TlsOutcome::Failed;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(handle)));
    SSL_set_bio(s->ssl, bio, bio);
    SSL_set_connect_state(s->ssl);
    bool named;
    if (isIpLiteral(host)) {
        // No SNI for an address; the certificate must name the address itself.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(s->ssl, host.c_str()) == 1 &&
                SSL_set_tlsext_host_name(s->ssl, host.c_str()) == 1;
    }
    if (!named) {
        SSL_free(s->ssl);
        return TlsOutcome::Failed;
    }
    int err;
    int r = driveTls(*s, waitMs, deadlineMs, err, [&] { return SSL_connect(s->ssl); });
    const bool verified = SSL_get_verify_result(s->ssl) == X509_V_OK;
    if (r != 1 || !verified || !SSL_get0_peer_certificate(s->ssl)) {
        SSL_free(s->ssl);
        return verified ? TlsOutcome::Failed : TlsOutcome::BadCertificate;
    }
    session = s.release();
    return TlsOutcome::Ok;
}

bool tlsSend(TlsSession* session, const std::string& data, int timeoutMs) {
    if (!gStarted || !session || session->broken) {
        return false;
    }
    if (data.empty()) {
        return true;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    int err;
    int r = driveTls(*session, -1, end, err, [&] {
        return SSL_write(session->ssl, data.data(), static_cast<int>(data.size()));
    });
    if (r <= 0) {
        // A write cut short cannot be resumed with other data: the session is over.
        session->broken = true;
        return false;
    }
    return true;
}

int tlsReceive(TlsSession* session, std::string& buffer, int timeoutMs) {
    if (!gStarted || !session || session->broken || buffer.empty()) {
        return 0;
    }
    const std::int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    int err;
    int r = driveTls(*session, -1, end, err, [&] {
        return SSL_read(session->ssl, buffer.data(), static_cast<int>(buffer.size()));
    });
    if (r > 0) {
        return r;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    if (err == SSL_ERROR_SSL) {
        session->broken = true;
    }
    return -1;
}

void tlsClose(TlsSession*& session) {
    if (!session) {
        return;
    }
    if (!session->broken) {
        ERR_clear_error();
        SSL_shutdown(session->ssl);  // one try: the socket is closed right after
    }
    SSL_free(session->ssl);
    delete session;
    session = nullptr;
}

#else  // !TALLYHAWK_TLS

// A build without TLS: no session ever starts, so nothing can pass for protected.
struct TlsSession {};

void setTrustAnchorsForTesting(const std::string&) {}

TlsOutcome tlsStart(SocketHandle, const std::string&, TlsSession*& session, int, std::int64_t) {
    session = nullptr;
    return TlsOutcome::Failed;
}

bool tlsSend(TlsSession*, const std::string&, int) {
    return false;
}

int tlsReceive(TlsSession*, std::string&, int) {
    return -1;
}

void tlsClose(TlsSession*& session) {
    session = nullptr;
}

#endif  // TALLYHAWK_TLS

bool SOCKETCLOSE(SocketHandle& handle) {
    bool closed = false;
    if (gStarted && handle != kNoSocket) {
        closed = closeNative(native(handle));
    }
    handle = kNoSocket;
    return closed;
}

}  // namespace tallyhawk
