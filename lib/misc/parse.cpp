// The message parser and command dispatch.
#include "misc/parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hash.h"
#include "match.h"
#include "misc/exit.h"
#include "numeric.h"
#include "queue.h"
#include "send.h"
#include "struct.h"
#include "support.h"

// ---- command trie ----
//
// 27 slots per level: '@' and the terminator map to 0, A-Z (either case) to
// 1-26; any other character ends a lookup. The trie holds pointers into the
// command table of this library build and is never handed over.

namespace {

constexpr int TRIE_SLOTS = 27;

struct CommandNode {
  const Command *cn_data;
  CommandNode *cn_child[TRIE_SLOTS];
};

CommandNode *command_root[TRIE_SLOTS];

// Slot of a character, or -1 when it has none.
inline int trie_slot(unsigned char ch) {
  unsigned idx = static_cast<unsigned>(ircd_toupper(ch)) - 64u;
  if (ch == '\0') idx = 0;
  return idx < TRIE_SLOTS ? static_cast<int>(idx) : -1;
}

void trie_free_node(CommandNode *n) {
  if (!n) return;
  for (CommandNode *child : n->cn_child) trie_free_node(child);
  support_free(n);
}

// Insert one entry; 0, 1 when its name has no slot path, -ENOMEM.
int trie_insert(const Command *cmd) {
  CommandNode **slot = nullptr;
  CommandNode **level = command_root;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(cmd->name);
  for (;; p++) {
    int idx = trie_slot(*p);
    if (idx < 0) return 1;
    slot = &level[idx];
    if (!*slot) {
      *slot = support_new<CommandNode>();
      if (!*slot) return -ENOMEM;
    }
    if (*p == '\0') break;
    level = (*slot)->cn_child;
  }
  if (!(*slot)->cn_data) (*slot)->cn_data = cmd; // the first of equal names wins
  return 0;
}

} // namespace

void command_tree_free() {
  for (CommandNode *&root : command_root) {
    trie_free_node(root);
    root = nullptr;
  }
}

int command_tree_build(const Command *table) {
  command_tree_free();
  if (!table) return 0;
  for (const Command *cmd = table; cmd->name; cmd++) {
    if (!cmd->handler || !*cmd->name) continue;
    if (trie_insert(cmd) < 0) {
      command_tree_free();
      return -ENOMEM;
    }
  }
  return 0;
}

int command_tree_init() { return command_tree_build(command_table); }

const Command *command_tree_find(const char *name) {
  if (!name || !*name) return nullptr;
  CommandNode *const *level = command_root;
  const CommandNode *node = nullptr;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name);; p++) {
    int idx = trie_slot(*p);
    if (idx < 0) return nullptr;
    node = level[idx];
    if (!node) return nullptr;
    if (*p == '\0') break;
    level = node->cn_child;
  }
  return node->cn_data;
}

// ---- arguments ----

char *ircd_nextarg(char **cursor, int mode) {
  if (!cursor || !*cursor || !**cursor) return nullptr;
  char *p = *cursor;
  while (*p == ' ') p++;
  *cursor = p;
  if (!*p) return nullptr;
  if (*p == ':') {
    *cursor = nullptr;
    return p + 1;
  }
  if (mode & NEXTARG_REST) {
    *cursor = nullptr;
    return p;
  }
  char *word = p;
  while (*p && *p != ' ') p++;
  if (*p) {
    *p++ = '\0';
    while (*p == ' ') p++;
  }
  *cursor = p;
  return word;
}

namespace {

char *next_subarg(char **cursor, char sep) {
  if (!cursor || !*cursor) return nullptr;
  char *p = *cursor;
  while (*p == sep) p++;
  if (!*p) {
    *cursor = nullptr;
    return nullptr;
  }
  char *elem = p;
  while (*p && *p != sep) p++;
  if (!*p) {
    *cursor = nullptr;
  } else {
    *p++ = '\0';
    while (*p == sep) p++;
    *cursor = p;
  }
  return elem;
}

} // namespace

char *ircd_next_subarg_space(char **cursor) { return next_subarg(cursor, ' '); }
char *ircd_next_subarg_comma(char **cursor) { return next_subarg(cursor, ','); }

// ---- rate limiter ----

