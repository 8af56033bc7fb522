// The custom provider pointed at the tests' authorization server, with its client: what a user
// would type in for it. Header-only, since the support library does not link the sign-in.
#pragma once

#include "auth/oauth_provider.h"
#include "oauth2_server.h"

namespace tallyhawk::test {

inline OAuthClient customClientOf(const OAuthServer& server) {
    OAuthClient c;
    c.provider = *oauthProvider("custom");
    c.provider.authorizeUrl = server.authorizeUrl();
    c.provider.tokenUrl = server.tokenUrl();
    c.provider.scopes = {"mail"};
    c.clientId = server.clientId();
    return c;
}

}  // namespace tallyhawk::test
