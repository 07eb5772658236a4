// The terminal simulator: a stand-in for the QUIK terminal's Lua host.
//
// A Terminal owns the terminal-wide state (version, working folder, the message window)
// and hosts scripts. Each Script has a Lua state of its own with the host functions
// registered, runs a launcher script (settings as globals, then require "TovaskAgent",
// which loads the real DLL through package.cpath), runs `main` on an OS thread of its
// own on a Lua thread of the state, and receives callbacks on the terminal thread.
//
// Threads: the thread that constructs the Terminal is the terminal thread. Every method
// of Terminal and Script is called on it, except those marked "any thread". Host
// functions run on whichever thread calls them (the terminal thread, the script thread
// of main, or a worker of the agent); what they share is guarded inside.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "simulator/value.h"

struct lua_State;

namespace tovask::sim {

// One call of the terminal's `message`.
struct Message {
  std::string text;  // the raw bytes the script passed (Windows-1251)
  int icon = 0;      // 1 information, 2 warning, 3 error
  bool onTerminalThread = false;
};

struct TerminalConfig {
  std::string version = "8.11.0.66";  // what getInfoParam("VERSION") answers
  // getWorkingFolder(): a Windows path without a trailing backslash. Empty: the
  // Terminal makes a fresh folder under the temp folder, and removes it with what it
  // holds (the agent's log) when it goes, after its scripts.
  std::string workingFolder;
  // getScriptPath() and where require finds TovaskAgent.dll. Empty: the folder of
  // the running program, where the build puts the DLL.
  std::string scriptFolder;
  // Called for each message as it comes (any thread), e.g. to print it. Calls come one
  // at a time, in the order of the message window.
  std::function<void(const Message&)> onMessage;
};

// The outcome of calling a script's global function.
struct CallResult {
  bool called = false;  // the global existed and was a function
  bool ok = false;      // it returned without a Lua error
  std::string error;    // the error text when !ok
  int results = 0;      // number of values it returned
};

class Terminal;

// A host function of the terminal: a Lua global of every script's state.
struct HostFunction {
  const char* name;
  int (*function)(lua_State* L);
};

// A part of the terminal with host functions of its own (terminal tables, market data,
// trading). The Terminal owns its areas and registers their functions in every script's
// state, each closure with the area as its upvalue 1 (see hostArea()). Host functions run
// on whichever thread calls them: an area guards its own state.
class HostArea {
 public:
  explicit HostArea(Terminal& terminal) : terminal_(terminal) {}
  virtual ~HostArea() = default;
  HostArea(const HostArea&) = delete;
  HostArea& operator=(const HostArea&) = delete;
  // The area's functions, ended by {nullptr, nullptr}.
  virtual const HostFunction* hostFunctions() const = 0;
  Terminal& terminal() const { return terminal_; }

 private:
  Terminal& terminal_;
};

// Inside a host function of an area: the area.
template <class Area>
Area& hostArea(lua_State* L);
void* hostAreaPointer(lua_State* L);

template <class Area>
Area& hostArea(lua_State* L) {
  return *static_cast<Area*>(static_cast<HostArea*>(hostAreaPointer(L)));
}

class Script {
 public:
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  lua_State* state() const;

  // Runs `body` as the script's main chunk. False with the Lua error text on failure
  // (the chunk is named as by luaL_dostring: [string "..."]:line: text).
  bool run(const std::string& body, std::string* error = nullptr);
  bool runFile(const std::string& path, std::string* error = nullptr);
  // The text that tostring gives for a Lua expression evaluated in the script's state
  // ("nil", a number, a text), or "error: " and the Lua error's text.
  std::string eval(const std::string& expression);

  // Whether the global `main` is a function (the agent stores it when it loads).
  bool hasMain() const;
  // Starts main on its own OS thread, on a Lua thread of the script's state. Does nothing
  // while main runs; after main has returned it starts it again.
  void startMain();
  bool mainRunning() const;                      // any thread
  bool waitMain(DWORD timeoutMs);                // true when main has returned
  const std::string& mainError() const;          // main's Lua error, after it returned

  // Calls the script's global `name` on the terminal thread with the given arguments.
  // The global is looked up raw (no metamethods). Off the terminal thread, or once the
  // state is closed, nothing is called and the result carries an error text.
  CallResult call(const char* name, std::initializer_list<Value> args = {});
  CallResult call(const char* name, const std::vector<Value>& args);

  // The terminal's stop button: OnStop, then wait for main. True when main returned (or
  // was not running; the callback is called all the same).
  bool stop(DWORD timeoutMs = 20000);
  // The terminal closing: OnClose, then wait for main.
  bool close(DWORD timeoutMs = 20000);

  // Closes the Lua state (waiting for main first, without a time limit); the DLL is
  // unloaded when no other state holds it. Afterwards state() is null.
  void closeState();

 private:
  friend class Terminal;
  explicit Script(Terminal& terminal);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Terminal {
 public:
  explicit Terminal(TerminalConfig config = {});
  ~Terminal();  // closes every script (OnClose for those whose main runs)
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& workingFolder() const;
  const std::string& scriptFolder() const;
  void setVersion(std::string version);   // any thread
  std::string version() const;             // any thread

  // A new script with a fresh Lua state and the host functions registered.
  Script& newScript();

  // Delivers a terminal event to every script whose global `callback` is a function,
  // as the terminal does, on the terminal thread. One result per such script, in the
  // order the scripts were made; closed scripts are skipped. Off the terminal thread
  // nothing is called and the one result carries an error text.
  std::vector<CallResult> deliver(const char* callback, std::initializer_list<Value> args);
  std::vector<CallResult> deliver(const char* callback, const std::vector<Value>& args);

  // The message window. Any thread.
  std::vector<Message> messages() const;
  void clearMessages();
  // Waits until a message satisfies `match` (already present, or arriving). `match` runs
  // under the window's lock: it must not call the message functions of the Terminal.
  bool waitForMessage(const std::function<bool(const Message&)>& match, DWORD timeoutMs) const;

  bool onTerminalThread() const;  // any thread

  // Work for the terminal thread, from any thread: the callbacks that the terminal makes
  // later, in order (a transaction's reply, its order's changes).
  void post(std::function<void()> task);
  // Terminal thread: runs the posted tasks in the order they were posted, also those
  // posted meanwhile, waiting up to `waitMs` for the first one when none is queued.
  // Returns how many ran.
  size_t runPosted(DWORD waitMs = 0);
  // Terminal thread: runs posted tasks until `done` holds or `timeoutMs` passes.
  bool runPostedUntil(const std::function<bool()>& done, DWORD timeoutMs);

  // Terminal thread, before the first script: adds an area whose host functions every
  // later script gets.
  template <class Area, class... Args>
  Area& addArea(Args&&... args) {
    auto area = std::make_unique<Area>(*this, std::forward<Args>(args)...);
    Area& added = *area;
    addArea(std::unique_ptr<HostArea>(std::move(area)));
    return added;
  }
  void addArea(std::unique_ptr<HostArea> area);

 private:
  friend class Script;
  std::vector<CallResult> deliver(const char* callback, const Value* args, size_t count);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A launcher script: each setting as a global (in the order given), then
//   package.cpath = getScriptPath() .. "\\?.dll;" .. package.cpath
//   require "TovaskAgent"
std::string launcherScript(const std::vector<std::pair<std::string, Value>>& settings);

// Windows-1251 bytes as UTF-8, for printing to a Linux terminal (the client library's
// conversion, which front-ends use too).
std::string toUtf8(const std::string& cp1251);

}  // namespace tovask::sim
