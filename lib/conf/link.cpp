// The LINK (CONNECT, SERVER) section, the table of server links (with its
// order, which a lost link changes) and the background address lookups of
// their host names.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "conf/classes.h"
#include "conf/conf.h"
#include "conf/reader.h"
#include "conf/section.h"
#include "list.h"
#include "match.h"
#include "res.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "tls.h"

// Reads link blocks into the list of server links, resolves their host names in the background and
// reorders the list as links come and go. A block with a dotted address is usable at once; the
// others wait until servlink_lookups starts a request and lookup_done stores the answer.
// LINK_LOOKUP and lk_lookup are set and cleared together and mark a block with a request pending.
// The resolver holds a pointer to the block meanwhile, so a block must be released through
// link_free, which cancels the request first.
int64_t Autoconncheck;

namespace {

// Accepts a plain IPv4 address only and leaves *addr unchanged otherwise. The result is in host
// order, as the record keeps it.
bool dotted(const char *text, uint32_t *addr) {
  in_addr in;
  if (!text || inet_pton(AF_INET, text, &in) != 1) return false;
  *addr = ntohl(in.s_addr);
  return true;
}

// Drops only the bookkeeping: takes the entry off the request list, frees it and clears the flag.
// The resolver's request must already be finished or cancelled by the caller.
void lookup_forget(LinkConf *lk) {
  DnsLookup *d = lk->lk_lookup;
  if (!d) return;
  ircdres_reqlist_del(d);
  support_free(d);
  lk->lk_lookup = nullptr;
  lk->lk_flags &= ~LINK_LOOKUP;
}

// Answer (or failure) of a link's address lookup. The resolver frees the
// request itself after this returns; the host entry is ours.
void lookup_done(ResState *, ResAnswer *answer, void *arg) {
  LinkConf *lk = static_cast<LinkConf *>(arg);
  // The resolver frees this request on its own, so the pointer is dropped before the entry holding
  // it goes away.
  if (lk->lk_lookup) lk->lk_lookup->dns_request = nullptr;
  lookup_forget(lk);
  hostent *h = answer ? answer->ans_host : nullptr;
  // Only a four-byte IPv4 address is taken. On failure lk_ipaddr stays CONF_NOADDR and the flag is
  // already clear, so the next servlink_lookups tries this block again.
  if (h && h->h_length == 4 && h->h_addr_list && h->h_addr_list[0]) {
    uint32_t net;
    memcpy(&net, h->h_addr_list[0], 4);
    lk->lk_ipaddr = ntohl(net);
  } else {
    send_to_opers("Lookup of %s for \"link %s\" conf entry failed", lk->lk_host, lk->lk_name);
  }
  support_free(h);
}

void link_free(LinkConf *lk) {
  if (lk->lk_lookup) {
    // The request carries lk as its callback argument. Left running, it would later call
    // lookup_done on freed memory, so it is deleted before the block.
    ResRequest *req = lk->lk_lookup->dns_request;
    lk->lk_lookup->dns_request = nullptr;
    if (req) ircdres_request_del(req, 0);
    lookup_forget(lk);
  }
  support_free(lk->lk_name);
  support_free(lk->lk_username);
  support_free(lk->lk_host);
  support_free(lk->lk_cpasswd);
  support_free(lk->lk_npasswd);
  stringlist_free(&lk->lk_hubmasks);
  stringlist_free(&lk->lk_leafmasks);
  support_free(lk);
}

// A yes/no key (also on/off) that sets or clears bit of flags.
void yes_no_key(ConfNode *n, uint32_t *flags, uint32_t bit) {
  // Any other word, or no value, is complained about and leaves the bit as it was.
  const char *v = n->cn_value;
  if (v && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0))
    *flags |= bit;
  else if (v && (strcasecmp(v, "no") == 0 || strcasecmp(v, "off") == 0))
    *flags &= ~bit;
  else
    CONF_COMPLAIN(n, "%s:%i: 'yes' or 'no' required");
}

} // namespace

