#include "auth/pkce.h"

#include "common/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/openssl.h"

#include <array>
#include <vector>

namespace tallyhawk {

bool signInCrypto(std::string* why) {
    return loadOpenSsl(why) != nullptr;
}

std::string randomText(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (count == 0 || !signInCrypto(nullptr) ||
        RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        return {};
    }
    std::string raw(bytes.begin(), bytes.end());
    std::string out = base64Url(raw);
    wipe(raw);
    return out;
}

std::string codeChallengeS256(std::string_view verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!signInCrypto(nullptr) || EVP_Digest(verifier.data(), verifier.size(), digest.data(),
                                             &size, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

Pkce makePkce() {
    Pkce p;
    p.verifier = randomText(32);
    if (!p.verifier.empty()) {
        p.challenge = codeChallengeS256(p.verifier.str());
    }
    return p;
}

}  // namespace tallyhawk
