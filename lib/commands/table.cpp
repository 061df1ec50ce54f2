// The command table: every command of the server in its fixed order, with
// its handler. A row whose handler is null (the comment names the handler to
// come) is a command not built yet: the parser leaves it out of the trie and
// answers it as unknown.
#include "commands/commands.h"
#include "misc/parse.h"

const Command command_table[] = {
    {"SET", m_set},             //  0
    {"PRIVMSG", m_privmsg},     //  1
    {"WHO", m_who},             //  2
    {"WHOIS", m_whois},         //  3
    {"WHOWAS", m_whowas},       //  4
    {"USER", m_user},           //  5
    {"NICK", m_nick},           //  6
    {"SERVER", m_server},       //  7
    {"LIST", m_list},           //  8
    {"TOPIC", m_topic},         //  9
    {"INVITE", m_invite},       // 10
    {"VERSION", m_version},     // 11
    {"QUIT", m_quit},           // 12
    {"SQUIT", m_squit},         // 13
    {"KILL", m_kill},           // 14
    {"INFO", m_info},           // 15
    {"LINKS", m_links},         // 16
    {"STATS", m_stats},         // 17
    {"HELP", m_help},           // 18
    {"ERROR", m_error},         // 19
    {"AWAY", m_away},           // 20
    {"CONNECT", m_connect},     // 21
    {"PING", m_ping},           // 22
    {"PONG", m_pong},           // 23
    {"OPER", m_oper},           // 24
    {"PASS", m_pass},           // 25
    {"WALLOPS", m_wallops},     // 26
    {"TIME", m_time},           // 27
    {"NAMES", m_names},         // 28
    {"ADMIN", m_admin},         // 29
    {"TRACE", m_trace},         // 30
    {"NOTICE", m_notice},       // 31
    {"JOIN", m_join},           // 32
    {"PART", m_part},           // 33
    {"LUSERS", m_lusers},       // 34
    {"MOTD", m_motd},           // 35
    {"MODE", m_mode},           // 36
    {"KICK", m_kick},           // 37
    {"USERHOST", m_userhost},   // 38
    {"ISON", m_ison},           // 39
    {"NOTE", m_note},           // 40
    {"REHASH", m_rehash},       // 41
    {"RESTART", m_restart},     // 42
    {"CLOSE", m_close},         // 43
    {"SVINFO", m_svinfo},       // 44
    {"SJOIN", m_sjoin},         // 45
    {"DIE", m_die},             // 46
    {"DNS", m_dns},             // 47
    {"GLINE", m_gline},         // 48
    {"ENCAP", m_encap},         // 49
    {"OPERWALL", m_operwall},   // 50
    {"KLINE", m_kline},         // 51
    {"QUEUE", m_queue},         // 52
    {"FLAGS", m_flags},         // 53
    {"IPHASH", iphash_command}, // 54
    {"CAPAB", m_capab},         // 55
    {"REJECTHOLD", m_rejecthold}, // 56
    {"LOCOPS", m_locops},       // 57
    {"UNKLINE", m_unkline},     // 58
    {nullptr, nullptr},
};
