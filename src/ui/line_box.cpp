#include "ui/line_box.h"

#include <algorithm>

namespace tallyhawk {

QString limitText(const QString& text, int limit) {
    if (text.size() <= limit) {
        return text;
    }
    int n = limit;
    if (n > 0 && text.at(n - 1).isHighSurrogate()) {
        --n;
    }
    return text.left(n);
}

QString dropLoneSurrogates(const QString& text, int* cursor) {
    QString out;
    out.reserve(text.size());
    int droppedBeforeCursor = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(c);
            out.append(text.at(++i));
        } else if (!c.isSurrogate()) {
            out.append(c);
        } else if (cursor && i < *cursor) {
            ++droppedBeforeCursor;
        }
    }
    if (cursor) {
        *cursor -= droppedBeforeCursor;
    }
    return out;
}

QString keepOneLine(const QString& text, int* cursor) {
    const auto isBreak = [](QChar c) { return c == u'\r' || c == u'\n'; };
    const auto first = std::find_if(text.begin(), text.end(), isBreak);
    if (first == text.end()) {
        return text;
    }
    const qsizetype at = first - text.begin();
    const qsizetype end = std::clamp<qsizetype>(*cursor, at, text.size());
    QString kept = text.left(at) + text.mid(end);
    const auto stray = std::find_if(kept.begin(), kept.end(), isBreak);  // only if the tail had one
    kept.truncate(stray - kept.begin());
    *cursor = static_cast<int>(std::min(at, kept.size()));
    return kept;
}

QString joinLines(const QString& text, int* cursor) {
    const auto isBreak = [](QChar c) { return c == u'\r' || c == u'\n'; };
    const auto isBlank = [](QChar c) { return c == u' ' || c == u'\t'; };
    QString out;
    out.reserve(text.size());
    int takenBeforeCursor = 0;
    for (qsizetype i = 0; i < text.size();) {
        // A run of blanks and line breaks goes when it holds a line break.
        qsizetype end = i;
        bool broken = false;
        while (end < text.size() && (isBlank(text.at(end)) || isBreak(text.at(end)))) {
            broken = broken || isBreak(text.at(end));
            ++end;
        }
        if (end == i) {
            out.append(text.at(i++));
            continue;
        }
        if (broken) {
            takenBeforeCursor += static_cast<int>(std::clamp<qsizetype>(*cursor - i, 0, end - i));
        } else {
            out.append(text.mid(i, end - i));
        }
        i = end;
    }
    *cursor -= takenBeforeCursor;
    return out;
}

}  // namespace tallyhawk