int ircdconf_link_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section of options");
    return -1;
  }
  // The name may stand in the block's header or in a name key inside it. These pointers refer to
  // the nodes' own text; servlink_add makes the copies.
  const char *name = node->cn_value && *node->cn_value ? node->cn_value : nullptr;
  const char *host = nullptr, *user = nullptr, *cpass = nullptr, *npass = nullptr;
  const char *cls = nullptr;
  uint32_t bindip = CONF_NOADDR, flags = 0;
  int32_t port = 6667, hostmask = 0;
  Stringlist *hubs = nullptr, *leaves = nullptr;
  ConfNode *fingerprint = nullptr;

  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    const char *key = n->cn_name;
    if (conf_key_is(key, "name", "server")) {
      conf_single(n, name, "server name", CONF_NAME);
    } else if (conf_key_is(key, "hostname", "host")) {
      conf_single(n, host, "hostname");
    } else if (conf_key_is(key, "bindip")) {
      uint32_t a;
      if (!n->cn_value)
        CONF_COMPLAIN(n, "%s:%i: no ipaddress given");
      else if (!dotted(n->cn_value, &a))
        CONF_COMPLAIN(n, "%s:%i: invalid ipaddress given");
      else
        bindip = a;
    } else if (conf_key_is(key, "username")) {
      conf_single(n, user, "username");
    } else if (conf_key_is(key, "cpasswd", "send_password")) {
      conf_single(n, cpass, "cpasswd");
    } else if (conf_key_is(key, "npasswd", "accept_password")) {
      conf_single(n, npass, "npasswd");
    } else if (conf_key_is(key, "class")) {
      conf_single(n, cls, "class", CONF_NAME);
    } else if (conf_key_is(key, "port")) {
      // The range test comes before the later cast to 16 bits, which would turn 65537 into 1. A
      // refused value keeps the earlier port, 6667 if none was given.
      if (!n->cn_value)
        CONF_COMPLAIN(n, "%s:%i: no port specified");
      else if (n->cn_number < 1 || n->cn_number > 65535)
        CONF_COMPLAIN(n, "%s:%i: ignoring invalid port");
      else
        port = n->cn_number;
    } else if (conf_key_is(key, "hostmask")) {
      // Zero is a valid count, so the text itself must be checked to be a number. The first
      // nonzero count is kept: 2 followed by 3 stays 2.
      if (!n->cn_value)
        CONF_COMPLAIN(n, "%s:%i: no hostmask specified");
      else if (!conf_is_number(n->cn_value) || n->cn_number < 0)
        CONF_COMPLAIN(n, "%s:%i: ignoring invalid hostmask");
      else if (hostmask)
        CONF_COMPLAIN(n, "%s:%i: ignoring extra hostmask");
      else
        hostmask = n->cn_number;
    } else if (conf_key_is(key, "hub", "hub_mask")) {
      // The masks gather in lists owned by this function until servlink_add succeeds. Every exit
      // before that has to free them.
      conf_each_value(n, [&](const char *v, ConfNode *at) {
        if (!v) return CONF_COMPLAIN(at, "%s:%i: no hub mask given");
        stringlist_add(&hubs, v);
      });
    } else if (conf_key_is(key, "leaf", "leaf_mask")) {
      conf_each_value(n, [&](const char *v, ConfNode *at) {
        if (!v) return CONF_COMPLAIN(at, "%s:%i: no leaf mask given");
        stringlist_add(&leaves, v);
      });
    } else if (conf_key_is(key, "flag")) {
      conf_each_value(n, [&](const char *v, ConfNode *at) {
        if (!v) return CONF_COMPLAIN(at, "%s:%i: no flag given");
        if (strcasecmp(v, "autoconn") == 0)
          flags |= LINK_AUTOCONN;
        else if (strcasecmp(v, "hidehostname") == 0)
          flags |= LINK_HIDEHOST;
        else
          CONF_COMPLAIN(at, "%s:%i: unknown flag");
      });
    } else if (conf_key_is(key, "tls")) {
      // The link runs over TLS: outgoing connects start a TLS session and
      // check the peer's certificate; incoming links must arrive on a TLS port.
      yes_no_key(n, &flags, LINK_TLS);
    } else if (conf_key_is(key, "fingerprint")) {
      // The SHA-256 fingerprint of the peer's certificate, instead of (or
      // besides) a certificate that verifies against the CA file.
      if (!n->cn_value || !*n->cn_value)
        CONF_COMPLAIN(n, "%s:%i: no fingerprint given");
      else if (fingerprint)
        CONF_COMPLAIN(n, "%s:%i: ignoring extra fingerprint");
      else
        fingerprint = n;
    } else if (conf_key_is(key, "autoconn")) {
      yes_no_key(n, &flags, LINK_AUTOCONN);
    } else {
      CONF_COMPLAIN(n, "%s:%i: unknown option for link");
    }
  }

  if (!name) CONF_COMPLAIN(node, "%s:%i: no server name specified");
  // Handled after the loop because the pin is stored under the server name, which may come later
  // in the block than the fingerprint.
  if (fingerprint && name && host) {
    if (tls_pin_add(name, fingerprint->cn_value) < 0) {
      CONF_COMPLAIN(fingerprint, "%s:%i: invalid fingerprint (64 hex digits of SHA-256)");
      // A pin that cannot be checked must not leave the link open to anyone
      // with a certificate: without it the link is not made.
      stringlist_free(&hubs);
      stringlist_free(&leaves);
      return 0;
    }
    // A fingerprint can only be compared within TLS, so it turns TLS on even if the block says tls
    // no.
    flags |= LINK_TLS;
  }
  if (!host) {
    CONF_COMPLAIN_SECTION(node, "%s:%i: section has no hostname");
  } else if (servlink_add(&conf->conf_links, name, host, user, cpass, npass, hostmask,
                          static_cast<uint16_t>(port), flags, hubs, leaves, cls,
                          bindip) == 0) {
    return 0;
  }
  // Reached when the host is missing or servlink_add failed, for example for want of a name. In
  // both cases the lists still belong to this function.
  stringlist_free(&hubs);
  stringlist_free(&leaves);
  return 0;
}

