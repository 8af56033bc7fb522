#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "config/config.h"
#include "ui/line_box.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

namespace tallyhawk {
namespace {

constexpr int kOuterWidth = 524;
constexpr int kOptionRow = 28;                  // height of a check box row
constexpr int kOuterHeight = 296 + kOptionRow;  // the notification row below the splash row
constexpr int kTextLimit = 255;
constexpr int kMinMinutes = 1;
constexpr int kMaxMinutes = 30;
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

int initialMinutes(double seconds) {
    const double minutes = std::floor(seconds / 60);
    if (!(minutes >= kMinMinutes)) {  // also catches NaN
        return kMinMinutes;
    }
    if (minutes > kMaxMinutes) {
        return kMaxMinutes;
    }
    return static_cast<int>(minutes);
}

class SettingsForm : public QDialog {
  public:
    explicit SettingsForm(MainModule& m);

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

    template <typename W>
    W* place(W* w, const char* name, int x, int y, int width, int height);
    QLineEdit* textBox(const char* name, int x, int y, int width, const QString& text);
    QPushButton* picButton(const char* name, int x, int y, const QString& picture,
                           const QString& fallback, const QString& tip);
    QPushButton* pushButton(const char* name, int x, int y, int width, int height,
                            const QString& caption, const QString& tip);
    QLabel* label(const char* name, int x, int y, int width, const QString& text, int rightLimit);

    void onTextChanged(QLineEdit* box, std::string Account::*field);
    void selectAction();
    void addAction();
    void deleteAction();
    void chooseFileAction();
    void saveAction();

    void showFields(int i);
    void showAccount(int i);
    void moveFocus(QWidget* w);
    void updateEnabled();
    void fitOuterSize();

    MainModule& m_;

    // Working copies; account i is item i of accountBox_.
    AccountList accounts_;
    std::string soundFile_;

    QSize frameExtra_{-1, -1};
    std::map<QObject*, QWidget*> enterTarget_;

    QLineEdit* newNameBox_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QComboBox* accountBox_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QLineEdit* serverBox_ = nullptr;
    QLineEdit* loginBox_ = nullptr;
    QLineEdit* passwordBox_ = nullptr;
    QLineEdit* waveFileBox_ = nullptr;
    QPushButton* chooseFileButton_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QSpinBox* minutesBox_ = nullptr;
    QCheckBox* splashBox_ = nullptr;
    QCheckBox* notifyBox_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

SettingsForm::SettingsForm(MainModule& m)
    : QDialog(nullptr), m_(m), accounts_(m.aAccounts), soundFile_(m.cSoundFile) {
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
    place(new QGroupBox(QStringLiteral("Accounts"), this), "Frame_1", 7, 5, 270, 210);
    newNameBox_ = textBox("Text_4", 25, 27, 205, QStringLiteral("New Account"));
    addButton_ = picButton("PicButton_1", 238, 26, QStringLiteral("ADD"), QStringLiteral("+"),
                           QStringLiteral("Add New Account"));
    accountBox_ = place(new QComboBox(this), "Combo_1", 25, 62, 205, 24);
    deleteButton_ = picButton("PicButton_2", 238, 61, QStringLiteral("DEL"), QStringLiteral("-"),
                              QStringLiteral("Delete Current Account"));
    label("Label_1", 25, 100, 100, QStringLiteral("POP3 server:"), 125);
    serverBox_ = textBox("Text_1", 125, 95, 140, QString());
    label("Label_2", 25, 140, 100, QStringLiteral("Username:"), 125);
    loginBox_ = textBox("Text_2", 125, 135, 140, QString());
    label("Label_3", 25, 180, 100, QStringLiteral("Password:"), 125);
    passwordBox_ = textBox("Text_3", 125, 175, 140, QString());
    passwordBox_->setEchoMode(QLineEdit::Password);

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
    place(new QGroupBox(QStringLiteral("Interval"), this), "Frame_3", 290, 110, 218, 105);
    label("Label_4", 305, 140, 125, QStringLiteral("Check mailbox every"), kFrame3Inside);
    minutesBox_ = new QSpinBox(this);
    minutesBox_->setRange(kMinMinutes, kMaxMinutes);
    minutesBox_->setSingleStep(1);
    minutesBox_->setValue(initialMinutes(m_.nInterval));
    // 40 pixels in all, the arrow buttons at the right end: "minutes" follows at 350.
    place(minutesBox_, "Spinner_1", 305, 175, 40, 24);
    label("Label_5", 350, 178, 116, QStringLiteral("minutes"), kFrame3Inside);
}

void SettingsForm::createOptionsAndButtons() {
    splashBox_ = place(new QCheckBox(QStringLiteral(" Show Splash Screen at StartUp "), this),
                       "Check_1", 25, 230, 217, kOptionRow);
    splashBox_->setChecked(m_.lSplash);
    growToFit(splashBox_, 290);  // up to "&Save"
    notifyBox_ = place(new QCheckBox(QStringLiteral("Show a notification on new mail"), this),
                       "Check_2", 25, 230 + kOptionRow, 217, kOptionRow);
    notifyBox_->setChecked(m_.lNotify);
    growToFit(notifyBox_, 508);  // below the buttons: up to the frames' right edge
    saveButton_ = pushButton("Button_5", 290, 230, 100, 28, QStringLiteral("&Save"),
                             QStringLiteral("Save CURRENT settings"));
    cancelButton_ = pushButton("Button_6", 407, 230, 100, 28, QStringLiteral("&Cancel"),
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

    connect(accountBox_, &QComboBox::activated, this, [this] { selectAction(); });
    connect(addButton_, &QPushButton::clicked, this, [this] { addAction(); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteAction(); });
    connect(chooseFileButton_, &QPushButton::clicked, this, [this] { chooseFileAction(); });
    connect(playButton_, &QPushButton::clicked, this,
            [this] { PLAY_CLICK(m_.wave, waveFileBox_->text()); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveAction(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { reject(); });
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
    const QString fixed = dropLoneSurrogates(keepOneLine(text, &cursor));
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
    }
}

void SettingsForm::showFields(int i) {
    const Account& a = accounts_[i];
    showStart(serverBox_, shown(a.server));
    showStart(loginBox_, shown(a.login));
    showStart(passwordBox_, shown(a.password));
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

void SettingsForm::saveAction() {
    if (!SAVECONFIG(m_, accounts_, soundFile_, minutesBox_->value(), splashBox_->isChecked(),
                    notifyBox_->isChecked())) {
        ATTENTION(this, QStringLiteral("The settings could not be saved to ") + toQt(m_.CINIFILE) +
                            QStringLiteral("."));
        return;  // stay open with the edits
    }
    accept();
}

void SettingsForm::moveFocus(QWidget* w) {
    w->setFocus(Qt::OtherFocusReason);
    if (auto* box = qobject_cast<QLineEdit*>(w)) {
        box->selectAll();
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        button->setDefault(true);
    }
}

// Without an account there is nothing to edit or delete until one is added.
void SettingsForm::updateEnabled() {
    const bool any = !accounts_.empty();
    serverBox_->setEnabled(any);
    loginBox_->setEnabled(any);
    passwordBox_->setEnabled(any);
    deleteButton_->setEnabled(any);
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
    SettingsForm form(m);
    gOpenDialog = &form;
    form.exec();
}

}  // namespace tallyhawk
