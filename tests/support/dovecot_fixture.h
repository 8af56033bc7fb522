// A real Dovecot POP3 and IMAP server on loopback, configured and run inside its own temp dir,
// stopped when the object goes; both protocols see the same users and mailboxes. The configuration
// comes from dovecot-up.sh beside this file, which benchmarks and demos run directly, so every user
// of Dovecot here shares one set-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tallyhawk::test {

class TempDir;

class DovecotServer {
  public:
    struct User {
        std::string name;
        std::string password;
        int messages = 0;
    };

    // Starts the server and returns once its port accepts connections. Throws
    // std::runtime_error with Dovecot's log when it cannot be started.
    explicit DovecotServer(std::vector<User> users, bool ipv6 = false);
    // With TLS (ssl = required): STLS offered on port() and STARTTLS on imapPort(), TLS from the
    // first byte on tlsPort() and imapsPort(), presenting the certificate in certFile (PEM) with
    // the key in keyFile.
    struct Tls {
        std::string certFile;
        std::string keyFile;
        // No password in the clear (disable_plaintext_auth = yes), as Dovecot ships; a client
        // from the server's own address counts as secure all the same.
        bool noPlaintextInTheClear = false;
        // With a key (a PEM public key): the users may also log in with OAUTHBEARER and
        // XOAUTH2, with JWT access tokens signed by that key under the key id oauth2Kid, their
        // "email" the user's name, checked by Dovecot itself (passdb oauth2, local validation).
        std::string oauth2Key;
        std::string oauth2Kid;
        std::string oauth2Mechanisms = "xoauth2 oauthbearer";  // the ones offered
    };
    DovecotServer(std::vector<User> users, const Tls& tls);
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }  // 0 without TLS
    int imapPort() const { return imapPort_; }
    int imapsPort() const { return imapsPort_; }  // 0 without TLS
    std::string hostPort() const;                 // "127.0.0.1:PORT" or "[::1]:PORT"
    // "imap://127.0.0.1:PORT" (or [::1]), and the same with another scheme and imapsPort().
    std::string imapServer(const std::string& scheme = "imap") const;
    // Drops count more messages into the user's Maildir/new.
    void addMessages(const std::string& user, int count);
    // Marks the user's count oldest messages read, as a mail client that showed them would.
    // Before the server has seen the mailbox only.
    void markSeen(const std::string& user, int count);
    // Removes count of the user's messages, oldest first, as a mail client that downloads and
    // deletes them would.
    void deleteMessages(const std::string& user, int count);
    // Deletes the user's count newest messages (the highest UIDs) through the server, as another
    // mail client that saw fresh mail and deleted it before this program came would.
    void deleteNewest(const std::string& user, int count);
    // Makes the server forget the UIDs of the user's INBOX, as a mailbox restored from a backup:
    // a new UIDVALIDITY, and with it new unique ids over POP3. Between sessions only.
    void resetUids(const std::string& user);
    // Stops the server now (the destructor does nothing more then).
    void stop();
    // Successful logins so far, from the server's log.
    int logins() const;
    std::string dir() const;

    // Path of dovecot-up.sh.
    static std::string scriptPath();

  private:
    void start(const std::vector<User>& users, const Tls* tls);

    std::unique_ptr<TempDir> dir_;
    bool ipv6_;
    int port_ = 0;
    int tlsPort_ = 0;
    int imapPort_ = 0;
    int imapsPort_ = 0;
    int added_ = 0;
};

}  // namespace tallyhawk::test
