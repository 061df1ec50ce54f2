// The variables as this build defines them: the defaults, the checks and
// follow-ups of a change (log files, the nick history, ISUPPORT), the SET
// section of the configuration, the SET command, and the table's first start
// and its take-over at a reload. Uses the variables table, the configuration
// reader, the log files, the nick history and ISUPPORT.
#pragma once

#include <cstdint>

#include "vars.h"

struct ConfNode;
struct IrcdConf;

// First start: builds the table from this build's defaults (heap copies of
// every name and string). Does nothing when the table exists. 0 or -ENOMEM.
int vars_init();

// The file-name checks, as check hooks: 0, or -22 after telling the
// operator (or the system log when c is null) why.
int vars_logfilename_check(Client *c, VarEntry *v, int32_t ival, const char *sval);
int vars_motdfilename_check(Client *c, VarEntry *v, int32_t ival, const char *sval);
int vars_klinesfilename_check(Client *c, VarEntry *v, int32_t ival, const char *sval);
int vars_glinesfilename_check(Client *c, VarEntry *v, int32_t ival, const char *sval);
// USERNAMECHARS: refuses characters that would break the nick!user@host
// form (space, control characters, '!', '@', ':'); 0 or -22 as above.
int vars_usernamechars_check(Client *c, VarEntry *v, int32_t ival, const char *sval);

// The SET section of the configuration ("SET { NAME value; ... };"), called
// by the configuration dispatcher with the statement. -1 without a body.
int vars_conf_set(IrcdConf *conf, ConfNode *node, const char *section);

// Where the SET command's replies go. to_client gets complete lines for the
// operator who sent it ("NOTICE nick :..."); to_opers gets the text of the
// notice for all operators ("nick SET NAME to value").
struct VarsOutput {
  void (*to_client)(void *ctx, Client *c, const char *line);
  void (*to_opers)(void *ctx, const char *text);
  void *ctx;
};

// The SET command of a local operator c (privilege bits in c_operflags):
// no name lists every variable, a name alone shows one, a name and a value
// (the rest of the line) set it. Replies go to out. 0, or the error that
// refused the change.
int vars_set_command(Client *c, const char *name, const char *value,
                     const VarsOutput *out);

// Library reload, incoming side: this build makes its own table, takes
// over each handed value whose variable still exists with the same type and whose value
// fits this build's range (other variables keep this build's default), and
// frees the rest of the handed table. 0 or -ENOMEM.
int vars_init_reload(VarEntry *saved);
