// G-line vote records and their expiry.
#include "gline.h"

#include "match.h"
#include "send.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

Gline *Glines = nullptr;

namespace {

void vote_free(GlineVote *v) {
  support_free(v->gv_nick);
  support_free(v->gv_user);
  support_free(v->gv_host);
  support_free(v->gv_server);
  support_free(v->gv_reason);
  support_free(v);
}

// Does not unlink: the caller has taken the record off Glines first, or has not linked it yet.
void record_free(Gline *g) {
  for (GlineVote *v = g->gl_voters, *next; v; v = next) {
    next = v->gv_next;
    vote_free(v);
  }
  support_free(g->gl_user);
  support_free(g->gl_host);
  support_free(g);
}

} // namespace

// Compares the masks as plain text, so "*" finds the record stored for "*", not one it would cover
// as a wildcard.
Gline *gline_find(const char *user, const char *host) {
  if (!user || !host) return nullptr;
  for (Gline *g = Glines; g; g = g->gl_next)
    if (mycmp(g->gl_user, user) == 0 && mycmp(g->gl_host, host) == 0) return g;
  return nullptr;
}

Gline *gline_new(const char *user, const char *host) {
  auto *g = support_new<Gline>();
  if (!g) return nullptr;
  g->gl_user = support_strdup(user ? user : "*");
  g->gl_host = support_strdup(host ? host : "*");
  if (!g->gl_user || !g->gl_host) {
    record_free(g);
    return nullptr;
  }
  int32_t ttl = vars_int(V_GLINE_TRIGGERED_TIMEOUT);
  g->gl_created = static_cast<int32_t>(Now);
  g->gl_timeout = vars_int(V_GLINE_UNTRIGGERED_TIMEOUT);
  // With Now at 1000 and a ttl of 3600 the ban expires at 4600.
  g->gl_expire = ttl ? static_cast<int32_t>(Now + ttl) : -1;
  // Linked last, so a failed allocation above leaves no partial record on the list.
  g->gl_next = Glines;
  Glines = g;
  return g;
}

GlineVote *gline_vote_add(Gline *g, const char *nick, const char *user, const char *host,
                          const char *server, const char *reason, uint32_t flags) {
  if (!g) return nullptr;
  auto *v = support_new<GlineVote>();
  if (!v) return nullptr;
  v->gv_nick = support_strdup(nick ? nick : "");
  v->gv_user = support_strdup(user ? user : "");
  v->gv_host = support_strdup(host ? host : "");
  v->gv_server = support_strdup(server ? server : "");
  v->gv_reason = support_strdup(reason ? reason : "");
  if (!v->gv_nick || !v->gv_user || !v->gv_host || !v->gv_server || !v->gv_reason) {
    vote_free(v);
    return nullptr;
  }
  v->gv_flags = flags;
  v->gv_next = g->gl_voters;
  g->gl_voters = v;
  return v;
}

void gline_del(Gline *g) {
  // p points at the link leading to the current record, so removing the head needs no special
  // case. A g that is not on the list is left alone, not freed.
  for (Gline **p = &Glines; *p; p = &(*p)->gl_next)
    if (*p == g) {
      *p = g->gl_next;
      record_free(g);
      return;
    }
}

int gline_expire() {
  int removed = 0;
  for (Gline **p = &Glines; *p;) {
    Gline *g = *p;
    // Summed in 64 bits because a late creation time plus the timeout could overflow int32_t.
    // Created at 1000 with 600 seconds, a record stays at 1599 and goes at 1600.
    if (static_cast<int64_t>(g->gl_created) + g->gl_timeout > Now) {
      p = &g->gl_next;
      continue;
    }
    // The notice prints the record's own mask texts, so it has to come before record_free.
    if (!(g->gl_flags & GLINE_TRIGGERED))
      send_to_opers("G-Line for [%s@%s] untriggered for %d seconds -- removing.", g->gl_user,
                    g->gl_host, static_cast<int>(g->gl_timeout));
    *p = g->gl_next;
    record_free(g);
    removed++;
  }
  return removed;
}

void gline_free_all() {
  while (Glines) {
    Gline *g = Glines;
    Glines = g->gl_next;
    record_free(g);
  }
}
