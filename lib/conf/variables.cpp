// The variables as this build defines them: their defaults, the checks
// and follow-ups of a change, the SET section and the SET command, and the
// table's first start and its hand-over at a reload.
#include "conf/variables.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "conf/conf.h"
#include "conf/isupport.h"
#include "conf/reader.h"
#include "log.h"
#include "struct.h"
#include "support.h"
#include "whowas.h"

namespace {

// These wrappers give the rebuild functions the signature of a change hook, so that Defaults can
// name them; client and entry are not passed on.
void vars_logfile_change(Client *, VarEntry *) { logs_init(); }
void vars_whowas_change(Client *, VarEntry *) { whowas_init(); }
void vars_isupport_change(Client *, VarEntry *) { build_isupport(); }

// This build's defaults. Texts here live in the library image and are
// copied to the heap before they enter the table.
struct VarDef {
  const char *name;
  uint8_t type;
  // VAR_FILE_ONLY makes vars_set_command refuse the variable; vars_conf_set does not look at it.
  uint8_t flags;
  // Bounds of the value for a number, of the length for a text. A max of 0 means no upper bound:
  // IDLE_TIME with 300 and 0 takes 300 and up.
  int32_t min, max;
  int32_t ival;
  // Null leaves a text variable without a value; numbers and booleans take their default from ival
  // instead.
  const char *sval;
  // Returns 0 to accept a value, a negative errno to refuse it.
  VarCheck check;
  VarChange change;
};

constexpr uint8_t I = VAR_TYPE_INT, S = VAR_TYPE_STR, B = VAR_TYPE_BOOL;
constexpr uint8_t FO = VAR_FILE_ONLY;

// clang-format off
constexpr VarDef Defaults[V_COUNT] = {
  {"CHANOPSONSPLIT", I, 0, 0, 999, 0, nullptr, nullptr, nullptr},
  {"MAXCLIENTS", I, 0, 0, 0, 1024, nullptr, nullptr, nullptr},
  {"IDLE_CHECK", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"IDLE_TIME", I, 0, 300, 0, 300, nullptr, nullptr, nullptr},
  {"GLINE_LOG", B, 0, 0, 0, 0, nullptr, nullptr, vars_logfile_change},
  {"GLINE_LOGFILE", S, 0, 0, 255, 0, "logs/gline.log", vars_logfilename_check, vars_logfile_change},
  {"GOODOPER_LOG", B, 0, 0, 0, 0, nullptr, nullptr, vars_logfile_change},
  {"GOODOPER_LOGFILE", S, 0, 0, 255, 0, "logs/good-opers.log", vars_logfilename_check, vars_logfile_change},
  {"BADOPER_LOG", B, 0, 0, 0, 0, nullptr, nullptr, vars_logfile_change},
  {"BADOPER_LOGFILE", S, 0, 0, 255, 0, "logs/bad-opers.log", vars_logfilename_check, vars_logfile_change},
  {"SHOW_HEADERS", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"SHOW_NICKCHANGES", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"NEWKLINES_FILE", S, 0, 0, 255, 0, nullptr, vars_klinesfilename_check, nullptr},
  {"NEWGLINES_FILE", S, 0, 0, 255, 0, nullptr, vars_glinesfilename_check, nullptr},
  {"MOTD_FILE", S, 0, 0, 255, 0, "ircd.motd", vars_motdfilename_check, nullptr},
  {"REMOTE_KLINES", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"CLONES_LOG", B, 0, 0, 0, 0, nullptr, nullptr, vars_logfile_change},
  {"CLONES_LOGFILE", S, 0, 0, 255, 0, "logs/clones.log", vars_logfilename_check, vars_logfile_change},
  {"USERS_LOG", B, 0, 0, 0, 0, nullptr, nullptr, vars_logfile_change},
  {"USERS_LOGFILE", S, 0, 0, 255, 0, "logs/users.log", vars_logfilename_check, vars_logfile_change},
  {"USERNAMECHARS", S, 0, 0, 0, 0, "-_", vars_usernamechars_check, nullptr},
  {"ISOPERSTRING", S, 0, 1, 80, 0, "is an IRC Operator", nullptr, nullptr},
  {"CLIENTCONNECT", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"IPADDR_ACCEPT_RATE_NUM", I, 0, 0, 0, 20, nullptr, nullptr, nullptr},
  {"IPADDR_ACCEPT_RATE_TIME", I, 0, 0, 0, 10, nullptr, nullptr, nullptr},
  {"IPADDR_CLIENT_RATE_NUM", I, 0, 0, 0, 3, nullptr, nullptr, nullptr},
  {"IPADDR_CLIENT_RATE_TIME", I, 0, 0, 0, 10, nullptr, nullptr, nullptr},
  {"WHOWAS_SIZE", I, 0, 1, 100000, 16384, nullptr, nullptr, vars_whowas_change},
  {"RATELIMIT_TIME", I, 0, 0, 0, 6, nullptr, nullptr, nullptr},
  {"RATELIMIT_MOTD_NUM", I, 0, 0, 0, 3, nullptr, nullptr, nullptr},
  {"RATELIMIT_INFO_NUM", I, 0, 0, 0, 3, nullptr, nullptr, nullptr},
  {"RATELIMIT_STATS_NUM", I, 0, 0, 0, 3, nullptr, nullptr, nullptr},
  {"REJECT_HOLD", I, 0, 0, 3600, 0, nullptr, nullptr, nullptr},
  {"PRIORITY_IDLE", I, 0, 120, 0, 1200, nullptr, nullptr, nullptr},
  {"PRIORITY_LAG", I, 0, 1, 100, 3, nullptr, nullptr, nullptr},
  {"PRIORITY_FDLISTS", I, 0, 0, 99, 4, nullptr, nullptr, nullptr},
  {"MAXCHANNELS", I, 0, 0, 50, 20, nullptr, nullptr, nullptr},
  {"MAXUNKLINES", I, 0, 0, 0, 20, nullptr, nullptr, nullptr},
  {"OPERSCANJOINONSPLIT", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"SHOW_CLIENTCOUNTER", B, 0, 0, 0, 1, nullptr, nullptr, nullptr},
  {"IGNORE_REDUNDANT_MODES", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"MAX_MODE_PARAMS", I, FO, 2, 8, 4, nullptr, nullptr, vars_isupport_change},
  {"MAX_BANS", I, FO, 10, 100, 40, nullptr, nullptr, vars_isupport_change},
  {"MAX_KICK_REASON_LENGTH", I, FO, 80, 500, 120, nullptr, nullptr, vars_isupport_change},
  {"MAX_KILL_REASON_LENGTH", I, FO, 80, 500, 120, nullptr, nullptr, vars_isupport_change},
  {"MAX_QUIT_REASON_LENGTH", I, FO, 80, 500, 120, nullptr, nullptr, vars_isupport_change},
  {"MAX_TOPIC_LENGTH", I, FO, 80, 500, 120, nullptr, nullptr, vars_isupport_change},
  {"MAX_AWAY_LENGTH", I, FO, 80, 500, 120, nullptr, nullptr, vars_isupport_change},
  // A range that its own default lies in.
  {"MAX_TARGETS", I, FO, 1, 50, 4, nullptr, nullptr, vars_isupport_change},
  {"IGNORE_GLINES", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"CAN_GLINE", B, 0, 0, 0, 0, nullptr, nullptr, nullptr},
  {"GLINE_VOTES_NEEDED", I, FO, 2, 999, 3, nullptr, nullptr, nullptr},
  {"GLINE_TRIGGERED_TIMEOUT", I, 0, 60, 0, 86400, nullptr, nullptr, nullptr},
  {"GLINE_UNTRIGGERED_TIMEOUT", I, 0, 60, 0, 3600, nullptr, nullptr, nullptr},
};
// clang-format on

// Where the SET command that is running sends its replies (check hooks
// tell the operator through it); null outside vars_set_command.
const VarsOutput *Current_out = nullptr;

// A new table from this build's defaults.
VarEntry *build_table() {
  // The entry beyond V_COUNT is the end mark, since walks over a table stop at a null var_name.
  // Neither that entry nor the var_str of a variable without default text is written here, so the
  // block has to arrive zeroed.
  VarEntry *t = static_cast<VarEntry *>(support_malloc((V_COUNT + 1) * sizeof(VarEntry)));
  if (!t) return nullptr;
  for (int i = 0; i < V_COUNT; i++) {
    const VarDef &d = Defaults[i];
    VarEntry &v = t[i];
    v.var_name = support_strdup(d.name);
    v.var_type = d.type;
    v.var_flags = d.flags;
    v.var_min = d.min;
    v.var_max = d.max;
    v.var_int = d.ival;
    // The hooks come from this build's own functions, which is why a reload starts from a fresh
    // table and carries over values only.
    v.var_check = d.check;
    v.var_change = d.change;
    bool ok = v.var_name != nullptr;
    if (d.sval) {
      v.var_str = support_strdup(d.sval);
      ok = ok && v.var_str;
    }
    if (!ok) {
      // Free what was made so far, this entry included.
      support_free(v.var_str);
      support_free(v.var_name);
      // With its name null this entry becomes the end mark, so vars_table_free handles just the
      // entries before it and does not free these two strings again.
      v.var_name = nullptr;
      v.var_str = nullptr;
      vars_table_free(t);
      return nullptr;
    }
  }
  return t;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give
// -1294967296.
int32_t clamp32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Sends "NOTICE nick :text" to the operator c through out.
void notice(const VarsOutput *out, Client *c, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void notice(const VarsOutput *out, Client *c, const char *fmt, ...) {
  // Callers need not test for a missing client or output; the text is then dropped. That is the
  // case for a check running outside vars_set_command, where Current_out is null.
  if (!c || !out || !out->to_client) return;
  char line[600];
  int n = snprintf(line, sizeof line, "NOTICE %s :", c->c_name);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line + n, sizeof line - n, fmt, ap);
  va_end(ap);
  out->to_client(out->ctx, c, line);
}

bool ends_with(const char *s, size_t len, const char *suffix) {
  size_t n = strlen(suffix);
  // The length test has to come first: with a suffix longer than the text, s + len - n would point
  // before its start.
  return len >= n && strcmp(s + len - n, suffix) == 0;
}

// A path component that is exactly "..".
bool has_dotdot_component(const char *s) {
  // Looks at the pieces between slashes: "a/../b.log" gives "a", then "..", and the answer is
  // true. "a..b/c.log" gives false, because no piece is exactly two dots.
  for (const char *p = s; *p;) {
    const char *e = strchr(p, '/');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!e) break;
    p = e + 1;
  }
  return false;
}

// Names of the MOTD, K-line, G-line and log files: relative, no way up.
bool plain_relative_name(const char *s, size_t min, const char *suffix) {
  if (!s) return false;
  size_t len = strlen(s);
  // min asks for at least one character before the suffix: with ".log" and 5, "a.log" passes and
  // ".log" alone is refused.
  if (len < min || !ends_with(s, len, suffix)) return false;
  // Wider than the component test below: it also refuses "..a.log", which has no component that is
  // just "..".
  if (s[0] == '/' || strncmp(s, "..", 2) == 0) return false;
  return !has_dotdot_component(s);
}

// Log files may also be named by an absolute path below /var.
bool log_name_ok(const char *s) {
  // Here two dots in a row are refused anywhere, even inside a name: "/var/log/a..b.log" fails,
  // while the relative "log/a..b.log" passes below.
  if (s && strncmp(s, "/var/", 5) == 0) return ends_with(s, strlen(s), ".log") && !strstr(s, "..");
  return plain_relative_name(s, 5, ".log");
}

// Compares only as many characters as p has, ignoring case, so a longer word that begins with p
// counts too.
bool prefix(const char *s, const char *p) { return strncasecmp(s, p, strlen(p)) == 0; }

// Boolean from the configuration: on unless it says no/off or is a number 0.
int32_t conf_bool(const char *value) {
  // A missing or empty value counts as on, so a bare statement name in the section switches the
  // variable on.
  if (!value || !*value || prefix(value, "yes") || prefix(value, "on")) return 1;
  if (prefix(value, "no") || prefix(value, "off")) return 0;
  return strtol(value, nullptr, 10) != 0;
}

// The value as the SET replies show it; buf holds a number.
const char *value_text(const VarEntry *v, char (&buf)[16]) {
  // The result may point into buf or into the table, so use it before buf goes out of scope or the
  // variable changes. The longest number, -2147483648, needs 12 of the 16 bytes with its
  // terminator.
  switch (v->var_type) {
  case VAR_TYPE_INT:
    snprintf(buf, sizeof buf, "%i", (int)v->var_int);
    return buf;
  case VAR_TYPE_STR:
    return v->var_str ? v->var_str : "<NULL>";
  default:
    return v->var_int ? "YES" : "NO";
  }
}

// The variable's line of the SET listing.
void show(Client *c, const VarEntry *v, const VarsOutput *out) {
  char line[600], num[16];
  // A null client is addressed as "*", so the line can be built without one.
  snprintf(line, sizeof line, "NOTICE %s :%s set to %s", c ? c->c_name : "*", v->var_name,
           value_text(v, num));
  if (out && out->to_client) out->to_client(out->ctx, c, line);
}

// A refused value: the operator who set it is told why (`why`), a value
// from the configuration file is reported as `logtext`.
int refuse(Client *c, const char *why, const char *logtext) {
  if (c)
    notice(Current_out, c, "%s", why);
  else
    ircdconf_report(LOG_NOTICE, "%s", logtext);
  return -EINVAL;
}

// The name of a file below the working directory with the given suffix.
int relative_file_check(Client *c, const char *sval, const char *suffix, const char *logtext) {
  // The 6 is one character plus a suffix of five, which both ".motd" and ".conf" are; a suffix of
  // another length needs another minimum.
  if (plain_relative_name(sval, 6, suffix)) return 0;
  char why[128];
  snprintf(why, sizeof why, "Filename must end in \"%s\" and not start with a period or slash.",
           suffix);
  return refuse(c, why, logtext);
}

} // namespace

