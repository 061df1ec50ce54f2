#!/bin/bash
# Benchmarks: every scenario against kelvox and, in the same run, against
# ngircd and InspIRCd from Debian's packages. Each server gets a fresh
# start per scenario, a configuration of ours on a loopback port, and one
# core of its own (taskset); the generator runs on other cores. The message
# scenarios run in several rounds, the servers taking turns within each
# round, and the table shows each figure's median: load that comes and goes
# on a shared machine then hits every server alike.
#
#   bench/run.sh [BUILD_DIR]
#
# Environment:
#   BENCH_SERVERS   servers to run (default "kelvox ngircd inspircd")
#   BENCH_SECONDS   seconds of sending per message scenario (default 3)
#   BENCH_ROUNDS    rounds of the message scenarios (default 3)
#   BENCH_PROCS     generator processes for the figures (default 2); the
#                   generator check runs twice as many
#   BENCH_OUT       directory for the results (default BUILD_DIR/bench)
#   BENCH_SPIN      0 (default): generator processes sleep in epoll between
#                   reads, as real clients do; 1: they poll without sleeping
#                   while messages flow, which spares every server the cost
#                   of waking them (and hides that cost)
#   BENCH_SCALING   idle-client counts of kelvox's scaling rows (default
#                   "1000 5000 15000"; the 5000 row is shared with the peers)
#   BENCH_SKIP_INSTALL=1  do not install missing peer packages
set -u

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
GEN=$BUILD/ircbench
SERVERS=${BENCH_SERVERS:-kelvox ngircd inspircd}
SECS=${BENCH_SECONDS:-3}
ROUNDS=${BENCH_ROUNDS:-3}
PROCS=${BENCH_PROCS:-2}
SPIN=${BENCH_SPIN:-0}
SCALING=${BENCH_SCALING:-1000 5000 15000}
SPIN_OPT=()
[ "$SPIN" = 1 ] && SPIN_OPT=(-S)
OUT=${BENCH_OUT:-$BUILD/bench}
STAMP=$(date +%Y%m%d-%H%M%S)
RESULTS=$OUT/results-$STAMP.txt
LOG=$OUT/run-$STAMP.log

say() { printf '%s\n' "$*" | tee -a "$LOG" >&2; }

[ -x "$GEN" ] || { echo "run.sh: $GEN not built (run make first)" >&2; exit 2; }
mkdir -p "$OUT"
: > "$RESULTS"
: > "$LOG"

# ---- peers from Debian's packages, never left running as services ----
install_peers() {
  local missing=""
  for p in ngircd inspircd; do
    case " $SERVERS " in *" $p "*) dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p" ;; esac
  done
  [ -z "$missing" ] && return 0
  if [ "${BENCH_SKIP_INSTALL:-0}" = 1 ]; then
    say "missing peers:$missing (BENCH_SKIP_INSTALL set)"
    return 0
  fi
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  say "installing:$missing"
  $sudo apt-get update -qq >>"$LOG" 2>&1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >>"$LOG" 2>&1 ||
    say "apt-get install$missing failed"
  # The packages start and enable system services; we run our own copies.
  for p in $missing; do
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now "$p" >>"$LOG" 2>&1
    else
      $sudo service "$p" stop >>"$LOG" 2>&1
      command -v update-rc.d >/dev/null 2>&1 && $sudo update-rc.d "$p" disable >>"$LOG" 2>&1
    fi
  done
  return 0
}
install_peers

# ---- limits, cores, ports ----
# Servers inherit this shell's descriptor limit; the largest scaling row
# needs one descriptor per client and some to spare (ircbench lifts its own).
ulimit -Hn 1048576 2>/dev/null || ulimit -Hn 65536 2>/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null
FD_LIMIT=$(ulimit -n)
NCPU=$(nproc)
if [ "$NCPU" -ge $((2 + 2 * PROCS)) ]; then
  SRV_CPU=1; GEN_CPUS=2-$((1 + 2 * PROCS))
