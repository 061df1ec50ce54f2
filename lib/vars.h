// Runtime variables: the table of named, typed settings that the SET section
// of the configuration and the SET command change, and that the other
// modules read through vars_int / vars_str with a V_ index.
#pragma once

#include <cstddef>
#include <cstdint>

struct Client;
struct ConfNode;
struct IrcdConf;
struct VarEntry;

enum : uint8_t { VAR_TYPE_INT = 1, VAR_TYPE_STR = 2, VAR_TYPE_BOOL = 3 };
enum : uint8_t { VAR_FILE_ONLY = 0x1 };

// Called before a change with the new value (ival for integers and booleans,
// sval for strings); a non-zero result refuses it. The client is the
// operator setting it, or null when the configuration file does.
typedef int (*VarCheck)(Client *c, VarEntry *v, int32_t ival, const char *sval);
// Called after a change.
typedef void (*VarChange)(Client *c, VarEntry *v);

// One variable. The table crosses a library reload, so the layout is pinned
// and every text is a heap copy; the hooks are re-bound by the new build.
struct VarEntry {
  char *var_name;   // heap copy; null ends the table
  uint8_t var_type; // VAR_TYPE_*
  uint8_t var_flags;
  uint8_t var_spare[2];
  int32_t var_min; // least value, or least length of a string
  int32_t var_max; // greatest value or length; 0 = none
  int32_t var_int; // value of an integer or boolean (0/1)
  char *var_str;   // value of a string (owned), or null
  VarCheck var_check;
  VarChange var_change;
};
static_assert(sizeof(VarEntry) == 48, "VarEntry crosses a reload: keep its layout");
static_assert(offsetof(VarEntry, var_int) == 20 && offsetof(VarEntry, var_str) == 24,
              "VarEntry crosses a reload: keep its layout");

// Index of every variable, in table order.
enum VarIndex : int {
  V_CHANOPSONSPLIT,
  V_MAXCLIENTS,
  V_IDLE_CHECK,
  V_IDLE_TIME,
  V_GLINE_LOG,
  V_GLINE_LOGFILE,
  V_GOODOPER_LOG,
  V_GOODOPER_LOGFILE,
  V_BADOPER_LOG,
  V_BADOPER_LOGFILE,
  V_SHOW_HEADERS,
  V_SHOW_NICKCHANGES,
  V_NEWKLINES_FILE,
  V_NEWGLINES_FILE,
  V_MOTD_FILE,
  V_REMOTE_KLINES,
  V_CLONES_LOG,
  V_CLONES_LOGFILE,
  V_USERS_LOG,
  V_USERS_LOGFILE,
  V_USERNAMECHARS,
  V_ISOPERSTRING,
  V_CLIENTCONNECT,
  V_IPADDR_ACCEPT_RATE_NUM,
  V_IPADDR_ACCEPT_RATE_TIME,
  V_IPADDR_CLIENT_RATE_NUM,
  V_IPADDR_CLIENT_RATE_TIME,
  V_WHOWAS_SIZE,
  V_RATELIMIT_TIME,
  V_RATELIMIT_MOTD_NUM,
  V_RATELIMIT_INFO_NUM,
  V_RATELIMIT_STATS_NUM,
  V_REJECT_HOLD,
  V_PRIORITY_IDLE,
  V_PRIORITY_LAG,
  V_PRIORITY_FDLISTS,
  V_MAXCHANNELS,
  V_MAXUNKLINES,
  V_OPERSCANJOINONSPLIT,
  V_SHOW_CLIENTCOUNTER,
  V_IGNORE_REDUNDANT_MODES,
  V_MAX_MODE_PARAMS,
  V_MAX_BANS,
  V_MAX_KICK_REASON_LENGTH,
  V_MAX_KILL_REASON_LENGTH,
  V_MAX_QUIT_REASON_LENGTH,
  V_MAX_TOPIC_LENGTH,
  V_MAX_AWAY_LENGTH,
  V_MAX_TARGETS,
  V_IGNORE_GLINES,
  V_CAN_GLINE,
  V_GLINE_VOTES_NEEDED,
  V_GLINE_TRIGGERED_TIMEOUT,
  V_GLINE_UNTRIGGERED_TIMEOUT,
  V_COUNT
};
static_assert(V_COUNT == 54, "the table has 54 variables");

// The live table: V_COUNT entries and an entry with a null name, on the heap.
// Null until vars_init (or vars_init_reload) has run.
extern VarEntry *Vars_Table;

// Fast access by index for the hot paths (booleans read as 0/1).
inline int32_t vars_int(VarIndex i) { return Vars_Table[i].var_int; }
inline bool vars_bool(VarIndex i) { return Vars_Table[i].var_int != 0; }
inline const char *vars_str(VarIndex i) { return Vars_Table[i].var_str; }

// First start: builds the table from this build's defaults (heap copies of
// every name and string). Does nothing when the table exists. 0 or -ENOMEM.
int vars_init();
// Frees the table and everything it owns.
void vars_free();

// Entry whose name equals name without regard to case, or null.
VarEntry *vars_find_byname(const char *name);
// Value of a variable by name; 0 / null for an unknown name or wrong type.
int32_t vars_int_get_byname(const char *name);
const char *vars_str_get_byname(const char *name);
// Sets a variable as the configuration file (c null) or an operator does:
// check hook, range test, store, change hook. The value is ival for integers
// and booleans, sval for strings. 0; -2 unknown name (or index); -22 out of
// range; -14 unknown type; or the check hook's refusal.
int vars_value_set_byname(Client *c, const char *name, int32_t ival, const char *sval);
int vars_value_set_bynum(Client *c, int index, int32_t ival, const char *sval);
// Walk: the first entry, then each following one, ending with null.
VarEntry *vars_value_getall();
VarEntry *vars_value_getnext(VarEntry *v);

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

// Library reload. The outgoing build hands its whole table over (*out); it
// may still read it until it returns, but no longer owns it. The incoming build makes its own table, takes over each
// handed value whose variable still exists with the same type and whose value
// fits this build's range (other variables keep this build's default), and
// frees the rest of the handed table. 0 or -ENOMEM.
int vars_deinit_reload(VarEntry **out);
int vars_init_reload(VarEntry *saved);
