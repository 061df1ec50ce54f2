// Helpers shared by the section handlers of the configuration module.
// Uses conf/reader.
#pragma once

#include <cstdlib>
#include <strings.h>
#include <syslog.h>

#include "conf/reader.h"

// A complaint about a statement: notice priority, the format beginning with
// "%s:%i" for the statement's file and line.
#define CONF_COMPLAIN(node, fmt, ...)                                                  \
  ircdconf_report(LOG_NOTICE, fmt, (node)->cn_file->cf_path, (int)(node)->cn_line,     \
                  ##__VA_ARGS__)

// The same with the line of the section's '{' (for a whole section).
#define CONF_COMPLAIN_SECTION(node, fmt, ...)                                          \
  ircdconf_report(LOG_NOTICE, fmt, (node)->cn_file->cf_path,                           \
                  (int)(node)->cn_section_line, ##__VA_ARGS__)

// True when a statement has a value that is not empty.
inline bool conf_has_value(const ConfNode *n) { return n->cn_value && *n->cn_value; }

// True when a statement's name is a or (when given) b, in any case.
inline bool conf_key_is(const char *key, const char *a, const char *b = nullptr) {
  return strcasecmp(key, a) == 0 || (b && strcasecmp(key, b) == 0);
}

// How conf_single reads its key (bits).
enum : unsigned {
  CONF_NONEMPTY = 0x1,     // an empty text counts as missing
  CONF_SPECIFIED = 0x2,    // a missing one is "no <what> specified", not "given"
  CONF_REPEAT_FIRST = 0x4, // a repeat is complained of before a missing value
  CONF_NAME = CONF_NONEMPTY | CONF_SPECIFIED, // a name: never empty
};

// A key that takes one text: the first value is kept; a missing value or
// a repeat draws a complaint naming `what` ("no <what> given", "ignoring
// extra <what>"), one complaint per statement; `how` (CONF_* bits above)
// says what counts as missing, the wording, and which complaint comes first
// for a repeat without a value (by default the missing value).
inline void conf_single(ConfNode *n, const char *&field, const char *what, unsigned how = 0) {
  const bool missing = !n->cn_value || ((how & CONF_NONEMPTY) && !*n->cn_value);
  if (field && (!missing || (how & CONF_REPEAT_FIRST)))
    CONF_COMPLAIN(n, "%s:%i: ignoring extra %s", what);
  else if (missing)
    CONF_COMPLAIN(n, (how & CONF_SPECIFIED) ? "%s:%i: no %s specified" : "%s:%i: no %s given",
                  what);
  else
    field = n->cn_value;
}

// The values of a list key: the names of the statements of its body when it
// has one, else its own value. f(value, statement) is called for each; with
// neither, f(nullptr, key) once.
template <typename F> void conf_each_value(ConfNode *key, F f) {
  if (config_has_body(key)) {
    for (ConfNode *n = key->cn_children; n; n = n->cn_next) f(n->cn_name, n);
    return;
  }
  f(key->cn_value, key);
}

// True when text is wholly a number in the form the reader accepts
// (decimal, 0x hexadecimal, 0 octal).
inline bool conf_is_number(const char *text) {
  if (!text || !*text) return false;
  char *end = nullptr;
  (void)strtoll(text, &end, 0);
  return end && end != text && !*end;
}
