// The sign-in tests' authorization server: oauth2-mock-server (installed into the build tree by
// ./dev) run by oauth2-rig/server.js over HTTPS on 127.0.0.1 with the good test certificate.
// PKCE (S256) is required, codes are single-use, refresh tokens must be ones it issued and has
// not revoked, and its access tokens are JWTs signed with an RSA key made for this server alone,
// whose public half publicKeyFile() holds (as Dovecot's oauth2 passdb reads it).
#pragma once

#include <memory>
#include <string>

namespace tallyhawk::test {

class TempDir;

class OAuthServer {
  public:
    // Throws std::runtime_error (with the server's words) when it cannot be started, as when
    // ./dev has not installed the rig.
    explicit OAuthServer(std::string user = "user", std::string clientId = "tallyhawk-test");
    ~OAuthServer();
    OAuthServer(const OAuthServer&) = delete;
    OAuthServer& operator=(const OAuthServer&) = delete;

    int port() const { return port_; }
    std::string authorizeUrl() const;
    std::string tokenUrl() const;
    const std::string& clientId() const { return clientId_; }
    const std::string& user() const { return user_; }
    std::string publicKeyFile() const;  // PEM
    std::string kid() const { return "tallyhawk-test-key"; }

    // Access tokens issued from now on last this long.
    void setTokenLifetime(int seconds);
    // Every refresh token issued so far stops working.
    void revokeAll();
    // The token endpoint wants this client secret from now on ("" for none).
    void requireSecret(const std::string& secret);
    struct Stats {
        int authorize = 0;  // sign-in pages asked for
        int code = 0;       // codes offered to the token endpoint
        int refresh = 0;    // refresh tokens offered
        int refused = 0;    // of those, refused
    };
    Stats stats();

  private:
    std::string command(const std::string& line);
    std::string readLine(int timeoutMs);

    std::unique_ptr<TempDir> dir_;
    std::string user_;
    std::string clientId_;
    int pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    std::string pending_;
    int port_ = 0;
};

// The scripted browser: opens url as a browser would (curl, trusting the test CA), follows its
// redirects to wherever they lead, and returns the last page's HTTP status (0 when none came).
int followInBrowser(const std::string& url);

}  // namespace tallyhawk::test
