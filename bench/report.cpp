// ircbench table: reads RESULT lines of one or more runs and prints one
// table with a column per server, the subject server's ratio to the best
// of the others, the generator check (the same scenario driven by the
// fewest generator processes and by more) and the targets. A scenario run
// several times on a server shows the median of each figure.
//
//   ircbench table [-k subject] RESULTFILE...

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One RESULT line as key=value text, or the merged medians of several such lines. Figures stay
// text until num parses them, so names and numbers share one map.
struct Result {
  std::map<std::string, std::string> kv;
  std::string get(const std::string &k) const {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  }
  // NaN when missing or not a number.
  double num(const std::string &k) const {
    std::string v = get(k);
    // An empty text must be caught here: strtod would read nothing and leave e at the terminating
    // zero, so a missing key would pass as a real 0.
    if (v.empty() || v == "NA") return NAN;
    char *e;
    double d = strtod(v.c_str(), &e);
    // Trailing text disqualifies the value, so "500/10/max" gives NaN rather than 500.
    return *e ? NAN : d;
  }
};

// Says which direction counts as better. Info metrics are printed without a ratio.
enum Dir { Higher, Lower, Info };

struct Metric {
  const char *key, *label;
  Dir dir;
};

// The order here is the order of the printed lines. A key must be spelled as in the RESULT lines,
// since an unknown one just prints "-".
const Metric kRegMetrics[] = {
    {"regs_per_s", "registrations/s", Higher},
    {"t001_p50_us", "time to 001 p50 us", Lower},
    {"t001_p99_us", "time to 001 p99 us", Lower},
    {"failed", "failed", Lower},
    {"srv_cpu_us_per_reg", "server CPU us/registration", Lower},
};
// The "runs" figure does not have to come from the input: report_main sets it to the number of
// runs merged into the cell.
const Metric kMsgMetrics[] = {
    {"deliveries_per_s", "deliveries/s", Higher},
    {"lat_p50_us", "latency p50 us", Lower},
    {"lat_p99_us", "latency p99 us", Lower},
    {"lat_max_us", "latency max us", Lower},
    {"lost", "lines lost", Lower},
    {"srv_cpu_ns_per_delivery", "server CPU ns/delivery", Lower},
    {"srv_cpu_pct", "server CPU busy %", Info},
    {"gen_cpu_pct", "generator busiest %", Info},
    {"srv_wait_pct", "server waiting for its core %", Info},
    {"srv_cpu_us_per_reg", "setup CPU us/client", Lower},
    {"runs", "runs (medians shown)", Info},
};
const Metric kIdleMetrics[] = {
    {"rss_per_client_b", "server RSS bytes/client", Lower},
    {"failed", "failed", Lower},
    {"srv_cpu_us_per_reg", "setup CPU us/client", Lower},
};

