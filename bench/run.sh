#!/bin/bash
# Benchmarks: every scenario against kelvox and, in the same run, against
# ngircd and InspIRCd from Debian's packages. Each server gets a fresh
# start per scenario, a configuration of ours on a loopback port, and one
# core of its own (taskset); the generator runs on other cores. The message
# scenarios run in several rounds, the servers taking turns within each
# round, and the table shows each figure's median: load that comes and goes
# on a shared machine then hits every server alike. The TLS scenarios run
# the same way on each server's TLS port, with one self-signed certificate
# made here for all of them.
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
#   BENCH_ONLY      comma-separated patterns: run only the scenarios they
#                   match, as written in the lists below with " TLS"
#                   appended for the TLS runs (e.g. '*TLS' or 'fanout*')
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
ONLY=${BENCH_ONLY:-}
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
TLSPORT=$((PORT + 1))
while ! port_free "$TLSPORT"; do TLSPORT=$((TLSPORT + 1)); done

TMP=$(mktemp -d /tmp/kelvox-bench.XXXXXX)
chmod 755 "$TMP"

# One certificate for every server's TLS port (RSA 2048, self-signed: the
# generator checks nothing), and Diffie-Hellman parameters (a named group)
# for the peers' GnuTLS, which would otherwise make its own at startup.
CERT=$TMP/tls/cert.pem KEY=$TMP/tls/key.pem DHFILE=$TMP/tls/dhparams.pem
mkdir -p "$TMP/tls"
if openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.invalid \
     -keyout "$KEY" -out "$CERT" >>"$LOG" 2>&1 &&
   openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$DHFILE" >>"$LOG" 2>&1; then
  chmod 755 "$TMP/tls"
  chmod 644 "$CERT" "$KEY" "$DHFILE"
  HAVE_CERT=1
else
  say "openssl could not make the certificate; the TLS scenarios are skipped"
  HAVE_CERT=0
fi
SRV_PID=""
cleanup() {
  stop_server
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- one server at a time ----
# Writes the server's configuration into its directory and starts it
# pinned to SRV_CPU; sets SRV_PID. With "tls" the configuration keeps its
# @TLS@ lines and the server must listen on TLSPORT too.
start_server() {
  local name=$1 dir=$TMP/$1 mode=${2:-plain}
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"
  echo "benchmark server" > "$dir/ircd.motd"
  chmod 644 "$dir/ircd.motd"
  local keep='/^@TLS@/d'
  [ "$mode" = tls ] && keep='s/^@TLS@//'
  sed -e "$keep" -e "s#@PORT@#$PORT#g" -e "s#@TLSPORT@#$TLSPORT#g" -e "s#@DIR@#$dir#g" \
    -e "s#@CERT@#$CERT#g" -e "s#@KEY@#$KEY#g" -e "s#@DHFILE@#$DHFILE#g" \
    "$ROOT/bench/conf/$name.conf" > "$dir/$name.conf"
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
      # With ssl_gnutls loaded it crashes as it exits, after unloading the
      # module (long after the measurement): no core files for that.
      (cd "$dir" && ulimit -c 0 && exec taskset -c "$SRV_CPU" /usr/sbin/inspircd --config="$dir/inspircd.conf" \
         --nofork --runasroot) >"$dir/out.log" 2>&1 &
      ;;
  esac
  SRV_PID=$!
  local i
  for i in $(seq 1 100); do
    if ! kill -0 "$SRV_PID" 2>/dev/null; then
      say "$name exited at start:"; tail -5 "$dir/out.log" >&2; SRV_PID=""; return 1
    fi
    if ! port_free "$PORT" && { [ "$mode" != tls ] || ! port_free "$TLSPORT"; }; then return 0; fi
    sleep 0.1
  done
  say "$name is not listening on $PORT$([ "$mode" = tls ] && echo " and $TLSPORT") after 10 s"
  stop_server
  return 1
}

# The shell's note of a server killed by a signal (see InspIRCd above) is
# not shown.
stop_server() {
  stop_server_now 2>/dev/null
}

stop_server_now() {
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
  # The ports must be free again before the next start.
  for i in $(seq 1 50); do port_free "$PORT" && port_free "$TLSPORT" && break; sleep 0.1; done
}

# Setup (not measured) registrations in flight per server: ngircd listens
# with a backlog of 10, InspIRCd completes registrations once a second.
setup_inflight() {
  case $1 in ngircd) echo 8 ;; inspircd) echo 1000 ;; *) echo 200 ;; esac
}

# Whether BENCH_ONLY lets the scenario text run (everything when unset).
wanted() {
  [ -z "$ONLY" ] && return 0
  local pat
  local IFS=,
  for pat in $ONLY; do
    # shellcheck disable=SC2053
    [[ $1 == $pat ]] && return 0
  done
  return 1
}

