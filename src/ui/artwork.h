// Finding and drawing the program's pictures: compiled-in artwork first, then files.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

namespace tallyhawk::artwork {

struct Source {
    QString path;     // ":/NAME" or the file's path
    QByteArray data;  // the whole file
    bool vector = false;
    bool resource = false;
};

// The resource ":/NAME" (also tried in upper case, as resource names ignore case), else the file
// of that name. Nothing when neither exists or the name is empty.
std::optional<Source> find(const QString& name);

// The picture's own size in pixels (vector artwork: its declared size). Invalid when unreadable.
QSize naturalSize(const Source& src);

// Draws the picture at `size` logical pixels (its own size when invalid) for `dpr`. A null
// image when the data cannot be read.
QImage render(const Source& src, const QSize& size = QSize(), qreal dpr = 1.0);

}  // namespace tallyhawk::artwork
