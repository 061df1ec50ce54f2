// The command table: every command of the server in its fixed order, with
// its handler and who may use it (CommandLevel in misc/parse.h: the parser
// checks it, the handlers do not). A row whose handler is null is a command
// not built yet: the parser leaves it out of the trie and answers it as
// unknown.
#include "commands/commands.h"
#include "commands/query.h"
#include "conf/conf.h"
#include "misc/parse.h"

// Maps each command name to the function that runs it, together with the level, operator flag,
// numeric and penalty that go with it. Fields are filled by position, so a row that sets a late
// one must spell out those before it: USERHOST gives 0 and 451 just to reach PRESENCE_PENALTY.
// Rows at CMD_OPER_PRIV also name the OPFLAG_ privilege they need. The level is not the whole
// check: TOPICTS is CMD_ANY, yet m_topicts ignores it unless it came over a server link, and
// m_trace shows operators more. The trailing numbers are positions from zero, and the all-null row
// must stay last.
const Command command_table[] = {
    {"SET", m_set},                                                     //  0
    {"PRIVMSG", m_privmsg, CMD_REGISTERED},                             //  1
    {"WHO", m_who, CMD_REGISTERED},                                     //  2
    {"WHOIS", m_whois, CMD_REGISTERED},                                 //  3
    {"WHOWAS", m_whowas, CMD_REGISTERED},                               //  4
    {"USER", m_user},                                                   //  5
    {"NICK", m_nick},                                                   //  6
    {"SERVER", m_server},                                               //  7
    {"LIST", m_list},                                                   //  8
    {"TOPIC", m_topic, CMD_REGISTERED},                                 //  9
    {"INVITE", m_invite, CMD_REGISTERED},                               // 10
    {"VERSION", m_version},                                             // 11
    {"QUIT", m_quit},                                                   // 12
    {"SQUIT", m_squit, CMD_OPER, 0, 481},                               // 13
    {"KILL", m_kill, CMD_REGISTERED},                                   // 14
    {"INFO", m_info, CMD_REGISTERED},                                   // 15
    {"LINKS", m_links, CMD_REGISTERED},                                 // 16
    {"STATS", m_stats, CMD_REGISTERED},                                 // 17
    {"HELP", m_help, CMD_REGISTERED},                                   // 18
    {"ERROR", m_error},                                                 // 19
    {"AWAY", m_away, CMD_REGISTERED},                                   // 20
    {"CONNECT", m_connect, CMD_OPER, 0, 481},                           // 21
    {"PING", m_ping},                                                   // 22
    {"PONG", m_pong},                                                   // 23
    {"OPER", m_oper, CMD_REGISTERED},                                   // 24
    {"PASS", m_pass},                                                   // 25
    {"WALLOPS", m_wallops, CMD_REGISTERED},                             // 26
    {"TIME", m_time, CMD_REGISTERED},                                   // 27
    {"NAMES", m_names, CMD_REGISTERED},                                 // 28
    {"ADMIN", m_admin, CMD_REGISTERED},                                 // 29
    {"TRACE", m_trace, CMD_REGISTERED},                                 // 30
    {"NOTICE", m_notice, CMD_REGISTERED},                               // 31
    {"JOIN", m_join, CMD_REGISTERED},                                   // 32
    {"PART", m_part, CMD_REGISTERED},                                   // 33
    {"LUSERS", m_lusers, CMD_REGISTERED},                               // 34
    {"MOTD", m_motd, CMD_REGISTERED},                                   // 35
    {"MODE", m_mode, CMD_REGISTERED},                                   // 36
    {"KICK", m_kick, CMD_REGISTERED},                                   // 37
    {"USERHOST", m_userhost, CMD_REGISTERED, 0, 451, PRESENCE_PENALTY}, // 38
    {"ISON", m_ison, CMD_REGISTERED, 0, 451, PRESENCE_PENALTY},         // 39
    {"NOTE", m_note},                                                   // 40
    {"REHASH", m_rehash, CMD_OPER_PRIV, OPFLAG_CANREHASH},              // 41
    {"RESTART", m_restart, CMD_OPER_PRIV, OPFLAG_CANRESTART, 481},      // 42
    {"CLOSE", m_close, CMD_OPER},                                       // 43
    {"SVINFO", m_svinfo},                                               // 44
    {"SJOIN", m_sjoin},                                                 // 45
    {"DIE", m_die, CMD_OPER_PRIV, OPFLAG_CANDIE},                       // 46
    {"DNS", m_dns},                                                     // 47
    {"GLINE", m_gline, CMD_OPER, 0, 481},                               // 48
    {"ENCAP", m_encap},                                                 // 49
    {"OPERWALL", m_operwall, CMD_REGISTERED},                           // 50
    {"KLINE", m_kline, CMD_OPER_PRIV, OPFLAG_CANKLINE, 481},            // 51
    {"QUEUE", m_queue, CMD_OPER},                                       // 52
    {"FLAGS", m_flags, CMD_REGISTERED},                                 // 53
    {"IPHASH", iphash_command, CMD_OPER},                               // 54
    {"CAPAB", m_capab},                                                 // 55
    {"REJECTHOLD", m_rejecthold, CMD_OPER},                             // 56
    {"LOCOPS", m_locops, CMD_REGISTERED},                               // 57
    {"UNKLINE", m_unkline, CMD_OPER_PRIV, OPFLAG_CANUNKLINE, 481},      // 58
    {"TOPICTS", m_topicts, CMD_ANY, 0, 451, COMMAND_PENALTY, true},     // 59
    {nullptr, nullptr},
};
