#include "ui/splash.h"

#include <qdrawutil.h>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include "check/check.h"
#include "ui/toolkit.h"

namespace tallyhawk {

namespace {

QLabel* addWords(QWidget* parent, const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(QFont(QStringLiteral("Arial"), 24, QFont::Normal));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setGeometry(x, y, 160, 40);
    return label;
}

}  // namespace

SplashWindow::SplashWindow(const QString& pictureFile)
    // No caption, but not frameless: the window keeps the border of a resizable window.
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Form_Start"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(kOuterWidth, kOuterHeight);
    // Positions count from the client area, which clips them.
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("client"));
    client_->setGeometry(0, 0, kOuterWidth, kOuterHeight);

    if (!pictureFile.isEmpty()) {
        auto* image = new QLabel(client_);
        image->setObjectName(QStringLiteral("Image_1"));
        image->setGeometry(-2, -2, kOuterWidth - 4, kOuterHeight - 4);
        image->setScaledContents(true);
        // Read by content, so PNG or JPEG bytes under the GIF name show as well.
        QImageReader reader(pictureFile);
        reader.setDecideFormatFromContent(true);
        const QImage picture = reader.read();
        if (!picture.isNull()) {
            image->setPixmap(QPixmap::fromImage(picture));
        }
    } else {
        addWords(client_, "Label_1", QStringLiteral("Loading"), 20, 30);
        name_ = addWords(client_, "Label_2", QStringLiteral("Tallyhawk"), 0, kNameTop);
        name_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        fitName();
    }
}

void SplashWindow::showCentred() {
    show();
    processPendingMessages();
    // The outer size counts the frame, known only once the window is on the screen.
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    const int fw = frame.width() - inner.width();
    const int fh = frame.height() - inner.height();
    if (fw > 0 || fh > 0) {
        resize(kOuterWidth - fw, kOuterHeight - fh);
        client_->setGeometry(0, 0, kOuterWidth - fw, kOuterHeight - fh);
        border_ = 0;
    } else {
        // No frame from the window manager: draw the sizing border ourselves.
        border_ = kBorder;
        client_->setGeometry(kBorder, kBorder, kOuterWidth - 2 * kBorder,
                             kOuterHeight - 2 * kBorder);
    }
    fitName();
    centreWindow(this);
    update();
    processPendingMessages();
}

// The name whole on one line across the client area, in the words' type, made smaller where
// the face the system gives for Arial would not fit it there.
void SplashWindow::fitName() {
    if (!name_) {
        return;
    }
    const int room = client_->width() - 8;
    QFont font(QStringLiteral("Arial"), 24, QFont::Normal);
    while (font.pointSize() > 8 && QFontMetrics(font).horizontalAdvance(name_->text()) > room) {
        font.setPointSize(font.pointSize() - 1);
    }
    name_->setFont(font);
    name_->setGeometry(0, kNameTop, client_->width(), 40);
}

void SplashWindow::paintEvent(QPaintEvent*) {
    if (border_ <= 0) {
        return;
    }
    QPainter p(this);
    qDrawWinPanel(&p, rect(), palette(), false);
    qDrawShadeRect(&p, rect().adjusted(2, 2, -2, -2), palette(), false, 1, 0);
}

QString splashPictureFile() {
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("LOGO.GIF"));
    return QFileInfo(path).isFile() ? path : QString();
}

void showSplash(bool show) {
    if (!show) {
        return;
    }
    SplashWindow window(splashPictureFile());
    window.showCentred();
    SYSWAIT();
    window.close();
}

}  // namespace tallyhawk
