#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check/account_visit.h"
#include "check/keyring_passwords.h"
#include "check/keyring_tokens.h"
#include "common/text.h"
#include "config/autostart.h"
#include "config/config.h"
#include "mail/server_address.h"
#include "ui/keyring_save.h"
#include "ui/line_box.h"
#if TALLYHAWK_SIGN_IN
#include "ui/sign_in_window.h"
#endif
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

namespace tallyhawk {
namespace {

constexpr int kOuterWidth = 524;
constexpr int kOptionRow = 28;  // height of a check box row
// Below the password: a line about the account shown (the sample, a server text that cannot be
// read, a test's outcome) and the "&Test" button. The frames and the rows below them move down.
constexpr int kAccountRoom = 60;
constexpr int kBottomRow = 230 + kAccountRoom;
// The notification, autostart, remembering, start-up check and keyring rows below the splash
// row, the line below the keyring's that says why it cannot be used, and the push row.
constexpr int kOuterHeight = 296 + kAccountRoom + 7 * kOptionRow;
// How long a save waits for the keyring (which may show its own unlock dialog first), and the
// dialog for the keyring to say whether it is there at all.
constexpr int kKeyringSaveBoundMs = 60000;
constexpr int kKeyringProbeBoundMs = 5000;
constexpr int kTextLimit = 255;
constexpr int kMinMinutes = 1;
constexpr int kMaxMinutes = 24 * 60;
constexpr int kFrame3Inside = 500;  // right edge of the room inside the "Interval" frame

// A value too long for its box shows its beginning (the host, the user, the folder).
void showStart(QLineEdit* box, const QString& text) {
    box->setText(text);
    box->setCursorPosition(0);
}

// The dialog font is asked for by name and the system substitutes; a wider face than the
// intended one would clip captions, so a caption grows to its text, never past rightLimit.
void growToFit(QWidget* w, int rightLimit) {
    const int wanted = std::min(w->sizeHint().width(), rightLimit - w->x());
    if (wanted > w->width()) {
        w->resize(wanted, w->height());
    }
}

// The one settings dialog that may be open.
QPointer<QDialog> gOpenDialog;

// What a text box shows for stored bytes.
QString shown(const std::string& bytes) {
    return limitText(toQt(bytes), kTextLimit);
}

int clampedMinutes(double minutes) {
    if (!(minutes >= kMinMinutes)) {  // also catches NaN
        return kMinMinutes;
    }
    if (minutes > kMaxMinutes) {
        return kMaxMinutes;
    }
    return static_cast<int>(minutes);
}

// The check interval in whole minutes. An interval from the file that is no whole number of
// minutes, up to the greatest, shows as it is, in seconds, until the user changes the value:
// opening and saving the dialog then keeps it.
class IntervalBox : public QSpinBox {
  public:
    IntervalBox(double seconds, QWidget* parent) : QSpinBox(parent) {
        setRange(kMinMinutes, kMaxMinutes);
        setSingleStep(1);
        const double minutes = seconds / 60;
        if (seconds > 0 && minutes < kMaxMinutes && minutes != std::floor(minutes)) {
            asSeconds_ = seconds;
        }
        setValue(clampedMinutes(std::floor(minutes)));
    }

    double seconds() const { return asSeconds_ ? *asSeconds_ : value() * 60.0; }

    // "minute(s)" or, while the file's value shows, "second(s)".
    QString unit() const {
        if (asSeconds_) {
            return *asSeconds_ == 1 ? QStringLiteral("second") : QStringLiteral("seconds");
        }
        return value() == 1 ? QStringLiteral("minute") : QStringLiteral("minutes");
    }

    std::function<void()> unitChanged;

  protected:
    QString textFromValue(int v) const override {
        return asSeconds_ ? QString::number(*asSeconds_, 'g', 15) : QSpinBox::textFromValue(v);
    }

    // An arrow leaves the seconds for the whole minute above or below them.
    void stepBy(int steps) override {
        if (!asSeconds_) {
            QSpinBox::stepBy(steps);
            return;
        }
        const double minutes = *asSeconds_ / 60;
        toMinutes(clampedMinutes(steps > 0 ? std::ceil(minutes) : std::floor(minutes)));
        selectAll();
    }

    // The first key that edits replaces the seconds shown: they are not minutes.
    void keyPressEvent(QKeyEvent* e) override {
        const bool edits = !e->text().isEmpty() && e->text().at(0).isPrint();
        if (asSeconds_ && (edits || e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete)) {
            toMinutes(value());
            selectAll();
        }
        QSpinBox::keyPressEvent(e);
    }

  private:
    void toMinutes(int minutes) {
        asSeconds_.reset();
        setValue(minutes);
        lineEdit()->setText(textFromValue(value()));  // also when the value stays
        if (unitChanged) {
            unitChanged();
        }
    }

    std::optional<double> asSeconds_;
};

class SettingsForm : public QDialog {
    Q_OBJECT
  public:
    explicit SettingsForm(MainModule& m);
    // The items this dialog's sign-ins wrote their refresh tokens into.
    const std::set<std::string>& signInItems() const { return signInItems_; }

  protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    // The frames and the bottom rows, in this order: creation order is the Tab order.
    void createAccountsFrame();
    void createSoundFrame();
    void createIntervalFrame();
    void createOptionsAndButtons();
    void connectActions();
    void setTabOrderByReading();

    template <typename W>
    W* place(W* w, const char* name, int x, int y, int width, int height);
    QLineEdit* textBox(const char* name, int x, int y, int width, const QString& text);
    QPushButton* picButton(const char* name, int x, int y, const QString& picture,
                           const QString& fallback, const QString& tip);
    QPushButton* pushButton(const char* name, int x, int y, int width, int height,
                            const QString& caption, const QString& tip);
    QLabel* label(const char* name, int x, int y, int width, const QString& text, int rightLimit);