// Keeps about three significant digits for small values: 3.14159 gives "3.14", 12.345 gives
// "12.3", and 7 or 1234.2 print without decimals. NaN becomes "-".
std::string fmt(double v) {
  char b[48];
  if (std::isnan(v)) return "-";
  double a = fabs(v);
  if (a >= 100 || v == floor(v)) snprintf(b, sizeof b, "%.0f", v);
  else if (a >= 10) snprintf(b, sizeof b, "%.1f", v);
  else snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// "fanout 500 10 max", and "... TLS" for a run whose clients spoke TLS.
std::string scen_name(const Result &r) {
  // The resulting name is the row key throughout, and kTargets and print_scaling rely on its exact
  // spelling, single spaces included.
  std::string p = r.get("params");
  for (char &c : p)
    if (c == '/') c = ' ';
  return r.get("scenario") + " " + p + (r.get("tls") == "1" ? " TLS" : "");
}

// Any scenario other than register and idle is taken as message traffic and gets the delivery and
// latency metrics.
void metrics_for(const std::string &scen, const Metric **m, size_t *n) {
  if (scen == "register") {
    *m = kRegMetrics;
    *n = sizeof kRegMetrics / sizeof *kRegMetrics;
  } else if (scen == "idle") {
    *m = kIdleMetrics;
    *n = sizeof kIdleMetrics / sizeof *kIdleMetrics;
  } else {
    *m = kMsgMetrics;
    *n = sizeof kMsgMetrics / sizeof *kMsgMetrics;
  }
}

// Rows and columns keep their printing order in the vectors, while the results sit in a map under
// a joined key. A row without a result for some server is normal, and at then returns null. Each
// name in rows needs an entry in scen, because the printing code looks it up with at(), which
// throws when it is missing.
struct Table {
  std::vector<std::string> servers;          // column order
  std::vector<std::string> rows;             // scenario order
  std::map<std::string, Result> cell;        // row + '\t' + server -> result
  std::map<std::string, std::string> scen;   // row -> scenario word
  const Result *at(const std::string &row, const std::string &srv) const {
    auto it = cell.find(row + "\t" + srv);
    return it == cell.end() ? nullptr : &it->second;
  }
};

// Best value of the peers (everyone but the subject); NaN when none.
double best_peer(const Table &t, const std::string &row, const std::string &subject,
                 const char *key, Dir dir) {
  // NaN stands for "nothing found yet". Comparisons with NaN are false, so the first usable value
  // has to be taken by the explicit isnan test below.
  double best = NAN;
  for (const std::string &s : t.servers) {
    if (s == subject) continue;
    const Result *r = t.at(row, s);
    if (!r) continue;
    double v = r->num(key);
    if (std::isnan(v)) continue;
    if (std::isnan(best) || (dir == Higher ? v > best : v < best)) best = v;
  }
  return best;
}

// Finds the best value again and returns the first server in column order that has it, so a tie
// names the earlier column. Exact comparison works because both sides come from parsing the same
// text, and a NaN best matches nobody, giving "-".
std::string best_peer_name(const Table &t, const std::string &row, const std::string &subject,
                           const char *key, Dir dir) {
  double b = best_peer(t, row, subject, key, dir);
  for (const std::string &s : t.servers) {
    if (s == subject) continue;
    const Result *r = t.at(row, s);
    if (r && r->num(key) == b) return s;
  }
  return "-";
}

void print_table(const Table &t, const std::string &subject) {
  std::vector<std::string> cols = t.servers;
  printf("%-24s %-28s", "scenario", "metric");
  for (const std::string &s : cols) printf(" %12s", s.c_str());
  printf(" %14s\n", (subject + "/best").c_str());
  for (const std::string &row : t.rows) {
    const Metric *m;
    size_t n;
    metrics_for(t.scen.at(row), &m, &n);
    bool first = true;
    for (size_t i = 0; i < n; i++) {
      printf("%-24s %-28s", first ? row.c_str() : "", m[i].label);
      first = false;
      for (const std::string &s : cols) {
        const Result *r = t.at(row, s);
        printf(" %12s", r ? fmt(r->num(m[i].key)).c_str() : "-");
      }
      const Result *k = t.at(row, subject);
      double kv = k ? k->num(m[i].key) : NAN;
      double b = best_peer(t, row, subject, m[i].key, m[i].dir);
      std::string ratio = "-";
      // A subject at 150 against a best peer at 100 shows "1.50x". With a best of 0 no quotient
      // exists, so two zeros show "same" and anything else stays "-".
      if (m[i].dir != Info && !std::isnan(kv) && !std::isnan(b)) {
        if (b != 0) ratio = fmt(kv / b) + "x";
        else if (kv == 0) ratio = "same";
      }
      // Marks ratios where a smaller number is the better one: 300 against 600 reads "0.50x (lo)".
      if (m[i].dir == Lower && ratio != "-" && ratio != "same") ratio += " (lo)";
      printf(" %14s\n", ratio.c_str());
    }
  }
}

// Subject's value, best peer's value, and whether the condition holds.
struct Check {
  const char *row, *what, *key;
  Dir dir;
  // A factor of 0.0 is a special case: the subject's figure must be zero and no peer is consulted.
  double factor;  // Higher: subject >= factor * best; Lower: subject < best (or <= with factor 1.0)
  // Read for Lower checks that compare with a peer: true demands a smaller value, false also
  // accepts an equal one.
  bool strict;
};

// Each row must equal a scen_name result character for character. A target whose row the subject
// has not run is left out of the output.
const Check kTargets[] = {
    {"fanout 500 10 max", "deliveries/s >= 2x best peer", "deliveries_per_s", Higher, 2.0, false},
    {"fanout 500 10 max", "CPU per delivery below best peer", "srv_cpu_ns_per_delivery", Lower, 1.0, true},
    {"privmsg 200 max", "deliveries/s >= 2x best peer", "deliveries_per_s", Higher, 2.0, false},
    {"idle 5000", "RSS per client below best peer", "rss_per_client_b", Lower, 1.0, true},
    {"register 2000 200", "registrations/s >= 5x best peer", "regs_per_s", Higher, 5.0, false},
    {"register 2000 200", "no failed registration", "failed", Lower, 0.0, false},
    {"fanout 500 10 200", "latency p99 no worse than best peer", "lat_p99_us", Lower, 1.0, false},
    {"mixed 200 4000 5000", "CPU per delivery no worse than best peer", "srv_cpu_ns_per_delivery", Lower, 1.0, false},
    {"mixed 200 4000 5000", "latency p99 no worse than best peer", "lat_p99_us", Lower, 1.0, false},
    {"mixed 200 400 5000", "CPU per delivery no worse than best peer", "srv_cpu_ns_per_delivery", Lower, 1.0, false},
    {"mixed 200 400 5000", "latency p99 no worse than best peer", "lat_p99_us", Lower, 1.0, false},
};

// The subject's rows "mixed P R N" of one P and R, by N: CPU per delivery
// should hardly grow with the idle crowd (within 25% of the smallest).
void print_scaling(const Table &t, const std::string &subject) {
  // The pointer refers into the table's cell map, which stays unchanged while the groups are in
  // use.
  struct Row {
    long idle;
    const Result *r;
  };
  std::map<std::string, std::vector<Row>> groups; // "P R" -> rows
  for (const std::string &row : t.rows) {
    if (t.scen.at(row) != "mixed") continue;
    const Result *r = t.at(row, subject);
    if (!r) continue;
    // For "mixed 200 4000 5000" the last space is at index 14, so the group is the 8 characters
    // "200 4000" and the idle count is 5000.
    size_t sp = row.rfind(' ');
    groups[row.substr(6, sp - 6)].push_back({strtol(row.c_str() + sp + 1, nullptr, 10), r});
  }
  for (auto &[pr, rows] : groups) {
    if (rows.size() < 2) continue;
    // The order matters beyond the printout: the first row after sorting is the baseline for the
    // ratios.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.idle < b.idle; });
    printf("\n%s scaling, mixed %s with more and more idle clients:\n", subject.c_str(), pr.c_str());
    printf("%10s %14s %14s %10s %12s %12s %10s\n", "idle", "deliveries/s", "CPU ns/deliv",
           "vs first", "p50 us", "p99 us", "busy %");
    double base = rows.front().r->num("srv_cpu_ns_per_delivery");
    double worst = 0;
    for (const Row &x : rows) {
      double v = x.r->num("srv_cpu_ns_per_delivery");
      // The test is false for a NaN base as well as for 0, so the ratio then prints as "-".
      double ratio = base > 0 ? v / base : NAN;
      if (!std::isnan(ratio) && ratio > worst) worst = ratio;
      printf("%10ld %14s %14s %10s %12s %12s %10s\n", x.idle,
             fmt(x.r->num("deliveries_per_s")).c_str(), fmt(v).c_str(),
             std::isnan(ratio) ? "-" : (fmt(ratio) + "x").c_str(), fmt(x.r->num("lat_p50_us")).c_str(),
             fmt(x.r->num("lat_p99_us")).c_str(), fmt(x.r->num("srv_cpu_pct")).c_str());
    }
    // The verdict uses the largest ratio of the group, not that of the biggest crowd. Figures of
    // 1000, 1300 and 1200 ns give a worst of 1.30x and miss the target, although the last row is
    // within it.
    printf("  target: CPU per delivery within 25%% of the %ld-client figure: %s (worst %sx)\n",
           rows.front().idle, worst <= 1.25 ? "MET" : "MISSED", fmt(worst).c_str());
  }
}

void print_targets(const Table &t, const std::string &subject) {
  printf("\ntargets (%s against the best peer of the same run):\n", subject.c_str());
  for (const Check &c : kTargets) {
    const Result *k = t.at(c.row, subject);
    if (!k) continue;
    double kv = k->num(c.key);
    bool ok;
    std::string detail;
    if (c.factor == 0.0) {
      // A missing figure is NaN, which does not equal 0, so it counts as missed and prints "-".
      ok = kv == 0;
      detail = fmt(kv);
    } else {
      double b = best_peer(t, c.row, subject, c.key, c.dir);
      // Without a figure on both sides there is nothing to judge, so the line says n/a instead of
      // MET or MISSED.
      if (std::isnan(b) || std::isnan(kv)) {
        printf("  %-20s %-40s   n/a\n", c.row, c.what);
        continue;
      }
      // With a factor of 2.0 and a best peer at 400000, the subject needs at least 800000.
      if (c.dir == Higher) ok = kv >= c.factor * b;
      else ok = c.strict ? kv < b : kv <= b;
      detail = fmt(kv) + " vs " + fmt(b) + " (" + best_peer_name(t, c.row, subject, c.key, c.dir) +
               "), " + (b != 0 ? fmt(kv / b) + "x" : "-");
    }
    printf("  %-20s %-40s %-5s %s\n", c.row, c.what, ok ? "MET" : "MISSED", detail.c_str());
  }
}

}  // namespace

