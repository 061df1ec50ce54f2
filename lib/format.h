// Line formatting without stdio for the formats the server sends most:
// literal text with %s, %d, %i, %u, %c, %ld, %li, %lu and %%. Any other
// conversion (widths, precision, flags, other lengths) goes to vsnprintf,
// so every format gives the text vsnprintf would.
#pragma once

#include <cstdarg>
#include <cstddef>

// Format into buf[0..size) like vsnprintf, always terminated when size > 0.
// Returns the characters stored (at most size - 1), not the length the
// whole text would have; 0 when size is 0 or vsnprintf fails.
int format_vtext(char *buf, size_t size, const char *fmt, va_list ap);
int format_text(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
