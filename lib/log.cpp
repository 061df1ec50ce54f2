// Log files: opened on demand, retried once a minute, written line by line.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "conf/conf.h"
#include "fileio.h"
#include "struct.h"
#include "support.h"
#include "vars.h"

namespace {

// The five logs: slot, switch and file-name variable.
struct LogVars {
  LogSlot slot;
  VarIndex on, name;
};
constexpr LogVars Log_vars[] = {
    {LOG_GLINE, V_GLINE_LOG, V_GLINE_LOGFILE},
    {LOG_BADOPER, V_BADOPER_LOG, V_BADOPER_LOGFILE},
    {LOG_GOODOPER, V_GOODOPER_LOG, V_GOODOPER_LOGFILE},
    {LOG_CLONES, V_CLONES_LOG, V_CLONES_LOGFILE},
    {LOG_USERS, V_USERS_LOG, V_USERS_LOGFILE},
};

// Opens the file when it is closed and the last attempt is a minute old.
// Never blocking: a log named after a FIFO nobody reads would otherwise stop
// the whole server in open() or write().
bool ensure_open(Log *log) {
  if (log->log_stream) return true;
  if (log->log_lastopen && Now < log->log_lastopen + LOG_RETRY) return false;
  log->log_lastopen = Now;
  log->log_stream = fbopen(log->log_name, "an");
  return log->log_stream != nullptr;
}

void drop_stream(Log *log) {
  fbclose(log->log_stream);
  log->log_stream = nullptr;
}

// Writes the bytes and pushes them to the file at once; a failure closes the
// file until the next retry. The count written, or 0.
int put(Log *log, const char *bytes, int n) {
  if (!ensure_open(log)) return 0;
  int r = fbwrite(log->log_stream, bytes, n);
  if (r < 1 || fbflush(log->log_stream) < 0) {
    drop_stream(log);
    return 0;
  }
  return r;
}

int vput(Log *log, const char *fmt, va_list ap) {
  char line[2048];
  int n = vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return 0;
  if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
  if (n > 0) put(log, line, n);
  return 0;
}

} // namespace

Log *log_open(const char *name) {
  if (!name) return nullptr;
  Log *log = support_new<Log>();
  if (!log) return nullptr;
  log->log_name = support_strdup(name);
  if (!log->log_name) {
    support_free(log);
    return nullptr;
  }
  return log;
}

void log_close(Log *log) {
  if (!log) return;
  drop_stream(log);
  support_free(log->log_name);
  support_free(log);
}

int log_samename(Log *log, const char *name) {
  return log && name && log->log_name && strcmp(log->log_name, name) == 0;
}

int log_flush(Log *log) {
  if (!log || !log->log_stream) return 0;
  if (fbflush(log->log_stream) < 0) {
    drop_stream(log);
    return -1;
  }
  return 0;
}

int log_printf(Log *log, const char *fmt, ...) {
  if (!log) return -1;
  va_list ap;
  va_start(ap, fmt);
  vput(log, fmt, ap);
  va_end(ap);
  return 0;
}

int log_write(Log *log, const char *bytes, int n) {
  if (!log) return -1;
  if (!bytes || n <= 0) return 0;
  return put(log, bytes, n);
}

void logs_init() {
  if (!Vars_Table) return;
  for (const LogVars &lv : Log_vars) {
    const char *name = vars_str(lv.name);
    if (!vars_bool(lv.on) || !name) continue;
    Log *&slot = _ircd_conf.conf_logs[lv.slot];
    if (slot && log_samename(slot, name)) continue;
    log_close(slot);
    slot = log_open(name);
  }
}

int logs_printf(LogSlot slot, const char *fmt, ...) {
  if (slot < 0 || slot >= LOG_SLOTS) return -1;
  for (const LogVars &lv : Log_vars) {
    if (lv.slot != slot) continue;
    Log *log = _ircd_conf.conf_logs[slot];
    if (!Vars_Table || !vars_bool(lv.on) || !log) return 0;
    va_list ap;
    va_start(ap, fmt);
    vput(log, fmt, ap);
    va_end(ap);
    return 0;
  }
  return -1;
}

void logs_flush() {
  for (Log *log : _ircd_conf.conf_logs) log_flush(log);
}

void logs_close() {
  for (Log *&log : _ircd_conf.conf_logs) {
    log_close(log);
    log = nullptr;
  }
}
