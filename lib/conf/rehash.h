// Rereading the configuration file while the server runs.
// Uses conf/classes, conf/conf, conf/isupport, conf/motd, conf/read,
// conf/reader, log, process, res, send, struct and vars.
#pragma once

struct IrcdConf;

// Set when the set of bans changed: the next turn of the main loop rechecks
// the local users.
extern int Rehashed;

// Empty the tables a reread fills (listeners with clients stay open until
// they are reconfirmed or emptied; classes with members turn stale). 0.
int ircdconf_prepare_rehash(IrcdConf *conf);
// Reread Conffile. A file that cannot be read at all changes nothing and is
// reported to the operators. 0 or the negative result of the read.
int ircdconf_rehash();
