// Pieces of the delivery module shared between its files: the work buffer
// of single lines, the line rule and the source prefixes. Part of lib/send
// (send.h says what the module may use).
#pragma once

#include <cstdarg>

#include "send.h"
#include "struct.h"

// nick!user@host
constexpr int SOURCE_PREFIX_SIZE = HOSTLEN + 1 + USERLEN + 1 + HOSTLEN + 1;

// Work buffer of single-recipient lines and of the server-only fan-outs.
// Nothing is allocated while a line is delivered.
extern char Send_linebuf[SEND_BUFSIZE];

// The line rule on buf[0..len): cut, strip trailing CR/LF, append CR LF.
// Returns the length including CR LF.
int line_finish(char *buf, int len);
// Format at offset off of a SEND_BUFSIZE buffer and finish the line; the
// line's length.
int line_vformat(char *buf, int off, const char *fmt, va_list ap);
// Copy ":" text " " to the start of a SEND_BUFSIZE buffer; returns the
// offset after it.
int line_prefix(char *buf, const char *text);
// ":" prefix " " text (tlen characters) under the line rule into a
// SEND_BUFSIZE buffer; the line's length.
int line_assemble(char *buf, const char *prefix, const char *text, int tlen);
// nick!user@host of a user, the bare name of anything else, into out
// (SOURCE_PREFIX_SIZE bytes).
void source_prefix(const Client *src, char *out);
