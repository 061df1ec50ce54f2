// The record one library build hands to the next. Every slot is pointer
// sized so the record means the same to every 64-bit build; a build that
// changes it must change the data format version.
// Part of lib/ircd, the top of the library: may use every module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conf/conf.h"

struct ReloadState {
  uintptr_t rs_argv;
  uintptr_t rs_conffile;
  uintptr_t rs_pagesize;
  uintptr_t rs_fdlist_num;
  uintptr_t rs_fdlist_main;
  uintptr_t rs_fdlist_prio;
  uintptr_t rs_fdlist_lastpoll;
  uintptr_t rs_fds;
  uintptr_t rs_fds_size;
  uintptr_t rs_locals;
  uintptr_t rs_auths;
  uintptr_t rs_clients;
  uintptr_t rs_opers;
  uintptr_t rs_servers;
  uintptr_t rs_flooders;
  uintptr_t rs_channels;
  uintptr_t rs_globalinfo;
  uintptr_t rs_rejectholds;
  uintptr_t rs_motd;
  uintptr_t rs_sentalong;
  uintptr_t rs_sentalong_marker;
  uintptr_t rs_sentalong_end;
  uintptr_t rs_sentalong_size;
  uintptr_t rs_resconn;
  uintptr_t rs_reqlist_res; // outstanding resolver requests: always empty
  uintptr_t rs_reqlist;
  uintptr_t rs_zero_fd;
  unsigned char rs_conf[sizeof(IrcdConf)];
  uintptr_t rs_meptr;
  uintptr_t rs_queue_inuse;
  uintptr_t rs_queue_allocated;
  uintptr_t rs_tls; // TLS sessions and contexts; the 8 bytes were reserved,
                    // so a build without TLS hands over zero here
  uintptr_t rs_replies;
  uintptr_t rs_nreplies;
  uintptr_t rs_whowas;
  uintptr_t rs_whowas_size;
  uintptr_t rs_whowas_hash;
  uintptr_t rs_whowas_hashsize;
  uintptr_t rs_whowas_next;
  uintptr_t rs_vars;
  uintptr_t rs_client_hash;
  uintptr_t rs_client_hash_size;
  uintptr_t rs_channel_hash;
  uintptr_t rs_channel_hash_size;
  uintptr_t rs_iphash_first;
  uintptr_t rs_iphash_size;
  uintptr_t rs_iphash_list1;
  uintptr_t rs_iphash_list2;
  uintptr_t rs_glines;
};

// 27 slots before the configuration copy, 21 after it (the TLS slot fills
// what were 8 reserved bytes: the record keeps its size).
static_assert(offsetof(ReloadState, rs_conf) == 27 * sizeof(uintptr_t));
static_assert(offsetof(ReloadState, rs_meptr) == 27 * sizeof(uintptr_t) + sizeof(IrcdConf));
static_assert(sizeof(uintptr_t) == 8, "the TLS slot takes the 8 reserved bytes");
static_assert(sizeof(ReloadState) == 48 * sizeof(uintptr_t) + sizeof(IrcdConf));
