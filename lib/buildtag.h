// A short tag naming this build of the library ("" for a normal build).
#pragma once

const char *ircd_build_tag();
