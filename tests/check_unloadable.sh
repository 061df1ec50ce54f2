#!/bin/sh
# A library with UNIQUE symbols or the NODELETE flag cannot be unloaded,
# which would make a reload keep running the old code.
lib="$1"
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }
if readelf -W --dyn-syms "$lib" | grep -q ' UNIQUE '; then
  echo "UNIQUE symbols in $lib:"; readelf -W --dyn-syms "$lib" | grep ' UNIQUE '; exit 1
fi
if readelf -W -d "$lib" | grep -E 'FLAGS_1' | grep -q NODELETE; then
  echo "$lib is marked NODELETE"; exit 1
fi
echo "ok: $lib can be unloaded"