    void onTextChanged(QLineEdit* box, std::string Account::*field);
    void renameAction();
    void finishRename();
    void selectAction();
    void addAction();
    void deleteAction();
    void chooseFileAction();
    void saveAction();
    // The rest of the save, once the keyring has taken what it takes.
    void savePlaced(Placement placed);
    void askKeyring();
    void showKeyring();
    bool keyringUsable() const;
    void testAction();
    void signInChosen();
    void signInAction();
    void startTest(const VisitOrder& order);
    // Called by name from the test's thread: Qt alone then makes and frees what crosses over.
    Q_INVOKABLE void testProgress();
    void offerTrust(int i, const PeerCertificate& certificate, const std::string& reason);

    // The line below the password: what the test of the shown account found, else what is
    // wrong with it.
    void showNote();
    void dropTest();
    std::string pinFor(int i) const;
    void updateServerTip();
    bool serversReadable();
    bool dropUnloadedSections();

    void showFields(int i);
    void showAccount(int i);
    void moveFocus(QWidget* w);
    void updateEnabled();
    void fitOuterSize();

    MainModule& m_;

    // Working copies; account i is item i of accountBox_.
    AccountList accounts_;
    std::string soundFile_;
    // For each account, the server text its "CertPin" was trusted for: the pin holds only while
    // the server's host and port stay those.
    std::vector<std::string> pinnedFor_;

    // The test under way (or done) and its account; its outcome, shown until the account changes.
    std::unique_ptr<AccountVisit> test_;
    int testAccount_ = -1;
    unsigned testsAsked_ = 0;
    QString testOutcome_;

    QSize frameExtra_{-1, -1};
    std::map<QObject*, QWidget*> enterTarget_;

