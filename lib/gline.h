// G-line vote records: one record per user@host mask that operators voted
// to ban network-wide, with the votes cast for it, newest first. A record
// is created by its first vote, turns into a ban (a K-line of this server)
// once enough votes were accepted, and is dropped GLINE_UNTRIGGERED_TIMEOUT
// seconds after its first vote, triggered or not.
//
// The records are plain heap records (support_malloc) and the list head
// crosses a library reload in the hand-off record.
//
// Reading the list (for STATS G and the like):
//   for (Gline *g = Glines; g; g = g->gl_next)
//     for (GlineVote *v = g->gl_voters; v; v = v->gv_next) ...
// Uses match, send, struct, support and vars.
#pragma once

#include <cstdint>
#include <type_traits>

// gl_flags
constexpr uint32_t GLINE_TRIGGERED = 0x1;
// gv_flags
constexpr uint32_t GLINE_VOTE_REFUSED = 0x1; // refused by the permission list

// One vote. Every text is a heap copy owned by the vote.
struct GlineVote {
  char *gv_nick;
  char *gv_user;
  char *gv_host;
  char *gv_server;
  char *gv_reason;
  uint32_t gv_flags; // GLINE_VOTE_*
  GlineVote *gv_next;
};

struct Gline {
  char *gl_user;       // user mask
  char *gl_host;       // host mask, address or CIDR block
  int32_t gl_expire;   // expiry of the ban once triggered; -1 = permanent
  uint32_t gl_flags;   // GLINE_TRIGGERED
  int32_t gl_created;  // time of the first vote
  int32_t gl_timeout;  // lifetime of the record in seconds
  int32_t gl_votes;    // accepted votes
  GlineVote *gl_voters; // newest first
  Gline *gl_next;       // next record of Glines
};

static_assert(std::is_trivially_copyable_v<Gline> && std::is_trivially_copyable_v<GlineVote>,
              "G-line records are handed from one library build to the next");

// Every record, newest first.
extern Gline *Glines;

// The record whose masks equal user and host (compared without case), or
// null.
Gline *gline_find(const char *user, const char *host);
// A new record at the head of Glines: created now, with the lifetime
// GLINE_UNTRIGGERED_TIMEOUT and the ban expiry Now + GLINE_TRIGGERED_TIMEOUT
// (-1 when that variable is 0). Null when memory runs out.
Gline *gline_new(const char *user, const char *host);
// A vote at the head of the record's votes (texts copied; a null text is
// stored as ""). The count gl_votes is the caller's. Null when memory runs
// out.
GlineVote *gline_vote_add(Gline *g, const char *nick, const char *user, const char *host,
                          const char *server, const char *reason, uint32_t flags);
// Unlink one record from Glines and free it with its votes.
void gline_del(Gline *g);
// The periodic expiry: every record whose gl_created + gl_timeout is at or
// before Now is freed; the operators are told of each one that never
// triggered ("G-Line for [%s@%s] untriggered for %d seconds -- removing.").
// The number of records removed.
int gline_expire();
// Free every record (tests, and a server that ends).
void gline_free_all();
