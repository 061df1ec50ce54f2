// Wildcard matching and collapse against a plain model: '*' any run, '?'
// any one character, a backslash before '*' or '?' makes it literal (any
// other backslash is itself), letters compared under the case mapping.
// collapse must keep the set of names a mask matches and never lengthen it.
//
// Input: mask, a NUL or newline, name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "match.h"

namespace {

struct Token {
  enum Kind { LIT, ONE, ANY } kind;
  unsigned char c;
};

std::vector<Token> tokens(const std::string &m) {
  std::vector<Token> t;
  for (size_t i = 0; i < m.size(); i++) {
    unsigned char c = static_cast<unsigned char>(m[i]);
    if (c == '\\' && i + 1 < m.size() && (m[i + 1] == '*' || m[i + 1] == '?'))
      t.push_back({Token::LIT, static_cast<unsigned char>(m[++i])});
    else if (c == '*')
      t.push_back({Token::ANY, 0});
    else if (c == '?')
      t.push_back({Token::ONE, 0});
    else
      t.push_back({Token::LIT, c});
  }
  return t;
}

// Table of "tokens from i on match name from j on".
bool model(const std::string &mask, const std::string &name) {
  std::vector<Token> t = tokens(mask);
  size_t nt = t.size(), nn = name.size();
  std::vector<char> ok((nt + 1) * (nn + 1), 0);
  auto at = [&](size_t i, size_t j) -> char & { return ok[i * (nn + 1) + j]; };
  at(nt, nn) = 1;
  for (size_t i = nt; i-- > 0;)
    for (size_t j = nn + 1; j-- > 0;) {
      const Token &k = t[i];
      if (k.kind == Token::ANY)
        at(i, j) = at(i + 1, j) || (j < nn && at(i, j + 1));
      else if (j < nn && (k.kind == Token::ONE ||
                          tolowertab[k.c] == tolowertab[static_cast<unsigned char>(name[j])]))
        at(i, j) = at(i + 1, j + 1);
    }
  return at(0, 0);
}

[[noreturn]] void fail(const char *what, const std::string &mask, const std::string &name,
                       const char *collapsed) {
  fprintf(stderr, "%s: mask [%s] name [%s] collapsed [%s]\n", what, mask.c_str(), name.c_str(),
          collapsed);
  abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256) return 0; // the model is quadratic
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t cut = in.find_first_of(std::string("\n\0", 2));
  std::string mask = in.substr(0, cut);
  std::string name = cut == std::string::npos ? "" : in.substr(cut + 1);
  mask = mask.substr(0, strlen(mask.c_str()));
  name = name.substr(0, strlen(name.c_str()));

  bool want = model(mask, name);
  int score = matches(mask.c_str(), name.c_str());
  if ((score != 0) != want) fail("matches disagrees with the model", mask, name, "");
  if (match(mask.c_str(), name.c_str()) != (want ? 0 : 1)) fail("match", mask, name, "");

  std::vector<char> buf(mask.begin(), mask.end());
  buf.push_back('\0');
  char *c = collapse(buf.data());
  if (c != buf.data()) fail("collapse returned another text", mask, name, c);
  if (strlen(c) > mask.size()) fail("collapse lengthened the mask", mask, name, c);
  if (model(c, name) != want) fail("collapse changed what the mask matches", mask, name, c);
  if ((matches(c, name.c_str()) != 0) != want) fail("matches on the collapsed mask", mask, name, c);
  return 0;
}
