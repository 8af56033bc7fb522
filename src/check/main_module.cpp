#include "check/main_module.h"

namespace tallyhawk {

void MainModule::RIGHTMENU() {
    ConfigModule::RIGHTMENU();
    check.mailboxes.forget();
    check.typedPasswords.clear();
    check.news.clear();  // the next pass reports everything waiting anew
    ++check.loads;
}

}  // namespace tallyhawk
