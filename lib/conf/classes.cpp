// Connection classes: the class table, what a class exempts its members
// from, the idle time a class shows, and the CLASS section.
#include "conf/classes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf/reader.h"
#include "conf/section.h"
#include "match.h"
#include "struct.h"
#include "support.h"

namespace {

// Keeps the connection classes in an array of pointers sorted by name, and builds them from CLASS
// sections. A section fills a separate record key by key, and class_add then merges it into a
// class of the same name or inserts it. Clients point straight at their class record, so a record
// with members must not move or vanish: class_clear only marks it stale, and either class_add
// revives it or the last class_leave frees it. The idle time shown for a client is worked out from
// the bounds and flags of its class.
constexpr int CLASS_GROW = 5;
// Has the same form as the numbered names class_hostname makes, with number 0.
constexpr const char *CLASS_DEFAULT_HOST = "user0.on.";

// Host-name characters only, and at least one dot.
bool host_text_ok(const char *name) {
  bool dot = false;
  if (!name || !*name) return false;
  // Read as unsigned so that bytes above 127 reach ca_is as positive numbers.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (!ca_is(*p, CA_HOST)) return false;
    if (*p == '.') dot = true;
  }
  return dot;
}

// Position of name in the sorted table, or where it would go (*found false).
int class_slot(const ConfClassTable *t, const char *name, bool *found) {
  // Binary search over the half-open range from lo to hi; it needs the table sorted in mycmp
  // order. For "d" among a, c, e: mid 1 is smaller, so lo becomes 2; mid 2 is greater, so hi
  // becomes 2, and 2 is the place to insert. An empty table gives 0.
  int lo = 0, hi = t->num;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = mycmp(t->classes[mid]->cl_name, name);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = false;
  return lo;
}

// Copy the settings of src over dst, keeping dst's name and run-time state.
void class_copy_settings(ConnClass *dst, const ConnClass *src) {
  // The whole record is copied and the run-time fields are then put back, so a new setting is
  // carried over by itself, but a new run-time field needs its own line here.
  ConnClass keep = *dst;
  *dst = *src;
  memcpy(dst->cl_name, keep.cl_name, sizeof dst->cl_name);
  dst->cl_nclients = keep.cl_nclients;
  dst->cl_clients = keep.cl_clients;
  dst->cl_lastautoconn = keep.cl_lastautoconn;
  // The stale mark tells about dst's own place in the table, so it comes from dst; the other bits
  // come from src.
  dst->cl_flags = (src->cl_flags & ~CLASS_STALE) | (keep.cl_flags & CLASS_STALE);
}

} // namespace

// ---------------------------------------------------------------- classes

ConnClass *class_new(const char *name) {
  auto *cl = support_new<ConnClass>();
  if (!cl) return nullptr;
  support_strncpy(cl->cl_name, name ? name : "", sizeof cl->cl_name);
  cl->cl_maxsendq = 100000;
  cl->cl_pingfreq = 120;
  cl->cl_connfreq = 300;
  cl->cl_maxchannels = -1;
  // These defaults give members a c_floodmax of 12 and a c_floodperiod of 2.
  cl->cl_floodnum = 4;
  cl->cl_floodtime = 2;
  cl->cl_min_idle = -1;
  cl->cl_max_idle = -1;
  support_strncpy(cl->cl_host, CLASS_DEFAULT_HOST, sizeof cl->cl_host);
  cl->cl_lastautoconn = -1;
  return cl;
}

