// Reader for the configuration file language: statements ending in ';',
// sections in braces, quoted strings, three comment forms and includes.
// It builds a tree of named statements with their line numbers and text
// offsets and gives them no meaning; the section handlers walk the tree.
// Uses support.
#pragma once

#include <cstdint>

struct ConfNode;

// One file read; the files of one load form a chain (main file first, then
// every included file, each followed by the files it includes itself).
struct ConfFile {
  char *cf_path;      // the path exactly as given to the loader
  ConfNode *cf_nodes; // top-level statements in file order
  ConfFile *cf_next;
  // Where the reader took an escaping backslash out of its copy of the text
  // (offsets into that copy, increasing): config_file_offset turns an
  // offset of a statement back into a position in the file itself.
  int32_t *cf_cuts;
  int32_t cf_ncuts;
  int32_t cf_cutsize;
};

// One statement or section.
struct ConfNode {
  ConfFile *cn_file;        // not owned
  uint32_t cn_line;         // line of the statement's name (first line is 1)
  char *cn_name;            // always set, possibly empty
  char *cn_value;           // null when the statement has only a name
  int32_t cn_number;        // the value as an integer, 0 when not wholly one
  int32_t cn_name_offset;   // offset of the name's first character
  int32_t cn_end_offset;    // offset of the ending ';'
  uint32_t cn_section_line; // line of the '{' of a section, else 0
  ConfNode *cn_children;    // statements inside a section, in file order
  ConfNode *cn_parent;      // not owned; null at top level
  ConfNode *cn_next;        // next statement on the same level
};

// Offsets (cn_name_offset, cn_end_offset) count positions in the reader's
// copy of the text, from which the backslash of every \" and \\ inside a
// quoted string was removed; a backslash before any other character stays.

// Report levels: an error ends the load, a notice does not. They are the
// system log's priorities.
enum : int { CONF_ERROR = 3, CONF_NOTICE = 5 };

// Report function: level, printf format, arguments.
typedef void (*ConfReport)(int level, const char *fmt, ...);

// Deepest chain of includes followed; a deeper one is refused.
constexpr int CONF_MAX_INCLUDE_DEPTH = 16;
// Deepest nesting of sections in one file; a section opened deeper is an
// error at its line (no real file comes near it).
constexpr int CONF_MAX_NESTING = 100;

// Reads path (relative to the working directory) and every file it
// includes. Null on failure or for an empty file (no report for that).
// Null report: reports go to ircdconf_report.
ConfFile *config_load(const char *path, ConfReport report);
// Frees a whole chain with every statement and string; null is ignored.
// Uses no stack per level, however deep the tree.
void config_free(ConfFile *chain);

// A statement value read as a 64-bit integer with the same base rules as
// cn_number (0x hex, leading 0 octal); 0 when absent or not wholly a number.
// For times, which do not fit 32 bits after 2038.
int64_t conf_number64(const char *value);
// The position in the file itself of offset (an offset of a statement of
// file): offset plus the escaping backslashes removed before it.
int32_t config_file_offset(const ConfFile *file, int32_t offset);
// First statement from first on whose name equals name exactly, or null.
ConfNode *config_find(ConfNode *first, const char *name);

// The default report function: the system log at the given priority, and
// standard error as well while ircdconf_set_stderr(true) is in force (the
// first start sets it so a person starting the server sees why it refused).
void ircdconf_report(int level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ircdconf_set_stderr(bool on);
bool ircdconf_get_stderr();

// True when a statement was written with a body ("name { ... };").
inline bool config_has_body(const ConfNode *n) { return n->cn_section_line != 0; }
