#include "config/accounts.h"

#include <cstddef>
#include <string_view>

#include "common/secret.h"
#include "common/text.h"
#include "config/keyring.h"
#include "config/password.h"
#include "config/profile.h"
#include "config/values.h"

namespace tallyhawk {

bool isSampleAccount(const Account& a) {
    return trimSpacesTabsCrLf(a.server) == kSampleServer;
}

std::string accountSection(int n) {
    return numberText(n) + "/16";
}

AccountList withoutPasswords(const AccountList& list) {
    AccountList copy = list;
    for (Account& a : copy) {
        wipe(a.password);
    }
    return copy;
}

int accountNumberOf(const std::string& section) {
    const std::string_view name = trimSpacesTabs(section);
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos || name.substr(slash) != "/16" || slash == 0 ||
        name[0] == '0' || slash > 9) {
        return 0;
    }
    int n = 0;
    for (char c : name.substr(0, slash)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

void writeAccountKeys(const std::string& section, const Account& a, const std::string& cryptKey,
                      const KeyWriter& put) {
    put(section, "Account", a.name);
    put(section, "Server", a.server);
    put(section, "Login", a.login);
    put(section, "Password", a.keyringItem.empty() ? passwordToStored(a.password, cryptKey) : "");
    put(section, "Check", onOff(a.check));
    put(section, "MailBox", "0");
    if (!a.certPin.empty()) {
        put(section, "CertPin", a.certPin);
    }
    if (!a.keyringItem.empty()) {
        put(section, kPasswordInKey, kPasswordInKeyring);
    }
    if (!a.auth.empty()) {
        put(section, "Auth", a.auth);
    }
}

std::vector<std::string> accountKeysLeftOut(const Account& a) {
    std::vector<std::string> out;
    if (a.certPin.empty()) {
        out.emplace_back("CertPin");
    }
    if (a.keyringItem.empty()) {
        out.emplace_back(kPasswordInKey);
    }
    if (a.auth.empty()) {
        out.emplace_back("Auth");
    }
    return out;
}

std::string oauthProviderKey(const Account& a) {
    const std::string_view auth = trimSpacesTabs(a.auth);
    const std::string_view prefix = kOAuthPrefix;
    if (auth.size() <= prefix.size() || auth.substr(0, prefix.size()) != prefix) {
        return {};
    }
    return std::string(auth.substr(prefix.size()));
}

Account readAccountKeys(const ProfileDocument& doc, const std::string& section,
                        const std::string& cryptKey) {
    auto get = [&](const char* key, const char* def,
                   std::size_t maxBytes = kProfileBufferSize - 1) {
        std::string v = doc.value(section, key, maxBytes);
        return v.empty() ? std::string(def) : v;
    };
    Account a;
    a.name = get("Account", "");
    a.server = get("Server", "");
    a.login = get("Login", "");
    a.password = passwordFromStored(get("Password", "", kStoredPasswordBufferSize - 1), cryptKey);
    a.check = get("Check", "ON") == "ON";
    a.certPin = get("CertPin", "");
    if (a.password.empty() && get(kPasswordInKey, "") == kPasswordInKeyring) {
        a.keyringItem = keyringKey(a.server, a.login);
    }
    a.auth = get("Auth", "");
    return a;
}

}  // namespace tallyhawk
