// IPv4 address and network arithmetic: parsing address/prefix texts,
// checking them, and comparing addresses against networks.
// Every address and mask is a 32-bit number in host byte order (the first
// octet is the most significant byte).
// This module uses plain libc only: the ipslice tool compiles it in as is.
#pragma once

#include <cstdint>

// Entry n is the mask with the n most significant bits set (0..32); the
// table is sorted in increasing order.
extern const uint32_t cidr_masks[33];

// Parse an address text into a network and a mask. Accepted forms:
// a dotted address of 1 to 4 octets (missing trailing octets are 0, mask
// all ones), address/prefix length (at most 32), address/dotted mask,
// a dotted prefix ending in ".*" (mask covers the given octets) and a lone
// "*" (address 0, mask 0). The network returned is the address ANDed with
// the mask. Texts that cidr_valid rejects (octets above 255, extra dots,
// a missing mask octet ...) are refused too, so a mistyped address never
// stands for some other network.
// Returns 1 with both outputs set, 0 when the text is not such a form
// (outputs untouched).
int cidr_ip2netmask(const char *text, uint32_t *addr, uint32_t *mask);

// Strict form check: all bits set (-1, true) when the text is one of the
// forms above and well formed: every octet has digits and is at most 255,
// at most 3 dots on either side of a single slash, a prefix length at most
// 32 or a dotted mask of exactly 4 octets, '*' only alone or as the last
// octet before any slash. 0 otherwise.
int cidr_valid(const char *text);

// Prefix length 0..32 of a contiguous mask, -1 when mask is not one of the
// 33 entries of cidr_masks.
int cidr_netmask_to_plength(uint32_t mask);

// Number of a dotted address, without any checking.
uint32_t cidr_string2ip(const char *text);

// Size of the text of an address, its NUL included.
constexpr int CIDR_TEXTSIZE = 16;
// The dotted text of an address ("10.1.2.3") into buf; returns buf.
char *cidr_ip2text(uint32_t addr, char buf[CIDR_TEXTSIZE]);

// Compare address against a network: 0 when (address & mask) == network,
// 1 when the masked address is below the network, -1 when above (unsigned).
// Suitable as the comparison of a binary search over increasing networks.
int cidr_match(uint32_t network, uint32_t mask, uint32_t address);
