// The password prompt, driven like a user would: keys and clicks into the real dialog while its
// own modal loop runs, message boxes answered as they come up.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <functional>

#include "ui/password_prompt.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

namespace tallyhawk::test {
namespace {

struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

using Step = std::function<void(QDialog*)>;

QLineEdit* text1(QDialog* d) {
    return d->findChild<QLineEdit*>(QStringLiteral("Text_1"));
}
// The next control that the Tab key reaches.
QWidget* nextTabStop(QWidget* w) {
    QWidget* n = w->nextInFocusChain();
    while (n != w && !(n->focusPolicy() & Qt::TabFocus)) {
        n = n->nextInFocusChain();
    }
    return n;
}
QPushButton* button(QDialog* d, const char* name) {
    return d->findChild<QPushButton*>(QString::fromLatin1(name));
}

Step type(const QString& s) {
    return [s](QDialog* d) { QTest::keyClicks(text1(d), s); };
}
// One key event carrying the whole text, as an input method delivers a composed character.
Step typeAtOnce(const QString& s) {
    return [s](QDialog* d) {
        QTest::sendKeyEvent(QTest::Click, text1(d), Qt::Key_unknown, s, Qt::NoModifier);
    };
}
Step key(Qt::Key k) {
    return [k](QDialog* d) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, k);
    };
}
Step enter() {
    return [](QDialog* d) { QTest::keyClick(text1(d), Qt::Key_Return); };
}
Step click(const char* name) {
    return [name](QDialog* d) { QTest::mouseClick(button(d, name), Qt::LeftButton); };
}
Step closeRequest() {
    return [](QDialog* d) { d->close(); };
}
Step repaint() {
    return [](QDialog* d) { d->repaint(); };
}
Step check(std::function<void(QDialog*)> f) {
    return f;
}

// Runs the steps one per event-loop turn while Form_Pass is the active modal window, and
// answers every message box with OK, noting what it said.
class Driver {
  public:
    explicit Driver(std::vector<Step> steps) : steps_(std::move(steps)) {
        boxes_.setInterval(5);
        QObject::connect(&boxes_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                return;
            }
            seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        stepper_.setInterval(5);
        QObject::connect(&stepper_, &QTimer::timeout, [this] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!d || d->objectName() != QLatin1String("Form_Pass") || !d->isActiveWindow() ||
                !d->windowHandle()->isExposed()) {
                return;  // a user acts on what is on screen and has the keyboard
            }
            if (next_ < steps_.size()) {
                steps_[next_++](d);
            } else if (++idleTicks_ > 400) {
                ADD_FAILURE() << "prompt still open after the last step";
                d->close();
            }
        });
        boxes_.start();
        stepper_.start();
    }

    std::vector<Box> seen;

  private:
    std::vector<Step> steps_;
    size_t next_ = 0;
    int idleTicks_ = 0;
    QTimer boxes_;
    QTimer stepper_;
};

bool promptIsGone() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("Form_Pass")) {
            return false;
        }
    }
    return true;
}

const QString kBlanks15(15, QLatin1Char(' '));

