// The ALLOW and DENY sections: who may connect (the access list conf_allow,
// with password, class and flags), the host denies (conf_deny) and the
// nick, ircname and channel denies (conf/stringdeny), and the K-line and
// G-line permissions these sections also grant or withhold (conf/acl). The
// admission check that uses them is lib/admission. Uses the access lists,
// the addresses (cidr), the classes (for the class name's length), the
// string denies, the permission lists and the section helpers.
#pragma once

#include <cstdint>

#include "conf/conf.h"

struct AccessEntry;
struct ConfNode;

// Flag bit 0 of an ALLOW entry (ae_value).
constexpr int32_t ALLOW_CHECKHOSTNAME = 0x1;

// The reason text of a DENY / K-line / G-line entry (may be null).
const char *deny_entry_reason(const AccessEntry *e);

// The section handlers (see ConfSectionHandler).
int ircdconf_allow_section(IrcdConf *conf, ConfNode *node, const char *section);
int ircdconf_deny_section(IrcdConf *conf, ConfNode *node, const char *section);
