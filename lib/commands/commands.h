// Prototypes of the command handlers named in the command table
// (lib/commands/table.cpp). Every handler has the CommandHandler signature of
// lib/misc/parse.h: (link, source, prefix name, argument text) -> flood
// penalty, or negative when the link was removed.
//
// Adding a command: write its handler in the family file under
// lib/commands/, declare it here, and put its name in place of the null
// handler of its row in command_table.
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

// kill.cpp: KILL
COMMAND_HANDLER(m_kill);

// sjoin.cpp: SJOIN from server links
COMMAND_HANDLER(m_sjoin);

// message.cpp: PRIVMSG, NOTICE
COMMAND_HANDLER(m_privmsg);
COMMAND_HANDLER(m_notice);

// topic.cpp: TOPIC, NAMES, LIST
COMMAND_HANDLER(m_topic);
COMMAND_HANDLER(m_names);
COMMAND_HANDLER(m_list);

// query.cpp: WHO, WHOIS, WHOWAS, ISON, USERHOST, AWAY
COMMAND_HANDLER(m_who);
COMMAND_HANDLER(m_whois);
COMMAND_HANDLER(m_whowas);
COMMAND_HANDLER(m_ison);
COMMAND_HANDLER(m_userhost);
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
COMMAND_HANDLER(m_oper);
COMMAND_HANDLER(m_wallops);
COMMAND_HANDLER(m_operwall);
COMMAND_HANDLER(m_locops);
COMMAND_HANDLER(m_flags);

// control.cpp: server control
COMMAND_HANDLER(m_rehash);
COMMAND_HANDLER(m_restart);
COMMAND_HANDLER(m_die);
COMMAND_HANDLER(m_close);
COMMAND_HANDLER(m_queue);
COMMAND_HANDLER(m_dns);
COMMAND_HANDLER(m_note);

// set.cpp: runtime variables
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
