// Desktop notifications against a real notification daemon (dunst) on a private display and
// session bus, with the calls read off the bus.
#include "ui/notifier.h"

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "desktop.h"

namespace tallyhawk::test {

// A notification service of the test's own on the private bus, for what dunst does not do: it
// says what it can do as told, keeps each Notify's summary, body and actions, and invokes an
// action when the test says.
class ScriptedNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    ScriptedNotifications(const std::string& address, QStringList capabilities)
        : bus_(QDBusConnection::connectToBus(QString::fromStdString(address),
                                             QStringLiteral("scripted-notifications"))),
          capabilities_(std::move(capabilities)) {
        bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                            QDBusConnection::ExportScriptableSlots);
        bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~ScriptedNotifications() override {
        bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("scripted-notifications"));
    }

    struct Popup {
        QString summary, body;
        QStringList actions;
    };
    std::map<uint, Popup> shown;
    std::vector<uint> closed;

    void invoke(uint id, const QString& action) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << action;
        bus_.send(signal);
    }

  public slots:
    Q_SCRIPTABLE QStringList GetCapabilities() { return capabilities_; }
    Q_SCRIPTABLE uint Notify(const QString&, uint replaces, const QString&, const QString& summary,
                             const QString& body, const QStringList& actions, const QVariantMap&,
                             int) {
        const uint id = replaces != 0 ? replaces : ++last_;
        shown[id] = {summary, body, actions};
        return id;
    }
    Q_SCRIPTABLE void CloseNotification(uint id) { closed.push_back(id); }

  private:
    QDBusConnection bus_;
    QStringList capabilities_;
    uint last_ = 0;
};

namespace {

using namespace std::chrono_literals;

// A connection of its own to the given bus address, as the program's session bus would be.
std::function<QDBusConnection()> busAt(const std::string& address) {
    return [address] {
        static int n = 0;
        return QDBusConnection::connectToBus(QString::fromStdString(address),
                                             QStringLiteral("notifier-test-%1").arg(++n));
    };
}

struct Shown {
    QString title, text;
};

// The notifier with its fallback recorded.
struct Notifier {
    std::vector<Shown> fallback;
    DesktopNotifier n;
    explicit Notifier(std::function<QDBusConnection()> bus)
        : n(
              [this](const QString& t, const QString& x) {
                  fallback.push_back({t, x});
              },
              std::move(bus)) {}
};

bool eventually(const std::function<bool()>& ok) {
    return QTest::qWaitFor(ok, 10000);
}

uint idIn(const std::string& arg) {
    std::smatch m;
    return std::regex_match(arg, m, std::regex(R"(uint32 (\d+))")) ? std::stoul(m[1]) : 0;
}

TEST(DesktopNotifier, PopupsReplaceEachOtherAndAClickIsSeen) {
    Desktop desk(Desktop::Tray::None);
    NotificationDaemon dunst(desk);
    BusMonitor bus(desk.bus(), {"interface='org.freedesktop.Notifications'"});
    Notifier notifier(busAt(desk.bus().address()));
    QSignalSpy seen(&notifier.n, &DesktopNotifier::newsSeen);

    // While the service has not answered the first, the newest report waits and the one
    // between is dropped.
    notifier.n.show(QStringLiteral("Alice: 3"));
    notifier.n.show(QStringLiteral("Alice: 3, Bob: 1"));
    notifier.n.show(QStringLiteral("Alice: 3, Bob & <Co>: 2"));
    ASSERT_TRUE(eventually([&] { return bus.messages("Notify").size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; })) << "no popup";
    QTest::qWait(300);

    const auto calls = bus.messages("Notify");
    ASSERT_EQ(calls.size(), 2u);
    const std::vector<std::string> first(calls[0].args.begin(), calls[0].args.begin() + 5);
    EXPECT_EQ(first, (std::vector<std::string>{"string \"Tallyhawk\"", "uint32 0", "string \"\"",
                                               "string \"New mail\"", "string \"Alice: 3\""}));
    EXPECT_EQ(calls[0].args.back(), "int32 -1");
    for (const char* part : {"string \"default\"", "string \"image-data\"", "int32 64",
                             "string \"desktop-entry\"", "string \"tallyhawk\""}) {
        EXPECT_NE(calls[0].text.find(part), std::string::npos) << part;
    }
    // The second replaces the first; the service reads markup, so the name is written as text.
    const uint id = idIn(calls[1].args[1]);
    EXPECT_NE(id, 0u) << calls[1].args[1];
    EXPECT_EQ(calls[1].args[4], "string \"Alice: 3, Bob &amp; &lt;Co&gt;: 2\"");
    EXPECT_EQ(dunst.displayed(), 1);

    const auto popup = dunst.popup();
    ASSERT_TRUE(popup.has_value());
    Desktop::click(popup->cx(), popup->cy(), 1);
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; })) << "the click was not seen";
    const auto invoked = bus.messages("ActionInvoked");
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].args,
              (std::vector<std::string>{"uint32 " + std::to_string(id), "string \"default\""}));
    EXPECT_TRUE(notifier.fallback.empty());

    // Gone from the screen: the next report opens a popup of its own.
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    notifier.n.show(QStringLiteral("Alice: 1"));
    ASSERT_TRUE(eventually([&] { return bus.messages("Notify").size() == 3; }));
    EXPECT_EQ(bus.messages("Notify")[2].args[1], "uint32 0");
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
}

