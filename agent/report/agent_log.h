// The agent's text log, one file per agent in the terminal's working folder, written by
// every thread through writeLog, and the two ways of showing a message in the terminal.
#pragma once

#include <cstdint>

#include "qlua/lua.h"

namespace tovask {

// Opens <folder>\<AgentName>.log, appending or starting anew by LogAppend, shared for
// reading only. A failure leaves no file: every write then does nothing.
void openLog();
// Writes "*** Log closed" and closes the file, if there is one.
void closeLog();
// At unload: "Forced log closing..." and the closing, if the file is still open.
// `processExiting` says that other threads may have died holding the log's lock.
void forceCloseLog(bool processExiting);
bool logIsOpen();

// One line: the time stamp, two blanks, the format with its directives, CR LF.
// Directives: %d int32, %s text, %f double (rounded, no decimals), %x int32 as 0x..,
// %p an address (uintptr_t) as 0x.., whole in the 64-bit builds too;
// % before any other character writes that character.
void writeLog(const char* format, ...);

// "DD.MM.YYYY HH:MM:SS" of a local time, "** n/a" for 0, "** time error" for a time
// that the conversion rejects. The caller frees the text with free().
char* formatTimeStamp(int64_t time);

// The clock of the time stamps; tests replace it. Null restores the system clock.
void setLogClock(int64_t (*clock)());

// "Message: %s (%d)" in the log, then the terminal message "<AgentName>: <text>.".
void showMessage(lua_State* L, const char* text, int icon);
// The same under another agent's name (a refused loading).
void showMessageAs(lua_State* L, const char* agentName, const char* text, int icon);
// A QLua value of the wrong type: the log line and the terminal message
// "<AgentName>: <functionName> -> неверный тип <subject>." with the error icon.
void showWrongType(lua_State* L, const char* functionName, const char* subject);

// Calls the terminal's `message` with lua_pushfstring(format, a, b, c) and `icon`,
// protected: a failing `message` is only logged. Leaves no "Message:" line.
void callMessage(lua_State* L, int icon, const char* format, const char* a,
                 const char* b = nullptr, const char* c = nullptr);

namespace icons {
inline constexpr int kInfo = 1;
inline constexpr int kWarning = 2;
inline constexpr int kError = 3;
}  // namespace icons

}  // namespace tovask
