// The configuration record itself, and its ADMIN and GLOBAL sections:
// administrative lines, server name and description, name servers.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "conf/conf.h"
#include "conf/reader.h"
#include "conf/section.h"
#include "support.h"
#include "tls.h"

// Holds the one configuration record and fills its administrative and global parts from parsed
// statements. Each section handler refuses a statement without a body, then walks the children,
// complaining about a bad one and carrying on with the next. Texts are copied, so the record owns
// its strings and does not depend on the nodes afterwards. TLS file names are passed straight to
// the TLS module instead of being kept in the record.
IrcdConf _ircd_conf;

namespace {

// "a.b.c.d" or "a.b.c.d:port" into sa (network order); false when malformed.
bool parse_nameserver(const char *text, sockaddr_in *sa) {
  char addr[32];
  const char *colon = strchr(text, ':');
  size_t n = colon ? static_cast<size_t>(colon - text) : strlen(text);
  if (n == 0 || n >= sizeof addr) return false;
  memcpy(addr, text, n);
  addr[n] = '\0';
  unsigned long port = 53;
  if (colon) {
    const char *p = colon + 1;
    if (!*p) return false;
    // strtoul would accept a sign or leading blanks, so only digits are let through. An empty
    // port, port 0, values above 65535 and more than five digits are refused.
    for (const char *q = p; *q; q++)
      if (*q < '0' || *q > '9') return false;
    port = strtoul(p, nullptr, 10);
    if (port == 0 || port > 65535 || strlen(p) > 5) return false;
  }
  in_addr in;
  if (inet_pton(AF_INET, addr, &in) != 1) return false;
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_addr = in;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

void add_nameserver(IrcdConf *conf, ConfNode *n) {
  sockaddr_in sa;
  if (!parse_nameserver(n->cn_value, &sa)) {
    CONF_COMPLAIN(n, "%s:%i: invalid name server: %s", n->cn_value);
    return;
  }
  // The same address with a different port is a separate server; only an equal pair is a
  // duplicate.
  for (int i = 0; i < conf->conf_nnameservers; i++) {
    const sockaddr_in &o = conf->conf_nameservers[i];
    if (o.sin_addr.s_addr == sa.sin_addr.s_addr && o.sin_port == sa.sin_port) {
      CONF_COMPLAIN(n, "%s:%i: duplicate name server: %s", n->cn_value);
      return;
    }
  }
  // The count and pointer change only after the array has grown, so when memory runs out the
  // servers already listed stay valid.
  auto *grown = static_cast<sockaddr_in *>(support_realloc(
      conf->conf_nameservers, sizeof(sockaddr_in) * (conf->conf_nnameservers + 1)));
  if (!grown) return;
  grown[conf->conf_nnameservers++] = sa;
  conf->conf_nameservers = grown;
}

void set_text(char **field, const char *value) {
  // The copy is made before the old text is freed, so a failed allocation keeps the previous
  // value.
  char *copy = support_strdup(value);
  if (!copy) return;
  support_free(*field);
  *field = copy;
}

} // namespace

void ircdconf_admin_clear(IrcdConf *conf) {
  if (!conf->conf_admin) return;
  for (char **l = conf->conf_admin; *l; l++) support_free(*l);
  support_free(conf->conf_admin);
  conf->conf_admin = nullptr;
}

void ircdconf_nameservers_clear(IrcdConf *conf) {
  support_free(conf->conf_nameservers);
  conf->conf_nameservers = nullptr;
  conf->conf_nnameservers = 0;
}

int ircdconf_admin_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section for admin");
    return -1;
  }
  // A later ADMIN section replaces the lines of an earlier one instead of adding to them.
  ircdconf_admin_clear(conf);
  size_t count = 0;
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) count++;
  char **lines = static_cast<char **>(support_malloc((count + 1) * sizeof(char *)));
  if (!lines) return 0;
  size_t i = 0;
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    // Each child's name is itself the line of text; its value is not used. A line that cannot be
    // copied is skipped without leaving a gap, because a null in the middle would end the list
    // early for its readers.
    const char *text = n->cn_name;
    while (*text == ' ' || *text == '\t') text++;
    char *copy = support_strdup(text);
    if (copy) lines[i++] = copy;
  }
  lines[i] = nullptr;
  conf->conf_admin = lines;
  return 0;
}

int ircdconf_global_section(IrcdConf *conf, ConfNode *node, const char *) {
  if (!config_has_body(node)) {
    CONF_COMPLAIN(node, "%s:%i: no section for global");
    return -1;
  }
  for (ConfNode *n = node->cn_children; n; n = n->cn_next) {
    // The first name stays: once conf_servername is set, further ones are ignored without a
    // complaint. For info, by contrast, the last one given wins.
    if (strcasecmp(n->cn_name, "name") == 0) {
      if (!n->cn_value || !*n->cn_value)
        CONF_COMPLAIN(n, "%s:%i No name given");
      else if (!conf->conf_servername)
        conf->conf_servername = support_strdup(n->cn_value);
    } else if (strcasecmp(n->cn_name, "info") == 0) {
      if (!n->cn_value)
        CONF_COMPLAIN(n, "%s:%i No info given");
      else
        set_text(&conf->conf_info, n->cn_value);
    } else if (strcasecmp(n->cn_name, "tls_certificate") == 0 ||
               strcasecmp(n->cn_name, "tls_key") == 0 || strcasecmp(n->cn_name, "tls_ca") == 0) {
      // Certificate and key for TLS ports (the key may sit in the certificate
      // file), and the CA file that verifies the servers we link to.
      if (!n->cn_value || !*n->cn_value)
        CONF_COMPLAIN(n, "%s:%i: no file given");
      else if (strcasecmp(n->cn_name, "tls_certificate") == 0)
        tls_set_files(n->cn_value, nullptr, nullptr);
      else if (strcasecmp(n->cn_name, "tls_key") == 0)
        tls_set_files(nullptr, n->cn_value, nullptr);
      else
        tls_set_files(nullptr, nullptr, n->cn_value);
    } else if (strcasecmp(n->cn_name, "nameserver") == 0) {
      if (!n->cn_value)
        CONF_COMPLAIN(n, "%s:%i No nameserver given");
      else
        add_nameserver(conf, n);
    } else {
      CONF_COMPLAIN(n, "%s:%i: unknown option");
    }
  }
  // Runs after all options, so conf_info gets a text even when the section gave none or an empty
  // one.
  if (!conf->conf_info || !*conf->conf_info) set_text(&conf->conf_info, "No information specified");
  return 0;
}
