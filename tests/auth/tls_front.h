// TLS in front of a scripted plain server, for byte-level cases that must run over TLS: takes
// one connection on 127.0.0.1 with the good test certificate, and passes the bytes both ways
// between it and the upstream port in the clear, so that the scripted server sees and
// records what the client sent inside TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_certificates.h"

namespace tallyhawk::test {

class TlsFront {
  public:
    explicit TlsFront(int upstreamPort) : upstream_(upstreamPort) {
        const TestCertificates& c = testCertificates();
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, c.good.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, c.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("TLS front: no certificate");
        }
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::listen(listen_, 1) != 0) {
            throw std::runtime_error("TLS front cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsFront() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void run() {
        int client = -1;
        while (!stop_ && client < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        if (client < 0) {
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstream_));
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            SSL_accept(ssl) == 1) {
            pump(ssl, client, server);
        }
        SSL_free(ssl);
        ::close(server);
        ::close(client);
    }

    void pump(SSL* ssl, int client, int server) {
        char buffer[16384];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && ::poll(p, 2, 20) <= 0) {
                continue;
            }
            if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    ::shutdown(server, SHUT_WR);
                    return;
                }
                if (::send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    return;
                }
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    SSL_shutdown(ssl);
                    return;
                }
                if (SSL_write(ssl, buffer, static_cast<int>(n)) != n) {
                    return;
                }
            }
        }
    }

    int upstream_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tallyhawk::test