// Seen news takes its popup off the screen: one on the screen, one still on its way there, and
// on the way out of the program without waiting for the event loop.
TEST(DesktopNotifier, PopupIsWithdrawnOnScreenOnItsWayAndAtTheEnd) {
    Desktop desk(Desktop::Tray::None);
    NotificationDaemon dunst(desk);
    BusMonitor bus(desk.bus(), {"interface='org.freedesktop.Notifications'"});
    Notifier notifier(busAt(desk.bus().address()));
    const auto closes = [&] { return bus.messages("CloseNotification"); };

    notifier.n.show(QStringLiteral("Alice: 3"));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; })) << "no popup";
    notifier.n.withdraw();
    ASSERT_TRUE(eventually([&] { return closes().size() == 1; }));
    ASSERT_EQ(bus.messages("Notify").size(), 1u);
    EXPECT_NE(idIn(closes()[0].args[0]), 0u);
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    notifier.n.withdraw();  // nothing on the screen: nothing to say
    QTest::qWait(200);
    EXPECT_EQ(closes().size(), 1u);

    // Withdrawn before the service has told its id: closed as soon as it has.
    notifier.n.show(QStringLiteral("Alice: 4"));
    notifier.n.withdraw();
    ASSERT_TRUE(eventually([&] { return closes().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    // A new popup, not a replacement of the one withdrawn.
    notifier.n.show(QStringLiteral("Alice: 5"));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
    ASSERT_TRUE(eventually([&] { return bus.messages("Notify").size() == 3; }));
    EXPECT_EQ(bus.messages("Notify").back().args[1], "uint32 0");
    notifier.n.withdrawNow();
    // Gone without a turn of the event loop: the program ends right after.
    EXPECT_TRUE(waitUntil([&] { return dunst.displayed() == 0; }, 5s));
    EXPECT_EQ(closes().size(), 3u);
}

// With a mail program to open, the default action says so, and a click asks for it.
TEST(DesktopNotifier, DefaultActionOpensTheMailProgramWhereThereIsOne) {
    Desktop desk(Desktop::Tray::None);
    NotificationDaemon dunst(desk);
    BusMonitor bus(desk.bus(), {"interface='org.freedesktop.Notifications'"});
    Notifier notifier(busAt(desk.bus().address()));
    QSignalSpy seen(&notifier.n, &DesktopNotifier::newsSeen);
    bool mail = true;
    notifier.n.setMailFinder([&](std::function<void(bool)> found) { found(mail); });
    for (const bool there : {true, false}) {
        mail = there;
        notifier.n.show(QStringLiteral("7 new: Home 2, Work 5"));
        ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; })) << "no popup";
        const std::size_t calls = there ? 1 : 2;
        ASSERT_TRUE(eventually([&] { return bus.messages("Notify").size() == calls; }));
        const std::string call = bus.messages("Notify").back().text;
        EXPECT_NE(call.find(there ? "string \"Open mail program\"" : "string \"Mark as seen\""),
                  std::string::npos)
            << call;
        QTest::qWait(300);
        const auto popup = dunst.popup();
        ASSERT_TRUE(popup.has_value());
        Desktop::click(popup->cx(), popup->cy(), 1);
        ASSERT_TRUE(eventually([&] { return seen.count() == (there ? 1 : 2); }));
        EXPECT_EQ(seen.last().at(0).toBool(), there);
        ASSERT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    }
}

TEST(DesktopNotifier, WithoutAServiceTheFallbackShowsItUntilOneAnswers) {
    // No bus at all.
    Notifier unbussed(busAt("unix:path=/nonexistent/bus"));
    unbussed.n.show(QStringLiteral("Alice: 3"));
    ASSERT_EQ(unbussed.fallback.size(), 1u);
    EXPECT_EQ(unbussed.fallback[0].title, QStringLiteral("New mail"));
    EXPECT_EQ(unbussed.fallback[0].text, QStringLiteral("Alice: 3"));

    // A bus where nobody answers for notifications, until a daemon comes.
    Desktop desk(Desktop::Tray::None);
    Notifier notifier(busAt(desk.bus().address()));
    notifier.n.show(QStringLiteral("Alice: 3"));
    ASSERT_TRUE(eventually([&] { return notifier.fallback.size() == 1; }));
    EXPECT_EQ(notifier.fallback[0].text, QStringLiteral("Alice: 3"));

    NotificationDaemon dunst(desk);
    notifier.n.show(QStringLiteral("Alice: 4"));
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
    EXPECT_EQ(notifier.fallback.size(), 1u);
}