TEST(PasswordPrompt, ContinueExitAndCloseFollowTheAttemptRules) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct Case {
        const char* what;
        int nLen;
        std::vector<Step> steps;
        QString result;
        int emptyBoxes;
    } cases[] = {
        {"Enter returns the typed text", 15, {type("secret"), enter()}, "secret", 0},
        {"Continue trims blanks at both ends",
         15,
         {type("  pass word  "), click("Button_1")},
         "pass word",
         0},
        {"blanks only are accepted as empty", 15, {type("   "), enter()}, "", 0},
        {"three empty Enters give up without a third message",
         15,
         {enter(), check([](QDialog* d) { EXPECT_TRUE(text1(d)->hasFocus()); }), enter(), enter()},
         kBlanks15,
         2},
        {"Enter and Continue share one count",
         15,
         {enter(), click("Button_1"), click("Button_1")},
         kBlanks15,
         2},
        {"a password on the third attempt counts",
         15,
         {enter(), enter(), type("pw"), click("Button_1")},
         "pw",
         2},
        {"Exit after typing gives blanks", 15, {type("secret"), click("Button_2")}, kBlanks15, 0},
        {"a close request after typing gives blanks",
         15,
         {type("secret"), closeRequest()},
         kBlanks15,
         0},
        {"the sixteenth character is refused",
         15,
         {type("abcdefghijklmnop"),
          check([](QDialog* d) { EXPECT_EQ(text1(d)->text(), "abcdefghijklmno"); }), enter()},
         "abcdefghijklmno",
         0},
        {"a shorter limit cuts and blanks to its own length",
         4,
         {type("abcdef"), enter()},
         "abcd",
         0},
        {"Exit with a shorter limit", 4, {click("Button_2")}, "    ", 0},
        {"a character is never halved at the limit",
         3,
         {typeAtOnce("ab" + smile), check([](QDialog* d) { EXPECT_EQ(text1(d)->text(), "ab"); }),
          enter()},
         "ab",
         0},
        {"a whole character fits", 4, {typeAtOnce("ab" + smile), enter()}, "ab" + smile, 0},
        {"a repaint brings focus back with the text selected",
         15,
         {type("abc"), key(Qt::Key_Tab),
          check([](QDialog* d) { EXPECT_TRUE(button(d, "Button_1")->hasFocus()); }), repaint(),
          check([](QDialog* d) {
              EXPECT_TRUE(text1(d)->hasFocus());
              EXPECT_EQ(text1(d)->selectedText(), "abc");
          }),
          type("xyz"), enter()},
         "xyz",
         0},
        {"a control redrawing itself leaves the focus alone",
         15,
         {key(Qt::Key_Tab), check([](QDialog* d) { button(d, "Button_1")->repaint(); }),
          check([](QDialog* d) { EXPECT_TRUE(button(d, "Button_1")->hasFocus()); }),
          closeRequest()},
         kBlanks15,
         0},
        {"Enter on the focused Exit button exits",
         15,
         {type("secret"), key(Qt::Key_Tab), key(Qt::Key_Tab), key(Qt::Key_Return)},
         kBlanks15,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver driver(c.steps);
        const QString got = CGETPASSWORD(c.nLen, QStringLiteral("Enter password for bob"));
        EXPECT_EQ(got, c.result);
        ASSERT_EQ(static_cast<int>(driver.seen.size()), c.emptyBoxes);
        for (const Box& b : driver.seen) {
            EXPECT_EQ(b.title, "Attention");
            EXPECT_EQ(b.text, "Empty password!");
            EXPECT_EQ(b.icon, QMessageBox::Warning);
            EXPECT_EQ(b.buttons, QMessageBox::Ok);
        }
        EXPECT_TRUE(promptIsGone());
    }
}

// A short caption and no account named: the window at its least size.
TEST(PasswordPrompt, WindowAndControlsAreLaidOutAsNamed) {
    Driver driver({check([](QDialog* d) {
                       EXPECT_EQ(d->windowTitle(), "Enter password for bob");
                       EXPECT_EQ(d->frameGeometry().size(), QSize(250, 145));
                       EXPECT_EQ(d->minimumSize(), d->maximumSize());  // not resizable
                       EXPECT_FALSE(d->windowFlags() & Qt::WindowSystemMenuHint);
                       EXPECT_FALSE(d->windowFlags() & Qt::WindowCloseButtonHint);
                       EXPECT_TRUE(d->windowFlags() & Qt::WindowTitleHint);
                       EXPECT_TRUE(d->isModal());
                       const QPoint centre = d->screen()->geometry().center();
                       EXPECT_LE((d->frameGeometry().center() - centre).manhattanLength(), 2);
                       EXPECT_EQ(d->font().family(), GETSYSFONT());
                       EXPECT_EQ(d->font().pointSize(), 11);

                       const struct {
                           const char* name;
                           QRect geometry;
                           QString text;
                       } controls[] = {
                           {"Label_1", {55, 10, 170, 24}, "Enter password..."},
                           {"Text_1", {55, 40, 170, 24}, ""},
                           {"Image_1", {10, 40, 36, 38}, ""},
                           {"Button_1", {50, 80, 80, 28}, "Continue"},
                           {"Button_2", {145, 80, 80, 28}, "Exit"},
                       };
                       for (const auto& c : controls) {
                           SCOPED_TRACE(c.name);
                           QWidget* w = d->findChild<QWidget*>(QString::fromLatin1(c.name));
                           ASSERT_NE(w, nullptr);
                           EXPECT_EQ(w->geometry(), c.geometry);
                           if (auto* b = qobject_cast<QPushButton*>(w)) {
                               EXPECT_EQ(b->text(), c.text);
                               EXPECT_EQ(b->font().pointSize(), 11);
                           }
                       }
                       auto* label = d->findChild<QLabel*>("Label_1");
                       EXPECT_EQ(label->text(), "Enter password...");
                       EXPECT_EQ(d->findChild<QLabel*>("Label_2"), nullptr);  // no account named
                       EXPECT_EQ(label->font().family(), GETSYSFONT());
                       EXPECT_EQ(label->font().pointSize(), 12);

                       QLineEdit* t = text1(d);
                       EXPECT_TRUE(t->hasFocus());
                       EXPECT_EQ(t->echoMode(), QLineEdit::Password);
                       EXPECT_EQ(t->maxLength(), 15);
                       EXPECT_EQ(t->toolTip(), "Enter Password");
                       EXPECT_EQ(t->font().pointSize(), 11);

                       auto* image = d->findChild<QLabel*>("Image_1");
                       EXPECT_FALSE(image->hasScaledContents());
                       EXPECT_EQ(image->pixmap().deviceIndependentSize().toSize(), QSize(36, 38));

                       // Tab order follows creation: Text_1, Button_1, Button_2.
                       EXPECT_EQ(nextTabStop(t), button(d, "Button_1"));
                       EXPECT_EQ(nextTabStop(button(d, "Button_1")), button(d, "Button_2"));
                       EXPECT_EQ(nextTabStop(button(d, "Button_2")), t);
                   }),
                   click("Button_2")});
    EXPECT_EQ(CGETPASSWORD(15, QStringLiteral("Enter password for bob")), kBlanks15);
}

