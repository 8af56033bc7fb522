// What a one-line text box may hold: whole characters, no line break, no more than its limit.
#pragma once

#include <QString>

namespace tallyhawk {

// The text cut to at most `limit` UTF-16 units, never between the halves of a surrogate pair.
QString limitText(const QString& text, int limit);

// The text without halves of surrogate pairs (an insert cut at a box's limit can leave one).
// Moves *cursor, when given, back by the halves dropped before it.
QString dropLoneSurrogates(const QString& text, int* cursor = nullptr);

// The box's text after an insertion that ends at *cursor, with no line break: the inserted text
// keeps what comes before its first one, and what follows the cursor was there before. Moves
// *cursor to the end of what was kept of the insertion.
QString keepOneLine(const QString& text, int* cursor);

// The text with every line break taken out together with the blanks and tabs around it, as a
// server name wrapped in an e-mail is meant: "imaps://\n  host" is "imaps://host". Moves *cursor
// back by what was taken out before it.
QString joinLines(const QString& text, int* cursor);

}  // namespace tallyhawk
