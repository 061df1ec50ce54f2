// Channel primitives: memberships, creation and destruction, the speaking
// test, the mode string, bans and invitations. Nothing here sends a line;
// the commands, connection exit and the server links decide what to
// announce. Uses the records, the name hash, matching and the variables.
//
// A channel lives exactly as long as it has members: remove_member destroys
// it with its last member, and a caller that creates a channel and then
// fails to add anybody destroys it again with channel_destroy_if_empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "struct.h"

// Longest channel name kept (longer names are cut by JOIN).
constexpr int CHANNEL_NAMELEN = CHANNELLEN;
// nick!user@host of a ban mask: 9 + 1 + 10 + 1 + 64 characters and the NUL.
constexpr int BANMASK_NICKLEN = NICKLEN;
constexpr int BANMASK_USERLEN = USERLEN;
constexpr int BANMASK_HOSTLEN = HOSTLEN;
constexpr int BANMASK_SIZE = BANMASK_NICKLEN + 1 + BANMASK_USERLEN + 1 + BANMASK_HOSTLEN + 1;
// Most invitations one client holds; the oldest goes when a new one comes.
constexpr int MAX_INVITES = 10;
// Buffers of channel_mode_string: the letters, and the limit and key.
constexpr int CHANNEL_MODEBUF_SIZE = 16;
constexpr int CHANNEL_PARABUF_SIZE = 528;
// Network part of a ban whose host part is not an address mask.
constexpr uint32_t BAN_NOT_CIDR = 0xffffffffu;

// True for channels that stay on this server ('&'), never relayed.
inline bool IsLocalChannelName(const char *name) { return name && name[0] == '&'; }
inline bool IsChannelName(const char *name) {
  return name && (name[0] == '#' || name[0] == '&');
}
inline bool IsChanOp(const ChannelLink *l) {
  return l && l->cl_member && (l->cl_member->cm_flags & CHFL_OP);
}
inline bool IsChanVoice(const ChannelLink *l) {
  return l && l->cl_member && (l->cl_member->cm_flags & CHFL_VOICE);
}

// The client's link for the channel, or null. Walks the client's own
// channel list, so it costs at most the number of channels it is on.
ChannelLink *find_membership(const Channel *chptr, const Client *c);

// Make c a member with the member flags given (CHFL_OP, CHFL_VOICE,
// CHFL_OPSLOST); both entries go to the heads of their lists and both counts
// grow by one. The caller has checked that c is not a member. The new link,
// or null when memory ran out (nothing changed then).
ChannelLink *add_member(Channel *chptr, Client *c, uint32_t flags);

// Take c out of the channel: the member entry and c's link are unlinked and
// freed and both counts drop. `link` may be null (looked up); nothing
// happens when c is not a member. When the last member leaves the channel is
// destroyed (bans, hash entry, Channels, texts, counter); the pointer must
// not be used afterwards. 1 when the channel was destroyed, 0 when it lives
// on, -ENOENT when c was not a member.
int remove_member(Channel *chptr, Client *c, ChannelLink *link);

// A new empty channel with a copy of name (cut to CHANNEL_NAMELEN), entered
// into the hash table and Channels and counted in Globalinfo. The caller
// sets ch_ts and adds the first member at once. Null when memory ran out.
Channel *create_channel(const char *name);

// Destroy a channel that has no members (a creation whose first member
// could not be added). 1 when destroyed, 0 when it still has members.
int channel_destroy_if_empty(Channel *chptr);

// Remove c from every channel it is on, sending nothing (the QUIT that the
// other members see was sent before). Channels left empty are destroyed.
void channel_remove_user_all(Client *c);

// Apply one o/v change ('o' or 'v', sign '+' or '-') to a member: +o also
// clears the ops-lost marker. With IGNORE_REDUNDANT_MODES on, a change from
// a local user that would alter nothing is refused (0); otherwise 1.
int member_mode_change(ChannelMember *m, char sign, char letter, bool from_local_user);

// 0 when c may send to the channel; -1 when it is moderated and c is not a
// member with op or voice; -2 when it has n and c is not a member.
// Moderation is tested first; bans are not looked at.
int can_send_to_channel(Client *c, Channel *chptr);

// The channel's mode letters (+ then s p m t i n, then l and k) into
// modebuf (CHANNEL_MODEBUF_SIZE bytes) and their parameters into parabuf
// (CHANNEL_PARABUF_SIZE bytes): "limit " then the key. The parameters are
// shown only to servers and members; anybody else gets an empty parabuf.
void channel_mode_string(Channel *chptr, Client *viewer, char *modebuf, char *parabuf);

// nick!user@host into out (BANMASK_SIZE bytes), each part cut to its
// length and "*" for a missing or empty part. *hostpart (when given) is set
// to where the host part starts in out. Returns out.
char *make_ban_mask(const char *nick, const char *user, const char *host, char *out,
                    char **hostpart);

// Add a ban on the channel. For a local user setter the mask is collapsed
// in place, MAX_BANS applies, and a mask that covers or is covered by an
// existing one is refused; for every setter an equal mask (mycmp) is
// refused. net and netmask are the address mask of the host part, or net
// BAN_NOT_CIDR. 1 when added, 0 when refused (or out of memory).
int add_ban(Channel *chptr, Client *setter, char *mask, uint32_t net, uint32_t netmask);

// Remove the ban equal to mask (mycmp), or every ban for a null mask.
// Always 1.
int remove_bans(Channel *chptr, const char *mask);

// The ban test of a local client joining: its nick!user@host with the shown
// host and with the real host (client_ban_host), its real address, and
// address-mask bans against c_ipaddr. 1 when banned, 0 otherwise.
int is_banned(Client *c, Channel *chptr);

// Record an invitation of c to the channel (by name): nothing when c holds
// one already; at most MAX_INVITES are kept, the oldest is dropped.
void add_invite(Channel *chptr, Client *c);

// The invitation of c whose name equals the channel's (ASCII, no case), or
// null.
Invite *find_invite(const Channel *chptr, const Client *c);

// Drop c's invitations to the channel's name; with a null channel all of
// them.
void channel_invite_del(Channel *chptr, Client *c);

// Drop every invitation c holds (client exit).
void invite_del_all(Client *c);
