#!/bin/sh
# Runs the fuzz targets of a fuzz build (make fuzz, make test).
#   fuzz/run.sh BUILD smoke            every seed and regression input of
#                                      each target, then a short seeded run
#   fuzz/run.sh BUILD SECONDS [NAME..] each target (or those named) for
#                                      SECONDS, corpus kept in BUILD/corpus
# Crashes go to BUILD/crashes/NAME/; a crash found is copied by hand into
# fuzz/corpus/NAME/ to stay as a regression input. Exit 1 when any failed.
set -u
build=$(cd "$1" && pwd)
mode=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
names=${*:-$(cd "$here/corpus" && ls)}
status=0
passed=0
failed=0
for name in $names; do
  bin=$build/$name
  seeds=$here/corpus/$name
  dict=$here/dict/$name.dict
  crashes=$build/crashes/$name
  mkdir -p "$crashes"
  set -- -artifact_prefix="$crashes/" -print_final_stats=0
  [ -f "$dict" ] && set -- "$@" -dict="$dict"
  if [ "$mode" = smoke ]; then
    scratch=$(mktemp -d)
    if "$bin" "$@" -runs=0 "$seeds" >"$crashes/smoke.log" 2>&1 &&
       "$bin" "$@" -seed=1 -runs=1000 -max_total_time=5 "$scratch" "$seeds" \
         >>"$crashes/smoke.log" 2>&1; then
      echo "fuzz smoke $name: passed"
      passed=$((passed + 1))
    else
      echo "fuzz smoke $name: FAILED (log: $crashes/smoke.log)"
      tail -40 "$crashes/smoke.log"
      status=1
      failed=$((failed + 1))
    fi
    rm -rf "$scratch"
  else
    corpus=$build/corpus/$name
    mkdir -p "$corpus"
    echo "fuzzing $name for $mode s (corpus $corpus)"
    if ! "$bin" "$@" -max_total_time="$mode" "$corpus" "$seeds"; then
      echo "fuzz $name: FAILED, inputs in $crashes"
      status=1
    fi
  fi
done
if [ "$mode" = smoke ]; then
  if [ $failed = 0 ]; then echo "fuzz smoke: all $passed targets ran clean"
  else echo "fuzz smoke: $failed of $((passed + failed)) targets FAILED"; fi
fi
exit $status
