#include "check/main_module.h"

#include <QTimer>
#include <algorithm>

#include "check/pass.h"
#include "check/state_file.h"
#include "common/text.h"

namespace tallyhawk {

bool usesLogin(const AccountList& list, const std::string& server, const std::string& login) {
    for (const Account& a : list) {
        if (trimSpacesTabsCrLf(a.server) == server && trimSpacesTabsCrLf(a.login) == login) {
            return true;
        }
    }
    return false;
}

MainModule::MainModule() = default;

// A pass still under way ends here: its visits are cancelled and their threads joined.
MainModule::~MainModule() {
    pass.reset();
}

void MainModule::RIGHTMENU() {
    const AccountList before = withoutPasswords(aAccounts);
    ConfigModule::RIGHTMENU();
    std::erase_if(check.typedPasswords, [this](const auto& typed) {
        return !usesLogin(aAccounts, typed.first.first, typed.first.second);
    });
    // A sign-in stays while an account of the new list signs in with that server and login.
    std::erase_if(check.signIns, [this](const auto& signIn) {
        return std::none_of(aAccounts.begin(), aAccounts.end(), [&](const Account& a) {
            return !oauthProviderKey(a).empty() && trimSpacesTabsCrLf(a.server) == signIn.first.first &&
                   trimSpacesTabsCrLf(a.login) == signIn.first.second;
        });
    });
    check.states.clear();
    ++check.loads;
    followReload(*this, before);
}

}  // namespace tallyhawk
