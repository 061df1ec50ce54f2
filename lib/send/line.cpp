// Building lines: the work buffer of single lines, the line rule (cut to
// LINE_MAX_TEXT, trailing CR/LF stripped, CR LF appended) and the source
// prefixes. Every line the module sends is built here.
#include "send/internal.h"

#include <cstring>

#include "format.h"
#include "support.h"

char Send_linebuf[SEND_BUFSIZE];

namespace {

// Longest prefix a line copies.
constexpr int PREFIX_MAX = SEND_BUFSIZE - 3;

} // namespace

int line_finish(char *buf, int len) {
  if (len > LINE_MAX_TEXT) len = LINE_MAX_TEXT;
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) len--;
  buf[len++] = '\r';
  buf[len++] = '\n';
  buf[len] = '\0';
  return len;
}

int line_vformat(char *buf, int off, const char *fmt, va_list ap) {
  if (off > SEND_BUFSIZE - 1) off = SEND_BUFSIZE - 1;
  buf[off] = '\0';
  int r = format_vtext(buf + off, static_cast<size_t>(SEND_BUFSIZE - off), fmt, ap);
  int len = off + r;
  if (len > SEND_BUFSIZE - 1) len = SEND_BUFSIZE - 1;
  return line_finish(buf, len);
}

int line_prefix(char *buf, const char *text) {
  size_t n = strnlen(text, PREFIX_MAX);
  buf[0] = ':';
  memcpy(buf + 1, text, n);
  buf[n + 1] = ' ';
  return static_cast<int>(n) + 2;
}

int line_assemble(char *buf, const char *prefix, const char *text, int tlen) {
  int off = line_prefix(buf, prefix);
  if (tlen > SEND_BUFSIZE - 3 - off) tlen = SEND_BUFSIZE - 3 - off;
  if (tlen > 0) memcpy(buf + off, text, static_cast<size_t>(tlen));
  return line_finish(buf, off + (tlen > 0 ? tlen : 0));
}

void source_prefix(const Client *src, char *out) {
  if (IsUser(src))
    format_text(out, SOURCE_PREFIX_SIZE, "%s!%s@%s", src->c_name, src->c_username,
                src->c_hostname);
  else
    support_strncpy(out, src->c_name, SOURCE_PREFIX_SIZE);
}