// Does nothing when a table exists, so a repeated call keeps the values set since the first.
int vars_init() {
  if (Vars_Table) return 0;
  Vars_Table = build_table();
  return Vars_Table ? 0 : -ENOMEM;
}

// A null name fits neither form in log_name_ok and is refused like a bad one.
int vars_logfilename_check(Client *c, VarEntry *, int32_t, const char *sval) {
  if (log_name_ok(sval)) return 0;
  return refuse(c, "Filename must end in \".log\".  The file is allowed to reside in /var.",
                "invalid log filename in conf.");
}

int vars_motdfilename_check(Client *c, VarEntry *, int32_t, const char *sval) {
  return relative_file_check(c, sval, ".motd", "invalid motd filename in conf.");
}

// A null text is read as empty and accepted. The bytes are compared unsigned: where char is
// signed, those from 0x80 up would be negative, count as below the space and be refused.
int vars_usernamechars_check(Client *c, VarEntry *, int32_t, const char *sval) {
  // These would let a user name break the nick!user@host form or the
  // space-separated fields of the replies that show it.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(sval ? sval : ""); *p; p++)
    if (*p <= ' ' || *p == 0x7f || *p == '!' || *p == '@' || *p == ':')
      return refuse(c, "User names may not hold spaces, control characters, '!', '@' or ':'.",
                    "invalid USERNAMECHARS in conf.");
  return 0;
}

