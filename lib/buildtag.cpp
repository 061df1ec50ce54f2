/*
 * Supplies a build tag fixed at compile time, empty unless defined.
 */
#include "buildtag.h"

#ifndef KELVOX_BUILD_TAG
#define KELVOX_BUILD_TAG ""
#endif

const char *ircd_build_tag() { return KELVOX_BUILD_TAG; }
