// The dispatcher that reads the main configuration file into the record,
// one top-level section at a time, handing each to its section reader.
// Uses every section reader (conf/conf, conf/classes, conf/allowdeny,
// conf/variables), the configuration reader and the resolver.
#pragma once

struct ConfFile;
struct IrcdConf;

// First start: zero the whole record and set up the two access lists.
// 0 or a negative error.
int ircdconf_init(IrcdConf *conf);
// Reads path and fills conf (adding to what is there). 0, or -2 when the
// file could not be read at all. Complaints go to the system log (and to
// standard error while ircdconf_set_stderr is on).
int ircdconf_read(const char *path, IrcdConf *conf);
// The same for a file already loaded with config_load (the chain is freed
// here): a rehash loads the new file before it empties the tables.
int ircdconf_apply(ConfFile *chain, IrcdConf *conf);
// The name of the index-th top-level section the reader knows (in the
// reader's order; synonyms count apart), or null past the last.
const char *ircdconf_section_name(int index);
