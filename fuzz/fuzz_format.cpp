// The formatter against vsnprintf: a format built from the input (literal
// text and conversions, the fast ones and ones handed on), arguments of the
// matching types taken from the input too, at a buffer size from the
// input. Result and every byte of the buffer must be what vsnprintf gives
// (cut to the buffer), and nothing past the buffer is written.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format.h"

namespace {

enum Kind { INT, LONG, UINT, ULONG, STR, CHR };

struct Conv {
  const char *text;
  Kind kind;
};
// The conversions the server's formats use, then a few that go to vsnprintf.
const Conv Convs[] = {
    {"%s", STR},   {"%d", INT},   {"%i", INT},    {"%u", UINT},  {"%c", CHR},
    {"%ld", LONG}, {"%li", LONG}, {"%lu", ULONG}, {"%%", INT},   {"%5d", INT},
    {"%-9s", STR}, {"%.3s", STR}, {"%x", UINT},   {"%08lx", ULONG}, {"%+i", INT},
    {"%03u", UINT}, {"%10s", STR}, {"%-4c", CHR},
};
constexpr int NConvs = sizeof Convs / sizeof Convs[0];
constexpr int MaxArgs = 4;

struct Reader {
  const uint8_t *p, *end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  uint64_t word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | byte();
    return v;
  }
};

struct Arg {
  Kind kind;
  int64_t i;
  const char *s;
};

std::string Strings[MaxArgs];

template <typename... A> void compare(const std::string &fmt, size_t size, A... args) {
  char want[600], got[600];
  memset(want, 'W', sizeof want);
  memset(got, 'W', sizeof got);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
  int r = snprintf(want, size, fmt.c_str(), args...);
  int n = format_text(got, size, fmt.c_str(), args...);
#pragma clang diagnostic pop
  if (r < 0) return; // no such format here; the contract for them is tested elsewhere
  int stored = size == 0 ? 0 : (static_cast<size_t>(r) >= size ? static_cast<int>(size - 1) : r);
  if (n != stored || memcmp(want, got, sizeof got) != 0) {
    fprintf(stderr, "format [%s] size %zu: vsnprintf %d [%.*s], format_vtext %d [%.*s]\n",
            fmt.c_str(), size, r, stored, want, n, n > 0 ? n : 0, got);
    abort();
  }
}

template <typename... A> void call(const std::string &fmt, size_t size, const Arg *a, int n,
                                   A... args) {
  if constexpr (sizeof...(A) < MaxArgs) {
    if (n > 0) {
      switch (a->kind) {
      case INT: return call(fmt, size, a + 1, n - 1, args..., static_cast<int>(a->i));
      case CHR: return call(fmt, size, a + 1, n - 1, args..., static_cast<int>(a->i & 0xff));
      case UINT: return call(fmt, size, a + 1, n - 1, args..., static_cast<unsigned>(a->i));
      case LONG: return call(fmt, size, a + 1, n - 1, args..., static_cast<long>(a->i));
      case ULONG:
        return call(fmt, size, a + 1, n - 1, args..., static_cast<unsigned long>(a->i));
      case STR: return call(fmt, size, a + 1, n - 1, args..., a->s);
      }
    }
  }
  compare(fmt, size, args...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, data + size};
  size_t bufsize = in.byte() % 520;
  std::string fmt;
  Arg args[MaxArgs];
  int nargs = 0;
  while (in.p < in.end && fmt.size() < 300) {
    uint8_t b = in.byte();
    if (b < 0x80 || nargs == MaxArgs) {
      // Literal text; a '%' is doubled so it stays literal.
      char c = static_cast<char>(b & 0x7f ? b & 0x7f : ' ');
      fmt += c;
      if (c == '%') fmt += '%';
      continue;
    }
    const Conv &cv = Convs[b % NConvs];
    fmt += cv.text;
    if (strcmp(cv.text, "%%") == 0) continue;
    Arg &a = args[nargs];
    a.kind = cv.kind;
    a.s = nullptr;
    uint8_t how = in.byte();
    if (cv.kind == STR) {
      if (how == 0xff) { // a null text, shown as vsnprintf shows it
        a.s = nullptr;
        // glibc prints "(null)" only without precision or width tricks; keep
        // the null to the plain %s the server uses.
        if (strcmp(cv.text, "%s") != 0) Strings[nargs] = "", a.s = Strings[nargs].c_str();
      } else {
        size_t len = how % 64;
        Strings[nargs].clear();
        for (size_t k = 0; k < len && in.p < in.end; k++) {
          char c = static_cast<char>(in.byte());
          Strings[nargs] += c ? c : '.';
        }
        a.s = Strings[nargs].c_str();
      }
    } else {
      uint64_t w = in.word();
      switch (how % 4) {
      case 0: a.i = static_cast<int64_t>(w); break;
      case 1: a.i = INT_MIN; break;
      case 2: a.i = LONG_MIN; break;
      default: a.i = static_cast<int8_t>(w); break;
      }
    }
    nargs++;
  }
  call(fmt, bufsize, args, nargs);
  return 0;
}