int ircd_ratelimit(Client *c, int32_t *count, int64_t *start, int max, int period) {
  if (max <= 0 || period <= 0 || !c || !IsUser(c) || !count || !start) return 0;
  if (Now - *start > period) {
    *count = 1;
    *start = Now;
    return 0;
  }
  // The count stops at max + 2 while refused, so it cannot overflow and the
  // window start moves only on the first refusal.
  if (static_cast<int64_t>(*count) <= static_cast<int64_t>(max) + 1) ++*count;
  if (*count <= max) return 0;
  if (static_cast<int64_t>(*count) == static_cast<int64_t>(max) + 1) *start = Now;
  return 1;
}

// ---- the parser ----

namespace {

void flood_unhold(Client *c) {
  if (!c->c_flist) return;
  del_client_from_flist(c->c_flist, c);
  c->c_flist = nullptr;
  Flooders_did_delete = 1;
}

bool flood_exempt(const Client *c) {
  if (c->c_floodmax == 0 || IsServer(c)) return true;
  return IsOper(c) && (c->c_operflags & OPFLAG_CANFLOOD);
}

// Flood check before a line: 1 to go on, 0 when the client is held back,
// negative when it was removed for flooding.
int flood_check(Client *c) {
  if (flood_exempt(c)) {
    // A client can lose its limit while held (class change, rehash);
    // it must not stay on Flooders for ever.
    flood_unhold(c);
    return 1;
  }
  if (Now > c->c_floodtime) {
    c->c_floodtime = static_cast<int32_t>(Now + c->c_floodperiod);
    c->c_floodlines = 0;
    flood_unhold(c);
  }
  if (c->c_floodlines < c->c_floodmax) return 1;
  if (Now - c->c_floodlast > 300) c->c_floodstrikes = 0;
  c->c_floodlast = static_cast<int32_t>(Now);
  if (c->c_flist) return 0;
  add_client_to_flist(Flooders, c);
  c->c_flist = Flooders;
  c->c_floodstrikes++;
  if (c->c_floodkill != 0 && c->c_floodstrikes >= c->c_floodkill)
    return client_del(c, c, "Too much flooding");
  return 0;
}

bool is_numeric_word(const char *w) {
  return w[0] >= '0' && w[0] <= '9' && w[1] >= '0' && w[1] <= '9' && w[2] >= '0' &&
         w[2] <= '9' && w[3] == ' ';
}

// One numeric from a link: end-of-burst bookkeeping, then relay.
int parse_numeric(Client *link, Client *source, int num, const char *prefix, char *args) {
  if (!IsServer(link) || num == 0) return 0;
  if (IsServer(source) && IsBursting(source)) {
    source->c_flags |= FLAGS_EOB;
    Globalinfo->bursting--;
    if (source == link)
      send_to_flag(UFLAG_SNOTICES, nullptr, "End-of-Burst acknowledged from %s",
                   link->c_name);
  }
  return do_numeric(link, source, num, prefix, args);
}

// One line (at most PARSE_MAXLINE characters, terminated) from link. Result:
// the flood penalty, or negative when the link was removed.
int parse_line(Client *link, char *line) {
  char *p = line;
  while (*p == ' ') p++;

  Client *source = nullptr;
  const char *prefix = link->c_name;
  bool stray = false; // a link's prefix that names nobody known through it

  if (*p == ':') {
    char *word = ++p;
    while (*p && *p != ' ') p++;
    if (p == word || !*p) return 0; // ":" alone, or nothing after the prefix
    if (IsServer(link)) {
      *p = '\0';
      source = hash_find_client_incl_hm(word);
      if (!source || source->c_from != link) {
        source = nullptr;
        stray = true;
      }
      prefix = word;
    }
    p++;
    while (*p == ' ') p++;
  }
  if (!*p) return 0;

  char *word = p;
  if (is_numeric_word(word)) {
    if (stray) return 0;
    int num = (word[0] - '0') * 100 + (word[1] - '0') * 10 + (word[2] - '0');
    if (!source) source = link;
    return parse_numeric(link, source, num, prefix, word + 3);
  }

  while (*p && *p != ' ') p++;
  if (*p) {
    *p++ = '\0';
    while (*p == ' ') p++;
  }
  const Command *cmd = command_tree_find(word);
  if (stray && (!cmd || !cmd->stray_source)) return 0;
  if (!cmd || !cmd->handler) {
    if (IsUser(link)) send_reply(link, 421, word);
    return 1;
  }
  if (!source) source = link;
  return command_run(cmd, link, source, prefix, p);
}

// True when the command's level refuses a line from link (the refusal was
// sent).
bool level_refuses(const Command *cmd, Client *link) {
  if (cmd->level == CMD_ANY || IsServer(link)) return false;
  if (!IsUser(link)) {
    send_reply(link, cmd->unregistered);
    return true;
  }
  if (cmd->level == CMD_REGISTERED) return false;
  if (!IsOper(link)) {
    send_reply(link, 481);
    return true;
  }
  if (cmd->level == CMD_OPER_PRIV && !(link->c_operflags & cmd->priv)) {
    send_notice(link, "You are not allowed to %s", cmd->name);
    return true;
  }
  return false;
}

} // namespace

