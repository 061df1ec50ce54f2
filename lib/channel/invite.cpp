// Invitations a client holds, kept by channel name.
#include "channel/channel.h"

#include <strings.h>

#include "support.h"

// Manages a client's list of invitations, each holding its own copy of the channel name, so an
// entry can outlive the channel record. Every removal goes through free_invite, which keeps list
// and count in step.
Invite *find_invite(const Channel *chptr, const Client *c) {
  for (Invite *i = c->c_invites; i; i = i->inv_next)
    if (!strcasecmp(i->inv_chname, chptr->ch_name)) return i;
  return nullptr;
}

static void free_invite(Client *c, Invite *i) {
  del_invite_from_list(&c->c_invites, i);
  c->c_ninvites--;
  support_free(i->inv_chname);
  support_free(i);
}

void add_invite(Channel *chptr, Client *c) {
  if (find_invite(chptr, c)) return;
  auto *inv = support_new<Invite>();
  if (!inv) return;
  inv->inv_chname = support_strdup(chptr->ch_name);
  if (!inv->inv_chname) {
    support_free(inv);
    return;
  }
  // The new entry is complete before an old one is dropped, so running out of memory costs the
  // client nothing.
  if (c->c_ninvites >= MAX_INVITES) {
    Invite *oldest = c->c_invites;
    while (oldest && oldest->inv_next) oldest = oldest->inv_next;
    if (oldest) free_invite(c, oldest);
  }
  add_invite_to_list(&c->c_invites, inv);
  c->c_ninvites++;
}

void channel_invite_del(Channel *chptr, Client *c) {
  for (Invite *i = c->c_invites, *next; i; i = next) {
    next = i->inv_next;
    if (!chptr || !strcasecmp(i->inv_chname, chptr->ch_name)) free_invite(c, i);
  }
}

void invite_del_all(Client *c) { channel_invite_del(nullptr, c); }