elif [ "$NCPU" -ge 4 ]; then
  SRV_CPU=1; GEN_CPUS=2-$((NCPU - 1))
elif [ "$NCPU" -ge 2 ]; then
  SRV_CPU=1; GEN_CPUS=0
else
  SRV_CPU=0; GEN_CPUS=0
fi

port_free() { [ -z "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }
PORT=$((20000 + ($$ % 20000)))
while ! port_free "$PORT"; do PORT=$((PORT + 1)); done

TMP=$(mktemp -d /tmp/kelvox-bench.XXXXXX)
chmod 755 "$TMP"
SRV_PID=""
cleanup() {
  stop_server
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- one server at a time ----
# Writes the server's configuration into its directory and starts it
# pinned to SRV_CPU; sets SRV_PID.
start_server() {
  local name=$1 dir=$TMP/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"
  echo "benchmark server" > "$dir/ircd.motd"
  chmod 644 "$dir/ircd.motd"
  sed -e "s#@PORT@#$PORT#g" -e "s#@DIR@#$dir#g" "$ROOT/bench/conf/$name.conf" > "$dir/$name.conf"
  case $name in
    kelvox)
      (cd "$dir" && exec taskset -c "$SRV_CPU" "$BUILD/kelvoxd" -f "$dir/kelvox.conf" \
         -l "$BUILD/libkelvox.so") >"$dir/out.log" 2>&1 &
      ;;
    ngircd)
      (cd "$dir" && exec taskset -c "$SRV_CPU" /usr/sbin/ngircd -n -f "$dir/ngircd.conf") \
        >/dev/null 2>"$dir/out.log" &
      ;;
    inspircd)
      (cd "$dir" && exec taskset -c "$SRV_CPU" /usr/sbin/inspircd --config="$dir/inspircd.conf" \
         --nofork --runasroot) >"$dir/out.log" 2>&1 &
      ;;
  esac
  SRV_PID=$!
  local i
  for i in $(seq 1 100); do
    if ! kill -0 "$SRV_PID" 2>/dev/null; then
      say "$name exited at start:"; tail -5 "$dir/out.log" >&2; SRV_PID=""; return 1
    fi
    port_free "$PORT" || return 0
    sleep 0.1
  done
  say "$name is not listening on $PORT after 10 s"
  stop_server
  return 1
}

stop_server() {
  [ -n "$SRV_PID" ] || return 0
  kill -TERM "$SRV_PID" 2>/dev/null
  local i
  for i in $(seq 1 50); do
    kill -0 "$SRV_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$SRV_PID" 2>/dev/null
  wait "$SRV_PID" 2>/dev/null
  SRV_PID=""
  # The port must be free again before the next start.
  for i in $(seq 1 50); do port_free "$PORT" && break; sleep 0.1; done
}

# Setup (not measured) registrations in flight per server: ngircd listens
# with a backlog of 10, InspIRCd completes registrations once a second.
setup_inflight() {
  case $1 in ngircd) echo 8 ;; inspircd) echo 1000 ;; *) echo 200 ;; esac
}

# run_one SERVER PROCS SCENARIO...
run_one() {
  local name=$1 procs=$2
  shift 2
  start_server "$name" || return 1
  local probe
  probe=$("$GEN" -p "$PORT" -T 5 -g z -l probe register 1 2>>"$LOG")
  if ! printf '%s' "$probe" | grep -q ' ok=1 '; then
    say "$name does not register clients yet; skipping it"
    printf '%s\n' "$probe" >> "$LOG"
    stop_server
    return 2
  fi
  "$GEN" -p "$PORT" -s "$SRV_PID" -l "$name" -j "$procs" -c "$GEN_CPUS" -d "$SECS" \
    -f 200 -F "$(setup_inflight "$name")" -T 10 "${SPIN_OPT[@]}" "$@" 2>>"$LOG" | tee -a "$RESULTS" | grep -v '^RESULT' >&2
  stop_server
}

