#include "config/accounts.h"

#include <cstddef>

#include "common/text.h"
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

void writeAccountKeys(const std::string& section, const Account& a, const std::string& cryptKey,
                      const KeyWriter& put) {
    put(section, "Account", a.name);
    put(section, "Server", a.server);
    put(section, "Login", a.login);
    put(section, "Password", passwordToStored(a.password, cryptKey));
    put(section, "Check", onOff(a.check));
    put(section, "MailBox", "0");
    if (!a.certPin.empty()) {
        put(section, "CertPin", a.certPin);
    }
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
    return a;
}

}  // namespace tallyhawk