// The record is used up on every path, including the failures. After a merge it has been freed, so
// a caller that wants the class must look it up with class_find.
int class_add(ConfClassTable *table, ConnClass *record) {
  if (!table || !record) {
    support_free(record);
    return -EINVAL;
  }
  bool found;
  int i = class_slot(table, record->cl_name, &found);
  // The old record keeps its address because its members hold pointers to it; only its contents
  // change.
  if (found) {
    ConnClass *old = table->classes[i];
    class_copy_settings(old, record);
    // class_copy_settings has kept the old mark, so it must be cleared here to make the class
    // visible to class_find again.
    old->cl_flags &= ~CLASS_STALE;
    support_free(record);
    return 0;
  }
  // Capacity goes 0, 5, 10 and so on. The new pointer is stored only once it is known to be
  // non-null, so after a failure the table is still usable as it was.
  if (table->num == table->capacity) {
    int cap = table->capacity + CLASS_GROW;
    auto *grown = static_cast<ConnClass **>(
        support_realloc(table->classes, sizeof(ConnClass *) * static_cast<size_t>(cap)));
    if (!grown) {
      support_free(record);
      return -ENOMEM;
    }
    table->classes = grown;
    table->capacity = cap;
  }
  // Opens a gap at i, so the array stays sorted: with 3 classes and i at 1, two pointers move up
  // by one. This needs the spare place secured above.
  memmove(table->classes + i + 1, table->classes + i,
          sizeof(ConnClass *) * static_cast<size_t>(table->num - i));
  table->classes[i] = record;
  table->num++;
  record->cl_flags &= ~CLASS_STALE;
  return 0;
}

int class_find(ConfClassTable *table, const char *name, ConnClass **out) {
  if (!table) return -EINVAL;
  if (!name) return -ENOENT;
  bool found;
  int i = class_slot(table, name, &found);
  // A stale class still occupies its place in the table but counts as missing here. *out is not
  // written on failure, and out may be null when only existence matters.
  if (!found || (table->classes[i]->cl_flags & CLASS_STALE)) return -ENOENT;
  if (out) *out = table->classes[i];
  return 0;
}

int class_clear(ConfClassTable *table) {
  if (!table) return -EINVAL;
  // Kept classes slide down in the same array. kept never passes i, so no pointer is overwritten
  // before it was read, and the sorted order survives.
  int kept = 0;
  for (int i = 0; i < table->num; i++) {
    ConnClass *cl = table->classes[i];
    if (cl->cl_nclients > 0 || cl->cl_clients) {
      cl->cl_flags |= CLASS_STALE;
      table->classes[kept++] = cl;
    } else {
      support_free(cl);
    }
  }
  table->num = kept;
  return 0;
}

int class_del(ConfClassTable *cptr, ConnClass *record) {
  int i;
  for (i = 0; i < cptr->num; i++)
    if (cptr->classes[i] == record) break;
  // The record must be in the table. If it were not, i would equal num and the length of the move
  // below would come out as -1.
  ircd_assert("lib/conf", i != cptr->num);
  memmove(cptr->classes + i, cptr->classes + i + 1,
          sizeof(ConnClass *) * static_cast<size_t>(cptr->num - i - 1));
  cptr->num--;
  support_free(record);
  return 0;
}

void class_join(Client *c, ConnClass *cl) {
  // A client has one pair of list links, so it must be off its old list before it goes on another.
  if (c->c_class) class_leave(c);
  c->c_class = cl;
  if (!cl) return;
  add_client_to_cllist(&cl->cl_clients, c);
  cl->cl_nclients++;
}

void class_leave(Client *c) {
  ConnClass *cl = c->c_class;
  if (!cl) return;
  // Only a client that joined is on the list (a record may carry a class
  // pointer without having been counted in it).
  if (c->c_clprev || cl->cl_clients == c) {
    // The first member of a list has no predecessor, which is why the test above also compares the
    // client with the head.
    del_client_from_cllist(&cl->cl_clients, c);
    if (cl->cl_nclients > 0) cl->cl_nclients--;
  }
  // Cleared before the class may be freed below, so the client keeps no pointer to it and a second
  // call returns at once.
  c->c_clprev = c->c_clnext = nullptr;
  c->c_class = nullptr;
  // A stale class exists only for its remaining members, so the last one to leave removes it. The
  // table used is the one of the running configuration, where such a class must be.
  if ((cl->cl_flags & CLASS_STALE) && cl->cl_nclients == 0 && !cl->cl_clients)
    class_del(&_ircd_conf.conf_classes, cl);
}

