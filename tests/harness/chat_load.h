// Steady channel traffic from many clients while the server's library is
// reloaded: every message carries its sender, a sequence number and its send
// time, so each receiver can tell lost, duplicated and late lines apart, and
// the longest stretch without any delivery around a reload shows the pause.
// Used by the reload integration test (small) and bench/reload_load (large).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kt {

struct LoadOptions {
  int clients = 100;         // talking clients, nicks l0, l1, ... (and a probe, lping)
  int idle = 0;              // registered clients that only stay connected, nicks i0, i1, ...
  int channels = 10;         // client i sits in #load<i % channels>
  double rate = 2.0;         // messages per second from each client
  int reloads = 2;           // SIGUSR1s sent while the traffic runs
  int reload_every_ms = 1000;
  int settle_ms = 700;       // steady traffic before the first and after the last reload
  std::string oper_name;     // when set, an operator counts the reload notices
  std::string oper_password;
  std::function<void(int)> before_reload; // called with the reload's number
};

struct LoadReport {
  std::string error; // empty when the run itself went through
  int connected = 0;
  int dropped = 0; // connections that closed or got ERROR (idle ones included)
  int idle_dropped = 0;
  long sent = 0;
  long expected = 0; // deliveries owed: each message to every other member
  long delivered = 0;
  long lost = 0;
  long duplicated = 0;
  int reload_notices = 0;
  std::vector<double> pause_ms; // per reload: longest delivery gap near it
  double quiet_gap_ms = 0;      // longest delivery gap away from any reload
  std::vector<double> reload_latency_ms; // per reload: worst latency of a message sent near it
  double quiet_latency_ms = 0;           // worst latency of a message sent away from reloads
  // A probe keeps one PING in flight all the time: its worst round trip
  // around a reload is the server's pause as one client sees it.
  std::vector<double> reload_rtt_ms;
  double quiet_rtt_p50_ms = 0, quiet_rtt_max_ms = 0;
  long probes = 0;
  double latency_p50_ms = 0, latency_p99_ms = 0, latency_max_ms = 0;
  double elapsed_s = 0;
};

// Runs the traffic against a server listening on 127.0.0.1:port with the
// given process id (reloads are SIGUSR1 to it). The server must let this
// many clients in from 127.0.0.1 without throttling or flood holds.
LoadReport run_chat_load(int port, int server_pid, const LoadOptions &opt);

// The report as a few readable lines.
std::string format_load_report(const LoadOptions &opt, const LoadReport &r);

} // namespace kt