int servlink_add(LinkConf **list, const char *name, const char *host,
                 const char *username, const char *cpasswd, const char *npasswd,
                 int32_t hostmask, uint16_t port, uint32_t flags, Stringlist *hubmasks,
                 Stringlist *leafmasks, const char *classname, uint32_t bindip) {
  if (!list || !name || !host) return -EINVAL;
  LinkConf *lk = support_new<LinkConf>();
  if (!lk) return -ENOMEM;
  lk->lk_name = support_strdup(name);
  lk->lk_host = support_strdup(host);
  lk->lk_username = support_strdup(username);
  lk->lk_cpasswd = support_strdup(cpasswd);
  lk->lk_npasswd = support_strdup(npasswd);
  // A null copy is an error only where a text was given, since the user name and both passwords
  // are optional.
  if (!lk->lk_name || !lk->lk_host || (username && !lk->lk_username) ||
      (cpasswd && !lk->lk_cpasswd) || (npasswd && !lk->lk_npasswd)) {
    link_free(lk); // the mask lists are not attached yet
    return -ENOMEM;
  }
  lk->lk_bindip = bindip;
  // A host name leaves the address unknown, which is what makes servlink_lookups pick the block
  // up.
  if (!dotted(host, &lk->lk_ipaddr)) lk->lk_ipaddr = CONF_NOADDR;
  lk->lk_port = port;
  lk->lk_hostmask = hostmask;
  // A new block has no request pending. With the flag set by a caller, servlink_lookups and
  // servlink_find would both pass it over.
  lk->lk_flags = flags & ~LINK_LOOKUP;
  support_strncpy(lk->lk_class, classname, sizeof lk->lk_class);
  // The lists are attached only after the last step that can fail, so an error never frees what
  // the caller still owns.
  lk->lk_hubmasks = hubmasks;
  lk->lk_leafmasks = leafmasks;
  ilist_add<LinkConf, &LinkConf::lk_prev, &LinkConf::lk_next>(list, lk);
  return 0;
}

void servlink_clear(LinkConf **list) {
  if (list) ilist_clear<LinkConf, &LinkConf::lk_next>(list, link_free);
}

LinkConf *servlink_find(const char *name, Client *client) {
  if (!name || !client) return nullptr;
  for (LinkConf *lk = _ircd_conf.conf_links; lk; lk = lk->lk_next) {
    // Several blocks may share a name with different hosts, so a wrong address moves on to the
    // next block instead of ending the search.
    if (mycmp(lk->lk_name, name) != 0 || (lk->lk_flags & LINK_LOOKUP)) continue;
    if (lk->lk_ipaddr != CONF_NOADDR && lk->lk_ipaddr == client->c_ipaddr) return lk;
  }
  return nullptr;
}

