// A short tag naming this build of the library ("" for a normal build).
// VERSION shows it after the version number, so a client can tell which
// build answers after the library file was replaced.
// Uses nothing of the server.
#pragma once

const char *ircd_build_tag();