void class_note_connect(ConnClass *cl) {
  if (cl) cl->cl_lastautoconn = Now;
}

bool client_exempt_from_klines(const Client *c) {
  return c && c->c_class && (c->c_class->cl_flags & CLASS_BYPASSBANS);
}

// ---------------------------------------------------------------- idle time

int ircd_idle_time(Client *viewer, Client *target) {
  if (!target || !IsLocal(target) || !target->c_connptr || !target->c_class) return -EINVAL;
  const ConnClass *cl = target->c_class;
  const int64_t idle = Now - target->c_lastmsg;
  // Operators see the real idle time unless the class hides it from them. A null viewer is treated
  // like an ordinary user.
  if (viewer && IsOper(viewer) && !(cl->cl_flags & CLASS_HIDEIDLEFROMOPERS))
    return static_cast<int>(idle);
  int64_t lo = cl->cl_min_idle, hi = cl->cl_max_idle;
  // Equal bounds give a fixed value, and leaving here keeps the division by hi - lo below from
  // dividing by zero.
  if (lo >= 0 && lo == hi) return static_cast<int>(lo);
  int64_t t = (cl->cl_flags & CLASS_RANDOMIDLE) ? static_cast<int64_t>(random()) : idle;
  // A maximum wraps the time instead of capping it: with 600, an idle time of 700 shows as 100.
  // Without a maximum the time itself becomes the upper bound.
  if (hi == 0)
    t = 0;
  else if (hi > 0)
    t %= hi;
  else
    hi = t;
  // Lifts a value that is too small into the range. With bounds 60 and 600, an idle time of 630
  // wraps to 30 and shows as 60 + 30 % 540 = 90. With no maximum and 10 seconds idle the divisor
  // is 10 - 60 = -50; the remainder keeps the sign of the 10, giving 70.
  if (lo >= 0 && t < lo) t = lo + t % (hi - lo);
  return static_cast<int>(t);
}

// ---------------------------------------------------------------- sections

