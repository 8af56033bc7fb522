// Finding and drawing the program's pictures: compiled-in artwork first, then files.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <optional>

namespace tallyhawk {

// A picture by name: the resource ":/NAME", else an image file of that name; null when neither
// can be read. Vector artwork is drawn at its own size, or at `size` when given, for `dpr`.
QPixmap loadPicture(const QString& name, const QSize& size = QSize(), qreal dpr = 1.0);

namespace artwork {

struct Source {
    QString path;     // ":/NAME" or the file's path
    QByteArray data;  // the whole file
    bool vector = false;
    bool resource = false;
};

// The resource ":/NAME" (also tried in upper case, as resource names ignore case), else the file
// of that name. Nothing when neither exists or the name is empty.
std::optional<Source> find(const QString& name);

// Draws the picture at `size` logical pixels (its own size when invalid) for `dpr`. A null
// image when the data cannot be read.
QImage render(const Source& src, const QSize& size = QSize(), qreal dpr = 1.0);

}  // namespace artwork
}  // namespace tallyhawk
