// Turning poll events into work: accepting, reading into receive queues,
// enforcing queue limits, flushing send queues.
// Uses access, conf/conf, iphash, misc/accept, misc/exit, misc/ident,
// misc/parse, process, rejecthold, res, send, struct and vars.
#pragma once

#include "struct.h"

// Poll one list (wait in seconds) and handle its events. 0; -12 when the
// scratch array cannot grow; the poll's negative result when it fails.
int poll_fdlist(Fdlist *list, int wait_seconds);
// Listeners that ran out of descriptors stop being polled for a moment;
// this puts back those paused for a second or more (cheap: call each turn).
void io_resume_listeners();
// Release the poll scratch array (before a hand-off).
void io_release_scratch();
