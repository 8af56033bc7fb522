// The password prompt Form_Pass, asked during a check pass for an account without a password.
#pragma once

#include <QString>
#include <string>

#include "check/check.h"

namespace tallyhawk {

// Shows the modal prompt and returns the typed text without leading and trailing blanks, or
// nLen blanks when the user gave up. Window events (timers, tray clicks) go on while it is open.
// The window is as wide as its whole caption and the lines naming cAccount and cServer (those
// given) need, within the screen.
// With remember given, a check box "Remember" (Check_1, off at first) shows below the buttons,
// and *remember says whether it was ticked when the prompt gave a password.
QString CGETPASSWORD(int nLen, const QString& cTitle,
                     const QString& cPicture = QStringLiteral("KEY"),
                     const QString& cAccount = QString(), const QString& cServer = QString(),
                     bool* remember = nullptr);

class DialogPasswordPrompt : public PasswordPrompt {
  public:
    std::string CGETPASSWORD(int nLen, const std::string& cTitle, const std::string& cAccount,
                             const std::string& cServer) override;
    std::string askPassword(int nLen, const std::string& cTitle, const std::string& cAccount,
                            const std::string& cServer, bool* remember) override;
};

}  // namespace tallyhawk