void servlink_rotate(LinkConf *link) {
  if (!link) return;
  LinkConf **head = &_ircd_conf.conf_links;
  bool listed = false;
  LinkConf *last = nullptr;
  // One walk finds the tail and confirms that the block is really in this list; unlinking a
  // stranger would damage the links.
  for (LinkConf *lk = *head; lk; lk = lk->lk_next) {
    if (lk == link) listed = true;
    last = lk;
  }
  if (!listed) return;
  ConnClass *cls = nullptr;
  // The class is looked up even when the block is already last and does not move. If the name is
  // not found, the previous pointer stays.
  if (class_find(&_ircd_conf.conf_classes, link->lk_class, &cls) == 0) link->lk_classptr = cls;
  if (last == link) return;
  ilist_del<LinkConf, &LinkConf::lk_prev, &LinkConf::lk_next>(head, link);
  last->lk_next = link;
  link->lk_prev = last;
  link->lk_next = nullptr;
}

void servlink_reset_by_name(const char *name, bool long_lived) {
  LinkConf **head = &_ircd_conf.conf_links;
  int count = 0;
  for (LinkConf *lk = *head; lk; lk = lk->lk_next) count++;
  LinkConf *matched[64];
  int n = 0;
  // The matches are collected before anything moves. Moving blocks to the end during the walk
  // would bring the same ones up again.
  for (LinkConf *lk = *head; lk && n < 64; lk = lk->lk_next) {
    bool same = long_lived ? strcmp(lk->lk_name, name) == 0 : mycmp(lk->lk_name, name) == 0;
    if (same) matched[n++] = lk;
  }
  for (int i = 0; i < n; i++) {
    LinkConf *lk = matched[i];
    lk->lk_lastconnect = 0;
    if (long_lived) {
      // Each block goes to the front in turn, so blocks of one name end up in reverse: A1, B, A2
      // becomes A2, A1, B.
      ilist_del<LinkConf, &LinkConf::lk_prev, &LinkConf::lk_next>(head, lk);
      ilist_add<LinkConf, &LinkConf::lk_prev, &LinkConf::lk_next>(head, lk);
    } else if (count > 1 && Now - lk->lk_established < 600) {
      servlink_rotate(lk);
    }
  }
}

void servlink_lookups() {
  ResState *res = Ircd_res;
  for (LinkConf *lk = _ircd_conf.conf_links; lk; lk = lk->lk_next) {
    // Blocks with a known address or a request already running are skipped, so repeated calls do
    // not start a second lookup.
    if (lk->lk_ipaddr != CONF_NOADDR || (lk->lk_flags & LINK_LOOKUP)) continue;
    DnsLookup *d = support_new<DnsLookup>();
    int r = d ? ircdres_gethostbyname(res, lk->lk_host, lookup_done, lk, nullptr,
                                      &d->dns_request)
              : -ENOMEM;
    // Only this result means that the answer will come later through lookup_done. The block then
    // takes over d, and the flag is set along with it.
    if (r == -EINPROGRESS) {
      d->dns_started = d->dns_sent = static_cast<int32_t>(Now);
      lk->lk_lookup = d;
      lk->lk_flags |= LINK_LOOKUP;
      lk->lk_lookup_time = Now;
      ircdres_reqlist_add(d);
      continue;
    }
    // The request did not start, so d was never attached to the block and is freed here. The flag
    // stays clear and a later call can try again.
    support_free(d);
    send_to_opers("Lookup of %s for \"link %s\" conf entry failed: %s", lk->lk_host,
                  lk->lk_name, strerror(r < 0 ? -r : r));
  }
}

const char *conf_myname_for_link(const char *name, int count, char *buffer) {
  // Counts outside 1 to 5 show the full name, as does a name with fewer dots than count.
  if (!name || !buffer || count <= 0 || count >= 6) return name;
  const char *dot = nullptr;
  // The search starts at the second character, so a leading dot does not count as a label. For
  // irc.eu.example.net and count 2, the dots found are those before eu and before example, giving
  // *.example.net.
  const char *from = name[0] ? name + 1 : name;
  for (int i = 0; i < count; i++) {
    dot = strchr(from, '.');
    if (!dot) return name;
    from = dot + 1;
  }
  buffer[0] = '*';
  // The star takes one of the buffer's 66 characters, which leaves 65 for the rest with its
  // terminator.
  support_strncpy(buffer + 1, dot, 65);
  return buffer;
}