int32_t command_run(const Command *cmd, Client *link, Client *source, const char *prefix,
                    char *args) {
  if (level_refuses(cmd, link)) return cmd->refused_penalty;
  return cmd->handler(link, source, prefix, args);
}

int32_t command_run_handler(CommandHandler h, Client *link, Client *source, const char *prefix,
                            char *args) {
  for (const Command *cmd = command_table; cmd->name; cmd++)
    if (cmd->handler == h) return command_run(cmd, link, source, prefix, args);
  return h(link, source, prefix, args);
}

int ircd_parse(Client *c) {
  if (!c) return -EINVAL;
  c->c_flags &= ~FLAGS_HELDINPUT;
  if (c->c_recvq.q_length <= 0) return 0;
  c->c_flags &= ~FLAGS_PINGSENT;
  c->c_lastrecv = static_cast<int32_t>(Now);

  char line[PARSE_BUFSIZE];
  for (;;) {
    int go = flood_check(c);
    if (go <= 0) return go;
    int len = queue_data_get_nl(&c->c_recvq, line, sizeof line);
    if (len <= 0) return 0;
    if (len > PARSE_MAXLINE) line[PARSE_MAXLINE] = '\0';
    c->c_recvmsgs++;
    int ret = parse_line(c, line);
    if (ret < 0) return ret;
    c->c_floodlines += ret;
  }
}

// ---- held input ----

int parse_flood_release() {
  int parses = 0;
  if (!Flooders) return 0;
restart:
  Flooders_did_delete = 0;
  for (Client *c = *Flooders; c;) {
    if (c->c_floodtime < Now) {
      int ret = ircd_parse(c);
      parses++;
      if (ret >= 0) c->c_lastparse = static_cast<int32_t>(Now);
      // A parse that ends a period always takes the client off the list, so
      // each client is parsed at most once per period.
      if (Flooders_did_delete) goto restart;
    }
    c = c->c_floodnext;
  }
  return parses;
}

namespace {

bool held_due(const Client *s) {
  return (s->c_flags & FLAGS_HELDINPUT) && IsLocal(s) &&
         !(s->c_flags & (FLAGS_AUTHPENDING | FLAGS_DNSPENDING)) &&
         (!IsBursting(s) || Now - s->c_lastparse > 4);
}

} // namespace

void parse_defer(Client *link) {
  if (link) link->c_flags |= FLAGS_HELDINPUT;
}

int parse_deferred() {
  if (!meptr) return 0;
  int parses = 0;
  // Only server links are held, and they all hang off meptr. A parse may
  // remove any link (SQUIT), so the walk restarts after each one; a parsed
  // link is unmarked, so it is not taken again.
restart:
  for (Client *s = meptr->c_servers; s; s = s->c_unext) {
    if (!held_due(s)) continue;
    parses++;
    s->c_lastparse = static_cast<int32_t>(Now);
    ircd_parse(s);
    goto restart;
  }
  return parses;
}

bool parse_have_deferred() {
  if (!meptr) return false;
  for (Client *s = meptr->c_servers; s; s = s->c_unext)
    if (held_due(s)) return true;
  return false;
}

bool client_recvq_over_limit(const Client *c) {
  int len = c->c_recvq.q_length;
  return (IsUser(c) && len > RECVQ_USER_MAX) || (!IsServer(c) && len > RECVQ_OTHER_MAX);
}

int client_input_ready(Client *c) {
  if (client_recvq_over_limit(c)) return client_del(meptr, c, "Excess Flood");
  if (c->c_flags & (FLAGS_AUTHPENDING | FLAGS_DNSPENDING)) return 0;
  if (IsServer(c) && IsBursting(c) && Now - c->c_lastparse <= 4) {
    parse_defer(c);
    return 0;
  }
  if (ircd_parse(c) < 0) return -1;
  c->c_lastparse = static_cast<int32_t>(Now);
  return 0;
}
