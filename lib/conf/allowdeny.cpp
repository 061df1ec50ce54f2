// The ALLOW and DENY sections.
#include "conf/allowdeny.h"

#include <cstdint>

#include "access.h"
#include "cidr.h"
#include "conf/acl.h"
#include "conf/classes.h"
#include "conf/reader.h"
#include "conf/section.h"
#include "conf/stringdeny.h"
#include "struct.h"
#include "support.h"

namespace {

// Reads an ALLOW or DENY section into local pointers, works out what kind of thing it is about,
// and stores the result in the configuration record. Both handlers run in the same steps: walk the
// child statements, count the kinds found, refuse the section unless there is exactly one, then
// add to an access list, a string deny list or a permission list. A bad statement is complained of
// and skipped while the rest of the section still counts. The texts belong to the nodes and are
// handed on only at the end. A section without a body returns -1, other outcomes 0.
constexpr int DENY_REASONLEN = 200;

// How the single-text keys of both sections are read: an empty text counts
// as missing, and a repeat is complained of first.
constexpr unsigned KEY = CONF_NONEMPTY | CONF_REPEAT_FIRST;
constexpr unsigned CLASS_KEY = CONF_NAME | CONF_REPEAT_FIRST;

// A single-text key whose text must also pass ok, else "invalid <what>
// given" (and the key stays unset).
template <typename Ok> void checked_key(ConfNode *n, const char *&slot, const char *what, Ok ok) {
  // conf_single works on a copy that starts with the current value, so it can notice a repeat,
  // while slot itself changes only after ok has accepted the text. A refused text leaves slot as
  // it was, and a later valid statement can still set it.
  const char *text = slot;
  conf_single(n, text, what, KEY);
  // An unchanged pointer means nothing new was stored. This also keeps ok from being called with
  // the null of an unset key.
  if (text == slot) return; // complained of
  if (ok(text))
    slot = text;
  else
    CONF_COMPLAIN(n, "%s:%i: invalid %s given", what);
}

// Just the verdict of the parser is used; the address and mask are thrown away, and the text
// itself goes on to access_add.
bool address_ok(const char *text) {
  uint32_t a, m;
  return cidr_ip2netmask(text, &a, &m);
}

// An empty text fails here too, since its first character is the terminator.
bool channel_ok(const char *text) { return text[0] == '#' || text[0] == '&'; }

} // namespace

const char *deny_entry_reason(const AccessEntry *e) { return e ? e->ae_text : nullptr; }

int ircdconf_allow_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section for allow");
    return -1;
  }
  const char *host = nullptr, *user = nullptr, *ipaddr = nullptr, *passwd = nullptr,
             *classname = nullptr, *comment = nullptr;
  int32_t flags = 0;
  AclKeys acl;
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    const char *k = n->cn_name;
    if (conf_key_is(k, "hostname"))
      conf_single(n, host, "hostname", KEY);
    else if (conf_key_is(k, "username"))
      conf_single(n, user, "username", KEY);
    else if (conf_key_is(k, "ipaddr"))
      checked_key(n, ipaddr, "ipaddress", address_ok);
    else if (conf_key_is(k, "password"))
      conf_single(n, passwd, "password", KEY);
    else if (conf_key_is(k, "class"))
      conf_single(n, classname, "class", CLASS_KEY);
    else if (conf_key_is(k, "comment"))
      conf_single(n, comment, "comment", KEY);
    else if (conf_key_is(k, "flag"))
      conf_each_value(n, [&](const char *word, ConfNode *at) {
        // An unknown or empty word costs just itself; flags already collected stay set.
        if (!word || !*word)
          CONF_COMPLAIN(at, "%s:%i: no flag given");
        else if (conf_key_is(word, "checkhostname"))
          flags |= ALLOW_CHECKHOSTNAME;
        else
          CONF_COMPLAIN(at, "%s:%i: unknown flag");
      });
    else if (!acl_key(n, &acl))
      CONF_COMPLAIN(n, "%s:%i: unknown option for allow");
  }
  // A host name and an address together describe one client entry and count once. User name,
  // password and class merely narrow it: a section with nothing but a username has nothing to
  // allow.
  const bool client = host || ipaddr;
  // Each kind adds one however many of its keys are given. gline_from_oper with gline_for_mask
  // makes 1 and is accepted; hostname with gline_from_oper makes 2 and the whole section is
  // dropped.
  const int kinds = client + acl.any(ACL_GLINE) + acl.any(ACL_KLINE) + acl.any(ACL_UNKLINE);
  if (kinds == 0) {
    CONF_COMPLAIN_SECTION(node, "%s:%i section has nothing to allow");
    return 0;
  }
  if (kinds > 1) {
    CONF_COMPLAIN_SECTION(node, "%s:%i: only 1 thing to allow can be specified");
    return 0;
  }
  if (client) {
    // Cut to the same length as the names class_new stores, so an overlong name, say of 25
    // characters, is shortened to the same 20 in both places. Without a class key the name is
    // empty.
    char cls[CLASS_NAMELEN + 1];
    support_strncpy(cls, classname ? classname : "", sizeof cls);
    // The -1 stands where DENY passes its expiry, and means there as here that none was set.
    access_add(&conf->conf_allow, user, host, ipaddr, cls, passwd, -1, flags, 0, nullptr,
               comment);
    return 0;
  }
  // The count above was 1 and it was no client, so exactly one kind gets through.
  for (int kind = 0; kind < ACL_KINDS; kind++)
    if (acl.any(kind)) acl_add(conf, kind, acl, 1, node);
  return 0;
}