// An account that must sign in has a popup of its own, which news neither replaces nor takes
// away; a click on it asks for the sign-in, and it goes when withdrawn, also on its way.
TEST(DesktopNotifier, SignInPopupStandsBesideTheNewsAndAsksForTheSignIn) {
    Desktop desk(Desktop::Tray::None);
    NotificationDaemon dunst(desk);
    BusMonitor bus(desk.bus(), {"interface='org.freedesktop.Notifications'"});
    Notifier notifier(busAt(desk.bus().address()));
    QSignalSpy asked(&notifier.n, &DesktopNotifier::signInAsked);

    notifier.n.showSignInNeeded(2, QStringLiteral("Work & Co"));
    notifier.n.show(QStringLiteral("Alice: 3"));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 2; })) << "not both popups";
    notifier.n.show(QStringLiteral("Alice: 4"));  // replaces the news, not the sign-in
    ASSERT_TRUE(eventually([&] { return bus.messages("Notify").size() == 3; }));
    QTest::qWait(300);
    EXPECT_EQ(dunst.displayed(), 2);
    std::vector<std::string> signIn;
    for (const auto& call : bus.messages("Notify")) {
        if (call.args[3] == "string \"Sign-in needed\"") {
            signIn.push_back(call.text);
            EXPECT_EQ(call.args[4], "string \"Work &amp; Co: sign-in needed\"");
        }
    }
    ASSERT_EQ(signIn.size(), 1u);
    for (const char* part :
         {"string \"default\"", "string \"sign-in\"", "string \"Sign in\u2026\""}) {
        EXPECT_NE(signIn[0].find(part), std::string::npos) << part;
    }

    notifier.n.withdraw();  // the news seen: only the sign-in popup stays
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
    const auto popup = dunst.popup();
    ASSERT_TRUE(popup.has_value());
    Desktop::click(popup->cx(), popup->cy(), 1);
    ASSERT_TRUE(eventually([&] { return asked.count() == 1; })) << "the click was not seen";
    EXPECT_EQ(asked.last().at(0).toInt(), 2);
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 0; }));

    // Withdrawn on the screen and on its way there; again for the same account: one popup.
    notifier.n.showSignInNeeded(3, QStringLiteral("Home"));
    notifier.n.showSignInNeeded(3, QStringLiteral("Home"));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
    notifier.n.withdrawSignInNeeded(3);
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    notifier.n.showSignInNeeded(4, QStringLiteral("Work"));
    notifier.n.withdrawAllSignInNeeded();
    ASSERT_TRUE(eventually([&] { return bus.messages("CloseNotification").size() == 2; }));
    EXPECT_TRUE(eventually([&] { return dunst.displayed() == 0; }));
    // On the way out of the program.
    notifier.n.showSignInNeeded(6, QStringLiteral("Work"));
    ASSERT_TRUE(eventually([&] { return dunst.displayed() == 1; }));
    QTest::qWait(200);
    notifier.n.withdrawNow();
    EXPECT_TRUE(waitUntil([&] { return dunst.displayed() == 0; }, 5s));
    EXPECT_TRUE(notifier.fallback.empty());
}

// The button where the service shows buttons; none where it has no actions; without a service,
// the fallback says it.
TEST(DesktopNotifier, SignInButtonOnlyWhereTheServiceHasActions) {
    Desktop desk(Desktop::Tray::None);
    for (const bool actions : {true, false}) {
        SCOPED_TRACE(actions);
        QStringList can{QStringLiteral("body")};
        if (actions) {
            can << QStringLiteral("actions");
        }
        ScriptedNotifications service(desk.bus().address(), can);
        Notifier notifier(busAt(desk.bus().address()));
        QSignalSpy asked(&notifier.n, &DesktopNotifier::signInAsked);
        notifier.n.showSignInNeeded(5, QStringLiteral("Work & Co"));
        ASSERT_TRUE(eventually([&] { return service.shown.size() == 1; }));
        const auto& [id, popup] = *service.shown.begin();
        EXPECT_EQ(popup.summary, QStringLiteral("Sign-in needed"));
        EXPECT_EQ(popup.body, QStringLiteral("Work & Co: sign-in needed"));  // no markup there
        EXPECT_EQ(popup.actions,
                  actions ? QStringList({"default", "Sign in\u2026", "sign-in", "Sign in\u2026"})
                          : QStringList());
        service.invoke(id, QStringLiteral("sign-in"));
        service.invoke(id + 1, QStringLiteral("sign-in"));  // another program's popup
        QTest::qWait(200);
        EXPECT_EQ(asked.count(), 1);
        notifier.n.withdrawSignInNeeded(5);
        EXPECT_TRUE(eventually([&, id = id] { return service.closed == std::vector<uint>{id}; }));
    }

    Notifier unbussed(busAt("unix:path=/nonexistent/bus"));
    unbussed.n.showSignInNeeded(1, QStringLiteral("Work"));
    ASSERT_EQ(unbussed.fallback.size(), 1u);
    EXPECT_EQ(unbussed.fallback[0].title, QStringLiteral("Sign-in needed"));
    EXPECT_EQ(unbussed.fallback[0].text, QStringLiteral("Work: sign-in needed"));
}

}  // namespace
}  // namespace tallyhawk::test

#include "notifier_test.moc"
