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
#include <vector>

#include "config/config.h"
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

// Cuts a text to the box limit without leaving half of a surrogate pair behind.
QString limitText(const QString& s) {
    if (s.size() <= kTextLimit) {
        return s;
    }
    int n = kTextLimit;
    if (s.at(n - 1).isHighSurrogate()) {
        --n;
    }
    return s.left(n);
}

// An insert cut at the limit can leave half of a pair; such halves are dropped.
QString dropLoneSurrogates(const QString& s) {
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            out.append(c);
            out.append(s.at(++i));
        } else if (!c.isSurrogate()) {
            out.append(c);
        }
    }
    return out;
}

// A one-line box never holds a line break: an inserted text keeps what comes before its first
// one. The insertion ends at the cursor, and what follows the cursor was there before.
QString keepOneLine(const QString& text, int* cursor) {
    const auto isBreak = [](QChar c) { return c == u'\r' || c == u'\n'; };
    const auto first = std::find_if(text.begin(), text.end(), isBreak);
    if (first == text.end()) {
        return text;
    }
    const qsizetype at = first - text.begin();
    const qsizetype end = std::clamp<qsizetype>(*cursor, at, text.size());
    QString kept = text.left(at) + text.mid(end);
    const auto stray = std::find_if(kept.begin(), kept.end(), isBreak);  // only if the tail had one
    kept.truncate(stray - kept.begin());
    *cursor = static_cast<int>(std::min(at, kept.size()));
    return kept;
}

// What a text box shows for stored bytes.
QString shown(const std::string& bytes) {
    return limitText(toQt(bytes));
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
    template <typename W>
    W* place(W* w, const char* name, int x, int y, int width, int height);
    QLineEdit* textBox(const char* name, int x, int y, int width, const QString& text);
    QPushButton* picButton(const char* name, int x, int y, const QString& picture,
                           const QString& fallback, const QString& tip);
    QLabel* label(const char* name, int x, int y, int width, const QString& text, int rightLimit);

    void onTextChanged(QLineEdit* box, std::vector<std::string>* list);
    void selectAction();
    void addAction();
    void deleteAction();
    void chooseFileAction();
    void saveAction();

    void showAccount(int i);
    void moveFocus(QWidget* w);
    void updateEnabled();
    void fitOuterSize();

    MainModule& m_;

    // Working copies; index i of each list belongs to item i of Combo_1.
    std::vector<std::string> names_;
    std::vector<std::string> servers_;
    std::vector<std::string> logins_;
    std::vector<std::string> passwords_;
    std::vector<bool> checks_;
    std::string soundFile_;

    QSize frameExtra_{-1, -1};
    std::map<QObject*, QWidget*> enterTarget_;

    QLineEdit* text4_ = nullptr;
    QPushButton* picButton1_ = nullptr;
    QComboBox* combo1_ = nullptr;
    QPushButton* picButton2_ = nullptr;
    QLineEdit* text1_ = nullptr;
    QLineEdit* text2_ = nullptr;
    QLineEdit* text3_ = nullptr;
    QLineEdit* text5_ = nullptr;
    QPushButton* button4_ = nullptr;
    QSpinBox* spinner1_ = nullptr;
    QCheckBox* check1_ = nullptr;
    QCheckBox* check2_ = nullptr;
};

