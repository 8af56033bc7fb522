// TLS over a socket of the socket layer: the handshake, verified against the host, and the
// session's sends and receives, all through the layer's bounded, cancellable waits.
#include "net/tls.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#if TALLYHAWK_TLS
#include "net/openssl.h"  // OpenSSL, loaded at the first handshake
#endif

#include "net/socket_native.h"

namespace tallyhawk {

using namespace socket_native;

bool sameFingerprint(const std::string& a, const std::string& b) {
    auto bare = [](const std::string& f) {
        std::string out;
        for (char c : f) {
            if (c != ':' && c != ' ') {
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return out;
    };
    const std::string x = bare(a);
    return !x.empty() && x == bare(b);
}

#if TALLYHAWK_TLS

struct TlsSession {
    SSL* ssl = nullptr;
    SocketHandle handle = kNoSocket;
    const CancelToken* cancel = nullptr;
    bool broken = false;           // a fatal error or an unfinished write: no more use, no goodbye
    long verifyError = X509_V_OK;  // the first the chain or the name had
};

namespace {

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
    const IoResult sent = sendOnce(s.handle, data, static_cast<std::size_t>(size), s.cancel);
    if (sent.n >= 0 && !sent.cancelled) {
        return static_cast<int>(sent.n);
    }
    if (!sent.cancelled && wouldBlock(sent.err)) {
        BIO_set_retry_write(b);
    }
    return -1;
}

int bioRead(BIO* b, char* data, int size) {
    BIO_clear_retry_flags(b);
    const IoResult got = receiveOnce(bioSession(b).handle, data, static_cast<std::size_t>(size));
    if (got.n >= 0) {
        return static_cast<int>(got.n);
    }
    if (wouldBlock(got.err)) {
        BIO_set_retry_read(b);
    }
    return -1;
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

// Notes the first verification error and lets the handshake go on, so that a refused
// certificate can still be shown (and a pinned one accepted); tlsStart gives the verdict, and
// nothing is sent over a session it refuses.
int keepVerifying(int ok, X509_STORE_CTX* store) {
    if (!ok) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* s = ssl ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
        if (!s) {
            return 0;
        }
        if (s->verifyError == X509_V_OK) {
            s->verifyError = X509_STORE_CTX_get_error(store);
        }
    }
    return 1;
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
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, keepVerifying);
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

// Whether trusting the certificate itself would answer the problem: not so for one that is
// expired, revoked or otherwise unfit.
bool trustable(long verifyResult) {
    const std::string_view problem = certificateProblem(verifyResult);
    return problem == "certificate not trusted" || problem == "certificate names another server";
}

std::string nameText(const X509_NAME* name) {
    std::string out;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio &&
        X509_NAME_print_ex(bio, name, 0, XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_UTF8_CONVERT) >= 0) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(n > 0 ? n : 0));
    }
    BIO_free(bio);
    return out;
}

std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
        return "?";
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

PeerCertificate describe(X509* cert) {
    PeerCertificate c;
    c.subject = nameText(X509_get_subject_name(cert));
    c.issuer = nameText(X509_get_issuer_name(cert));
    c.notBefore = timeText(X509_get0_notBefore(cert));
    c.notAfter = timeText(X509_get0_notAfter(cert));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < n; ++i) {
            if (i > 0) {
                c.sha256 += ':';
            }
            c.sha256 += hex[md[i] >> 4];
            c.sha256 += hex[md[i] & 15];
        }
    }
    return c;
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
    if (gTlsContext) {
        SSL_CTX_free(gTlsContext);  // sessions keep their own reference
        gTlsContext = nullptr;
    }
}

std::string trustAnchors() {
    std::lock_guard lock(gTlsMutex);
    return gTrustAnchors;
}

TlsOutcome tlsStart(SocketHandle handle, const std::string& host, TlsSession*& session, int waitMs,
                    std::int64_t deadlineMs, const CancelToken* cancel, std::string* why,
                    const std::string& pin, PeerCertificate* peer) {
    session = nullptr;
    if (why) {
        *why = "TLS handshake failed";
    }
    if (!socketStarted() || handle == kNoSocket || host.empty()) {
        return TlsOutcome::Failed;
    }
    if (isCancelled(cancel)) {
        return TlsOutcome::Cancelled;
    }
    if (!loadOpenSsl(why)) {
        return TlsOutcome::Failed;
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
        SSL_free(s->ssl);
        return TlsOutcome::Failed;
    }
    BIO_set_data(bio, s.get());
    SSL_set_bio(s->ssl, bio, bio);
    SSL_set_app_data(s->ssl, s.get());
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
    if (r != 1 && isCancelled(cancel)) {
        SSL_free(s->ssl);
        return TlsOutcome::Cancelled;
    }
    X509* cert = SSL_get0_peer_certificate(s->ssl);
    PeerCertificate seen;
    if (cert) {
        seen = describe(cert);
    }
    // The verdict: with a pin, that certificate alone, while its dates hold; without one, the
    // chain and the name as verified.
    const char* problem = nullptr;
    if (!pin.empty() && cert && r == 1) {
        if (!sameFingerprint(pin, seen.sha256)) {
            problem = "certificate changed";
            seen.trustable = true;
        } else if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
            problem = "certificate expired";
        } else if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
            problem = "certificate not yet valid";
        }
    } else if (s->verifyError != X509_V_OK) {
        problem = certificateProblem(s->verifyError);
        seen.trustable = cert && trustable(s->verifyError);
    }
    if (peer && cert) {
        *peer = seen;
    }
    if (r != 1 || problem || !cert) {
        SSL_free(s->ssl);
        if (problem && why) {
            *why = problem;
        }
        return problem ? TlsOutcome::BadCertificate : TlsOutcome::Failed;
    }
    session = s.release();
    return TlsOutcome::Ok;
}

bool tlsSend(TlsSession* session, const std::string& data, int timeoutMs) {
    if (!socketStarted() || !session || session->broken || isCancelled(session->cancel)) {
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
    if (!socketStarted() || !session || session->broken || buffer.empty()) {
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
    if (!session->broken && !isCancelled(session->cancel)) {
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

std::string trustAnchors() {
    return {};
}

TlsOutcome tlsStart(SocketHandle, const std::string&, TlsSession*& session, int, std::int64_t,
                    const CancelToken*, std::string* why, const std::string&, PeerCertificate*) {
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
    return -1;
}

void tlsClose(TlsSession*& session) {
    session = nullptr;
}

#endif  // TALLYHAWK_TLS

}  // namespace tallyhawk
