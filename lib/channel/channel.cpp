// Channel records: creation and destruction, memberships, the speaking test
// and the mode string.
#include "channel/channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "hash.h"
#include "match.h"
#include "support.h"
#include "vars.h"

// Keeps channel and member records consistent across two linked structures: a membership is a
// ChannelLink on the client's list paired with a ChannelMember on the channel's list, each
// pointing at the other. add_member builds the pair; remove_member takes it apart and hands over
// to channel_destroy_if_empty, so a removal may free the channel. The speaking test and the mode
// string read this state through find_membership without changing it.
static constexpr const char *MODULE = "lib/channel";

ChannelLink *find_membership(const Channel *chptr, const Client *c) {
  if (!chptr || !c) return nullptr;
  for (ChannelLink *l = c->c_channels; l; l = l->cl_next)
    if (l->cl_channel == chptr) return l;
  return nullptr;
}

ChannelLink *add_member(Channel *chptr, Client *c, uint32_t flags) {
  // Both records are obtained before any list or count is touched, so a failed allocation leaves
  // the channel and the client as they were.
  auto *link = support_new<ChannelLink>();
  auto *member = support_new<ChannelMember>();
  if (!link || !member) {
    support_free(link);
    support_free(member);
    return nullptr;
  }
  member->cm_client = c;
  member->cm_flags = flags;
  member->cm_link = link;
  link->cl_channel = chptr;
  link->cl_member = member;
  add_clientlist_to_list(&chptr->ch_members, member);
  add_channellist_to_list(&c->c_channels, link);
  chptr->ch_nmembers++;
  c->c_nchannels++;
  return link;
}

// Everything a channel owns goes with it; the caller saw it empty.
static void destroy_channel(Channel *chptr) {
  ircd_assert(MODULE, chptr->ch_nmembers == 0 && chptr->ch_members == nullptr);
  remove_bans(chptr, nullptr);
  ircd_assert(MODULE, chptr->nbans == 0);
  hash_del_channel(chptr);
  support_free(chptr->ch_topic);
  support_free(chptr->ch_topic_nick);
  support_free(chptr->ch_key);
  support_free(chptr);
  if (Globalinfo) Globalinfo->channels--;
}

int remove_member(Channel *chptr, Client *c, ChannelLink *link) {
  if (!chptr || !c) return -EINVAL;
  // A caller that already holds the link skips the search; it must belong to both this channel and
  // this client, since the lists and counts of both are changed through it.
  if (!link) link = find_membership(chptr, c);
  if (!link) return -ENOENT;
  ircd_assert(MODULE, link->cl_channel == chptr);
  ChannelMember *member = link->cl_member;
  ircd_assert(MODULE, member && member->cm_client == c);
  del_clientlist_from_list(&chptr->ch_members, member);
  del_channellist_from_list(&c->c_channels, link);
  c->c_nchannels--;
  chptr->ch_nmembers--;
  support_free(member);
  support_free(link);
  return channel_destroy_if_empty(chptr);
}

int channel_destroy_if_empty(Channel *chptr) {
  if (!chptr || chptr->ch_nmembers > 0) return 0;
  destroy_channel(chptr);
  return 1;
}

Channel *create_channel(const char *name) {
  size_t len = strnlen(name, CHANNEL_NAMELEN);
  auto *chptr = static_cast<Channel *>(support_malloc(offsetof(Channel, ch_name) + len + 1));
  if (!chptr) return nullptr;
  memcpy(chptr->ch_name, name, len);
  chptr->ch_name[len] = '\0';
  hash_add_channel(chptr);
  if (Globalinfo) {
    Globalinfo->channels++;
    // Only a strictly higher count moves the peak: with a peak of 50, a return to 50 keeps the old
    // time and 51 records a new one.
    if (Globalinfo->channels > Globalinfo->max_channels) {
      Globalinfo->max_channels = Globalinfo->channels;
      Globalinfo->max_channels_time = static_cast<int32_t>(Now);
    }
  }
  return chptr;
}

void channel_remove_user_all(Client *c) {
  while (c->c_channels) remove_member(c->c_channels->cl_channel, c, c->c_channels);
}

int member_mode_change(ChannelMember *m, char sign, char letter, bool from_local_user) {
  // Any letter other than 'o' acts on voice and any sign other than '+' clears, so callers must
  // filter both beforehand.
  uint32_t bit = letter == 'o' ? CHFL_OP : CHFL_VOICE;
  bool set = sign == '+';
  // With the variable on, a local +o for a member who has op compares true with true and returns 0
  // before the ops-lost marker is touched; the same change from elsewhere returns 1 and clears the
  // marker.
  if (from_local_user && vars_bool(V_IGNORE_REDUNDANT_MODES) &&
      ((m->cm_flags & bit) != 0) == set)
    return 0;
  if (set) {
    m->cm_flags |= bit;
    if (bit == CHFL_OP) m->cm_flags &= ~CHFL_OPSLOST;
  } else {
    m->cm_flags &= ~bit;
  }
  return 1;
}


int can_send_to_channel(Client *c, Channel *chptr) {
  ChannelLink *link = find_membership(chptr, c);
  if (chptr->ch_modes & CHMODE_m) {
    if (!link || !(link->cl_member->cm_flags & (CHFL_OP | CHFL_VOICE))) return -1;
  }
  if ((chptr->ch_modes & CHMODE_n) && !link) return -2;
  return 0;
}

void channel_mode_string(Channel *chptr, Client *viewer, char *modebuf, char *parabuf) {
  static constexpr struct {
    uint32_t bit;
    char letter;
  } order[] = {{CHMODE_s, 's'}, {CHMODE_p, 'p'}, {CHMODE_m, 'm'},
               {CHMODE_t, 't'}, {CHMODE_i, 'i'}, {CHMODE_n, 'n'}};
  char *m = modebuf;
  *m++ = '+';
  for (const auto &o : order)
    if (chptr->ch_modes & o.bit) *m++ = o.letter;
  if (chptr->ch_limit) *m++ = 'l';
  if (chptr->ch_key) *m++ = 'k';
  *m = '\0';
  parabuf[0] = '\0';
  if (!chptr->ch_limit && !chptr->ch_key) return;
  if (!viewer || (!IsServer(viewer) && !find_membership(chptr, viewer))) return;
  size_t n = 0;
  if (chptr->ch_limit)
    n = static_cast<size_t>(snprintf(parabuf, CHANNEL_PARABUF_SIZE, "%d ", chptr->ch_limit));
  if (chptr->ch_key) support_strncpy(parabuf + n, chptr->ch_key, CHANNEL_PARABUF_SIZE - n);
}
