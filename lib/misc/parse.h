// The message parser: receive-queue lines into command calls. Line framing,
// prefixes, numerics from servers, the command trie, the per-client flood
// limit and its holds, argument splitting, and the server-wide rate limiter.
// Uses conf/conf, hash, match, misc/exit, numeric, queue, send, struct and
// support.
#pragma once

#include <cstdint>

struct Client;

// A command handler: (link the line came from, source client, the source's
// name as written in the prefix, the argument text). The argument text lives
// in the parser's line buffer and may be cut up in place. Result: the flood
// penalty (>= 0) while the link exists, negative when the link was removed.
using CommandHandler = int32_t (*)(Client *cptr, Client *sptr, const char *prefix,
                                   char *args);

// Who may use a command. The parser checks it once, before the handler, for
// every line from a local connection that is not a server link (what comes
// over a link is the link's business and reaches the handler as it is).
enum CommandLevel : uint8_t {
  CMD_ANY,        // anybody, also before registering: the handler decides
  CMD_REGISTERED, // registered clients; an unregistered one gets `unregistered`
  CMD_OPER,       // as CMD_REGISTERED, then 481 for a user without o or O
  CMD_OPER_PRIV,  // as CMD_OPER, then "You are not allowed to <NAME>" (a
                  // notice) for an operator without any bit of `priv`
};

// The flood penalty of most commands, and of a line the level refuses.
constexpr int32_t COMMAND_PENALTY = 3;

// One row of the command table. A new row needs only a name and a handler
// ({"NAME", m_name}: anybody may use it); a level, the privileges, the
// numeric for unregistered clients and the penalty of a refusal follow when
// the command needs them.
struct Command {
  const char *name;
  CommandHandler handler; // null: not built yet, the name stays unknown
  CommandLevel level = CMD_ANY;
  uint32_t priv = 0;          // OPFLAG_* bits, for CMD_OPER_PRIV
  int16_t unregistered = 451; // the numeric an unregistered client gets
  int32_t refused_penalty = COMMAND_PENALTY; // the flood penalty of a refused line
  // From a server link, a prefix that names nobody known through that link
  // (a user killed or gone here while its line was on the way) runs the
  // command with the link as its source; for other commands the line is
  // dropped.
  bool stray_source = false;
};

// Every command of the server in table order, ending with {nullptr, nullptr}
// (lib/commands/table.cpp).
extern const Command command_table[];

// Line buffer size handed to queue_data_get_nl (longer lines are discarded
// whole) and the length every accepted line is cut to.
constexpr int PARSE_BUFSIZE = 1023;
constexpr int PARSE_MAXLINE = 512;

// Run a command as the parser does for a line from link: the row's level
// first (see CommandLevel; a refusal is answered and costs the row's
// refused_penalty), then its handler. The handler's result otherwise.
int32_t command_run(const Command *cmd, Client *link, Client *source, const char *prefix,
                    char *args);
// The same for the row whose handler is h; a handler without a row of the
// command table is called as it is.
int32_t command_run_handler(CommandHandler h, Client *link, Client *source, const char *prefix,
                            char *args);

// Receive queue limits: users, other non-servers.
constexpr int RECVQ_USER_MAX = 8192;
constexpr int RECVQ_OTHER_MAX = 65536;
// Whether c's receive queue holds more than its kind may leave waiting
// (client_input_ready then drops it with "Excess Flood").
bool client_recvq_over_limit(const Client *c);

// Receive limits and parsing of a client connection after input arrived
// (also after an ident exchange ends). -1 when the client was removed.
int client_input_ready(Client *cptr);

// ircd_nextarg mode bit: take the rest of the line as one argument.
constexpr int NEXTARG_REST = 1;

// OPFLAG_CANFLOOD: the operator privilege that lifts the flood limit.
#include "conf/conf.h"

// Work off the local client's receive queue line by line as far as the flood
// limit allows. Clears FLAGS_PINGSENT, sets c_lastrecv, counts lines in
// c_recvmsgs. 0 when done (rest held or incomplete), negative when the client
// was removed (by a handler or for flooding), -EINVAL for null.
int ircd_parse(Client *c);

// Build the trie from command_table, skipping entries without a handler.
// Any earlier trie is freed first. 0, or -ENOMEM (no trie is left then).
int command_tree_init();
// As command_tree_init from another table (same layout and terminator).
int command_tree_build(const Command *table);
// Free every trie node; lookups then find nothing.
void command_tree_free();
// The table entry for a command name, letters compared without case; null
// for an unknown or empty name, or a name with a character outside @ A-Z.
const Command *command_tree_find(const char *name);

// Next argument from *cursor: a word (terminated in place), or with a leading
// ':' or in NEXTARG_REST mode the whole remainder (then *cursor becomes
// null). Null when nothing is left.
char *ircd_nextarg(char **cursor, int mode);
// Next non-empty element of one argument split at spaces / commas,
// terminated in place; null when none is left.
char *ircd_next_subarg_space(char **cursor);
char *ircd_next_subarg_comma(char **cursor);

// Server-wide limiter shared by all users: allow at most max requests per
// period seconds in the window (*count, *start). 1 when refused, 0 when
// allowed; max or period <= 0 or a source that is not a user is always allowed.
int ircd_ratelimit(Client *c, int32_t *count, int64_t *start, int max, int period);

// Flood release (every 2 s from the main loop): parse each client on
// Flooders whose flood period has ended, restarting the walk whenever a client
// left the list. Returns the number of parses done.
int parse_flood_release();

// Input held back from a bursting server link. While a link is in its burst
// its queued input is parsed at most every 5 seconds: the read path calls
// parse_defer instead of ircd_parse when the link was parsed 4 or fewer
// seconds ago. The main loop calls parse_deferred once per turn; it parses
// every held link whose wait is over (or whose burst has ended), so a burst
// that ends without further traffic is not left sitting in the queue.
void parse_defer(Client *link);
// Parse the held links that are due; the number of parses done.
int parse_deferred();
// True when a held link is due now (the poll should not wait).
bool parse_have_deferred();
