#include "ui/password_prompt.h"

#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTextLayout>
#include <QValidator>
#include <QWindow>
#include <algorithm>
#include <string_view>

#include "common/text.h"
#include "ui/artwork.h"
#include "ui/line_box.h"
#include "ui/toolkit.h"
#include "ui/x11.h"

namespace tallyhawk {
namespace {

constexpr int kOuterWidth = 250;  // the least size; a long title or account line widens it
constexpr int kOuterHeight = 145;
constexpr int kRememberRow = 28;  // the "Remember" box below the buttons, when offered
constexpr int kLeft = 55;         // where the words and the box start
constexpr int kRightMargin = 25;
// Beside the caption's text the window manager draws its own icon, buttons and margins.
constexpr int kTitleRoom = 60;
constexpr int kScreenMargin = 40;

// A box limit counted in UTF-16 units may stop inside a surrogate pair; drop such halves so
// the box never holds half a character.
class WholeCharacters : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override {
        input = dropLoneSurrogates(input, &pos);
        return Acceptable;
    }
};

// Leading and trailing spaces only; other characters, tabs included, are part of the password.
QString trimmedOfSpaces(const QString& s) {
    const std::u16string_view all(reinterpret_cast<const char16_t*>(s.utf16()),
                                  static_cast<std::size_t>(s.size()));
    const std::u16string_view kept = trimSpaces(all);
    return s.mid(kept.data() - all.data(), static_cast<qsizetype>(kept.size()));
}

// The text in lines no wider than width: broken between words, or inside a word (a server
// address) that is wider on its own.
QString wrapped(const QString& text, const QFont& font, int width) {
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return lines.join(QLatin1Char('\n'));
}

int widestLine(const QString& text, const QFontMetrics& fm) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        widest = std::max(widest, fm.horizontalAdvance(line));
    }
    return widest;
}

// Which account the prompt is for, one line each for what is known.
QString aboutAccount(const QString& account, const QString& server) {
    QStringList lines;
    if (!account.isEmpty()) {
        lines << QStringLiteral("Account: ") + account;
    }
    if (!server.isEmpty()) {
        lines << QStringLiteral("Server: ") + server;
    }
    return lines.join(QLatin1Char('\n'));
}

class FormPass : public QDialog {
  public:
    FormPass(int nLen, const QString& cTitle, const QString& cPicture, const QString& about,
             bool offerRemember)
        : result_(QString(qMax(nLen, 0), QLatin1Char(' '))) {
        setObjectName(QStringLiteral("Form_Pass"));
        setWindowTitle(cTitle);
        // A caption but no system menu, hence no close box.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        setFont(QFont(GETSYSFONT(), 11));

        // Wide enough for the whole caption and the account's lines, as far as the screen goes;
        // a line wider than that is broken.
        const QFontMetrics fm(font());
        const QScreen* screen = QGuiApplication::primaryScreen();
        const int widest = screen ? screen->availableGeometry().width() - kScreenMargin : 800;
        const int titleWidth = QFontMetrics(QFontDatabase::systemFont(QFontDatabase::TitleFont))
                                   .horizontalAdvance(cTitle) +
                               kTitleRoom;
        outerWidth_ = std::clamp(std::max(titleWidth, kLeft + widestLine(about, fm) + kRightMargin +
                                                          fm.averageCharWidth()),
                                 kOuterWidth, std::max(widest, kOuterWidth));
        const int inside = outerWidth_ - kLeft - kRightMargin;

        auto* label = new QLabel(QStringLiteral("Enter password..."), this);
        label->setObjectName(QStringLiteral("Label_1"));
        label->setFont(QFont(GETSYSFONT(), 12));
        label->setGeometry(kLeft, 10, inside, 24);

        int down = 0;  // what the account's lines push the rest down by
        if (!about.isEmpty()) {
            auto* which = new QLabel(this);
            which->setObjectName(QStringLiteral("Label_2"));
            which->setTextFormat(Qt::PlainText);
            which->setText(wrapped(about, font(), inside));
            const int height = fm.lineSpacing() * (which->text().count(QLatin1Char('\n')) + 1);
            which->setGeometry(kLeft, 36, inside, height);
            down = height + 6;
        }
        outerHeight_ = kOuterHeight + down + (offerRemember ? kRememberRow : 0);

        text_ = new QLineEdit(this);
        text_->setObjectName(QStringLiteral("Text_1"));
        text_->setGeometry(kLeft, 40 + down, inside, 24);
        text_->setEchoMode(QLineEdit::Password);
        text_->setMaxLength(qMax(nLen, 0));
        text_->setValidator(new WholeCharacters(text_));
        text_->setToolTip(plainToolTip(QStringLiteral("Enter Password")));
        text_->installEventFilter(this);

        auto* image = new QLabel(this);
        image->setObjectName(QStringLiteral("Image_1"));
        image->setGeometry(10, 40 + down, 36, 38);
        image->setScaledContents(false);
        image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        image->setPixmap(loadPicture(cPicture, QSize(), devicePixelRatioF()));

        auto* cont = new QPushButton(QStringLiteral("Continue"), this);
        cont->setObjectName(QStringLiteral("Button_1"));
        cont->setGeometry(50, 80 + down, 80, 28);
        connect(cont, &QPushButton::clicked, this, [this] { continueAction(); });

        auto* exit = new QPushButton(QStringLiteral("Exit"), this);
        exit->setObjectName(QStringLiteral("Button_2"));
        exit->setGeometry(outerWidth_ - 105, 80 + down, 80, 28);
        connect(exit, &QPushButton::clicked, this, [this] { close(); });

        if (offerRemember) {
            remember_ = new QCheckBox(QStringLiteral("Remember"), this);
            remember_->setObjectName(QStringLiteral("Check_1"));
            remember_->setToolTip(
                plainToolTip(QStringLiteral("Keep this password in the desktop's keyring")));
            remember_->setGeometry(50, 115 + down, inside, 24);
            remember_->setChecked(false);
        }

        // No window manager frame is known yet: the client area takes the whole outer size
        // until the frame shows up (fitOuterSize).
        setFixedSize(outerWidth_, outerHeight_);
        centreWindow(this);
        text_->setFocus();
    }