namespace {

// A numeric key: its value must be given and lie within [min, max].
bool number_key(ConfNode *n, int32_t min, int32_t max, const char *what, int32_t *out) {
  // On failure *out is untouched, so the default or inherited value stays in force.
  if (!conf_has_value(n)) {
    CONF_COMPLAIN(n, "%s:%i: no %s specified", what);
    return false;
  }
  if (n->cn_number < min || n->cn_number > max) {
    CONF_COMPLAIN(n, "%s:%i: ignoring invalid %s", what);
    return false;
  }
  *out = n->cn_number;
  return true;
}

// One flag with its two accepted spellings; b is null where there is only one.
struct FlagWord {
  const char *a, *b;
  uint32_t bit;
};

constexpr FlagWord Class_flags[] = {
    {"bypasslimits", "bypass_limits", CLASS_BYPASSLIMITS},
    {"bypassbans", "bypass_deny", CLASS_BYPASSBANS},
    {"notilde", "no_tilde", CLASS_NOTILDE},
    {"identonly", "ident_only", CLASS_IDENTONLY},
    {"hidehostname", "hide_hostname", CLASS_HIDEHOSTNAME},
    {"bypassnicknamedeny", "bypass_nickname_deny", CLASS_BYPASSNICKDENY},
    {"bypassircnamedeny", "bypass_ircname_deny", CLASS_BYPASSIRCNAMEDENY},
    {"bypasschanneldeny", "bypass_channel_deny", CLASS_BYPASSCHANDENY},
    {"random_idle", nullptr, CLASS_RANDOMIDLE},
    {"hide_idle_from_opers", nullptr, CLASS_HIDEIDLEFROMOPERS},
    {"whois_notice", nullptr, CLASS_WHOISNOTICE},
    {"whois_notice_global", nullptr, CLASS_WHOISNOTICEGLOBAL},
};

void class_hostname(ConnClass *cl, ConfNode *n) {
  // The hiding flag is set whatever the value is, so even an unusable name hides the real host. A
  // nonzero number comes first, 7 giving "user7.on."; then a dotted text of host characters; the
  // rest, 0 included, falls back to the default.
  cl->cl_flags |= CLASS_HIDEHOSTNAME;
  if (n->cn_value && n->cn_number != 0)
    snprintf(cl->cl_host, sizeof cl->cl_host, "user%i.on.", static_cast<int>(n->cn_number));
  else if (n->cn_value && strchr(n->cn_value, '.') && host_text_ok(n->cn_value))
    support_strncpy(cl->cl_host, n->cn_value, sizeof cl->cl_host);
  else
    support_strncpy(cl->cl_host, CLASS_DEFAULT_HOST, sizeof cl->cl_host);
}

constexpr int32_t BIG = INT32_MAX;

// The number keys of a class: names, the range taken, the value's name in
// complaints, the field set.
struct NumberKey {
  // The member pointer lets one loop in class_key serve all these fields, so a new plain number
  // key takes just a row in the table.
  const char *a, *b;
  int32_t min, max;
  const char *what;
  int32_t ConnClass::*field;
};

// The range is checked before storing: pingfreq 30 is below its minimum of 60, so a fresh class
// keeps 120, and maxchannels 51 is refused as well. The idle bounds are not listed because each
// must be compared with the other.
constexpr NumberKey Class_numbers[] = {
    {"send_buffer_size", "sendbuf", 0, BIG, "buffer size", &ConnClass::cl_sendbuf},
    {"recv_buffer_size", "recvbuf", 0, BIG, "buffer size", &ConnClass::cl_recvbuf},
    {"maxsendq", nullptr, 0, BIG, "maxsendq", &ConnClass::cl_maxsendq},
    {"maxclients", nullptr, 0, BIG, "maxclients", &ConnClass::cl_maxclients},
    {"maxchannels", nullptr, 0, 50, "maxchannels", &ConnClass::cl_maxchannels},
    {"hlimit", nullptr, 0, BIG, "hlimit", &ConnClass::cl_hlimit},
    {"uhlimit", nullptr, 0, BIG, "uhlimit", &ConnClass::cl_uhlimit},
    {"vlimit", nullptr, 0, BIG, "vlimit", &ConnClass::cl_vlimit},
    {"uvlimit", nullptr, 0, BIG, "uvlimit", &ConnClass::cl_uvlimit},
    {"connfreq", nullptr, 0, BIG, "connfreq", &ConnClass::cl_connfreq},
    {"pingfreq", nullptr, 60, BIG, "pingfreq", &ConnClass::cl_pingfreq},
    {"floodtime", nullptr, 0, BIG, "floodtime", &ConnClass::cl_floodtime},
    {"floodnum", nullptr, 0, BIG, "floodnum", &ConnClass::cl_floodnum},
    {"floodexit", nullptr, 0, BIG, "floodexit", &ConnClass::cl_floodexit},
    {"ipaddr_rate_num", nullptr, 0, BIG, "ipaddr_rate_num", &ConnClass::cl_ipaddr_rate_num},
    {"ipaddr_rate_time", nullptr, 0, BIG, "ipaddr_rate_time", &ConnClass::cl_ipaddr_rate_time},
};

void class_key(IrcdConf *conf, ConnClass *cl, ConfNode *n) {
  const char *k = n->cn_name;
  for (const NumberKey &key : Class_numbers)
    if (conf_key_is(k, key.a, key.b)) {
      // The result can be ignored: a refused value has been complained of and the field is
      // unchanged.
      number_key(n, key.min, key.max, key.what, &(cl->*key.field));
      return;
    }
  int32_t v;
  if (conf_key_is(k, "inherit")) {
    // Copies the settings over the whole record, so keys written before inherit are overwritten
    // and keys after it adjust the copy. The source must already be in the table and not stale,
    // which means its section has to come earlier.
    ConnClass *src = nullptr;
    if (!conf_has_value(n))
      CONF_COMPLAIN(n, "%s:%i: no class name specified");
    else if (class_find(&conf->conf_classes, n->cn_value, &src) < 0)
      CONF_COMPLAIN(n, "%s:%i: couldn't find class '%s' for inherit", n->cn_value);
    else
      class_copy_settings(cl, src);
  } else if (conf_key_is(k, "hostname")) {
    class_hostname(cl, n);
  } else if (conf_key_is(k, "min_idle")) {
    if (number_key(n, 0, BIG, "minimum idle time", &v)) {
      // Checked only if a maximum is already set; max_idle makes the opposite check, so the pair
      // is compared whichever comes first. With a maximum of 600, a minimum of 900 is refused.
      // ircd_idle_time relies on the order of the two.
      if (cl->cl_max_idle >= 0 && v > cl->cl_max_idle)
        CONF_COMPLAIN(n, "%s:%i: ignoring -- minimum idle time is greater than maximum idle time");
      else
        cl->cl_min_idle = v;
    }
  } else if (conf_key_is(k, "max_idle")) {
    if (number_key(n, 0, BIG, "maximum idle time", &v)) {
      if (cl->cl_min_idle >= 0 && v < cl->cl_min_idle)
        CONF_COMPLAIN(n, "%s:%i: ignoring -- maximum idle time is less than minimum idle time");
      else
        cl->cl_max_idle = v;
    }
  } else if (conf_key_is(k, "flag")) {
    conf_each_value(n, [&](const char *word, ConfNode *at) {
      if (!word || !*word) {
        CONF_COMPLAIN(at, "%s:%i: no flag given");
        return;
      }
      for (const FlagWord &f : Class_flags)
        if (conf_key_is(word, f.a, f.b)) {
          // Bits are only ever added here, so a flag taken over through inherit cannot be switched
          // off by a later word.
          cl->cl_flags |= f.bit;
          // Leaves just the function for this word; the remaining words of the statement are still
          // handled.
          return;
        }
      CONF_COMPLAIN(at, "%s:%i: unknown flag");
    });
  } else {
    CONF_COMPLAIN(n, "%s:%i: unknown option for class");
  }
}

} // namespace