    QLineEdit* newNameBox_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QComboBox* accountBox_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QLineEdit* serverBox_ = nullptr;
    QLineEdit* loginBox_ = nullptr;
    QLineEdit* passwordBox_ = nullptr;
    QLabel* noteLabel_ = nullptr;
    std::set<std::string> signInItems_;
    QPushButton* testButton_ = nullptr;
    QComboBox* signInBox_ = nullptr;  // how the shown account logs in
    QPushButton* signInButton_ = nullptr;
    QLineEdit* waveFileBox_ = nullptr;
    QPushButton* chooseFileButton_ = nullptr;
    QPushButton* playButton_ = nullptr;
    IntervalBox* minutesBox_ = nullptr;
    QLabel* unitLabel_ = nullptr;
    QCheckBox* splashBox_ = nullptr;
    QCheckBox* notifyBox_ = nullptr;
    QCheckBox* autostartBox_ = nullptr;
    const std::string autostartAt_ = autostartLocation();
    QCheckBox* rememberBox_ = nullptr;
    QCheckBox* checkAtStartBox_ = nullptr;
    QCheckBox* keyringBox_ = nullptr;
    QLabel* keyringNote_ = nullptr;
    // The keyring's answer to whether it is there; none while it is asked.
    std::optional<KeyringAnswer> keyringAnswer_;
    QTimer keyringBound_;
    // The save under way, waiting for the keyring.
    std::unique_ptr<PasswordPlacer> placer_;
    QCheckBox* pushBox_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

SettingsForm::SettingsForm(MainModule& m)
    : QDialog(nullptr), m_(m), accounts_(m.aAccounts), soundFile_(m.cSoundFile) {
    for (const Account& a : accounts_) {
        pinnedFor_.push_back(a.server);
    }
    setObjectName(QStringLiteral("Form_2"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(LOADTRAYICON(QStringLiteral("ICON_1")));
    setFont(QFont(GETSYSFONT(), 11));

    createAccountsFrame();
    createSoundFrame();
    createIntervalFrame();
    createOptionsAndButtons();
    connectActions();
    updateServerTip();
    setTabOrderByReading();

    // No button is the default until an action makes it one (moveFocus): Qt would otherwise
    // make the first button the default on show, and every button the default while it has the
    // focus, so that Enter in the combo box, the spinner or the check box would press one.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
    }

    fitOuterSize();
    newNameBox_->setFocus(Qt::OtherFocusReason);
}

// A frame is created before the controls over it, so that they stay on top.
void SettingsForm::createAccountsFrame() {
    place(new QGroupBox(QStringLiteral("Accounts"), this), "Frame_1", 7, 5, 270,
          210 + kAccountRoom);
    newNameBox_ = textBox("Text_4", 25, 27, 205, QStringLiteral("New Account"));
    addButton_ = picButton("PicButton_1", 238, 26, QStringLiteral("ADD"), QStringLiteral("+"),
                           QStringLiteral("Add New Account"));
    accountBox_ = place(new QComboBox(this), "Combo_1", 25, 62, 205, 24);
    // The list is the place to rename an account: its name is edited where it shows.
    accountBox_->setEditable(true);
    accountBox_->setInsertPolicy(QComboBox::NoInsert);
    accountBox_->setCompleter(nullptr);  // no other account's name typed in for the user
    accountBox_->lineEdit()->setMaxLength(kTextLimit);
    accountBox_->setToolTip(QStringLiteral("Type here to rename the account"));
    deleteButton_ = picButton("PicButton_2", 238, 61, QStringLiteral("DEL"), QStringLiteral("-"),
                              QStringLiteral("Delete Current Account"));
    label("Label_1", 25, 100, 100, QStringLiteral("Server:"), 125);
    serverBox_ = textBox("Text_1", 125, 95, 140, QString());
    label("Label_2", 25, 140, 100, QStringLiteral("Username:"), 125);
    loginBox_ = textBox("Text_2", 125, 135, 140, QString());
    label("Label_3", 25, 180, 100, QStringLiteral("Password:"), 125);
    passwordBox_ = textBox("Text_3", 125, 175, 140, QString());
    passwordBox_->setEchoMode(QLineEdit::Password);
    noteLabel_ = place(new QLabel(this), "Label_7", 25, 205, 240, 36);
    noteLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    noteLabel_->setWordWrap(true);
    noteLabel_->setTextFormat(Qt::PlainText);
    testButton_ = pushButton("Button_7", 205, 241, 60, 26, QStringLiteral("&Test"),
                             QStringLiteral("Check this account now with the values shown"));
    // The password, or a sign-in with a provider (its tokens in memory, never in the file).
    signInBox_ = place(new QComboBox(this), "Combo_2", 25, 241, 100, 26);
    signInBox_->addItem(QStringLiteral("Password"));
#if TALLYHAWK_SIGN_IN
    for (const OAuthProvider& p : oauthProviders()) {
        signInBox_->addItem(QString::fromStdString(p.name), QString::fromStdString(p.key));
    }
#endif
    signInBox_->setToolTip(QStringLiteral("Sign-in: the password, or a provider's sign-in"));
    signInButton_ = pushButton("Button_8", 130, 241, 70, 26, QStringLiteral("Sign in\u2026"),
                               QStringLiteral("Sign in with the provider in your browser"));

    for (const Account& a : accounts_) {
        accountBox_->addItem(shown(a.name));
    }
    if (!accounts_.empty()) {
        accountBox_->setCurrentIndex(0);
        showFields(0);  // the name box keeps "New Account"
    }
    // 200 pixels high with its list open.
    accountBox_->setMaxVisibleItems(
        std::max(1, (200 - 24) / (accountBox_->fontMetrics().height() + 4)));
    updateEnabled();
}

void SettingsForm::createSoundFrame() {
    place(new QGroupBox(QStringLiteral("Sound"), this), "Frame_2", 290, 5, 218, 100);
    label("Label_6", 305, 31, 100, QStringLiteral("Wave file:"), 415);
    waveFileBox_ = textBox("Text_5", 305, 62, 156, shown(soundFile_));
    chooseFileButton_ = picButton("PicButton_3", 470, 61, QStringLiteral("OPEN"),
                                  QStringLiteral("..."), QStringLiteral("Select Wave file"));
    playButton_ = pushButton("Button_4", 415, 26, 80, 26, QStringLiteral("&Play"),
                             QStringLiteral("Play Wave file"));
}

void SettingsForm::createIntervalFrame() {
    place(new QGroupBox(QStringLiteral("Interval"), this), "Frame_3", 290, 110, 218,
          105 + kAccountRoom);
    label("Label_4", 305, 140, 125, QStringLiteral("Check mailbox every"), kFrame3Inside);
    minutesBox_ = new IntervalBox(m_.nInterval, this);
    // Room for "1440" and the arrow buttons at the right end: the unit follows at 370.
    place(minutesBox_, "Spinner_1", 305, 175, 60, 24);
    unitLabel_ = label("Label_5", 370, 178, 116, minutesBox_->unit(), kFrame3Inside);
    minutesBox_->unitChanged = [this] { unitLabel_->setText(minutesBox_->unit()); };
    connect(minutesBox_, &QSpinBox::valueChanged, this,
            [this] { unitLabel_->setText(minutesBox_->unit()); });
}

void SettingsForm::createOptionsAndButtons() {
    splashBox_ = place(new QCheckBox(QStringLiteral(" Show Splash Screen at StartUp "), this),
                       "Check_1", 25, kBottomRow, 217, kOptionRow);
    splashBox_->setChecked(m_.lSplash);
    growToFit(splashBox_, 290);  // up to "&Save"
    notifyBox_ = place(new QCheckBox(QStringLiteral("Show a notification on new mail"), this),
                       "Check_2", 25, kBottomRow + kOptionRow, 217, kOptionRow);
    notifyBox_->setChecked(m_.lNotify);
    growToFit(notifyBox_, 508);  // below the buttons: up to the frames' right edge
    autostartBox_ = place(new QCheckBox(QStringLiteral("Start Tallyhawk when I log in"), this),
                          "Check_3", 25, kBottomRow + 2 * kOptionRow, 217, kOptionRow);
    autostartBox_->setChecked(autostartEnabled(autostartAt_));
    growToFit(autostartBox_, 508);
    rememberBox_ =
        place(new QCheckBox(QStringLiteral("Announce only mail not announced before"), this),
              "Check_4", 25, kBottomRow + 3 * kOptionRow, 217, kOptionRow);
    rememberBox_->setChecked(m_.lRemember);
    growToFit(rememberBox_, 508);
    checkAtStartBox_ = place(new QCheckBox(QStringLiteral("Check for mail at start-up"), this),
                             "Check_5", 25, kBottomRow + 4 * kOptionRow, 217, kOptionRow);
    checkAtStartBox_->setChecked(m_.lCheckAtStart);
    growToFit(checkAtStartBox_, 508);
    keyringBox_ =
        place(new QCheckBox(QStringLiteral("Keep passwords in the desktop's keyring"), this),
              "Check_6", 25, kBottomRow + 5 * kOptionRow, 217, kOptionRow);
    keyringBox_->setChecked(m_.lKeyring);
    growToFit(keyringBox_, 508);
    keyringNote_ =
        place(new QLabel(this), "Label_8", 45, kBottomRow + 6 * kOptionRow - 4, 463, kOptionRow);
    keyringNote_->setTextFormat(Qt::PlainText);
    keyringNote_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    askKeyring();
    pushBox_ = place(new QCheckBox(QStringLiteral("Push new mail where the server can"), this),
                     "Check_7", 25, kBottomRow + 7 * kOptionRow, 217, kOptionRow);
    pushBox_->setChecked(m_.lPush);
    growToFit(pushBox_, 508);
    saveButton_ = pushButton("Button_5", 290, kBottomRow, 100, 28, QStringLiteral("&Save"),
                             QStringLiteral("Save CURRENT settings"));
    cancelButton_ = pushButton("Button_6", 407, kBottomRow, 100, 28, QStringLiteral("&Cancel"),
                               QStringLiteral("Discard changes"));
}

void SettingsForm::connectActions() {
    enterTarget_ = {{newNameBox_, addButton_},
                    {serverBox_, loginBox_},
                    {loginBox_, passwordBox_},
                    {passwordBox_, serverBox_},
                    {waveFileBox_, playButton_}};
    // The name box and the wave file box have no change action; every box is mended.
    const std::pair<QLineEdit*, std::string Account::*> boxes[] = {
        {newNameBox_, nullptr},
        {serverBox_, &Account::server},
        {loginBox_, &Account::login},
        {passwordBox_, &Account::password},
        {waveFileBox_, nullptr}};
    for (const auto& [box, field] : boxes) {
        box->installEventFilter(this);
        connect(box, &QLineEdit::textChanged, this,
                [this, box = box, field = field] { onTextChanged(box, field); });
    }

    accountBox_->installEventFilter(this);
    connect(accountBox_->lineEdit(), &QLineEdit::textEdited, this, [this] { renameAction(); });
    connect(accountBox_->lineEdit(), &QLineEdit::editingFinished, this, [this] { finishRename(); });
    connect(serverBox_, &QLineEdit::textChanged, this, [this] { updateServerTip(); });
    connect(testButton_, &QPushButton::clicked, this, [this] { testAction(); });
    connect(signInBox_, &QComboBox::activated, this, [this] { signInChosen(); });
    connect(signInButton_, &QPushButton::clicked, this, [this] { signInAction(); });
    connect(accountBox_, &QComboBox::activated, this, [this] { selectAction(); });
    connect(addButton_, &QPushButton::clicked, this, [this] { addAction(); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteAction(); });
    connect(chooseFileButton_, &QPushButton::clicked, this, [this] { chooseFileAction(); });
    connect(playButton_, &QPushButton::clicked, this,
            [this] { PLAY_CLICK(m_.wave, waveFileBox_->text()); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveAction(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { reject(); });
}

// Tab goes through the window as it reads: each frame from its top left, the Accounts frame, then
// Sound above Interval at its right, then the option boxes, then the buttons.
void SettingsForm::setTabOrderByReading() {
    QWidget* const order[] = {newNameBox_,      addButton_,   accountBox_,       deleteButton_,
                              serverBox_,       loginBox_,    passwordBox_,      signInBox_,
                              signInButton_,    testButton_,
                              playButton_,      waveFileBox_, chooseFileButton_, minutesBox_,
                              splashBox_,       notifyBox_,   autostartBox_,     rememberBox_,
                              checkAtStartBox_, keyringBox_,  pushBox_,          saveButton_,
                              cancelButton_};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
}

template <typename W>
W* SettingsForm::place(W* w, const char* name, int x, int y, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}

QLineEdit* SettingsForm::textBox(const char* name, int x, int y, int width, const QString& text) {
    auto* box = place(new QLineEdit(this), name, x, y, width, 24);
    box->setMaxLength(kTextLimit);
    showStart(box, limitText(text, kTextLimit));
    return box;
}

QPushButton* SettingsForm::picButton(const char* name, int x, int y, const QString& picture,
                                     const QString& fallback, const QString& tip) {
    auto* b = place(new QPushButton(this), name, x, y, 26, 26);
    const QIcon icon = LOADTRAYICON(picture);
    if (icon.isNull()) {
        b->setText(fallback);  // artwork missing: still recognisable
    } else {
        b->setIcon(icon);
        b->setIconSize(QSize(16, 16));
    }
    b->setToolTip(plainToolTip(tip));
    return b;
}

QPushButton* SettingsForm::pushButton(const char* name, int x, int y, int width, int height,
                                      const QString& caption, const QString& tip) {
    auto* b = place(new QPushButton(caption, this), name, x, y, width, height);
    b->setToolTip(plainToolTip(tip));
    return b;
}

QLabel* SettingsForm::label(const char* name, int x, int y, int width, const QString& text,
                            int rightLimit) {
    auto* l = place(new QLabel(text, this), name, x, y, width, 24);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    growToFit(l, rightLimit);
    return l;
}

bool SettingsForm::event(QEvent* e) {
    const bool result = QDialog::event(e);
    switch (e->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            fitOuterSize();
            break;
        default:
            break;
    }
    return result;
}

bool SettingsForm::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        const auto target = enterTarget_.find(watched);
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && target != enterTarget_.end()) {
            moveFocus(target->second);
            return true;
        }
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && watched == accountBox_) {
            finishRename();  // the rename is done; Enter presses nothing
            accountBox_->lineEdit()->selectAll();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

void SettingsForm::keyPressEvent(QKeyEvent* e) {
    // Enter on a button that has the focus presses that button, as Space does.
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && focused &&
        !(e->modifiers() & ~Qt::KeypadModifier) && focused->isEnabled()) {
        focused->click();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Change action of the server, login and password boxes: the box's text goes into its field of
// the current account. Every box first drops what it must not hold.
void SettingsForm::onTextChanged(QLineEdit* box, std::string Account::*field) {
    const QString text = box->text();
    int cursor = box->cursorPosition();
    // A server name wrapped in an e-mail is one name; any other box keeps its first line.
    const QString fixed = dropLoneSurrogates(box == serverBox_ ? joinLines(text, &cursor)
                                                               : keepOneLine(text, &cursor));
    if (fixed != text) {
        box->setText(fixed);  // runs this again with the mended text
        box->setCursorPosition(std::min<int>(cursor, fixed.size()));
        return;
    }
    const int i = accountBox_->currentIndex();
    if (!field || i < 0 || i >= static_cast<int>(accounts_.size())) {
        return;
    }
    // Showing a stored value is no edit: keep its bytes exactly, even those the box cannot show.
    std::string& stored = accounts_[i].*field;
    if (text != shown(stored)) {
        stored = fromQt(text);
        if (field == &Account::password) {
            // A password typed in replaces the one in the keyring; the save places it.
            accounts_[i].keyringItem.clear();
            passwordBox_->setPlaceholderText(QString());
        }
        dropTest();  // its outcome was for other values
    }
    showNote();
}

// The name shown in the list is the account's name: an edit there renames it in place, its
// other settings staying as they are. A blank name is not taken.
void SettingsForm::renameAction() {
    QLineEdit* box = accountBox_->lineEdit();
    const QString text = box->text();
    int cursor = box->cursorPosition();
    const QString fixed = dropLoneSurrogates(keepOneLine(text, &cursor));
    if (fixed != text) {
        box->setText(fixed);
        box->setCursorPosition(std::min<int>(cursor, fixed.size()));
    }
    const int i = accountBox_->currentIndex();
    if (i < 0 || i >= static_cast<int>(accounts_.size()) || fixed.trimmed().isEmpty()) {
        return;
    }
    if (fixed != shown(accounts_[i].name)) {
        accounts_[i].name = fromQt(fixed);
    }
    const int at = box->cursorPosition();
    accountBox_->setItemText(i, fixed);
    box->setCursorPosition(at);
}

// A name left blank is the name it had.
void SettingsForm::finishRename() {
    const int i = accountBox_->currentIndex();
    if (i >= 0 && i < static_cast<int>(accounts_.size()) &&
        accountBox_->lineEdit()->text().trimmed().isEmpty()) {
        accountBox_->setItemText(i, shown(accounts_[i].name));
        accountBox_->lineEdit()->setText(shown(accounts_[i].name));
    }
}

void SettingsForm::showFields(int i) {
    dropTest();
    const Account& a = accounts_[i];
    showStart(serverBox_, shown(a.server));
    showStart(loginBox_, shown(a.login));
    showStart(passwordBox_, shown(a.password));
    passwordBox_->setPlaceholderText(
        a.keyringItem.empty() ? QString() : QStringLiteral("in the desktop's keyring"));
    const int chosen = a.auth.rfind(kOAuthPrefix, 0) == 0
                           ? signInBox_->findData(QString::fromStdString(oauthProviderKey(a)))
                           : 0;
    signInBox_->setCurrentIndex(std::max(chosen, 0));
    updateEnabled();
    showNote();
}

void SettingsForm::showAccount(int i) {
    showFields(i);
    showStart(newNameBox_, shown(accounts_[i].name));
}

void SettingsForm::selectAction() {
    const int i = accountBox_->currentIndex();
    if (i >= 0 && i < static_cast<int>(accounts_.size())) {
        showAccount(i);
    }
}

void SettingsForm::addAction() {
    const QString name = newNameBox_->text();
    if (name.trimmed().isEmpty()) {
        ATTENTION(this, QStringLiteral("Name is empty!"));
        return;
    }
    if (accounts_.size() >= static_cast<std::size_t>(kMaxAccounts)) {
        ATTENTION(this, QStringLiteral("Can not add more than 16 accounts!"));
        return;
    }
    accountBox_->addItem(name);
    accounts_.push_back(Account{fromQt(name), "", "", "", true});
    pinnedFor_.emplace_back();
    accountBox_->setCurrentIndex(accountBox_->count() -
                                 1);  // no select action: that is for the user
    updateEnabled();
    showFields(accountBox_->currentIndex());
}

void SettingsForm::deleteAction() {
    if (accounts_.size() <= 1) {
        ATTENTION(this, QStringLiteral("Can not delete ALL existing accounts!"));
        return;
    }
    const int i = accountBox_->currentIndex();
    if (i < 0 || i >= static_cast<int>(accounts_.size())) {
        return;
    }
    accounts_.erase(accounts_.begin() + i);
    pinnedFor_.erase(pinnedFor_.begin() + i);
    accountBox_->removeItem(i);
    const int current = i > 0 ? i - 1 : 0;
    accountBox_->setCurrentIndex(current);
    showAccount(current);
    accountBox_->setFocus(Qt::OtherFocusReason);
}

void SettingsForm::chooseFileAction() {
    const QString path = openFileDialog(this, QStringLiteral("Select a File"),
                                        QStringLiteral("Audio files (*.wav)"));
    // Cancelling empties the sound file.
    soundFile_ = fromQt(QDir::toNativeSeparators(path));
    showStart(waveFileBox_, shown(soundFile_));
    moveFocus(waveFileBox_);
}

// Sections of the file that no load took go with a save: the user is told first and may keep
// them by not saving.
bool SettingsForm::dropUnloadedSections() {
    const std::vector<UnloadedSection> unloaded = unloadedAccountSections(m_);
    if (unloaded.empty()) {
        return true;
    }
    QString text = QStringLiteral("These account sections of ") + toQt(m_.CINIFILE) +
                   QStringLiteral(" were not loaded, and saving drops them:");
    for (const UnloadedSection& u : unloaded) {
        text += QStringLiteral("\n[") + toQt(u.section) + QStringLiteral("]: ") + toQt(u.why);
    }
    const std::unique_ptr<QMessageBox> box(attentionBox(this, text));
    box->setStandardButtons(QMessageBox::Save | QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    return box->exec() == QMessageBox::Save;
}

void SettingsForm::saveAction() {
    finishRename();
    if (!serversReadable() || !dropUnloadedSections()) {
        return;
    }
    AccountList saved = accounts_;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        saved[i].certPin = pinFor(static_cast<int>(i));
    }
    const bool usable = keyringUsable();
    const bool on = keyringBox_->isChecked();
    if (!placementAsks(saved, usable, on)) {
        savePlaced({std::move(saved), {}, {}, {}});
        return;
    }
    // The keyring may take a while (its own unlock dialog): the dialog goes on meanwhile.
    saveButton_->setEnabled(false);
    noteLabel_->setText(QStringLiteral("Saving: waiting for the desktop's keyring..."));
    placer_ = std::make_unique<PasswordPlacer>(
        m_.keyring, usable, on, std::move(saved),
        [this](Placement placed) {
            QMetaObject::invokeMethod(
                this,
                [this, placed = std::move(placed)]() mutable {
                    placer_.reset();
                    saveButton_->setEnabled(true);
                    showNote();
                    savePlaced(std::move(placed));
                },
                Qt::QueuedConnection);
        },
        kKeyringSaveBoundMs);
}

void SettingsForm::savePlaced(Placement placed) {
    const AccountList before = withoutPasswords(m_.aAccounts);
    if (!placed.stop.empty()) {
        removeUnusedItems(m_.keyring, before, placed.written, before);
        ATTENTION(this, toQt(placed.stop));
        return;  // stay open with the edits
    }
    const AccountList& saved = placed.accounts;
    // The autostart entry first: it alone can be put back when the file cannot be written.
    const bool autostartWas = autostartEnabled(autostartAt_);
    const bool autostart = autostartBox_->isChecked();
    const std::string exe = fromQt(QCoreApplication::applicationFilePath());
    if (const std::string why = setAutostart(autostartAt_, autostart, exe); !why.empty()) {
        ATTENTION(this, toQt(why));
        return;  // nothing saved; stay open with the edits
    }
    if (!saveConfigSeconds(m_, saved, soundFile_, minutesBox_->seconds(), splashBox_->isChecked(),
                           notifyBox_->isChecked(), rememberBox_->isChecked(),
                           checkAtStartBox_->isChecked(), keyringBox_->isChecked(),
                           pushBox_->isChecked())) {
        setAutostart(autostartAt_, autostartWas, exe);
        removeUnusedItems(m_.keyring, before, placed.written, before);
        ATTENTION(this, QStringLiteral("The settings could not be saved to ") + toQt(m_.CINIFILE) +
                            QStringLiteral("."));
        return;  // stay open with the edits
    }
    if (keyringUsable()) {
        removeUnusedItems(m_.keyring, before, placed.written, saved);
    }
    if (!placed.refused.empty()) {
        QString text = QStringLiteral(
                           "The desktop's keyring did not take these passwords; they "
                           "stay scrambled in ") +
                       toQt(m_.CINIFILE) + QStringLiteral(":");
        for (const std::string& line : placed.refused) {
            text += QStringLiteral("\n") + toQt(line);
        }
        ATTENTION(this, text);
    }
    accept();
}

bool SettingsForm::keyringUsable() const {
    return m_.keyring && keyringAnswer_ && keyringAnswer_->outcome == KeyringAnswer::Outcome::Done;
}

// Whether a keyring answers at all; until it says, the box waits.
void SettingsForm::askKeyring() {
    keyringBound_.setSingleShot(true);
    connect(&keyringBound_, &QTimer::timeout, this, [this] {
        if (!keyringAnswer_) {
            keyringAnswer_ = KeyringAnswer{KeyringAnswer::Outcome::NoKeyring, {}, "no answer"};
            showKeyring();
        }
    });
    if (!m_.keyring) {
        keyringAnswer_ = KeyringAnswer{};
        showKeyring();
        return;
    }
    showKeyring();
    const QPointer<SettingsForm> self(this);
    m_.keyring->probe([self](const KeyringAnswer& a) {
        if (self && !self->keyringAnswer_) {
            learnKeyring(self->m_, a);
            self->keyringAnswer_ = a;
            self->keyringBound_.stop();
            self->showKeyring();
        }
    });
    keyringBound_.start(kKeyringProbeBoundMs);
}

void SettingsForm::showKeyring() {
    QString note;
    if (!keyringAnswer_) {
        note = QStringLiteral("Asking the desktop's keyring...");
    } else if (keyringAnswer_->outcome != KeyringAnswer::Outcome::Done) {
        note = QStringLiteral("No keyring answers: ") +
               toQt(keyringAnswer_->why.empty() ? std::string("none found") : keyringAnswer_->why);
    }
    keyringBox_->setEnabled(keyringUsable());
    // The reason in full in the tip; the line shows what fits of it.
    const QString tip = note.isEmpty() || !keyringAnswer_
                            ? note
                            : note + QStringLiteral(".\nPasswords stay scrambled in the file.");
    keyringNote_->setText(keyringNote_->fontMetrics().elidedText(
        note, Qt::ElideRight, keyringNote_->contentsRect().width()));
    keyringNote_->setToolTip(tip.isEmpty() ? QString() : plainToolTip(tip));
    keyringBox_->setToolTip(tip.isEmpty() ? QString() : plainToolTip(tip));
}

void SettingsForm::moveFocus(QWidget* w) {
    w->setFocus(Qt::OtherFocusReason);
    if (auto* box = qobject_cast<QLineEdit*>(w)) {
        box->selectAll();
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        button->setDefault(true);
    }
}

// Whether two server texts name the same host and port, as the pin's holding asks.
bool sameServer(const std::string& a, const std::string& b) {
    ServerAddress x;
    ServerAddress y;
    return parseServerAddress(std::string(trimSpacesTabsCrLf(a)), 0, x) &&
           parseServerAddress(std::string(trimSpacesTabsCrLf(b)), 0, y) && x.port == y.port &&
           QString::fromStdString(x.host).toLower() == QString::fromStdString(y.host).toLower();
}

QString messagesWaiting(std::size_t n) {
    if (n == 0) {
        return QStringLiteral("No messages waiting");
    }
    return n == 1 ? QStringLiteral("1 message waiting")
                  : QStringLiteral("%1 messages waiting").arg(n);
}

// What a test's visit found, as one line.
QString outcomeText(const VisitResult& r) {
    switch (r.outcome) {
        case VisitResult::Outcome::Ok:
            return messagesWaiting(r.listing.messages);
        case VisitResult::Outcome::NoPassword:
            return QStringLiteral("Connected; no password to log in with");
        case VisitResult::Outcome::Cancelled:
            return QStringLiteral("Test cancelled");
        case VisitResult::Outcome::Failed:
            break;
    }
    const char* what = "Bad answer";
    if (r.loginRefused) {
        what = "Bad login";
    } else if (r.connectFailure == ConnectFailure::Certificate) {
        what = "Bad certificate";
    } else if (r.step == VisitStep::Connect || r.connectFailure != ConnectFailure::None) {
        what = "Bad connect";
    }
    return toQt(std::string(what) + ": " + r.reason);
}

std::string SettingsForm::pinFor(int i) const {
    const Account& a = accounts_[i];
    return !a.certPin.empty() && sameServer(a.server, pinnedFor_[i]) ? a.certPin : std::string();
}

void SettingsForm::dropTest() {
    ++testsAsked_;  // a keyring answer for a test dropped is not taken
    test_.reset();  // a test still under way is cancelled; its thread ends at once
    testAccount_ = -1;
    testOutcome_.clear();
    if (testButton_) {
        testButton_->setText(QStringLiteral("&Test"));
    }
}

void SettingsForm::showNote() {
    if (!noteLabel_) {
        return;
    }
    const int i = accountBox_->currentIndex();
    QString note;
    if (i >= 0 && i < static_cast<int>(accounts_.size())) {
        const Account& a = accounts_[i];
        const std::string server(trimSpacesTabsCrLf(a.server));
        ServerAddress address;
        std::string why;
        if (testAccount_ == i && test_) {
            note = QStringLiteral("Testing...");
        } else if (testAccount_ == i) {
            note = testOutcome_;
        } else if (isSampleAccount(a)) {
            note = QStringLiteral("The sample account: replace it with your own server and login.");
        } else if (!server.empty() && !parseServerAddress(server, 0, address, &why)) {
            note = toQt("Not a server address: " + why);
        }
    }
    noteLabel_->setText(note);
    noteLabel_->setToolTip(note.isEmpty() ? QString() : plainToolTip(note));
}

// The accepted forms always; while the box cuts the text, the whole text above them.
void SettingsForm::updateServerTip() {
    const QString text = serverBox_->text();
    const int room = serverBox_->contentsRect().width() - 4;  // the box's own inner margins
    QString tip = QStringLiteral("Accepted forms:\n") + QString::fromLatin1(kServerForms);
    if (serverBox_->fontMetrics().horizontalAdvance(text) > room) {
        tip = text + QStringLiteral("\n\n") + tip;
    }
    serverBox_->setToolTip(plainToolTip(tip));
}

// Save takes no server text that no visit could use; the first such account is shown.
bool SettingsForm::serversReadable() {
    for (std::size_t i = 0; i < accounts_.size(); ++i) {
        const Account& a = accounts_[i];
        const std::string server(trimSpacesTabsCrLf(a.server));
        ServerAddress address;
        std::string why;
        if (server.empty() || parseServerAddress(server, 0, address, &why)) {
            continue;
        }
        accountBox_->setCurrentIndex(static_cast<int>(i));
        showAccount(static_cast<int>(i));
        ATTENTION(this, toQt("The server \"" + server + "\" of " + a.name +
                             " is not a server address: " + why + "."));
        moveFocus(serverBox_);
        return false;
    }
    return true;
}

// "&Test": the shown account's values as they are in the dialog, visited now as a pass would
// (on a thread of its own, within a visit's bound); nothing is written.
void SettingsForm::testAction() {
    const int i = accountBox_->currentIndex();
    if (i < 0 || i >= static_cast<int>(accounts_.size())) {
        return;
    }
    dropTest();
    const Account& a = accounts_[i];
    testAccount_ = i;
    ServerAddress address;
    std::string why;
    const std::string server(trimSpacesTabsCrLf(a.server));
    if (isSampleAccount(a)) {
        testOutcome_ = QStringLiteral("Not set up yet: the sample names no server.");
    } else if (!parseServerAddress(server, 0, address, &why)) {
        testOutcome_ = toQt("Not a server address: " + (server.empty() ? "no server given" : why));
    } else {
        VisitOrder order;
        order.server = server;
        order.login = trimSpacesTabsCrLf(a.login);
        order.password = std::string(trimSpacesTabsCrLf(a.password));
        order.certPin = trimSpacesTabsCrLf(pinFor(i));
        if (!a.keyringItem.empty() && isAllSpacesTabsCrLf(a.password) && m_.keyring) {
            // Its password is in the keyring: read first, then tested as a pass would.
            testOutcome_ = QStringLiteral("Reading the password from the desktop's keyring...");
            testButton_->setText(QStringLiteral("Tes&ting..."));
            const unsigned asked = testsAsked_;
            const QPointer<SettingsForm> self(this);
            m_.keyring->read(a.keyringItem, [self, asked, order](const KeyringAnswer& r) mutable {
                if (!self || self->testsAsked_ != asked) {
                    return;  // the dialog, or the account's values, moved on
                }
                if (r.outcome != KeyringAnswer::Outcome::Done) {
                    self->testOutcome_ = toQt("Not tested: " + keyringTrouble(r));
                    self->testButton_->setText(QStringLiteral("&Test"));
                    self->showNote();
                    return;
                }
                order.password = std::string(trimSpacesTabsCrLf(r.password.str()));
                self->startTest(order);
            });
            showNote();
            return;
        }
        startTest(order);
        return;
    }
    showNote();
    testProgress();  // a visit that could not start is done already
}

void SettingsForm::startTest(const VisitOrder& order) {
    // The visit's thread only posts the news; the dialog outlives it (test_ is a member).
    test_ = std::make_unique<AccountVisit>(
        order, [this] { QMetaObject::invokeMethod(this, "testProgress", Qt::QueuedConnection); });
    testButton_->setText(QStringLiteral("Tes&ting..."));
    showNote();
    testProgress();
}

void SettingsForm::testProgress() {
    if (!test_ || test_->progress().stage != AccountVisit::Stage::Done) {
        return;
    }
    const VisitResult r = test_->result();
    const int i = testAccount_;
    test_.reset();
    testOutcome_ = outcomeText(r);
    testButton_->setText(QStringLiteral("&Test"));
    showNote();
    if (r.connectFailure == ConnectFailure::Certificate && r.certificate.trustable &&
        !r.certificate.sha256.empty()) {
        offerTrust(i, r.certificate, r.reason);
    }
}

// Asks whether to trust the certificate the test was shown; yes keeps its fingerprint for the
// account (saved with the settings) and tests again.
void SettingsForm::offerTrust(int i, const PeerCertificate& c, const std::string& reason) {
    const std::string server(trimSpacesTabsCrLf(accounts_[i].server));
    const std::string why =
        reason == "certificate changed" ? "is not the one trusted before for this account"
        : reason == "certificate names another server" ? "names another server"
                                                       : "is not trusted by this system";
    const std::string text =
        "The certificate of " + server + " " + why + ".\n\n" + "Subject: " + c.subject + "\n" +
        "Issuer: " + c.issuer + "\n" + "Valid: " + c.notBefore + " to " + c.notAfter + "\n" +
        "SHA-256: " + c.sha256 + "\n\n" +
        "Trust it only when this fingerprint is your server's. This account then accepts this "
        "certificate and no other.";
    QMessageBox box(QMessageBox::Question, QStringLiteral("Trust this certificate?"), toQt(text),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("Form_Trust"));
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);  // the fingerprint can be copied
    QPushButton* trust =
        box.addButton(QStringLiteral("&Trust this certificate"), QMessageBox::AcceptRole);
    trust->setObjectName(QStringLiteral("Trust"));
    QPushButton* no = box.addButton(QStringLiteral("&Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(no);
    box.exec();
    if (box.clickedButton() != trust || i >= static_cast<int>(accounts_.size()) ||
        trimSpacesTabsCrLf(accounts_[i].server) != server) {
        return;
    }
    accounts_[i].certPin = c.sha256;
    pinnedFor_[i] = accounts_[i].server;
    if (accountBox_->currentIndex() == i) {
        testAction();
    }
}

void SettingsForm::signInChosen() {
    const int i = accountBox_->currentIndex();
    if (i < 0 || i >= static_cast<int>(accounts_.size())) {
        return;
    }
    const QString key = signInBox_->currentData().toString();
    accounts_[i].auth = key.isEmpty() ? std::string() : kOAuthPrefix + key.toStdString();
    updateEnabled();
}

// Runs the sign-in for the shown account; what it brings is kept for the passes, and its refresh
// token in the keyring. The note says whether it outlasts the run. The custom provider's fields
// come first, to be looked at or typed.
void SettingsForm::signInAction() {
#if TALLYHAWK_SIGN_IN
    const int i = accountBox_->currentIndex();
    if (i < 0 || i >= static_cast<int>(accounts_.size())) {
        return;
    }
    const Account a = accounts_[i];  // as it was when the sign-in began
    auto say = [note = QPointer<QLabel>(noteLabel_)](const std::string& text) {
        if (note) {
            note->setText(toQt(text));
            note->setToolTip(plainToolTip(toQt(text)));
        }
    };
    const AccountSignIn r = signInAccount(this, m_, a, AskFields::Always, say);
    if (r.inKeyring) {
        signInItems_.insert(signInItem(a));
    } else if (r.outcome != SignInResult::Outcome::SignedIn &&
               r.outcome != SignInResult::Outcome::Abandoned) {
        ATTENTION(this, toQt("Sign-in failed: " + r.reason));
    }
#endif
}

// Without an account there is nothing to edit or delete until one is added.
void SettingsForm::updateEnabled() {
    const bool any = !accounts_.empty();
    serverBox_->setEnabled(any);
    loginBox_->setEnabled(any);
    const int i = accountBox_->currentIndex();
    const bool signsIn = any && i >= 0 && i < static_cast<int>(accounts_.size()) &&
                         !accounts_[i].auth.empty();
    passwordBox_->setEnabled(any && !signsIn);  // an account that signs in sends none
    signInBox_->setEnabled(any);
    signInButton_->setEnabled(signsIn);
    deleteButton_->setEnabled(any);
    testButton_->setEnabled(any);
    accountBox_->setEnabled(any);
}

// The window's outer size is fixed; the client area is what the frame leaves of it. The frame
// is known only once the window manager has decorated the window, so this runs again then.
void SettingsForm::fitOuterSize() {
    const QSize extra = frameGeometry().size() - geometry().size();
    if (extra == frameExtra_) {
        return;
    }
    frameExtra_ = extra;
    setFixedSize(kOuterWidth - extra.width(), kOuterHeight - extra.height());
    centreWindow(this);
}

}  // namespace

void PLAY_CLICK(WavePlayer* player, const QString& file) {
    if (player && !file.trimmed().isEmpty()) {
        player->play(fromQt(file));
    }
}

void SETTINGS(MainModule& m) {
    if (gOpenDialog) {
        gOpenDialog->raise();
        gOpenDialog->activateWindow();
        return;
    }
    const std::set<std::string> before = signInItems(m.aAccounts, keepsSignIns(m));
    std::set<std::string> items;
    {
        SettingsForm form(m);
        gOpenDialog = &form;
        form.exec();
        items = form.signInItems();
    }
    // Gone with a saved change, or never saved (a sign-in for a choice the dialog dropped).
    items.insert(before.begin(), before.end());
    removeUnusedSignIns(m, items);
    keepHeldSignIns(m);
}

}  // namespace tallyhawk

#include "settings_dialog.moc"
