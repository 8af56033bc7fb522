// The desktop's keyring as the tray program reaches it: QtKeychain (the Secret Service or KWallet
// on Linux, the Credential Manager on Windows) where the build has it, else a keyring that is
// never there.
#pragma once

#include <QObject>
#include <memory>

#include "config/keyring.h"

namespace tallyhawk {

class DesktopKeyring : public QObject, public Keyring {
    Q_OBJECT
  public:
    explicit DesktopKeyring(QObject* parent = nullptr);
    ~DesktopKeyring() override;

    void read(const std::string& key, Answered answered) override;
    void write(const std::string& key, const SecretText& password, Answered answered) override;
    void remove(const std::string& key, Answered answered) override;
    void probe(Answered answered) override;

    // Whether this build reaches a keyring at all.
    static bool built();

  private:
    // Posts the answer, so that it never comes from inside the request.
    void answerLater(Answered answered, KeyringAnswer answer);
    // A read found nothing: whether that is because the keyring is locked.
    void lockedOrMissing(Answered answered);
};

}  // namespace tallyhawk
