#include "report/agent_log.h"

#include <windows.h>

#include <share.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/settings.h"
#include "report/texts.h"
#include "qlua/protected_call.h"

namespace tovask {
namespace {

// The log's lock lives as long as the library: a callback of the terminal may write a
// line at any moment, even while main closes the file, so the lock is never deleted
// and the file is tested and used only under it.
struct LogState {
  LogState() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  FILE* file = nullptr;             // guarded by lock
  std::atomic<bool> open{false};    // the file's presence, for the check without the lock
  std::atomic<int64_t (*)()> clock{nullptr};
};

LogState& state() {
  static LogState log;
  return log;
}

int64_t now() {
  auto clock = state().clock.load(std::memory_order_relaxed);
  return clock ? clock() : _time64(nullptr);
}

// Unsigned decimal, padded with '0' on the left to `width` digits.
char* formatDecimal(char* out, unsigned value, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n < width) digits[n++] = '0';
  while (n) *out++ = digits[--n];
  return out;
}

void formatStamp(int64_t time, char (&out)[20]) {
  if (time == 0) {
    std::snprintf(out, sizeof(out), "** n/a");
    return;
  }
  __time64_t t = time;
  struct tm local;
  if (_localtime64_s(&local, &t) != 0) {
    std::snprintf(out, sizeof(out), "** time error");
    return;
  }
  char* p = out;
  p = formatDecimal(p, local.tm_mday, 2);
  *p++ = '.';
  p = formatDecimal(p, local.tm_mon + 1, 2);
  *p++ = '.';
  p = formatDecimal(p, local.tm_year + 1900, 4);
  *p++ = ' ';
  p = formatDecimal(p, local.tm_hour, 2);
  *p++ = ':';
  p = formatDecimal(p, local.tm_min, 2);
  *p++ = ':';
  p = formatDecimal(p, local.tm_sec, 2);
  *p = 0;
}

// A text argument of a line. Texts may come from the front-end or the terminal, so
// control bytes are written escaped (\r, \n, \t, \x1a, ...): a text can neither end
// its line nor forge another, nor end the file for a text reader. Windows-1251 letters
// and every other byte are written as they are.
void writeText(FILE* file, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    if (*c >= 0x20 && *c != 0x7f) {
      std::fputc(*c, file);
      continue;
    }
    std::fputc('\\', file);
    switch (*c) {
      case '\r': std::fputc('r', file); break;
      case '\n': std::fputc('n', file); break;
      case '\t': std::fputc('t', file); break;
      default:
        std::fputc('x', file);
        std::fputc(kHex[*c >> 4], file);
        std::fputc(kHex[*c & 15], file);
    }
  }
}

// The body of a line; the caller holds the lock and the file is open.
void writeLine(FILE* file, const char* format, va_list args) {
  char stamp[20];
  formatStamp(now(), stamp);
  std::fprintf(file, "%s  ", stamp);
  for (const char* c = format; *c; ++c) {
    if (*c != '%') {
      std::fputc(*c, file);
      continue;
    }
    if (!*++c) break;
    switch (*c) {
      case 'd': std::fprintf(file, "%d", va_arg(args, int)); break;
      case 's': {
        const char* text = va_arg(args, const char*);
        writeText(file, text ? text : "(null)");
        break;
      }
      case 'f': std::fprintf(file, "%.f", va_arg(args, double)); break;
      case 'x': std::fprintf(file, "0x%x", va_arg(args, unsigned)); break;
      // An address, whole in every build: in the 32-bit build the same text as %x of it.
      case 'p': std::fprintf(file, "0x%llx", static_cast<unsigned long long>(va_arg(args, uintptr_t))); break;
      default: std::fputc(*c, file); break;
    }
  }
  std::fputc('\n', file);
  // Flushed under the lock, so that no other thread can close the file meanwhile.
  std::fflush(file);
}

void closeLocked(LogState& log) {
  va_list none{};
  writeLine(log.file, "*** Log closed", none);
  std::fclose(log.file);
  log.file = nullptr;
  log.open.store(false, std::memory_order_release);
}

}  // namespace

void openLog() {
  LogState& log = state();
  EnterCriticalSection(&log.lock);
  if (!log.file) {
    const AgentSettings& s = settings();
    log.file = _fsopen(s.logPath.c_str(), s.logAppend ? "at" : "wt", _SH_DENYWR);
    if (log.file) {
      log.open.store(true, std::memory_order_release);
      uint32_t v = s.quikVersion;
      writeLog("*** Log opened: QUIK %d.%d.%d.%d, %s", int(v >> 24), int((v >> 16) & 0xFF),
               int((v >> 8) & 0xFF), int(v & 0xFF), s.baseName.c_str());
    }
  }
  LeaveCriticalSection(&log.lock);
}

void closeLog() {
  LogState& log = state();
  EnterCriticalSection(&log.lock);
  if (log.file) closeLocked(log);
  LeaveCriticalSection(&log.lock);
}

void forceCloseLog(bool processExiting) {
  LogState& log = state();
  if (!log.open.load(std::memory_order_acquire)) return;
  // A thread that the exiting process has ended may have left the lock taken.
  bool locked = processExiting ? TryEnterCriticalSection(&log.lock) != 0
                               : (EnterCriticalSection(&log.lock), true);
  if (log.file) {
    va_list none{};
    writeLine(log.file, "Forced log closing...", none);
    closeLocked(log);
  }
  if (locked) LeaveCriticalSection(&log.lock);
}

bool logIsOpen() { return state().open.load(std::memory_order_acquire); }

void writeLog(const char* format, ...) {
  LogState& log = state();
  if (!log.open.load(std::memory_order_acquire)) return;
  EnterCriticalSection(&log.lock);
  if (log.file) {
    va_list args;
    va_start(args, format);
    writeLine(log.file, format, args);
    va_end(args);
  }
  LeaveCriticalSection(&log.lock);
}

char* formatTimeStamp(int64_t time) {
  char stamp[20];
  formatStamp(time, stamp);
  return _strdup(stamp);
}

void setLogClock(int64_t (*clock)()) { state().clock.store(clock, std::memory_order_relaxed); }

void callMessage(lua_State* L, int icon, const char* format, const char* a, const char* b,
                 const char* c) {
  auto body = [=](lua_State* state) {
    lua_getglobal(state, "message");
    lua_pushfstring(state, format, a, b, c);
    lua_pushinteger(state, icon);
    lua_call(state, 2, 1);
    lua_pop(state, 1);
  };
  try {
    if (qlua::pcallBody(L, 0, body) != 0) writeLog("message error: %s", qlua::popErrorText(L).c_str());
  } catch (...) {
    writeLog("message error");
  }
}

void showMessageAs(lua_State* L, const char* agentName, const char* text, int icon) {
  writeLog("Message: %s (%d)", text, icon);
  callMessage(L, icon, texts::kMessageFormat, agentName, text);
}

void showMessage(lua_State* L, const char* text, int icon) {
  showMessageAs(L, settings().agentName.c_str(), text, icon);
}

void showWrongType(lua_State* L, const char* functionName, const char* subject) {
  writeLog(texts::kWrongTypeFormat, "QLua", functionName, subject);
  callMessage(L, icons::kError, texts::kWrongTypeFormat, settings().agentName.c_str(), functionName,
              subject);
}

}  // namespace tovask
