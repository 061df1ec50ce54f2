// Validity rules of the names a client gives: nicks, user names and host
// names. Uses the character classes (match) and the variables.
#pragma once

// 1 when name is not empty and every character is a user name character
// (letters, digits, the nick specials, $ - ~ and the USERNAMECHARS
// variable), else 0.
int username_check(const char *name);
// 1 when name is not empty, does not start with ':', holds only letters,
// digits, '-', '.' and ':', and has at least one '.', else 0.
int hostname_check(const char *name);
// 0 when the first character may not start a nick; otherwise cut buf in
// place after the nick characters that follow the first (at most NICKLEN in
// all) and return the length that is left.
int nick_clean(char *buf);
