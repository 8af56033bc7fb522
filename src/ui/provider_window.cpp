#include "ui/provider_window.h"

#include <QDialog>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <utility>

#include "common/text.h"
#include "config/profile.h"
#include "ui/sign_in_window.h"
#include "ui/toolkit.h"

namespace tallyhawk {

namespace {

constexpr int kTextLimit = 1000;  // a value reads back as at most 1023 bytes

const char* const kKeys[] = {"CustomAuthorizeUrl", "CustomTokenUrl", "CustomScope",
                             "CustomClientId", "CustomClientSecret"};

std::string* fieldAt(CustomProviderFields& f, int i) {
    std::string* const all[] = {&f.authorizeUrl, &f.tokenUrl, &f.scope, &f.clientId,
                                &f.clientSecret};
    return all[i];
}

// An address a token may be sent to: https, with a host, nothing after it but a path and query.
bool isHttpsAddress(const std::string& text) {
    if (text.rfind("https://", 0) != 0) {
        return false;  // also what the sign-in itself holds to, byte for byte
    }
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasFragment();
}

}  // namespace

CustomProviderFields readCustomProvider(const std::string& iniFile) {
    CustomProviderFields f;
    ProfileDocument doc;
    if (!loadProfile(iniFile, doc)) {
        return f;
    }
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
        *fieldAt(f, i) = doc.value(kOAuthSection, kKeys[i]);
    }
    return f;
}

bool writeCustomProvider(const CustomProviderFields& fields, const std::string& iniFile) {
    if (readCustomProvider(iniFile) == fields) {
        return true;  // the file says so already: left as it is
    }
    CustomProviderFields f = fields;
    return updateProfile(iniFile, [&](ProfileDocument& doc) {
        for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
            const std::string& value = *fieldAt(f, i);
            if (value.empty()) {
                doc.remove(kOAuthSection, kKeys[i]);
            } else if (!doc.set(kOAuthSection, kKeys[i], value)) {
                return false;
            }
        }
        return true;
    });
}

std::string customProviderProblem(const CustomProviderFields& f) {
    if (!isHttpsAddress(f.authorizeUrl)) {
        return "The sign-in page must be an https:// address.";
    }
    if (!isHttpsAddress(f.tokenUrl)) {
        return "The token endpoint must be an https:// address.";
    }
    if (f.scope.empty()) {
        return "The scope is empty.";
    }
    if (f.clientId.empty()) {
        return "The client id is empty.";
    }
    return {};
}

bool PROVIDERFIELDS(QWidget* parent, CustomProviderFields& fields) {
    QDialog window(parent);
    window.setObjectName(QStringLiteral("Form_Provider"));
    window.setWindowTitle(QStringLiteral("Custom provider"));
    if (!parent) {
        window.setFont(QFont(GETSYSFONT(), 11));
    }
    auto* layout = new QVBoxLayout(&window);
    auto* intro = new QLabel(QStringLiteral("Where the provider signs you in, and the client "
                                            "you registered with it:"),
                             &window);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    const QString captions[] = {QStringLiteral("Sign-in page:"), QStringLiteral("Token endpoint:"),
                                QStringLiteral("Scope:"), QStringLiteral("Client id:"),
                                QStringLiteral("Client secret:")};
    QLineEdit* boxes[std::size(kKeys)] = {};
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
        auto* box = new QLineEdit(&window);
        box->setObjectName(QStringLiteral("Text_%1").arg(i + 1));
        box->setMaxLength(kTextLimit);
        box->setText(toQt(*fieldAt(fields, i)));
        box->setCursorPosition(0);
        box->setMinimumWidth(300);
        form->addRow(captions[i], box);
        boxes[i] = box;
    }
    boxes[0]->setPlaceholderText(QStringLiteral("https://"));
    boxes[1]->setPlaceholderText(QStringLiteral("https://"));
    boxes[2]->setPlaceholderText(QStringLiteral("separated by blanks"));
    boxes[4]->setPlaceholderText(QStringLiteral("only if the provider gave you one"));
    boxes[4]->setEchoMode(QLineEdit::Password);
    auto* problem = new QLabel(&window);
    problem->setObjectName(QStringLiteral("Label_6"));
    problem->setTextFormat(Qt::PlainText);
    problem->setWordWrap(true);
    layout->addWidget(problem);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), &window);
    ok->setObjectName(QStringLiteral("Button_1"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &window);
    cancel->setObjectName(QStringLiteral("Button_2"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, &window, &QDialog::reject);

    CustomProviderFields typed;
    QObject::connect(ok, &QPushButton::clicked, &window, [&] {
        for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
            // One line each, as the file holds them.
            *fieldAt(typed, i) = std::string(trimSpacesTabsCrLf(fromQt(boxes[i]->text())));
        }
        const std::string why = customProviderProblem(typed);
        if (why.empty()) {
            window.accept();
            return;
        }
        problem->setText(toQt(why));
        const int at = !isHttpsAddress(typed.authorizeUrl) ? 0
                       : !isHttpsAddress(typed.tokenUrl)   ? 1
                       : typed.scope.empty()               ? 2
                                                           : 3;
        boxes[at]->setFocus(Qt::OtherFocusReason);
        boxes[at]->selectAll();
    });
    holdSignInWindow(&window);
    window.adjustSize();
    centreWindow(&window);
    if (window.exec() != QDialog::Accepted) {
        return false;
    }
    fields = std::move(typed);
    return true;
}

}  // namespace tallyhawk
