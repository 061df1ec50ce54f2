// Runtime variables: the table of named, typed settings that the SET section
// of the configuration and the SET command change, and that the other
// modules read through vars_int / vars_str with a V_ index. This module is
// the table and its lookups; what each variable is (defaults, checks,
// follow-ups of a change) is defined by conf/variables. Uses support only.
#pragma once

#include <cstddef>
#include <cstdint>

struct Client;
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

// Frees the live table and everything it owns.
void vars_free();
// Frees a table (the live one or one handed over by a reload) with its texts.
void vars_table_free(VarEntry *table);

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
// The same for an entry of the table.
int vars_value_set(Client *c, VarEntry *v, int32_t ival, const char *sval);
// Walk: the first entry, then each following one, ending with null.
VarEntry *vars_value_getall();
VarEntry *vars_value_getnext(VarEntry *v);

// Library reload, outgoing side: the whole table is handed over (*out); this
// build may still read it until it returns, but no longer owns it. The
// incoming build takes it with vars_init_reload (conf/variables.h). 0 or -EINVAL.
int vars_deinit_reload(VarEntry **out);
