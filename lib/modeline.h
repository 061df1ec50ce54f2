// Channel mode announcements: the changes of one channel collected into
// "MODE <channel> <modes> <parameters>" lines for the local members and the
// server links, each line as full as a protocol line allows and no
// parameter ever cut. Used by MODE and by the channel merges of server
// links. Uses the records and delivery (send.h).
#pragma once

#include "send.h"
#include "struct.h"

// Where the lines of a ModeLine go.
enum : int {
  MODELINE_USERS = 1,   // the local members
  MODELINE_SERVERS = 2, // every server link but `except` ('&' channels never)
};

// One announcement in the making; a plain value on the caller's stack.
struct ModeLine {
  Client *source;  // who changed the modes: a user or a server
  Channel *chptr;
  Client *except;  // link that is not sent the relayed lines, or null
  int to;          // MODELINE_* bits
  int fixed;       // ":prefix MODE <channel> " and the space before the parameters
  char modes[LINE_MAX_TEXT + 1];
  int mlen;
  char params[LINE_MAX_TEXT + 1];
  int plen;
  char sign;       // last sign written on this line, 0 at its start
};

// Start an empty announcement of changes made by source on chptr.
void modeline_init(ModeLine *ml, Client *source, Channel *chptr, int to, Client *except);

// Whether a change with this parameter (null for none) fits on a line of its
// own; a change that does not can never be announced.
bool modeline_fits_alone(const ModeLine *ml, const char *param);

// Append one change (sign '+' or '-', the letter, the parameter or null).
// When it would make the line too long the line so far is sent first. The
// caller checked modeline_fits_alone for a parameter that could be long.
void modeline_add(ModeLine *ml, char sign, char letter, const char *param);

// Send what is collected (nothing when empty) and start a new line.
void modeline_flush(ModeLine *ml);