// Null is refused here although the default of NEWKLINES_FILE is null: build_table enters the
// defaults without running the checks.
int vars_klinesfilename_check(Client *c, VarEntry *, int32_t, const char *sval) {
  return relative_file_check(c, sval, ".conf", "invalid klines filename in conf.");
}

int vars_glinesfilename_check(Client *c, VarEntry *, int32_t, const char *sval) {
  return relative_file_check(c, sval, ".conf", "invalid glines filename in conf.");
}

// The null client given to vars_value_set makes refuse report to the log instead of to an
// operator. The results are not looked at, so a refused value does not stop the statements after
// it, and 0 says only that the section had a body.
int vars_conf_set(IrcdConf *, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    ircdconf_report(LOG_NOTICE, "%s:%i: no section for set", node->cn_file->cf_path,
                    (int)node->cn_line);
    return -1;
  }
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    VarEntry *v = vars_find_byname(n->cn_name);
    // A name this build does not know is skipped without a report.
    if (!v) continue;
    switch (v->var_type) {
    case VAR_TYPE_INT:
      // The reader has already converted the number, with 0x and a leading 0 understood; it is 0
      // when the value is not wholly a number.
      vars_value_set(nullptr, v, n->cn_value ? n->cn_number : 0, nullptr);
      break;
    case VAR_TYPE_BOOL:
      vars_value_set(nullptr, v, conf_bool(n->cn_value), nullptr);
      break;
    default:
      vars_value_set(nullptr, v, 0, n->cn_value);
      break;
    }
  }
  return 0;
}