int ircdconf_class_section(IrcdConf *conf, ConfNode *node, const char *) {
  const bool body = config_has_body(node);
  if (!conf_has_value(node)) {
    CONF_COMPLAIN(node, "%s:%i: no class specified");
    // The body alone decides the result: a nameless section that has one is skipped with 0.
    return body ? 0 : -1;
  }
  if (!body) {
    CONF_COMPLAIN(node, "%s:%i: no section for class");
    return -1;
  }
  // Built outside the table, so the configured classes do not change while keys are read, and
  // inherit can still find an existing class of the same name.
  ConnClass *cl = class_new(node->cn_value);
  if (!cl) return 0;
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) class_key(conf, cl, n);
  // Tested after the last key, since the flag and max_idle may come in either order or through
  // inherit. Without a maximum, ircd_idle_time would show bare random numbers; the current time
  // serves as the bound instead.
  if (cl->cl_max_idle < 0 && (cl->cl_flags & CLASS_RANDOMIDLE)) {
    cl->cl_max_idle = static_cast<int32_t>(Now);
    CONF_COMPLAIN(node, "%s:%i: using value of %d for missing max_idle option",
                  static_cast<int>(cl->cl_max_idle));
  }
  // Hands cl over; it may be freed inside, so it must not be used afterwards.
  class_add(&conf->conf_classes, cl);
  return 0;
}
