// Renders the program's vector artwork into PNGs, at build time:
//   tallyhawk-render-icon SVG OUTDIR SIZE...
//       the desktop icon theme's sizes: OUTDIR/SIZExSIZE/tallyhawk.png
//   tallyhawk-render-icon --drawn OUTDIR NAME SVG SIZES [NAME SVG SIZES]...
//       the compiled-in artwork at the sizes the program shows it: each picture at its own size
//       and twice that, and at the square SIZES (comma-separated, "-" for none), as
//       OUTDIR/NAME/WxH.rgba, its own size in OUTDIR/NAME/own ("WxH"), and OUTDIR/drawn.qrc
//       listing them as "drawn/NAME/WxH" and "drawn/NAME/own". The pixels go as they are
//       (premultiplied RGBA bytes, row after row; the resource compiler compresses them): the
//       program takes them without an image decoder, whose first use costs more at start-up
//       than the drawing it saves
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The same drawing as the program's own for a size it has no drawn copy of (ui/artwork.cpp):
// antialiased, the whole picture stretched over the image.
QImage draw(QSvgRenderer& svg, const QSize& px) {
    QImage image(px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(QPointF(0, 0), QSizeF(px)));
    p.end();
    return image;
}

int theme(int argc, char** argv) {
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "tallyhawk-render-icon: cannot read %s\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) {
            std::fprintf(stderr, "tallyhawk-render-icon: bad size %s\n", argv[i]);
            return 2;
        }
        const QImage image = draw(svg, QSize(size, size));
        const QString dir = QString::fromLocal8Bit(argv[2]) + QStringLiteral("/%1x%1").arg(size);
        const QString file = dir + QStringLiteral("/tallyhawk.png");
        if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "tallyhawk-render-icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}

QString sizeName(const QSize& s) {
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

int drawn(int argc, char** argv) {
    if (argc < 6 || (argc - 3) % 3 != 0) {
        std::fputs("usage: tallyhawk-render-icon --drawn OUTDIR NAME SVG SIZES...\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    QString qrc;
    QTextStream list(&qrc);
    list << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    for (int i = 3; i < argc; i += 3) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer svg(QString::fromLocal8Bit(argv[i + 1]));
        const QSize own = svg.defaultSize();
        if (!svg.isValid() || own.isEmpty()) {
            std::fprintf(stderr, "tallyhawk-render-icon: cannot read %s\n", argv[i + 1]);
            return 1;
        }
        std::vector<QSize> sizes = {own, own * 2};
        if (std::strcmp(argv[i + 2], "-") != 0) {
            for (const QString& s : QString::fromLocal8Bit(argv[i + 2]).split(QLatin1Char(','))) {
                const int px = s.toInt();
                if (px <= 0) {
                    std::fprintf(stderr, "tallyhawk-render-icon: bad size %s\n", qPrintable(s));
                    return 2;
                }
                if (std::find(sizes.begin(), sizes.end(), QSize(px, px)) == sizes.end()) {
                    sizes.push_back(QSize(px, px));
                }
            }
        }
        if (!QDir().mkpath(out + QLatin1Char('/') + name)) {
            std::fprintf(stderr, "tallyhawk-render-icon: cannot make %s/%s\n", qPrintable(out),
                         qPrintable(name));
            return 1;
        }
        for (const QSize& s : sizes) {
            const QString file = name + QLatin1Char('/') + sizeName(s) + QStringLiteral(".rgba");
            const QImage rgba = draw(svg, s).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
            QFile pixels(out + QLatin1Char('/') + file);
            if (!pixels.open(QIODevice::WriteOnly) ||
                pixels.write(reinterpret_cast<const char*>(rgba.constBits()), rgba.sizeInBytes()) !=
                    rgba.sizeInBytes() ||
                !pixels.flush()) {
                std::fprintf(stderr, "tallyhawk-render-icon: cannot write %s\n", qPrintable(file));
                return 1;
            }
            list << "    <file alias=\"drawn/" << name << '/' << sizeName(s) << "\">" << file
                 << "</file>\n";
        }
        QFile ownFile(out + QLatin1Char('/') + name + QStringLiteral("/own"));
        if (!ownFile.open(QIODevice::WriteOnly) || ownFile.write(sizeName(own).toLatin1()) < 0) {
            std::fprintf(stderr, "tallyhawk-render-icon: cannot write %s/own\n", qPrintable(name));
            return 1;
        }
        list << "    <file alias=\"drawn/" << name << "/own\">" << name << "/own</file>\n";
    }
    list << "</qresource>\n</RCC>\n";
    list.flush();
    QFile file(out + QStringLiteral("/drawn.qrc"));
    if (!file.open(QIODevice::WriteOnly) || file.write(qrc.toUtf8()) < 0 || !file.flush()) {
        std::fprintf(stderr, "tallyhawk-render-icon: cannot write %s/drawn.qrc\n", qPrintable(out));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--drawn") == 0) {
        return drawn(argc, argv);
    }
    if (argc < 4) {
        std::fputs(
            "usage: tallyhawk-render-icon SVG OUTDIR SIZE...\n"
            "       tallyhawk-render-icon --drawn OUTDIR NAME SVG SIZES...\n",
            stderr);
        return 2;
    }
    return theme(argc, argv);
}