SettingsForm::SettingsForm(MainModule& m) : QDialog(nullptr), m_(m) {
    for (const Account& a : m.aAccounts) {
        names_.push_back(a.name);
        servers_.push_back(a.server);
        logins_.push_back(a.login);
        passwords_.push_back(a.password);
        checks_.push_back(a.check);
    }
    soundFile_ = m.cSoundFile;

    setObjectName(QStringLiteral("Form_2"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(LOADTRAYICON(QStringLiteral("ICON_1")));
    setFont(QFont(GETSYSFONT(), 11));

    // Creation order is the Tab order.
    // The frames are created first, so the controls over them stay on top.
    place(new QGroupBox(QStringLiteral("Accounts"), this), "Frame_1", 7, 5, 270, 210);
    text4_ = textBox("Text_4", 25, 27, 205, QStringLiteral("New Account"));
    picButton1_ = picButton("PicButton_1", 238, 26, QStringLiteral("ADD"), QStringLiteral("+"),
                            QStringLiteral("Add New Account"));
    combo1_ = place(new QComboBox(this), "Combo_1", 25, 62, 205, 24);
    picButton2_ = picButton("PicButton_2", 238, 61, QStringLiteral("DEL"), QStringLiteral("-"),
                            QStringLiteral("Delete Current Account"));
    label("Label_1", 25, 100, 100, QStringLiteral("POP3 server:"), 125);
    text1_ = textBox("Text_1", 125, 95, 140, QString());
    label("Label_2", 25, 140, 100, QStringLiteral("Username:"), 125);
    text2_ = textBox("Text_2", 125, 135, 140, QString());
    label("Label_3", 25, 180, 100, QStringLiteral("Password:"), 125);
    text3_ = textBox("Text_3", 125, 175, 140, QString());
    text3_->setEchoMode(QLineEdit::Password);

    place(new QGroupBox(QStringLiteral("Sound"), this), "Frame_2", 290, 5, 218, 100);
    label("Label_6", 305, 31, 100, QStringLiteral("Wave file:"), 415);
    text5_ = textBox("Text_5", 305, 62, 156, shown(soundFile_));
    auto* picButton3 = picButton("PicButton_3", 470, 61, QStringLiteral("OPEN"),
                                 QStringLiteral("..."), QStringLiteral("Select Wave file"));
    button4_ = place(new QPushButton(QStringLiteral("&Play"), this), "Button_4", 415, 26, 80, 26);
    button4_->setToolTip(plainToolTip(QStringLiteral("Play Wave file")));

    place(new QGroupBox(QStringLiteral("Interval"), this), "Frame_3", 290, 110, 218, 105);
    label("Label_4", 305, 140, 125, QStringLiteral("Check mailbox every"), kFrame3Inside);
    spinner1_ = new QSpinBox(this);
    spinner1_->setRange(kMinMinutes, kMaxMinutes);
    spinner1_->setSingleStep(1);
    spinner1_->setValue(initialMinutes(m.nInterval));
    // 40 pixels in all, the arrow buttons at the right end: "minutes" follows at 350.
    place(spinner1_, "Spinner_1", 305, 175, 40, 24);
    label("Label_5", 350, 178, 116, QStringLiteral("minutes"), kFrame3Inside);

    check1_ = place(new QCheckBox(QStringLiteral(" Show Splash Screen at StartUp "), this),
                    "Check_1", 25, 230, 217, 28);
    check1_->setChecked(m.lSplash);
    growToFit(check1_, 290);  // up to "&Save"
    check2_ = place(new QCheckBox(QStringLiteral("Show a notification on new mail"), this),
                    "Check_2", 25, 230 + kOptionRow, 217, kOptionRow);
    check2_->setChecked(m.lNotify);
    growToFit(check2_, 508);  // below the buttons: up to the frames' right edge
    auto* button5 =
        place(new QPushButton(QStringLiteral("&Save"), this), "Button_5", 290, 230, 100, 28);
    button5->setToolTip(plainToolTip(QStringLiteral("Save CURRENT settings")));
    auto* button6 =
        place(new QPushButton(QStringLiteral("&Cancel"), this), "Button_6", 407, 230, 100, 28);
    button6->setToolTip(plainToolTip(QStringLiteral("Discard changes")));

    for (const std::string& name : names_) {
        combo1_->addItem(shown(name));
    }
    if (!names_.empty()) {
        combo1_->setCurrentIndex(0);
        showStart(text1_, shown(servers_[0]));
        showStart(text2_, shown(logins_[0]));
        showStart(text3_, shown(passwords_[0]));
    }
    combo1_->setMaxVisibleItems(std::max(1, (200 - 24) / (combo1_->fontMetrics().height() + 4)));
    updateEnabled();

    enterTarget_ = {{text4_, picButton1_},
                    {text1_, text2_},
                    {text2_, text3_},
                    {text3_, text1_},
                    {text5_, button4_}};
    for (QLineEdit* box : {text4_, text1_, text2_, text3_, text5_}) {
        box->installEventFilter(this);
    }
    const std::pair<QLineEdit*, std::vector<std::string>*> boxes[] = {{text4_, nullptr},
                                                                      {text1_, &servers_},
                                                                      {text2_, &logins_},
                                                                      {text3_, &passwords_},
                                                                      {text5_, nullptr}};
    for (const auto& [box, list] : boxes) {
        connect(box, &QLineEdit::textChanged, this,
                [this, box = box, list = list] { onTextChanged(box, list); });
    }

    connect(combo1_, &QComboBox::activated, this, [this] { selectAction(); });
    connect(picButton1_, &QPushButton::clicked, this, [this] { addAction(); });
    connect(picButton2_, &QPushButton::clicked, this, [this] { deleteAction(); });
    connect(picButton3, &QPushButton::clicked, this, [this] { chooseFileAction(); });
    connect(button4_, &QPushButton::clicked, this, [this] { PLAY_CLICK(m_.wave, text5_->text()); });
    connect(button5, &QPushButton::clicked, this, [this] { saveAction(); });
    connect(button6, &QPushButton::clicked, this, [this] { reject(); });

    // No button is the default until an action makes it one (moveFocus): Qt would otherwise
    // make the first button the default on show, and every button the default while it has the
    // focus, so that Enter in the combo box, the spinner or the check box would press one.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
    }

    fitOuterSize();
    text4_->setFocus(Qt::OtherFocusReason);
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
    showStart(box, limitText(text));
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

// Change action of Text_1..Text_3: the box's text goes into its list at the current index.
// Every box first drops what it must not hold.
void SettingsForm::onTextChanged(QLineEdit* box, std::vector<std::string>* list) {
    const QString text = box->text();
    int cursor = box->cursorPosition();
    const QString fixed = dropLoneSurrogates(keepOneLine(text, &cursor));
    if (fixed != text) {
        box->setText(fixed);  // runs this again with the mended text
        box->setCursorPosition(std::min<int>(cursor, fixed.size()));
        return;
    }
    const int i = combo1_->currentIndex();
    if (!list || i < 0 || i >= static_cast<int>(list->size())) {
        return;
    }
    // Showing a stored value is no edit: keep its bytes exactly, even those the box cannot show.
    if (text != shown((*list)[i])) {
        (*list)[i] = fromQt(text);
    }
}

void SettingsForm::showAccount(int i) {
    showStart(text1_, shown(servers_[i]));
    showStart(text2_, shown(logins_[i]));
    showStart(text3_, shown(passwords_[i]));
    showStart(text4_, shown(names_[i]));
}

void SettingsForm::selectAction() {
    const int i = combo1_->currentIndex();
    if (i >= 0 && i < static_cast<int>(names_.size())) {
        showAccount(i);
    }
}

void SettingsForm::addAction() {
    const QString name = text4_->text();
    if (name.trimmed().isEmpty()) {
        ATTENTION(this, QStringLiteral("Name is empty!"));
        return;
    }
    if (names_.size() >= static_cast<std::size_t>(kMaxAccounts)) {
        ATTENTION(this, QStringLiteral("Can not add more than 16 accounts!"));
        return;
    }
    combo1_->addItem(name);
    names_.push_back(fromQt(name));
    servers_.emplace_back();
    logins_.emplace_back();
    passwords_.emplace_back();
    checks_.push_back(true);
    combo1_->setCurrentIndex(combo1_->count() - 1);  // no select action: that is for the user
    updateEnabled();
    text1_->clear();
    text2_->clear();
    text3_->clear();
}

void SettingsForm::deleteAction() {
    if (names_.size() <= 1) {
        ATTENTION(this, QStringLiteral("Can not delete ALL existing accounts!"));
        return;
    }
    const int i = combo1_->currentIndex();
    if (i < 0 || i >= static_cast<int>(names_.size())) {
        return;
    }
    names_.erase(names_.begin() + i);
    servers_.erase(servers_.begin() + i);
    logins_.erase(logins_.begin() + i);
    passwords_.erase(passwords_.begin() + i);
    checks_.erase(checks_.begin() + i);
    combo1_->removeItem(i);
    const int current = i > 0 ? i - 1 : 0;
    combo1_->setCurrentIndex(current);
    showAccount(current);
    combo1_->setFocus(Qt::OtherFocusReason);
}

void SettingsForm::chooseFileAction() {
    const QString path = openFileDialog(this, QStringLiteral("Select a File"),
                                        QStringLiteral("Audio files (*.wav)"));
    // Cancelling empties the sound file.
    soundFile_ = fromQt(QDir::toNativeSeparators(path));
    showStart(text5_, shown(soundFile_));
    moveFocus(text5_);
}

void SettingsForm::saveAction() {
    if (!SAVECONFIG(m_, names_, servers_, logins_, passwords_, checks_, soundFile_,
                    spinner1_->value(), check1_->isChecked(), check2_->isChecked())) {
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
    const bool any = !names_.empty();
    text1_->setEnabled(any);
    text2_->setEnabled(any);
    text3_->setEnabled(any);
    picButton2_->setEnabled(any);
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
