// Hand-rolled formatting of the common conversions: a line is mostly
// literal text and names, and stdio's machinery costs more than the copy.
#include "format.h"

#include <cstdio>
#include <cstring>

namespace {

struct Out {
  char *p;
  char *end; // last usable byte is end - 1; *end is kept for the terminator

  void put(const char *s, size_t n) {
    size_t room = static_cast<size_t>(end - p);
    if (n > room) n = room;
    memcpy(p, s, n);
    p += n;
  }
  void putc(char c) {
    if (p < end) *p++ = c;
  }
  void number(unsigned long v, bool negative) {
    char tmp[24];
    char *t = tmp + sizeof tmp;
    do {
      *--t = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    if (negative) *--t = '-';
    put(t, static_cast<size_t>(tmp + sizeof tmp - t));
  }
  void signed_number(long v) {
    if (v < 0)
      number(0UL - static_cast<unsigned long>(v), true);
    else
      number(static_cast<unsigned long>(v), false);
  }
};

} // namespace

int format_vtext(char *buf, size_t size, const char *fmt, va_list ap) {
  if (!buf || size == 0) return 0;
  // The fast path reads the arguments as it goes; when it meets a
  // conversion it does not know, vsnprintf starts over from this copy.
  va_list again;
  va_copy(again, ap);
  Out o{buf, buf + size - 1};
  for (const char *p = fmt; *p && o.p < o.end;) {
    if (*p != '%') {
      *o.p++ = *p++;
      continue;
    }
    const char *conv = p + 1;
    bool wide = *conv == 'l';
    if (wide) conv++;
    char c = *conv;
    if (c == 's' && !wide) {
      const char *s = va_arg(ap, const char *);
      if (!s) s = "(null)";
      // Bounded scan: a long argument is cut where the buffer ends.
      o.put(s, strnlen(s, static_cast<size_t>(o.end - o.p)));
    } else if (c == 'd' || c == 'i') {
      o.signed_number(wide ? va_arg(ap, long) : va_arg(ap, int));
    } else if (c == 'u') {
      o.number(wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), false);
    } else if (c == 'c' && !wide) {
      o.putc(static_cast<char>(va_arg(ap, int)));
    } else if (c == '%' && !wide) {
      o.putc('%');
    } else {
      int r = vsnprintf(buf, size, fmt, again);
      va_end(again);
      if (r < 0) {
        buf[0] = '\0';
        return 0;
      }
      return static_cast<size_t>(r) >= size ? static_cast<int>(size - 1) : r;
    }
    p = conv + 1;
  }
  va_end(again);
  *o.p = '\0';
  return static_cast<int>(o.p - buf);
}

int format_text(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = format_vtext(buf, size, fmt, ap);
  va_end(ap);
  return r;
}
