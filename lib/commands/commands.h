// Prototypes of the command handlers named in the command table
// (lib/commands/table.cpp). Every handler has the CommandHandler signature of
// lib/misc/parse.h: (link, source, prefix name, argument text) -> flood
// penalty, or negative when the link was removed.
//
// Adding a command: write its handler in the family file under
// lib/commands/, declare it here (the one declaration of every handler, with
// its contract), and put it in its row of command_table with the level of
// who may use it.
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;

#define COMMAND_HANDLER(name)                                                  \
  int32_t name(Client *cptr, Client *sptr, const char *prefix, char *args)

// Handlers, by family file (add new ones under their file's heading).

// info.cpp: server information queries, PING, PONG
COMMAND_HANDLER(m_ping);
COMMAND_HANDLER(m_pong);
COMMAND_HANDLER(m_lusers);
COMMAND_HANDLER(m_motd);
COMMAND_HANDLER(m_version);
COMMAND_HANDLER(m_info);
COMMAND_HANDLER(m_time);
COMMAND_HANDLER(m_admin);
COMMAND_HANDLER(m_help);

// quit.cpp: QUIT
COMMAND_HANDLER(m_quit);

// register.cpp: PASS, NICK, USER
COMMAND_HANDLER(m_pass);
COMMAND_HANDLER(m_nick);
COMMAND_HANDLER(m_user);

// nick_server.cpp: NICK from a server link (introductions, remote nick
// changes, collisions); reached through m_nick
COMMAND_HANDLER(m_nick_server);
// Take a nick collision loser off the network here: a local one is told
// with 436 and quits toward every server, a remote one quits toward every
// side but its own.
void nick_collision_remove(Client *loser);

// kill.cpp: KILL
COMMAND_HANDLER(m_kill);

// sjoin.cpp: SJOIN from server links
COMMAND_HANDLER(m_sjoin);

// message.cpp: PRIVMSG, NOTICE
// PRIVMSG targets :text
COMMAND_HANDLER(m_privmsg);
// NOTICE targets :text
COMMAND_HANDLER(m_notice);

// topic.cpp: TOPIC, TOPICTS, NAMES, LIST
// TOPIC channels [:topic]: show each channel's topic, or set it (channel
// operators only on +t channels). Flood penalty: names processed / 5, at
// least 3.
COMMAND_HANDLER(m_topic);
// TOPICTS channel time setter :text, from server links only (others are
// ignored): the topic applies when (time, setter) orders at or after the
// stored one (setters compared under the case mapping); it is then shown
// to the local members as TOPIC and passed on (TOPICTS to the links that
// announced it, TOPIC to the others), never back. Malformed lines, unknown
// channels and older topics have no effect.
COMMAND_HANDLER(m_topicts);
// NAMES channel: the visible members of one channel (353 lines, then 366).
// Lines from server links are ignored.
COMMAND_HANDLER(m_names);
// LIST [channels]: 321, a 322 per channel shown, 323.
COMMAND_HANDLER(m_list);

// query.cpp: WHO, WHOIS, WHOWAS, ISON, USERHOST, AWAY
// WHO mask [o]
COMMAND_HANDLER(m_who);
// WHOIS [server] nick[,nick...]
COMMAND_HANDLER(m_whois);
// WHOWAS: whowas_command with the arguments unchanged.
COMMAND_HANDLER(m_whowas);
// ISON nick [nick...]: the names in use (penalty 1).
COMMAND_HANDLER(m_ison);
// USERHOST nick [nick...]: nick[*]=(+|-)user@host for up to 20 users
// (penalty 1).
COMMAND_HANDLER(m_userhost);
// AWAY [:message]: set or clear the away message and tell the server links.
// From a server: ignored, penalty 0.
COMMAND_HANDLER(m_away);

// iphash.cpp: per-address throttling, IPHASH and REJECTHOLD
COMMAND_HANDLER(iphash_command);
COMMAND_HANDLER(m_rejecthold);

// join.cpp: JOIN, PART, KICK, INVITE
COMMAND_HANDLER(m_join);
COMMAND_HANDLER(m_part);
COMMAND_HANDLER(m_kick);
COMMAND_HANDLER(m_invite);

// mode.cpp: MODE
COMMAND_HANDLER(m_mode);

// oper.cpp: operator status and notices
// OPER name password: checks the OPERS entries of the configuration and
// the password (crypt(3) of it with the stored hash as salt must give the
// stored hash; a hash crypt(3) cannot use never matches). Grants o or O,
// the entry's privileges and notice flags, and moves the operator into the
// entry's class.
COMMAND_HANDLER(m_oper);
// WALLOPS :text and OPERWALL :text (one handler): to the local holders of
// OWALLOPS (from users) or SWALLOPS (from servers), relayed to the links.
COMMAND_HANDLER(m_wallops);
COMMAND_HANDLER(m_operwall);
// LOCOPS :text: to the local holders of LWALLOPS; never relayed.
COMMAND_HANDLER(m_locops);
// FLAGS [[+|-]word ...]: changes the sender's notice flags ("all" or an
// unambiguous beginning of a flag name), then shows them. A null or empty
// argument text only shows them.
COMMAND_HANDLER(m_flags);

// control.cpp: server control
// REHASH [COUNTER | MOTD]: resets the connection counter, reloads the
// message of the day, or queues a configuration reread for the main loop
// (DoRehash, RehashWho). Privilege canrehash.
COMMAND_HANDLER(m_rehash);
// RESTART servername: drops every local client, closes the listeners and
// executes the launcher again with its argument vector. If that fails the
// configuration is reread (listeners open again) and the result is -1.
// Privilege can_restart.
COMMAND_HANDLER(m_restart);
// DIE servername: ends the process with status 0. Privilege candie.
COMMAND_HANDLER(m_die);
// CLOSE [user@host]: drops the unregistered connections, or the local
// users matching the mask. Any operator.
COMMAND_HANDLER(m_close);
// QUEUE [FLUSH]: shows the queue memory, or frees the queue free list.
COMMAND_HANDLER(m_queue);
// DNS, NOTE: accepted and ignored.
COMMAND_HANDLER(m_dns);
COMMAND_HANDLER(m_note);

// set.cpp: runtime variables
// SET [name [value]]: lists all variables, shows one, or sets one (the
// value is the rest of the line), for local operators; setting needs the
// canset privilege. A registered local user who is not an operator gets 481;
// an unregistered client, and anything that comes over a server link, get
// no reply and no penalty.
COMMAND_HANDLER(m_set);

// links.cpp: LINKS
COMMAND_HANDLER(m_links);

// encap.cpp: ENCAP
COMMAND_HANDLER(m_encap);

// stats.cpp: STATS
COMMAND_HANDLER(m_stats);

// trace.cpp: TRACE
COMMAND_HANDLER(m_trace);

// kline.cpp: KLINE, UNKLINE
COMMAND_HANDLER(m_kline);
COMMAND_HANDLER(m_unkline);

// gline.cpp: GLINE
COMMAND_HANDLER(m_gline);

// server.cpp: the link handshake and the servers behind a link
COMMAND_HANDLER(m_server);
COMMAND_HANDLER(m_svinfo);
COMMAND_HANDLER(m_capab);

// connect.cpp: making and breaking links
COMMAND_HANDLER(m_connect);
COMMAND_HANDLER(m_squit);
COMMAND_HANDLER(m_error);
