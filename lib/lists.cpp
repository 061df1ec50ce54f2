/*
 * Gives named add and remove functions to the intrusive lists of the client, membership, channel
 * link, invite, ban and DNS lookup records. Each pair works on its own two link fields, so one
 * client can be on several kinds of list at once, but on only one list of each kind. A remove
 * function must get the head of the list that holds the record, because removing the front record
 * rewrites that head.
 */
#include "struct.h"

#define LIST_PAIR(add, del, T, P, N)                                           \
  void add(T **head, T *r) { ilist_add<T, &T::P, &T::N>(head, r); }            \
  void del(T **head, T *r) { ilist_del<T, &T::P, &T::N>(head, r); }

LIST_PAIR(add_client_to_llist, del_client_from_llist, Client, c_lcprev, c_lcnext)
LIST_PAIR(add_client_to_lolist, del_client_from_lolist, Client, c_lprev, c_lnext)
LIST_PAIR(add_client_to_cllist, del_client_from_cllist, Client, c_clprev, c_clnext)
LIST_PAIR(add_client_to_ilist, del_client_from_ilist, Client, c_iprev, c_inext)
LIST_PAIR(add_client_to_nlist, del_client_from_nlist, Client, c_nprev, c_nnext)
LIST_PAIR(add_client_to_ulist, del_client_from_ulist, Client, c_uprev, c_unext)
LIST_PAIR(add_client_to_flist, del_client_from_flist, Client, c_floodprev, c_floodnext)
LIST_PAIR(add_clientlist_to_list, del_clientlist_from_list, ChannelMember, cm_prev, cm_next)
LIST_PAIR(add_channellist_to_list, del_channellist_from_list, ChannelLink, cl_prev, cl_next)
LIST_PAIR(add_invite_to_list, del_invite_from_list, Invite, inv_prev, inv_next)
LIST_PAIR(add_ban_to_list, del_ban_from_list, Ban, b_prev, b_next)
LIST_PAIR(add_reqlist_to_list, del_reqlist_from_list, DnsLookup, dns_prev, dns_next)

void add_client_to_oslist(Client **head, Client *c) {
  ilist_add<Client, &Client::c_osprev, &Client::c_osnext>(head, c);
  // Remembers which list holds the client, as the address of the head pointer, so that head must
  // stay in place while the client is listed.
  c->c_oslist = head;
}

void del_client_from_oslist(Client **head, Client *c) {
  // The link fields keep their old values after removal, so a null c_oslist is the sign that the
  // client is unlisted.
  c->c_oslist = nullptr;
  ilist_del<Client, &Client::c_osprev, &Client::c_osnext>(head, c);
}