int ircdconf_deny_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section for deny");
    return -1;
  }
  const char *host = nullptr, *user = nullptr, *ipaddr = nullptr, *nick = nullptr,
             *ircname = nullptr, *channel = nullptr, *reason = nullptr, *comment = nullptr;
  // -1 means no expire key was accepted; valid times are above zero, so the two cannot be
  // confused.
  int64_t expire = -1;
  bool have_expire = false;
  AclKeys acl;
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    const char *k = n->cn_name;
    if (conf_key_is(k, "hostname")) {
      conf_single(n, host, "hostname", KEY);
    } else if (conf_key_is(k, "username")) {
      conf_single(n, user, "username", KEY);
    } else if (conf_key_is(k, "ipaddr")) {
      checked_key(n, ipaddr, "ipaddress", address_ok);
    } else if (conf_key_is(k, "nickname")) {
      conf_single(n, nick, "nickname", KEY);
    } else if (conf_key_is(k, "ircname")) {
      conf_single(n, ircname, "ircname", KEY);
    } else if (conf_key_is(k, "channel")) {
      checked_key(n, channel, "channel", channel_ok);
    } else if (conf_key_is(k, "reason")) {
      conf_single(n, reason, "reason", KEY);
    } else if (conf_key_is(k, "expire")) {
      // have_expire is set only by an accepted value, so a missing or invalid expire does not
      // block a good one after it. The number is taken from the text in 64 bits.
      if (have_expire)
        CONF_COMPLAIN(n, "%s:%i: ignoring extra expire");
      else if (!conf_has_value(n))
        CONF_COMPLAIN(n, "%s:%i: no expire specified");
      else if (conf_number64(n->cn_value) <= 0)
        CONF_COMPLAIN(n, "%s:%i: ignoring invalid expire");
      else {
        expire = conf_number64(n->cn_value);
        have_expire = true;
      }
    } else if (conf_key_is(k, "comment")) {
      conf_single(n, comment, "comment", KEY);
    } else if (conf_key_is(k, "flag")) {
      // DENY has no flags of its own, so each word ends in a complaint, worded differently for an
      // empty one.
      conf_each_value(n, [&](const char *word, ConfNode *at) {
        if (!word || !*word)
          CONF_COMPLAIN(at, "%s:%i: no flag given");
        else
          CONF_COMPLAIN(at, "%s:%i: unknown flag");
      });
    } else if (!acl_key(n, &acl)) {
      // Reached only by names that are no permission key either, because acl_key returns true for
      // its own keys even when it complains.
      CONF_COMPLAIN(n, "%s:%i: unknown option for deny");
    }
  }
  const bool hostdeny = host || ipaddr;
  // As in ALLOW, one section denies one kind of thing: nickname with channel makes 2 and is
  // refused, hostname with ipaddr makes 1.
  const int kinds = hostdeny + (ircname != nullptr) + (nick != nullptr) + (channel != nullptr) +
                    acl.any(ACL_GLINE) + acl.any(ACL_KLINE) + acl.any(ACL_UNKLINE);
  if (kinds == 0) {
    CONF_COMPLAIN_SECTION(node, "%s:%i section has nothing to deny");
    return 0;
  }
  if (kinds > 1) {
    CONF_COMPLAIN_SECTION(node, "%s:%i: only 1 thing to deny can be specified");
    return 0;
  }
  // An entry whose time has passed is dropped silently.
  if (have_expire && expire <= Now && (hostdeny || ircname || nick || channel)) return 0;
  // Filled only when a reason was given, so each use below must test reason first.
  char why[DENY_REASONLEN + 1];
  if (reason) support_strncpy(why, reason, sizeof why);
  if (hostdeny) {
    // The reason travels in the argument where ALLOW passes the password; deny_entry_reason reads
    // it back from the entry.
    access_add(&conf->conf_deny, user, host, ipaddr, nullptr, reason ? why : nullptr, expire, 0, 0,
               nullptr, comment);
    return 0;
  }
  if (ircname || nick || channel) {
    // Exactly one of the three texts is set at this point. The list and the text are chosen by the
    // same tests, so they must be changed together.
    StringDeny **list = ircname ? &conf->conf_ircnamedeny
                        : nick  ? &conf->conf_nickdeny
                                : &conf->conf_chandeny;
    const char *text = ircname ? ircname : nick ? nick : channel;
    // An entry already on the list stays as it is; the later section does not replace its reason
    // or expiry.
    if (stringdeny_find(list, text, Now)) {
      CONF_COMPLAIN_SECTION(node, "%s:%i stringdeny of %s already exists", text);
      return 0;
    }
    // String denies keep a 32-bit time: a later expiry is held at its limit.
    int32_t until = expire > INT32_MAX ? INT32_MAX : static_cast<int32_t>(expire);
    if (reason) stringdeny_add(list, text, why, until, 0);
    return 0;
  }
  // Permission entries hold no time, so an expire key has no effect on them.
  for (int kind = 0; kind < ACL_KINDS; kind++)
    if (acl.any(kind)) acl_add(conf, kind, acl, 0, node);
  return 0;
}