// The arguments choose the action: no name lists the table, a name alone shows one variable, a
// name with a value sets it. Only setting needs OPFLAG_CANSET, and it needs a client that is not
// null, because the flags are read from it.
int vars_set_command(Client *c, const char *name, const char *value,
                     const VarsOutput *out) {
  if (!name || !*name) {
    for (VarEntry *v = vars_value_getall(); v; v = vars_value_getnext(v)) show(c, v, out);
    notice(out, c, "*** End of vars");
    return 0;
  }
  VarEntry *v = vars_find_byname(name);
  if (!value || !*value) {
    if (v)
      show(c, v, out);
    else
      notice(out, c, "*** Unknown var: %s", name);
    return 0;
  }
  // Tested before the name is judged, so a client without the permission gets the same answer for
  // known and unknown names.
  if (!(c->c_operflags & OPFLAG_CANSET)) {
    notice(out, c, "You are not allowed to SET");
    return -EPERM;
  }
  if (!v) {
    notice(out, c, "*** Unknown var: %s", name);
    return -ENOENT;
  }
  if (v->var_flags & VAR_FILE_ONLY) {
    notice(out, c, "*** Sorry, '%s' can only be changed in a config file", v->var_name);
    return -EPERM;
  }
  int32_t ival = 0;
  const char *sval = nullptr;
  switch (v->var_type) {
  case VAR_TYPE_INT:
    // Decimal only, unlike the file: "0x10" gives 0 here and 16 there, "010" gives 10 here and 8
    // there. Text after the digits is ignored.
    ival = clamp32(strtoll(value, nullptr, 10));
    break;
  case VAR_TYPE_BOOL:
    // Stricter than conf_bool: a number or any other word is refused instead of being converted.
    if (prefix(value, "yes") || prefix(value, "on"))
      ival = 1;
    else if (prefix(value, "no") || prefix(value, "off"))
      ival = 0;
    else {
      notice(out, c, "*** SET failed: %s can only be set to YES or NO", v->var_name);
      return -EINVAL;
    }
    break;
  default:
    sval = value;
    break;
  }
  // Set for this one call, so that refuse can tell this operator the reason through out. It must
  // be cleared afterwards, because out belongs to the caller and may not outlive the command.
  Current_out = out;
  int r = vars_value_set(c, v, ival, sval);
  Current_out = nullptr;
  if (r) {
    // A check may already have sent its reason through Current_out; this line adds the error code,
    // turned positive for strerror.
    notice(out, c, "*** SET failed: %i (%s)", -r, strerror(-r));
    return r;
  }
  // This reply and the text for the operators are both built from the table entry, so they show
  // the value in force, not the text typed.
  show(c, v, out);
  char text[600], num[16];
  snprintf(text, sizeof text, "%s SET %s to %s", c->c_name, v->var_name, value_text(v, num));
  if (out && out->to_opers) out->to_opers(out->ctx, text);
  return 0;
}

