// The desktop's keyring as the tray program reaches it: QtKeychain (the Secret Service or KWallet
// on Linux, the Credential Manager on Windows) where the build has it, in the keyring module
// loaded at the first request; else a keyring that is never there.
#pragma once

#include <QObject>
#include <memory>

#include "config/keyring.h"
#include "ui/keyring_module.h"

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

    // The keyring module's maker, loaded at the first call; none when it cannot be loaded, and
    // why says why (then no keyring answers).
    static KeyringJobsMaker keyringModule(QByteArray* why = nullptr);

  private:
    // The module's jobs, made at the first request; nullptr without the module.
    KeyringJobs* jobs();
    // Posts the answer, so that it never comes from inside the request.
    void answerLater(Answered answered, KeyringAnswer answer);
    // A read found nothing: whether that is because the keyring is locked.
    void lockedOrMissing(Answered answered);

    std::unique_ptr<KeyringJobs> jobs_;
    QByteArray noJobs_;  // why there are none
};

}  // namespace tallyhawk
