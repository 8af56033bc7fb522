#include "ui/tray_icon.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>
#include <map>
#include <utility>

#include "ui/artwork.h"
#include "ui/toolkit.h"
#include "ui/x11.h"

namespace tallyhawk {
namespace {

constexpr int kTooltipMax = 127;

// Panels ask for many sizes (16, 22, 24 and their doubles); each one is drawn from the vector
// source (or comes as the build drew it) the first time it is asked for, so none is a blurry
// scale of another, and a start draws only the sizes its tray wants. The build draws the
// compiled-in tray images at every size offered here (src/ui/CMakeLists.txt).
class VectorIconEngine final : public QIconEngine {
  public:
    explicit VectorIconEngine(artwork::Source src) : src_(std::move(src)) {}

    // In device pixels: the toolkit's scaledPixmap hands its size on already multiplied by the
    // scale, and paint() does the same.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        const int px = qMin(size.width(), size.height());  // the artwork is square
        if (px <= 0) {
            return QPixmap();
        }
        QPixmap& pm = drawn_[{px, static_cast<int>(mode)}];
        if (pm.isNull()) {
            pm = QPixmap::fromImage(artwork::render(src_, QSize(px, px)));
            if (mode != QIcon::Normal && !pm.isNull() && qobject_cast<QApplication*>(qApp)) {
                QStyleOption opt;
                opt.palette = QGuiApplication::palette();
                pm = QApplication::style()->generatedIconPixmap(mode, pm, &opt);
            }
        }
        return pm;
    }
    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal dpr = p->device() ? qMax(p->device()->devicePixelRatio(), 1.0) : 1.0;
        const QPixmap pm = pixmap(rect.size() * dpr, mode, state);
        const int side = qMin(rect.width(), rect.height());
        p->drawPixmap(QRect(rect.x() + (rect.width() - side) / 2,
                            rect.y() + (rect.height() - side) / 2, side, side),
                      pm);
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int px : {16, 20, 22, 24, 32, 40, 44, 48, 64, 96, 128, 256}) {
            sizes.append(QSize(px, px));
        }
        return sizes;
    }
    QString key() const override { return QStringLiteral("tallyhawk-vector"); }
    QIconEngine* clone() const override { return new VectorIconEngine(*this); }
    bool isNull() override { return false; }

  private:
    artwork::Source src_;
    std::map<std::pair<int, int>, QPixmap> drawn_;  // by size in pixels and mode
};

QIcon vectorIcon(const artwork::Source& src) {
    if (!artwork::drawable(src)) {
        return QIcon();
    }
    return QIcon(new VectorIconEngine(src));
}

QIcon loadIcon(const QString& name) {
    // Compiled-in artwork never changes, and a name found as a resource always is (resources
    // come first). Kept for the whole run and never destroyed, so no icon outlives the
    // application object at exit.
    static auto& resourceIcons = *new QHash<QString, QIcon>;
    const auto known = resourceIcons.constFind(name);
    if (known != resourceIcons.constEnd()) {
        return *known;
    }
    const auto src = artwork::find(name);
    if (!src) {
        return QIcon();
    }
    QIcon icon;
    if (src->vector) {
        icon = vectorIcon(*src);
    } else if (QImageReader(src->path).canRead()) {
        icon = QIcon(src->path);  // keeps every size an .ico file holds
    }
    if (src->resource && !icon.isNull()) {
        resourceIcons.insert(name, icon);
    }
    return icon;
}

// Where the first `chars` characters of text end (a surrogate pair is one character).
int afterCharacters(const QString& text, int chars) {
    int i = 0;
    for (int count = 0; i < text.size() && count < chars; ++count) {
        i +=
            (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                ? 2
                : 1;
    }
    return i;
}

}  // namespace

