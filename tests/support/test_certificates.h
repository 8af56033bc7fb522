// Certificates for TLS tests, made by make-test-certs.sh beside this file (the openssl tool)
// once per test binary, into a directory beside the binary that all its test processes share.
#pragma once

#include <string>
#include <vector>

#include "dovecot_fixture.h"

namespace tallyhawk::test {

struct TestCertificates {
    std::string caFile;       // the test CA: the trust anchor TLS tests install
    std::string keyFile;      // the key of every server certificate below
    std::string good;         // localhost, 127.0.0.1 and ::1, from the test CA
    std::string wrongName;    // mail.example.test only, from the test CA
    std::string expired;      // like good, valid in 2020 only
    std::string unknownCa;    // like good, from a CA that is not trusted
    std::string selfSigned;   // localhost, 127.0.0.1 and ::1, signed by its own key
    std::string selfSigned2;  // another such certificate
};

// Throws std::runtime_error when the certificates cannot be made.
const TestCertificates& testCertificates();

// The SHA-256 fingerprint of a PEM certificate as the openssl tool prints it ("3A:1D:..."), or
// "" when it cannot tell.
std::string fingerprintOf(const std::string& pem);

// One TLS Dovecot for each server certificate above, all with the same users. Trusting the
// test CA is the test's own business (the socket layer's test hook).
struct TlsServers {
    explicit TlsServers(const std::vector<DovecotServer::User>& users);
    DovecotServer good;
    DovecotServer wrongName;
    DovecotServer expired;
    DovecotServer unknownCa;
};

}  // namespace tallyhawk::test
