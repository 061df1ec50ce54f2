// The command table: every command of the server in its fixed order, with
// its handler. A row whose handler is null (the comment names the handler to
// come) is a command not built yet: the parser leaves it out of the trie and
// answers it as unknown.
#include "commands/commands.h"
#include "misc/parse.h"

const Command command_table[] = {
    {"SET", nullptr},           //  0 m_set
    {"PRIVMSG", m_privmsg},     //  1
    {"WHO", m_who},             //  2
    {"WHOIS", m_whois},         //  3
    {"WHOWAS", m_whowas},       //  4
    {"USER", nullptr},          //  5 m_user
    {"NICK", nullptr},          //  6 m_nick
    {"SERVER", nullptr},        //  7 m_server
    {"LIST", m_list},           //  8
    {"TOPIC", m_topic},         //  9
    {"INVITE", m_invite},       // 10
    {"VERSION", nullptr},       // 11 m_version
    {"QUIT", nullptr},          // 12 m_quit
    {"SQUIT", nullptr},         // 13 m_squit
    {"KILL", nullptr},          // 14 m_kill
    {"INFO", nullptr},          // 15 m_info
    {"LINKS", nullptr},         // 16 m_links
    {"STATS", nullptr},         // 17 m_stats
    {"HELP", nullptr},          // 18 m_help
    {"ERROR", nullptr},         // 19 m_error
    {"AWAY", m_away},           // 20
    {"CONNECT", nullptr},       // 21 m_connect
    {"PING", m_ping},           // 22
    {"PONG", m_pong},           // 23
    {"OPER", nullptr},          // 24 m_oper
    {"PASS", nullptr},          // 25 m_pass
    {"WALLOPS", nullptr},       // 26 m_wallops
    {"TIME", nullptr},          // 27 m_time
    {"NAMES", m_names},         // 28
    {"ADMIN", nullptr},         // 29 m_admin
    {"TRACE", nullptr},         // 30 m_trace
    {"NOTICE", m_notice},       // 31
    {"JOIN", m_join},           // 32
    {"PART", m_part},           // 33
    {"LUSERS", nullptr},        // 34 m_lusers
    {"MOTD", nullptr},          // 35 m_motd
    {"MODE", m_mode},           // 36
    {"KICK", m_kick},           // 37
    {"USERHOST", m_userhost},   // 38
    {"ISON", m_ison},           // 39
    {"NOTE", nullptr},          // 40 m_note
    {"REHASH", nullptr},        // 41 m_rehash
    {"RESTART", nullptr},       // 42 m_restart
    {"CLOSE", nullptr},         // 43 m_close
    {"SVINFO", nullptr},        // 44 m_svinfo
    {"SJOIN", nullptr},         // 45 m_sjoin
    {"DIE", nullptr},           // 46 m_die
    {"DNS", nullptr},           // 47 m_dns
    {"GLINE", nullptr},         // 48 m_gline
    {"ENCAP", nullptr},         // 49 m_encap
    {"OPERWALL", nullptr},      // 50 m_operwall
    {"KLINE", nullptr},         // 51 m_kline
    {"QUEUE", nullptr},         // 52 m_queue
    {"FLAGS", nullptr},         // 53 m_flags
    {"IPHASH", iphash_command}, // 54
    {"CAPAB", nullptr},         // 55 m_capab
    {"REJECTHOLD", m_rejecthold}, // 56
    {"LOCOPS", nullptr},        // 57 m_locops
    {"UNKLINE", nullptr},       // 58 m_unkline
    {nullptr, nullptr},
};
