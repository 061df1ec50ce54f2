// Line formatting without stdio for the formats the server sends most:
// literal text with %s, %d, %i, %u, %c, %ld, %li, %lu and %%. Any other
// conversion (widths, precision, flags, other lengths) goes to vsnprintf,
// so every format gives the text vsnprintf would.
// Uses nothing of the server.
#pragma once

#include <cstdarg>
#include <cstddef>

// Format into buf[0..size) like vsnprintf, always terminated when size > 0.
// Returns the characters stored (at most size - 1), not the length the
// whole text would have; 0 when size is 0.
// A format vsnprintf fails on (a conversion it rejects, such as a lone '%'
// at the end; the server uses none) is not refused as such: when the text
// before its first conversion outside the list above fills the buffer, that
// text is stored and its length returned, as for a good format; otherwise
// the buffer is left empty and the result is 0.
int format_vtext(char *buf, size_t size, const char *fmt, va_list ap);
int format_text(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