// At most kTooltipMax characters, cut only where one character ends and the next begins; a
// text that had to be cut ends with an ellipsis, which counts among them.
QString cutTooltip127(const QString& text) {
    if (text.size() <= kTooltipMax || afterCharacters(text, kTooltipMax) >= text.size()) {
        return text;
    }
    int cut = afterCharacters(text, kTooltipMax - 1);
    // Do not split an accent from its letter: back off to a whole-character boundary.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(cut);
    if (!graphemes.isAtBoundary()) {
        const qsizetype prev = graphemes.toPreviousBoundary();
        cut = prev < 0 ? 0 : static_cast<int>(prev);
    }
    // The ellipsis belongs to the words before it, not to the start of an empty line.
    while (cut > 0 &&
           (text.at(cut - 1) == QLatin1Char('\n') || text.at(cut - 1) == QLatin1Char(' '))) {
        --cut;
    }
    return text.left(cut) + QChar(0x2026);
}

namespace {

// What the tray is handed as the tooltip. Windows and macOS show it as plain text. A
// StatusNotifierItem host may read it as markup, so elsewhere it goes escaped; the X11 tray
// icon's tooltip is drawn by the toolkit, which x11::TrayToolTipAsWritten takes care of.
QString trayToolTip(const QString& text) {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return text;
#else
    return text.toHtmlEscaped();
#endif
}

}  // namespace

QIcon LOADTRAYICON(const QString& name) {
    return loadIcon(name);
}

QIcon LOADMAINICON(const QString& name) {
    return loadIcon(name);
}

struct NotifyIcon::Impl {
    QSystemTrayIcon* tray = nullptr;
    x11::TrayToolTipAsWritten* toolTipAsWritten = nullptr;
    std::string icon;
    std::string tip;
};

NotifyIcon::NotifyIcon(QObject* parent) : QObject(parent), d(new Impl) {
    d->tray = new QSystemTrayIcon(this);
    d->tray->setObjectName(QStringLiteral("NotifyIcon"));
    connect(d->tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Presses only: double clicks and the middle button do nothing.
                if (reason == QSystemTrayIcon::Trigger) {
                    QMetaObject::invokeMethod(
                        this, [this] { emit leftPressed(); }, Qt::QueuedConnection);
                } else if (reason == QSystemTrayIcon::Context) {
                    QMetaObject::invokeMethod(
                        this, [this] { emit rightPressed(); }, Qt::QueuedConnection);
                }
            });
    d->toolTipAsWritten =
        new x11::TrayToolTipAsWritten([this] { return d->tray->toolTip(); },
                                      [this] { return plainToolTip(shownTooltip()); }, this);
}

NotifyIcon::~NotifyIcon() {
    delete d->toolTipAsWritten;
    delete d;
}

// The tray keeps the part not set, so each setter hands only its own.
void NotifyIcon::setNotifyIcon(const std::string& name) {
    d->icon = name;
    d->tray->setIcon(LOADTRAYICON(toQt(d->icon)));
}

void NotifyIcon::setNotifyTooltip(const std::string& text) {
    d->tip = text;
    d->tray->setToolTip(trayToolTip(shownTooltip()));
}

void NotifyIcon::reportNewMail(const std::string& text) {
    emit newMailReported(toQt(text));
}

void NotifyIcon::setAccountState(int n, const std::string& state) {
    emit accountStateChanged(n, toQt(state));
}

const std::string& NotifyIcon::iconName() const {
    return d->icon;
}

const std::string& NotifyIcon::tooltip() const {
    return d->tip;
}

QString NotifyIcon::shownTooltip() const {
    // Only the Windows notification area has a limit; other trays show the whole text, which
    // the pass keeps to a line for each account below the news.
    return kTooltipRoom == TooltipRoom::Cut127 ? cutTooltip127(toQt(d->tip)) : toQt(d->tip);
}

void NotifyIcon::show() {
    d->tray->show();
}

void NotifyIcon::hide() {
    d->tray->hide();
}

QSystemTrayIcon* NotifyIcon::systemTrayIcon() const {
    return d->tray;
}

}  // namespace tallyhawk