# run_one SERVER PROCS plain|tls SCENARIO...
# Returns 2 when the server does not register a client (on that port).
run_one() {
  local name=$1 procs=$2 mode=$3
  shift 3
  local port=$PORT tls_opt=()
  if [ "$mode" = tls ]; then port=$TLSPORT; tls_opt=(-E); fi
  start_server "$name" "$mode" || return 1
  local probe
  probe=$("$GEN" -p "$port" "${tls_opt[@]}" -T 5 -g z -l probe register 1 2>>"$LOG")
  if ! printf '%s' "$probe" | grep -q ' ok=1 '; then
    say "$name does not register clients$([ "$mode" = tls ] && echo " over TLS") yet; skipping it"
    printf '%s\n' "$probe" >> "$LOG"
    stop_server
    return 2
  fi
  "$GEN" -p "$port" "${tls_opt[@]}" -s "$SRV_PID" -l "$name" -j "$procs" -c "$GEN_CPUS" -d "$SECS" \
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
# Over TLS: once per server, every round, and the generator check.
TLS_ONCE=(
  "register 2000"
)
TLS_SCENARIOS=(
  "fanout 500 10 max"
)
TLS_CHECKS=(
  "fanout 500 10 max"
)
if [ "$HAVE_CERT" = 0 ]; then TLS_ONCE=(); TLS_SCENARIOS=(); TLS_CHECKS=(); fi

# The lists cut down to what BENCH_ONLY asks for.
only() {
  local mode=$1 sc
  shift
  for sc in "$@"; do
    if [ "$mode" = tls ]; then wanted "$sc TLS" && printf '%s\n' "$sc"
    else wanted "$sc" && printf '%s\n' "$sc"; fi
  done
}
mapfile -t ONCE < <(only plain "${ONCE[@]}")
mapfile -t SCENARIOS < <(only plain "${SCENARIOS[@]}")
mapfile -t KELVOX_ONLY < <(only plain "${KELVOX_ONLY[@]}")
mapfile -t CHECKS < <(only plain "${CHECKS[@]}")
mapfile -t TLS_ONCE < <(only tls "${TLS_ONCE[@]}")
mapfile -t TLS_SCENARIOS < <(only tls "${TLS_SCENARIOS[@]}")
mapfile -t TLS_CHECKS < <(only tls "${TLS_CHECKS[@]}")

# Servers that are there to run.
RUN=()
for srv in $SERVERS; do
  if [ "$srv" != kelvox ] && ! command -v "$srv" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$srv" ]; then
    say "$srv is not installed; skipping it"
    continue
  fi
  RUN+=("$srv")
done

say "kelvox benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'); servers on cpu $SRV_CPU, generator on cpu $GEN_CPUS, port $PORT (TLS $TLSPORT); $ROUNDS rounds of ${SECS} s; generators $([ "$SPIN" = 1 ] && echo spinning || echo sleeping); descriptor limit $FD_LIMIT; load: $(cut -d' ' -f1-3 /proc/loadavg)"
T0=$(date +%s)
LOAD0=$(uptime)
# A server that does not register a client on a port is left out of the
# rest of the run on that port (ALIVE: plain, ALIVE_TLS: TLS).
ALIVE=()
ALIVE_TLS=()
for srv in "${RUN[@]}"; do
  say "== $srv"
  ok=1
  for sc in "${ONCE[@]}"; do
    # shellcheck disable=SC2086
    run_one "$srv" "$PROCS" plain $sc
    if [ $? = 2 ]; then ok=0; break; fi
  done
  [ $ok = 1 ] && ALIVE+=("$srv")
  ok=1
  for sc in "${TLS_ONCE[@]}"; do
    # shellcheck disable=SC2086
    run_one "$srv" "$PROCS" tls $sc
    if [ $? = 2 ]; then ok=0; break; fi
  done
  [ $ok = 1 ] && ALIVE_TLS+=("$srv")
done
for round in $(seq 1 "$ROUNDS"); do
  say "== round $round of $ROUNDS"
  for sc in "${SCENARIOS[@]}"; do
    for srv in "${ALIVE[@]}"; do
      # shellcheck disable=SC2086
      run_one "$srv" "$PROCS" plain $sc
    done
  done
  for sc in "${TLS_SCENARIOS[@]}"; do
    for srv in "${ALIVE_TLS[@]}"; do
      # shellcheck disable=SC2086
      run_one "$srv" "$PROCS" tls $sc
    done
  done
  case " ${ALIVE[*]} " in
    *" kelvox "*)
      for sc in "${KELVOX_ONLY[@]}"; do
        # shellcheck disable=SC2086
        run_one kelvox "$PROCS" plain $sc
      done
      ;;
  esac
  for sc in "${CHECKS[@]}"; do
    for srv in "${ALIVE[@]}"; do
      # shellcheck disable=SC2086
      run_one "$srv" $((2 * PROCS)) plain $sc
    done
  done
  for sc in "${TLS_CHECKS[@]}"; do
    for srv in "${ALIVE_TLS[@]}"; do
      # shellcheck disable=SC2086
      run_one "$srv" $((2 * PROCS)) tls $sc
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
  [ -n "$ONLY" ] && echo "scenarios: only those matching BENCH_ONLY=$ONLY"
  tls_sessions=$(grep -h '^RESULT .* tls=1 ' "$RESULTS" | sed -n 's/.*server=\([^ ]*\).* tls_session=\([^ ]*\).*/\1 \2/p' | sort -u | tr '\n' ';' | sed 's/;$//; s/;/; /g')
  [ -n "$tls_sessions" ] && echo "TLS rows: RSA 2048 self-signed certificate, a full handshake per client (no resumption); sessions: $tls_sessions"
  echo
  "$GEN" table -k kelvox "$RESULTS"
  echo
  echo "results: $RESULTS"
} | tee -a "$LOG"
