// Socket helpers for listening, connecting and non-blocking mode.
// Addresses are IPv4 in host byte order.
// Uses nothing of the server.
#pragma once

#include <cstdint>

enum : int { MYSOCK_REUSE = 1, MYSOCK_KEEPALIVE = 2, MYSOCK_NONBLOCK = 4 };

// Switch fd to non-blocking mode; 0 or -errno.
int mysocket_set_nonblocking(int fd);
// Listening TCP socket on addr (0xffffffff = any) and port; fd or -errno.
int mysocket_listenport(uint32_t addr, uint16_t port, int flags);
// Start a TCP connect; fd (connected or in progress), -22 for addr -1 or
// port 0, or -errno. localaddr 0xffffffff = no local bind.
int mysocket_connectip(uint32_t addr, uint16_t port, uint32_t localaddr, int flags);
