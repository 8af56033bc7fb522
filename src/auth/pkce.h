// Proof Key for Code Exchange (RFC 7636, method S256) and the random texts of a sign-in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/secret.h"

namespace tallyhawk {

// Whether the hashes and random numbers below can be had: they come from the TLS library,
// loaded at the first call; why says why not.
bool signInCrypto(std::string* why);

// count bytes from the system's random source as base64url; "" when it has none to give.
std::string randomText(std::size_t count);

struct Pkce {
    SecretText verifier;    // 43 characters from 32 random bytes
    std::string challenge;  // base64url(SHA-256(verifier))
};
// A fresh pair; both empty when no randomness could be had.
Pkce makePkce();
std::string codeChallengeS256(std::string_view verifier);

}  // namespace tallyhawk