// The account and server named below the first line; the window as wide as its caption and
// those lines need, up to the screen's width, beyond which a line is broken.
TEST(PasswordPrompt, NamesTheAccountAndServerAndShowsItsWholeTitle) {
    const struct {
        const char* what;
        QString login, account, server;
    } rows[] = {
        {"short", "bob", "Home", "pop.example.org"},
        {"long login", "paula.long-surname@mail.example.org", "Work",
         "imaps://mail.example.com:993"},
        {"a server wider than the screen", "bob", "Far Away", "imaps://" + QString(300, 'x')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const QString title = "Enter password for " + r.login;
        Driver driver(
            {check([&](QDialog* d) {
                 EXPECT_EQ(d->windowTitle(), title);
                 const QFontMetrics titleFm(QFontDatabase::systemFont(QFontDatabase::TitleFont));
                 const QRect screen = d->screen()->availableGeometry();
                 EXPECT_GT(d->frameGeometry().width(), titleFm.horizontalAdvance(title));
                 EXPECT_LE(d->frameGeometry().width(), screen.width());
                 EXPECT_GE(d->frameGeometry().width(), 250);
                 EXPECT_EQ(d->minimumSize(), d->maximumSize());
                 const QPoint centre = d->screen()->geometry().center();
                 EXPECT_LE((d->frameGeometry().center() - centre).manhattanLength(), 2);

                 auto* which = d->findChild<QLabel*>("Label_2");
                 ASSERT_NE(which, nullptr);
                 EXPECT_EQ(which->textFormat(), Qt::PlainText);
                 QString joined = which->text();
                 EXPECT_EQ(joined.remove('\n').remove(' '),
                           QString("Account: " + r.account + "Server: " + r.server).remove(' '));
                 EXPECT_TRUE(which->text().startsWith("Account: " + r.account + "\n"));
                 const QFontMetrics fm(which->font());
                 const QStringList lines = which->text().split('\n');
                 for (const QString& line : lines) {
                     EXPECT_LE(fm.horizontalAdvance(line), which->width()) << line.toStdString();
                 }
                 EXPECT_GE(which->height(), fm.lineSpacing() * lines.size());
                 // Everything inside the window, in reading order, nothing overlapping.
                 auto at = [d](const char* name) {
                     return d->findChild<QWidget*>(name)->geometry();
                 };
                 EXPECT_LT(at("Label_1").bottom(), which->y());
                 EXPECT_LT(which->geometry().bottom(), at("Text_1").top());
                 EXPECT_EQ(at("Image_1").top(), at("Text_1").top());
                 EXPECT_LT(at("Text_1").bottom(), at("Button_1").top());
                 EXPECT_EQ(at("Button_1").top(), at("Button_2").top());
                 EXPECT_LT(at("Button_1").right(), at("Button_2").left());
                 for (QWidget* w :
                      d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                     EXPECT_TRUE(d->rect().contains(w->geometry()))
                         << w->objectName().toStdString();
                 }
                 EXPECT_TRUE(text1(d)->hasFocus());
             }),
             type("pw"), enter()});
        EXPECT_EQ(CGETPASSWORD(15, title, QStringLiteral("KEY"), r.account, r.server), "pw");
    }
}

TEST(PasswordPrompt, AnotherPictureAndAMissingOne) {
    for (const char* picture : {"OPEN", "NO_SUCH_PICTURE"}) {
        SCOPED_TRACE(picture);
        const bool known = QString::fromLatin1(picture) == QLatin1String("OPEN");
        Driver driver({check([known](QDialog* d) {
                           auto* image = d->findChild<QLabel*>("Image_1");
                           EXPECT_EQ(image->pixmap().isNull(), !known);
                           if (known) {
                               // Shown at its own 16 x 16, not stretched to the control.
                               EXPECT_EQ(image->pixmap().deviceIndependentSize().toSize(),
                                         QSize(16, 16));
                           }
                       }),
                       click("Button_2")});
        EXPECT_EQ(CGETPASSWORD(8, QStringLiteral("t"), QString::fromLatin1(picture)), "        ");
    }
}

// While the prompt waits, timer ticks and tray presses still run their actions: the check pass
// relies on this re-entrancy.
TEST(PasswordPrompt, TimerTicksAndTrayPressesRunWhileItIsOpen) {
    NotifyIcon icon;
    int ticks = 0;
    bool pressSawPrompt = false;
    QObject::connect(&icon, &NotifyIcon::leftPressed, [&] {
        pressSawPrompt = QApplication::activeModalWidget() &&
                         QApplication::activeModalWidget()->objectName() == "Form_Pass";
    });
    QTimer timer1;
    timer1.setInterval(20);
    QObject::connect(&timer1, &QTimer::timeout, [&] {
        ++ticks;
        if (ticks == 1) {
            emit icon.systemTrayIcon()->activated(QSystemTrayIcon::Trigger);
        }
        if (ticks == 3) {
            // The tick's own action ends the prompt, as a pass being cancelled would.
            auto* d = QApplication::activeModalWidget();
            ASSERT_NE(d, nullptr);
            QTest::mouseClick(d->findChild<QPushButton*>("Button_2"), Qt::LeftButton);
        }
    });
    timer1.start();
    EXPECT_EQ(CGETPASSWORD(15, QStringLiteral("Enter password for bob")), kBlanks15);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(pressSawPrompt);
}

TEST(PasswordPrompt, ThroughTheCheckPassInterface) {
    const QString typed = QString::fromUtf8("p\xC3\xA4sswort");  // non-ASCII survives the trip
    Driver driver({check([](QDialog* d) {
                       EXPECT_EQ(d->windowTitle(), "Enter password for bob");
                       EXPECT_EQ(d->findChild<QLabel*>("Label_2")->text(),
                                 "Account: Home\nServer: pop.example.org");
                   }),
                   typeAtOnce(typed), enter()});
    DialogPasswordPrompt prompt;
    PasswordPrompt& p = prompt;
    EXPECT_EQ(p.CGETPASSWORD(15, "Enter password for bob", "Home", "pop.example.org"),
              fromQt(typed));
}

// "Remember" shows only where the keyring can take the password, off at first; it counts only
// when the prompt gives a password.
TEST(PasswordPrompt, RememberIsOfferedOffAndCountsOnlyWithAPassword) {
    const struct {
        const char* what;
        bool offered;
        bool tick;
        std::vector<Step> then;
        std::string result;
        bool remembered;
    } cases[] = {
        {"not offered", false, false, {type("pw"), enter()}, "pw", false},
        {"left off", true, false, {type("pw"), enter()}, "pw", false},
        {"ticked", true, true, {type("pw"), enter()}, "pw", true},
        {"ticked, then Exit",
         true,
         true,
         {type("pw"), click("Button_2")},
         std::string(15, ' '),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> steps = {check([&](QDialog* d) {
            auto* box = d->findChild<QCheckBox*>(QStringLiteral("Check_1"));
            ASSERT_EQ(box != nullptr, c.offered);
            if (box) {
                EXPECT_EQ(box->text(), "Remember");
                EXPECT_FALSE(box->isChecked());
                EXPECT_TRUE(box->isVisible());
                // Below the buttons, inside the window.
                EXPECT_GE(box->y(), button(d, "Button_1")->geometry().bottom());
                EXPECT_LE(box->geometry().bottom(), d->height());
                if (c.tick) {
                    QTest::mouseClick(box, Qt::LeftButton);
                }
            }
        })};
        steps.insert(steps.end(), c.then.begin(), c.then.end());
        Driver driver(steps);
        DialogPasswordPrompt prompt;
        PasswordPrompt& p = prompt;
        bool remembered = !c.remembered;
        const std::string got =
            c.offered ? p.askPassword(15, "Enter password for bob", "Home", "pop.example.org",
                                      &remembered)
                      : p.CGETPASSWORD(15, "Enter password for bob", "Home", "pop.example.org");
        EXPECT_EQ(got, c.result);
        if (c.offered) {
            EXPECT_EQ(remembered, c.remembered);
        }
    }
}

}  // namespace
}  // namespace tallyhawk::test
