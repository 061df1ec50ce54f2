// Making and breaking server links: the outgoing connection to a LINK
// block, the automatic connect check the main loop runs, and the CONNECT,
// SQUIT and ERROR handlers (m_connect, m_squit, m_error in commands.h).
// Part of the commands: may use every module below them (README, Layout).
#pragma once

#include <cstdint>

struct Client;
struct LinkConf;

// Seconds within which a LINK block is not tried again.
constexpr int CONNECT_RETRY_GUARD = 60;
// Bounds of the interval the automatic connect check asks for.
constexpr int AUTOCONN_MIN_WAIT = 10;
constexpr int AUTOCONN_MAX_WAIT = 300;
constexpr int CONNECT_DEFAULT_PORT = 6667;

// Start an outgoing connection to the block: the socket, the client record
// (FLAGS_OUTGOING | FLAGS_CONNECTING) and the opening of the handshake,
// queued until the connection completes. who is the operator who asked
// (told of progress and failure) or null for an automatic connect (the
// operators are told). port <= 0: the block's port, else 6667. 0 when the
// connection was started (lk_lastconnect = Now), -1 otherwise
// (lk_lastconnect = 0).
int _do_connect(Client *who, LinkConf *link, int port);

// One pass of the automatic connects: at most one connection is started,
// in list order, one class at a time (the block tried goes to the end of
// the list). Returns the seconds until the next pass should run, between
// AUTOCONN_MIN_WAIT and AUTOCONN_MAX_WAIT.
int autoconnect_check();