    QString result() const { return result_; }
    // Ticked, and a password given.
    bool remembered() const { return remember_ && remember_->isChecked() && accepted_; }

    // Runs the close action if the window went away without it (hidden from outside).
    void finish() {
        if (!closed_) {
            closeAction();
        }
    }

  protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (obj == text_ && ev->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(ev)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // Taken here so that the dialog's default button does not count it again.
                continueAction();
                return true;
            }
        }
        return QDialog::eventFilter(obj, ev);
    }

    void paintEvent(QPaintEvent* ev) override {
        QDialog::paintEvent(ev);
        QMetaObject::invokeMethod(
            this, [this] { fitOuterSize(); }, Qt::QueuedConnection);
        // Only a repaint of the window itself counts, not one of a control redrawing inside it
        // (a blinking cursor, a button's focus frame), as with native child windows.
        QRegion own = ev->region();
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (child->isVisible()) {
                own -= child->geometry();
            }
        }
        if (!own.isEmpty()) {
            focusText();
        }
    }

    void showEvent(QShowEvent* ev) override {
        QDialog::showEvent(ev);  // the native window exists now and is not mapped yet
        x11::onlyMovable(this);
        fitOuterSize();  // platforms that know their frame before mapping
    }

    void done(int r) override {
        closeAction();
        QDialog::done(r);
    }

  private:
    void focusText() {
        text_->setFocus();
        text_->selectAll();
    }

    void continueAction() {
        ++attempts_;
        accepted_ = !text_->text().isEmpty();  // blanks count
        if (attempts_ > 2 || accepted_) {
            accept();
            return;
        }
        ATTENTION(this, QStringLiteral("Empty password!"));
        activateWindow();  // the box had the keyboard; not every platform hands it back
        focusText();
    }

    void closeAction() {
        closed_ = true;
        if (accepted_) {
            result_ = trimmedOfSpaces(text_->text());
        }
    }

    // The outer size includes the window manager's frame, which is known only once the window
    // is on screen: shrink the client area by it and centre again.
    void fitOuterSize() {
        const QWindow* win = windowHandle();
        if (!win) {
            return;
        }
        const QMargins m = win->frameMargins();
        const QSize client(outerWidth_ - m.left() - m.right(), outerHeight_ - m.top() - m.bottom());
        if (client.isValid() && size() != client) {
            setFixedSize(client);
            centreWindow(this);
        }
    }

    int outerWidth_ = kOuterWidth;
    int outerHeight_ = kOuterHeight;
    QLineEdit* text_ = nullptr;
    QCheckBox* remember_ = nullptr;
    int attempts_ = 0;
    bool accepted_ = false;
    bool closed_ = false;
    QString result_;
};

}  // namespace

QString CGETPASSWORD(int nLen, const QString& cTitle, const QString& cPicture,
                     const QString& cAccount, const QString& cServer, bool* remember) {
    FormPass form(nLen, cTitle, cPicture, aboutAccount(cAccount, cServer), remember != nullptr);
    form.exec();  // application modal; timers and tray clicks keep running in its loop
    form.finish();
    if (remember) {
        *remember = form.remembered();
    }
    return form.result();
}

std::string DialogPasswordPrompt::CGETPASSWORD(int nLen, const std::string& cTitle,
                                               const std::string& cAccount,
                                               const std::string& cServer) {
    return fromQt(tallyhawk::CGETPASSWORD(nLen, toQt(cTitle), QStringLiteral("KEY"), toQt(cAccount),
                                          toQt(cServer)));
}

std::string DialogPasswordPrompt::askPassword(int nLen, const std::string& cTitle,
                                              const std::string& cAccount,
                                              const std::string& cServer, bool* remember) {
    return fromQt(tallyhawk::CGETPASSWORD(nLen, toQt(cTitle), QStringLiteral("KEY"), toQt(cAccount),
                                          toQt(cServer), remember));
}

}  // namespace tallyhawk
