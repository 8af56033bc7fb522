#include "ui/password_prompt.h"

#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QValidator>
#include <QWindow>
#include <string_view>

#include "common/text.h"
#include "ui/artwork.h"
#include "ui/line_box.h"
#include "ui/toolkit.h"
#include "ui/x11.h"

namespace tallyhawk {
namespace {

constexpr int kOuterWidth = 250;
constexpr int kOuterHeight = 145;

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

class FormPass : public QDialog {
  public:
    FormPass(int nLen, const QString& cTitle, const QString& cPicture)
        : result_(QString(qMax(nLen, 0), QLatin1Char(' '))) {
        setObjectName(QStringLiteral("Form_Pass"));
        setWindowTitle(cTitle);
        // A caption but no system menu, hence no close box.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        setFont(QFont(GETSYSFONT(), 11));

        auto* label = new QLabel(QStringLiteral("Enter password..."), this);
        label->setObjectName(QStringLiteral("Label_1"));
        label->setFont(QFont(GETSYSFONT(), 12));
        label->setGeometry(55, 10, 170, 24);

        text_ = new QLineEdit(this);
        text_->setObjectName(QStringLiteral("Text_1"));
        text_->setGeometry(55, 40, 170, 24);
        text_->setEchoMode(QLineEdit::Password);
        text_->setMaxLength(qMax(nLen, 0));
        text_->setValidator(new WholeCharacters(text_));
        text_->setToolTip(plainToolTip(QStringLiteral("Enter Password")));
        text_->installEventFilter(this);

        auto* image = new QLabel(this);
        image->setObjectName(QStringLiteral("Image_1"));
        image->setGeometry(10, 40, 36, 38);
        image->setScaledContents(false);
        image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        image->setPixmap(loadPicture(cPicture, QSize(), devicePixelRatioF()));

        auto* cont = new QPushButton(QStringLiteral("Continue"), this);
        cont->setObjectName(QStringLiteral("Button_1"));
        cont->setGeometry(50, 80, 80, 28);
        connect(cont, &QPushButton::clicked, this, [this] { continueAction(); });

        auto* exit = new QPushButton(QStringLiteral("Exit"), this);
        exit->setObjectName(QStringLiteral("Button_2"));
        exit->setGeometry(145, 80, 80, 28);
        connect(exit, &QPushButton::clicked, this, [this] { close(); });

        // No window manager frame is known yet: the client area takes the whole outer size
        // until the frame shows up (fitOuterSize).
        setFixedSize(kOuterWidth, kOuterHeight);
        centreWindow(this);
        text_->setFocus();
    }

    QString result() const { return result_; }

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
        const QSize client(kOuterWidth - m.left() - m.right(), kOuterHeight - m.top() - m.bottom());
        if (client.isValid() && size() != client) {
            setFixedSize(client);
            centreWindow(this);
        }
    }

    QLineEdit* text_ = nullptr;
    int attempts_ = 0;
    bool accepted_ = false;
    bool closed_ = false;
    QString result_;
};

}  // namespace

QString CGETPASSWORD(int nLen, const QString& cTitle, const QString& cPicture) {
    FormPass form(nLen, cTitle, cPicture);
    form.exec();  // application modal; timers and tray clicks keep running in its loop
    form.finish();
    return form.result();
}

std::string DialogPasswordPrompt::CGETPASSWORD(int nLen, const std::string& cTitle) {
    return fromQt(tallyhawk::CGETPASSWORD(nLen, toQt(cTitle)));
}

}  // namespace tallyhawk
