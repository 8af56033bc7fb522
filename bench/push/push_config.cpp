// Writes a configuration file for the program: one IMAP account per user on SERVER, the given
// interval, no splash, no notification, a pass at start-up, no keyring, "Push" as given.
//   push_config INI SECONDS ON|OFF SERVER user:pass ...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s INI SECONDS ON|OFF SERVER user:pass ...\n", argv[0]);
        return 2;
    }
    tallyhawk::ConfigModule m;
    m.CINIFILE = argv[1];
    tallyhawk::AccountList accounts;
    for (int i = 5; i < argc; ++i) {
        const std::string entry = argv[i];
        const std::size_t colon = entry.find(':');
        tallyhawk::Account a;
        a.name = entry.substr(0, colon);
        a.server = argv[4];
        a.login = a.name;
        a.password = colon == std::string::npos ? "" : entry.substr(colon + 1);
        a.check = true;
        accounts.push_back(a);
    }
    const bool saved =
        tallyhawk::saveConfigSeconds(m, accounts, "", std::atof(argv[2]), false, false, true, true,
                                     false, std::string(argv[3]) == "ON");
    return saved ? 0 : 1;
}