# Once per server: memory and registration depend little on load.
ONCE=(
  "idle 5000"
  "register 2000"
)
# Every round.
SCENARIOS=(
  "fanout 500 10 max"
  "fanout 500 10 200"
  "privmsg 200 max"
  "mixed 200 4000 5000"
  "mixed 200 400 5000"
)
# Every round, kelvox alone: the mixed scenario with more and fewer idle
# clients (the peers' figures are those of the 5000 row above).
KELVOX_ONLY=()
for n in $SCALING; do
  [ "$n" = 5000 ] && continue
  if [ "$FD_LIMIT" != unlimited ] && [ $((n + 400 + 256)) -gt "$FD_LIMIT" ]; then
    say "mixed with $n idle clients skipped: it needs $((n + 656)) descriptors, the limit is $FD_LIMIT"
    continue
  fi
  KELVOX_ONLY+=("mixed 200 4000 $n")
done
# Every round again with twice the generator processes.
CHECKS=(
  "fanout 500 10 max"
  "privmsg 200 max"
)

# Servers that are there to run.
RUN=()
for srv in $SERVERS; do
  if [ "$srv" != kelvox ] && ! command -v "$srv" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$srv" ]; then
    say "$srv is not installed; skipping it"
    continue
  fi
  RUN+=("$srv")
done

say "kelvox benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'); servers on cpu $SRV_CPU, generator on cpu $GEN_CPUS, port $PORT; $ROUNDS rounds of ${SECS} s; generators $([ "$SPIN" = 1 ] && echo spinning || echo sleeping); descriptor limit $FD_LIMIT; load: $(cut -d' ' -f1-3 /proc/loadavg)"
T0=$(date +%s)
LOAD0=$(uptime)
ALIVE=()
for srv in "${RUN[@]}"; do
  say "== $srv"
  ok=1
  for sc in "${ONCE[@]}"; do
    # shellcheck disable=SC2086
    run_one "$srv" "$PROCS" $sc
    if [ $? = 2 ]; then ok=0; break; fi
  done
  [ $ok = 1 ] && ALIVE+=("$srv")
done
for round in $(seq 1 "$ROUNDS"); do
  say "== round $round of $ROUNDS"
  for sc in "${SCENARIOS[@]}"; do
    for srv in "${ALIVE[@]}"; do
      # shellcheck disable=SC2086
      run_one "$srv" "$PROCS" $sc
    done
  done
  case " ${ALIVE[*]} " in
    *" kelvox "*)
      for sc in "${KELVOX_ONLY[@]}"; do
        # shellcheck disable=SC2086
        run_one kelvox "$PROCS" $sc
      done
      ;;
  esac
  for sc in "${CHECKS[@]}"; do
    for srv in "${ALIVE[@]}"; do
      # shellcheck disable=SC2086
      run_one "$srv" $((2 * PROCS)) $sc
    done
  done
done
T1=$(date +%s)

{
  echo
  echo "machine: $(nproc) cpus ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/^Mem:/ {print $2}') GiB, kernel $(uname -r)"
  echo "servers pinned to cpu $SRV_CPU, generator processes to cpu $GEN_CPUS; generators $([ "$SPIN" = 1 ] && echo spinning "(-S)" || echo sleeping)"
  echo "uptime at the start:$LOAD0"
  echo "uptime at the end:  $(uptime)"
  echo "peers: $(dpkg-query -W -f='ngircd ${Version}' ngircd 2>/dev/null), $(dpkg-query -W -f='inspircd ${Version}' inspircd 2>/dev/null); run took $((T1 - T0)) s"
  echo
  "$GEN" table -k kelvox "$RESULTS"
  echo
  echo "results: $RESULTS"
} | tee -a "$LOG"