// Reads all files first, splits the results by generator process count, reduces repeated runs to
// medians and then prints. Returns 2 for bad usage or an unreadable file, otherwise 0, even when
// targets are missed.
int report_main(int argc, char **argv) {
  std::string subject = "kelvox";
  // Starts at 0 because argv[0] is already the first argument here, not a program name.
  int i = 0;
  if (i + 1 < argc && strcmp(argv[i], "-k") == 0) {
    subject = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: ircbench table [-k subject] RESULTFILE...\n");
    return 2;
  }
  std::vector<Result> all;
  for (; i < argc; i++) {
    FILE *f = fopen(argv[i], "r");
    if (!f) {
      fprintf(stderr, "ircbench table: cannot read %s\n", argv[i]);
      return 2;
    }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "RESULT ", 7) != 0) continue;
      Result r;
      char *save = nullptr;
      // strtok_r cuts the line buffer in place. Tokens without "=" are skipped, and a key given
      // twice keeps its last value.
      for (char *tok = strtok_r(line + 7, " \n", &save); tok; tok = strtok_r(nullptr, " \n", &save)) {
        char *eq = strchr(tok, '=');
        if (!eq) continue;
        *eq = 0;
        r.kv[tok] = eq + 1;
      }
      all.push_back(r);
    }
    fclose(f);
  }
  // The figures come from the fewest generator processes of the files.
  long min_procs = 0;
  for (const Result &r : all) {
    long p = strtol(r.get("procs").c_str(), nullptr, 10);
    // A missing or unreadable count parses as 0 and must not become the minimum. Here 0 also means
    // that no count has been found yet.
    if (p > 0 && (min_procs == 0 || p < min_procs)) min_procs = p;
  }
  // Every run of a cell, then the median of each figure.
  std::map<std::string, std::vector<Result>> runs;
  Table main_t, gen_t;
  for (const Result &r : all) {
    // True for any count other than the smallest, not just for two processes. If no result names a
    // count, both sides are 0 and everything lands in the main table.
    bool two = strtol(r.get("procs").c_str(), nullptr, 10) != min_procs;
    Table &t = two ? gen_t : main_t;
    std::string row = scen_name(r);
    std::string srv = r.get("server");
    bool seen = false;
    for (const std::string &s : t.servers) seen = seen || s == srv;
    if (!seen) t.servers.push_back(srv);
    if (!t.scen.count(row)) {
      // A TLS row follows the plain row of the same scenario.
      auto at = t.rows.end();
      // The length test comes first because size() is unsigned and the subtraction would wrap on a
      // shorter name.
      if (row.size() > 4 && row.compare(row.size() - 4, 4, " TLS") == 0) {
        auto plain = std::find(t.rows.begin(), t.rows.end(), row.substr(0, row.size() - 4));
        if (plain != t.rows.end()) at = plain + 1;
      }
      t.rows.insert(at, row);
      t.scen[row] = r.get("scenario");
    }
    // The leading digit keeps the runs of the two tables apart. It is read back through key[0]
    // below, and substr(2) then leaves exactly the key that Table::at builds.
    runs[(two ? "2\t" : "1\t") + row + "\t" + srv].push_back(r);
  }
  for (auto &[key, list] : runs) {
    Table &t = key[0] == '2' ? gen_t : main_t;
    // Starting from a copy of the last run keeps the text fields, such as server and scenario,
    // which have no median.
    Result merged = list.back();
    for (auto &[k, v] : merged.kv) {
      std::vector<double> vals;
      for (const Result &r : list) {
        double d = r.num(k);
        if (!std::isnan(d)) vals.push_back(d);
      }
      // Fields that are not numbers keep their text.
      if (vals.empty() || std::isnan(merged.num(k))) continue;
      std::sort(vals.begin(), vals.end());
      size_t n = vals.size();
      // Runs of 10, 30 and 20 give 20. Two runs of 10 and 20 give the mean of the middle pair, 15.
      double med = n % 2 ? vals[n / 2] : (vals[n / 2 - 1] + vals[n / 2]) / 2;
      char b[64];
      // The median goes back as text so that num can read it like any input value. A process count
      // of 4 becomes "4.000", which strtol still reads as 4.
      snprintf(b, sizeof b, "%.3f", med);
      v = b;
    }
    // Set after the loop, so it replaces any "runs" value from the input.
    merged.kv["runs"] = std::to_string(list.size());
    t.cell[key.substr(2)] = merged;
  }
  bool spun = false, slept = false;
  // The conditional picks which of the two flags the assignment sets.
  for (const Result &r : all) (r.get("spin") == "1" ? spun : slept) = true;
  printf("generators: %s\n\n", spun && slept ? "some runs spinning (-S), some sleeping"
                                : spun       ? "spinning between reads (-S)"
                                             : "sleeping in epoll between reads");
  print_table(main_t, subject);
  if (!gen_t.rows.empty()) {
    long more = 0;
    for (const auto &[key, r] : gen_t.cell) more = strtol(r.get("procs").c_str(), nullptr, 10);
    printf("\ngenerator check: the same scenarios driven by %ld and by %ld generator processes\n",
           min_procs, more);
    char h1[32], h2[32];
    snprintf(h1, sizeof h1, "%ld procs /s", min_procs);
    snprintf(h2, sizeof h2, "%ld procs /s", more);
    printf("%-24s %-12s %14s %14s %8s %10s %10s %8s\n", "scenario", "server", h1, h2,
           "diff", "p99 fewer", "p99 more", "gen max%");
    for (const std::string &row : gen_t.rows)
      for (const std::string &s : gen_t.servers) {
        const Result *two = gen_t.at(row, s), *one = main_t.at(row, s);
        // A comparison needs the same row and server in both tables.
        if (!two || !one) continue;
        const char *key = two->get("scenario") == "register" ? "regs_per_s" : "deliveries_per_s";
        const char *lk = two->get("scenario") == "register" ? "t001_p99_us" : "lat_p99_us";
        double a = one->num(key), b = two->num(key);
        // The change is relative to the run with fewer processes: 1000 to 1050 gives "5%". A zero
        // or missing base has no percentage and shows "-".
        std::string diff = (!std::isnan(a) && a != 0 && !std::isnan(b)) ? fmt(100.0 * (b - a) / a) + "%" : "-";
        // fmax ignores a NaN when the other value is a number, so the last column still shows the
        // one known load.
        printf("%-24s %-12s %14s %14s %8s %10s %10s %8s\n", row.c_str(), s.c_str(), fmt(a).c_str(), fmt(b).c_str(),
               diff.c_str(), fmt(one->num(lk)).c_str(), fmt(two->num(lk)).c_str(),
               fmt(std::fmax(one->num("gen_cpu_pct"), two->num("gen_cpu_pct"))).c_str());
      }
  }
  // Both closing sections use the main table, so their verdicts rest on the runs with the fewest
  // generator processes.
  print_scaling(main_t, subject);
  print_targets(main_t, subject);
  return 0;
}
