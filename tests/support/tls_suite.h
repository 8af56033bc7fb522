// A test suite against TLS Dovecots: one per test certificate (TlsServers), started once for
// the suite, with the test CA trusted while they run. A suite's SetUpTestSuite calls
// startServers with its users.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "dovecot_fixture.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "test_certificates.h"

namespace tallyhawk::test {

class TlsSuite : public ::testing::Test {
  protected:
    static void startServers(const std::vector<DovecotServer::User>& users) {
        SOCKETINIT();
        setTrustAnchorsForTesting(testCertificates().caFile);
        servers = new TlsServers(users);
    }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
        setTrustAnchorsForTesting("");
    }

    inline static TlsServers* servers = nullptr;
};

}  // namespace tallyhawk::test
