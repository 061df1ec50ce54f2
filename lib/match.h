// Case mapping, character classes, wildcard matching, string lists and
// user@host splitting. In this protocol [ \ ] ^ are the upper case of
// { | } ~. The module is the folder lib/match, one file per job: case (the
// tables and the comparisons that ignore case), wildcard, stringlist,
// userhost.
// Uses support.
#pragma once

#include <cstdint>

extern const unsigned char tolowertab[256];
extern const unsigned char touppertab[256];
extern const uint32_t char_atribs[256];

enum : uint32_t {
  CA_PRINT = 0x001,
  CA_CNTRL = 0x002,
  CA_ALPHA = 0x004,
  CA_DIGIT = 0x010,
  CA_SPACE = 0x020,
  CA_HOST = 0x040,
  CA_NICK = 0x080,
  CA_NICKFIRST = 0x100,
  CA_USER = 0x200,
};

inline bool ca_is(unsigned char c, uint32_t cls) { return (char_atribs[c] & cls) != 0; }
inline unsigned char ircd_tolower(unsigned char c) { return tolowertab[c]; }
inline unsigned char ircd_toupper(unsigned char c) { return touppertab[c]; }

// Case-insensitive compare under the case mapping; 0 when equal.
int mycmp(const char *a, const char *b);
// As mycmp, at most n characters (n <= 0: no limit).
int myncmp(const char *a, const char *b, int n);
// First occurrence of part in text under the case mapping; an empty or
// null part gives text.
const char *support_stristr(const char *text, const char *part);

// 0 when name matches mask, 1 when it does not.
int match(const char *mask, const char *name);
// 0 when name does not match; else 1 + characters compared equal.
int matches(const char *mask, const char *name);
// Remove redundant wildcards in place; returns mask. The result matches
// exactly the names the mask matched (escapes read as matches() reads them).
char *collapse(char *mask);

// Newest-first string list of heap copies.
struct Stringlist {
  char *text;
  Stringlist *older;
  Stringlist *newer;
};
// Put a copy of text at the head; nothing for a null list pointer.
void stringlist_add(Stringlist **list, const char *text);
// Unlink entry from the list at head and free it with its text.
void stringlist_del(Stringlist **head, Stringlist *entry);
// From entry towards older ones: first whose text equals text (mycmp).
Stringlist *stringlist_find(Stringlist *entry, const char *text);
// From entry towards older ones: first whose text as a mask matches name.
Stringlist *stringlist_match(Stringlist *entry, const char *name);
// Free every entry, newest first; empties the head.
void stringlist_free(Stringlist **list);

// Split text at the first '@' in place; empty parts become "*" (a shared
// static text: copy the parts, never keep the pointers).
void ircd_userhost_split(char *text, char **user, char **host);