// Takes over saved in both outcomes: it is freed whether or not a new table can be built. On
// -ENOMEM Vars_Table is left null.
int vars_init_reload(VarEntry *saved) {
  // The table in force may be saved itself; freeing it here would destroy the values still to be
  // carried over.
  if (Vars_Table != saved) vars_free();
  Vars_Table = nullptr;
  VarEntry *t = build_table();
  if (!t) {
    vars_table_free(saved);
    return -ENOMEM;
  }
  // Variables are paired by exact name, not by position, so the two tables may differ in order and
  // size. A saved variable without a partner is dropped, and a new one keeps its default.
  for (VarEntry *s = saved; s && s->var_name; s++) {
    VarEntry *mine = nullptr;
    for (VarEntry *v = t; v->var_name; v++)
      if (strcmp(v->var_name, s->var_name) == 0) {
        mine = v;
        break;
      }
    // Take the value over only when this build reads it the same way and
    // it fits this build's range; else this build's default stays.
    bool take = mine && mine->var_type == s->var_type;
    if (take && s->var_type == VAR_TYPE_STR) {
      long long len = s->var_str ? static_cast<long long>(strlen(s->var_str)) : 0;
      // A null text counts as length 0. ISOPERSTRING has a minimum of 1, so a saved empty text is
      // not taken and the default stays.
      take = !(mine->var_max && len > mine->var_max) && len >= mine->var_min;
    } else if (take && s->var_type == VAR_TYPE_INT) {
      // For WHOWAS_SIZE, with a range of 1 to 100000, a saved 200000 is left behind and the
      // default 16384 stays.
      take = !(mine->var_max && s->var_int > mine->var_max) && s->var_int >= mine->var_min;
    }
    if (take) {
      if (s->var_type == VAR_TYPE_STR) {
        support_free(mine->var_str);
        mine->var_str = s->var_str;
        // The string now belongs to the new table; without this, freeing saved below would free it
        // as well.
        s->var_str = nullptr;
      } else {
        // Booleans come this way too; only their type was compared, not a range.
        mine->var_int = s->var_int;
      }
    }
  }
  vars_table_free(saved);
  // Put in force last, once the values have been carried over.
  Vars_Table = t;
  return 0;
}
