// The peer of the start and memory benchmarks: the least a Qt tray program does, an icon in the
// notification area with a tooltip and a menu, and nothing else. Its icon is drawn, not read, so
// that it needs no image library beyond the toolkit's own.
//   bench_minimal_tray
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0x2a, 0x6f, 0xb0));
        p.drawEllipse(2, 2, 18, 18);
    }
    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("E&xit")), &QAction::triggered, &app,
                     &QApplication::quit);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip(QStringLiteral("Minimal tray program"));
    icon.setContextMenu(&menu);
    icon.show();
    return QApplication::exec();
}
