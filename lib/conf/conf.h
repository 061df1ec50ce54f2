// The configuration record _ircd_conf and the tables its sections fill.
#pragma once

#include <cstdint>

// Operator privileges (OperConf op_flags, copied to a client's c_operflags).
enum : uint32_t {
  OPFLAG_LOCAL = 0x1,
  OPFLAG_CANKLINE = 0x2,
  OPFLAG_CANGLINE = 0x4,
  OPFLAG_CANLOCALROUTE = 0x8,
  OPFLAG_CANGLOBALROUTE = 0x10,
  OPFLAG_CANLOCALKILL = 0x20,
  OPFLAG_CANGLOBALKILL = 0x40,
  OPFLAG_CANFLOOD = 0x80,
  OPFLAG_CANSET = 0x100,
  OPFLAG_CANDIE = 0x200,
  OPFLAG_CANUNKLINE = 0x400,
  OPFLAG_CANREHASH = 0x800,
  OPFLAG_CANREMOTEKLINE = 0x1000,
  OPFLAG_CANREMOTEUNKLINE = 0x2000,
  OPFLAG_CANRESTART = 0x4000,
};

struct IrcdConf;
