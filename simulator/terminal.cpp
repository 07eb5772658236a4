#include "simulator/terminal.h"

#include <process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "client/text.h"
#include "simulator/lua_api.h"
#include "simulator/lua_source.h"
#include "simulator/processes.h"

// Lua errors and C++ frames: a Lua error is a longjmp, so every lua_* call that can raise
// (anything that allocates, looks up with metamethods or calls Lua) runs either in a
// function whose frames hold no object with a destructor, or inside a protected call.
// Outside any protected call an error goes to Lua's panic handler, which ends the process;
// it never unwinds C++ frames. No C++ exception leaves a function that Lua calls.

namespace tovask::sim {
namespace {

// Owner of a thread handle from _beginthreadex.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string withoutTrailingBackslash(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         path[path.size() - 2] != ':')
    path.pop_back();
  return path;
}

// The text of the Lua error object at `index`, without calls that can raise.
std::string errorText(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      return std::string(text, length);
    }
    case LUA_TNUMBER: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.14g", lua_tonumber(L, index));
      return buf;
    }
    default:
      return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) +
             " value)";
  }
}

// ---------------------------------------------------------------------------------------
// Terminal-wide and per-script state. Terminal::Impl and Script::Impl are these; the host
// functions reach them through the upvalue of their closures.

// Tasks for the terminal thread.
struct PostedTasks {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::function<void()>> queue;  // guarded by mutex
};

struct TerminalState {
  TerminalConfig config;  // the folders resolved; `version` is the starting version only
  DWORD terminalThread = GetCurrentThreadId();

  mutable std::mutex versionMutex;
  std::string version;  // guarded by versionMutex

  // The message window, written by any thread.
  mutable std::mutex messagesMutex;
  mutable std::condition_variable messageArrived;
  std::vector<Message> messages;  // guarded by messagesMutex
  unsigned clearings = 0;         // guarded by messagesMutex; lets waiters start over
  // Held while a message is added and reported, so that onMessage sees messages in the
  // order of the window. Recursive: onMessage may make a script show another message.
  std::recursive_mutex reportMutex;

  bool onTerminalThread() const { return GetCurrentThreadId() == terminalThread; }

  std::vector<std::unique_ptr<HostArea>> areas;  // terminal thread, before the scripts
  PostedTasks posted;

  // Copies the version into out (capacity bytes); returns its length, which is larger than
  // capacity when it did not fit.
  size_t copyVersion(char* out, size_t capacity) const noexcept {
    std::lock_guard lock(versionMutex);
    if (version.size() <= capacity) std::memcpy(out, version.data(), version.size());
    return version.size();
  }

  void addMessage(const char* text, size_t length, int icon) noexcept {
    try {
      Message message{std::string(text, length), icon, onTerminalThread()};
      std::lock_guard report(reportMutex);
      {
        std::lock_guard lock(messagesMutex);
        messages.push_back(message);
      }
      messageArrived.notify_all();
      if (config.onMessage) config.onMessage(message);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terminal: message not shown: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "terminal: message not shown\n");
    }
  }
};

struct ScriptState {
  explicit ScriptState(TerminalState& t) : terminal(t) {}

  TerminalState& terminal;
  lua_State* L = nullptr;  // the script's state; null once closed

  // main: the Lua thread it runs on (anchored in the registry by mainRef) and its OS thread.
  lua_State* mainThread = nullptr;
  int mainRef = LUA_NOREF;
  ThreadHandle thread;
  std::atomic<bool> running{false};
  std::string mainError;  // written by main's thread before `running` drops to false
};

// ---------------------------------------------------------------------------------------
// Host functions: the terminal's Lua globals, registered in every script's state as
// closures whose upvalue is the script's ScriptState. They run on whichever thread calls
// them (the terminal thread, main's thread, a worker of the agent). Each checks its
// arguments first (which may raise) and then does its C++ work in a noexcept call.
//
// Terminal tables (getNumberOf, getItem), getParamEx, getQuoteLevel2, getTradeDate,
// sendTransaction, CreateDataSource and the level II subscriptions join this table.

ScriptState& hostScript(lua_State* L) {
  return *static_cast<ScriptState*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// message(text [, icon]): shows the text in the message window; icon 1 by default.
int hostMessage(lua_State* L) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const int icon = lua_isnoneornil(L, 2) ? 1 : static_cast<int>(lua_tointeger(L, 2));
  hostScript(L).terminal.addMessage(text, length, icon);
  return 0;
}

// getInfoParam(name): "VERSION" gives the terminal's version; other names give "".
int hostGetInfoParam(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  if (std::strcmp(name, "VERSION") != 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Copied into Lua-owned memory, since the version may change on another thread.
  size_t capacity = 32;
  for (;;) {
    char* buffer = static_cast<char*>(lua_newuserdata(L, capacity));
    const size_t length = hostScript(L).terminal.copyVersion(buffer, capacity);
    if (length <= capacity) {
      lua_pushlstring(L, buffer, length);
      return 1;
    }
    lua_pop(L, 1);
    capacity = length;
  }
}

// getWorkingFolder(): the terminal's folder, without a trailing backslash.
int hostGetWorkingFolder(lua_State* L) {
  const std::string& folder = hostScript(L).terminal.config.workingFolder;
  lua_pushlstring(L, folder.data(), folder.size());
  return 1;
}

// getScriptPath(): the folder of the running script.
int hostGetScriptPath(lua_State* L) {
  const std::string& folder = hostScript(L).terminal.config.scriptFolder;
  lua_pushlstring(L, folder.data(), folder.size());
  return 1;
}

// sleep(ms): suspends the calling thread; other threads run Lua meanwhile.
int hostSleep(lua_State* L) {
  const lua_Integer ms = luaL_checkinteger(L, 1);
  Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
  return 0;
}

// isConnected(): the simulated terminal is always connected to its server.
int hostIsConnected(lua_State* L) {
  lua_pushinteger(L, 1);
  return 1;
}

const luaL_Reg hostFunctions[] = {
    {"message", hostMessage},
    {"getInfoParam", hostGetInfoParam},
    {"getWorkingFolder", hostGetWorkingFolder},
    {"getScriptPath", hostGetScriptPath},
    {"sleep", hostSleep},
    {"isConnected", hostIsConnected},
    {nullptr, nullptr},
};

// Run by lua::cpcall on a new state: the standard libraries and the host functions,
// the terminal's own and its areas'.
int openScriptState(lua_State* L) {
  auto* script = static_cast<ScriptState*>(lua_touserdata(L, 1));
  luaL_openlibs(L);
  for (const luaL_Reg* f = hostFunctions; f->name; ++f) {
    lua_pushlightuserdata(L, script);
    lua_pushcclosure(L, f->func, 1);
    lua_setglobal(L, f->name);  /* _G[name] = closure */
  }
  for (const std::unique_ptr<HostArea>& area : script->terminal.areas) {
    for (const HostFunction* f = area->hostFunctions(); f && f->name; ++f) {
      lua_pushlightuserdata(L, area.get());
      lua_pushcclosure(L, f->function, 1);
      lua_setglobal(L, f->name);  /* _G[name] = the area's closure */
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Calling a script's global function on the terminal thread.

struct CallRequest {
  const char* name;
  const Value* args;
  size_t count;
  bool called = false;
  bool failed = false;  // the function raised; its error object is the one result
};

// Runs in a protected call: looks the global up (raw, as the terminal does), pushes the
// arguments and calls it. Returns the function's results, or its error object.
int callGlobalProtected(lua_State* L) {
  CallRequest& request = *static_cast<CallRequest*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua::rawGetGlobal(L, request.name);  /* the global of that name */
  if (!lua_isfunction(L, 1)) return 0;
  request.called = true;
  luaL_checkstack(L, static_cast<int>(request.count) + LUA_MINSTACK, "too many arguments");
  for (size_t i = 0; i < request.count; ++i) request.args[i].push(L);
  if (lua_pcall(L, static_cast<int>(request.count), LUA_MULTRET, 0) != 0) {
    request.failed = true;
    return 1;
  }
  return lua_gettop(L);
}

// Leaves the outcome on the stack above `base`: the results, or one error object.
int callGlobal(lua_State* L, CallRequest& request) {
  lua_pushcfunction(L, callGlobalProtected);
  lua_pushlightuserdata(L, &request);
  return lua_pcall(L, 1, LUA_MULTRET, 0);
}

CallResult failedCall(const char* text) {
  CallResult result;
  result.error = text;
  return result;
}

CallResult callScript(ScriptState& script, const char* name, const Value* args, size_t count) {
  if (!script.terminal.onTerminalThread()) return failedCall("called off the terminal thread");
  if (!script.L) return failedCall("the script's Lua state is closed");
  lua_State* L = script.L;
  const int base = lua_gettop(L);
  CallRequest request{name, args, count};
  const int status = callGlobal(L, request);
  CallResult result;
  result.called = request.called;
  if (status != 0 || request.failed) {
    result.error = errorText(L, -1);
  } else {
    result.ok = true;
    result.results = lua_gettop(L) - base;
  }
  lua_settop(L, base);
  return result;
}

// ---------------------------------------------------------------------------------------
// main on its own thread.

unsigned __stdcall runMain(void* argument) {
  ScriptState& script = *static_cast<ScriptState*>(argument);
  lua_State* thread = script.mainThread;
  if (lua_pcall(thread, 0, 0, 0) != 0) {  // main was pushed onto the thread by startMain
    try {
      script.mainError = errorText(thread, -1);
    } catch (...) {
      script.mainError = "(error text lost)";
    }
  }
  lua_settop(thread, 0);
  script.running.store(false);
  return 0;
}

// After main's thread has ended: frees its Lua thread. On the terminal thread.
void releaseMain(ScriptState& script) {
  script.thread.reset();
  if (script.mainRef != LUA_NOREF) luaL_unref(script.L, LUA_REGISTRYINDEX, script.mainRef);
  script.mainRef = LUA_NOREF;
  script.mainThread = nullptr;
}

}  // namespace

void* hostAreaPointer(lua_State* L) { return lua_touserdata(L, lua_upvalueindex(1)); }

struct Terminal::Impl : TerminalState {
  std::vector<std::unique_ptr<Script>> scripts;
  bool madeFolder = false;  // the working folder is the terminal's own, removed with it
};

struct Script::Impl : ScriptState {
  using ScriptState::ScriptState;
};

// ---------------------------------------------------------------------------------------
// Script

Script::Script(Terminal& terminal) : impl_(std::make_unique<Impl>(*terminal.impl_)) {
  lua_State* L = luaL_newstate();
  if (!L) throw std::runtime_error("luaL_newstate failed");
  ScriptState* script = impl_.get();  // what the host functions' upvalue points at
  if (lua::cpcall(L, openScriptState, script) != 0) {
    const std::string error = errorText(L, -1);
    lua_close(L);
    throw std::runtime_error("cannot open a script's Lua state: " + error);
  }
  impl_->L = L;
}

Script::~Script() { closeState(); }

lua_State* Script::state() const { return impl_->L; }

bool Script::run(const std::string& body, std::string* error) {
  lua_State* L = impl_->L;
  if (!L || !impl_->terminal.onTerminalThread()) {
    if (error) *error = L ? "called off the terminal thread" : "the script's Lua state is closed";
    return false;
  }
  const int base = lua_gettop(L);
  int status = luaL_loadbuffer(L, body.data(), body.size(), body.c_str());
  if (status == 0) status = lua_pcall(L, 0, 0, 0);
  if (status != 0 && error) *error = errorText(L, -1);
  lua_settop(L, base);
  return status == 0;
}

std::string Script::eval(const std::string& expression) {
  std::string error;
  if (!run("result = tostring(" + expression + ")", &error)) return "error: " + error;
  lua_State* L = impl_->L;
  lua_getglobal(L, "result");
  std::string value;
  if (const char* text = lua_tostring(L, -1)) value = text;
  lua_pop(L, 1);
  return value;
}

bool Script::runFile(const std::string& path, std::string* error) {
  lua_State* L = impl_->L;
  if (!L || !impl_->terminal.onTerminalThread()) {
    if (error) *error = L ? "called off the terminal thread" : "the script's Lua state is closed";
    return false;
  }
  const int base = lua_gettop(L);
  int status = luaL_loadfile(L, path.c_str());
  if (status == 0) status = lua_pcall(L, 0, 0, 0);
  if (status != 0 && error) *error = errorText(L, -1);
  lua_settop(L, base);
  return status == 0;
}

bool Script::hasMain() const {
  lua_State* L = impl_->L;
  if (!L) return false;
  lua::rawGetGlobal(L, "main");  /* _G.main */
  const bool isFunction = lua_isfunction(L, -1);
  lua_pop(L, 1);
  return isFunction;
}

void Script::startMain() {
  Impl& s = *impl_;
  if (!s.L || !s.terminal.onTerminalThread() || s.running.load()) return;
  if (s.thread) {  // main ran before and has returned
    WaitForSingleObject(s.thread.get(), INFINITE);
    releaseMain(s);
  }
  lua_State* thread = lua_newthread(s.L);
  s.mainRef = luaL_ref(s.L, LUA_REGISTRYINDEX);  /* registry[ref] = thread; popped */
  lua::rawGetGlobal(thread, "main");  /* main, on the thread's stack */
  s.mainThread = thread;
  s.mainError.clear();
  s.running.store(true);
  ScriptState* script = &s;
  const uintptr_t handle = _beginthreadex(nullptr, 0, runMain, script, 0, nullptr);
  if (handle == 0) {
    s.running.store(false);
    s.mainError = "_beginthreadex failed";
    releaseMain(s);
    return;
  }
  s.thread.reset(reinterpret_cast<HANDLE>(handle));
}

bool Script::mainRunning() const { return impl_->running.load(); }

bool Script::waitMain(DWORD timeoutMs) {
  Impl& s = *impl_;
  if (!s.thread) return true;
  switch (WaitForSingleObject(s.thread.get(), timeoutMs)) {
    case WAIT_OBJECT_0:
      if (s.terminal.onTerminalThread()) releaseMain(s);
      return true;
    case WAIT_TIMEOUT:
      return false;
    case WAIT_ABANDONED:  // not given for a thread
    case WAIT_FAILED:
    default:
      return false;
  }
}

const std::string& Script::mainError() const {
  static const std::string none;
  return impl_->running.load() ? none : impl_->mainError;
}

CallResult Script::call(const char* name, std::initializer_list<Value> args) {
  return callScript(*impl_, name, args.begin(), args.size());
}

CallResult Script::call(const char* name, const std::vector<Value>& args) {
  return callScript(*impl_, name, args.data(), args.size());
}

bool Script::stop(DWORD timeoutMs) {
  call("OnStop");
  return waitMain(timeoutMs);
}

bool Script::close(DWORD timeoutMs) {
  call("OnClose");
  return waitMain(timeoutMs);
}

void Script::closeState() {
  Impl& s = *impl_;
  if (!s.L) return;
  if (s.thread) {
    WaitForSingleObject(s.thread.get(), INFINITE);
    releaseMain(s);
  }
  lua_close(s.L);  // frees the libraries that require loaded
  s.L = nullptr;
}

// ---------------------------------------------------------------------------------------
// Terminal

Terminal::Terminal(TerminalConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  TerminalConfig& c = impl_->config;
  impl_->madeFolder = c.workingFolder.empty();
  c.workingFolder = impl_->madeFolder ? makeTempFolder() : withoutTrailingBackslash(c.workingFolder);
  c.scriptFolder = c.scriptFolder.empty() ? programFolder()
                                          : withoutTrailingBackslash(c.scriptFolder);
  impl_->version = c.version;
}

Terminal::~Terminal() {
  // The terminal closing: OnClose to every script whose main runs, then each state closes
  // once its main has returned.
  for (auto& script : impl_->scripts)
    if (script->mainRunning()) callScript(*script->impl_, "OnClose", nullptr, 0);
  for (auto& script : impl_->scripts) script->closeState();
  impl_->scripts.clear();
  // Every state closed, the agent's DLL unloaded with them, and its log with it.
  if (impl_->madeFolder) removeFolder(impl_->config.workingFolder);
}

const std::string& Terminal::workingFolder() const { return impl_->config.workingFolder; }

const std::string& Terminal::scriptFolder() const { return impl_->config.scriptFolder; }

void Terminal::setVersion(std::string version) {
  std::lock_guard lock(impl_->versionMutex);
  impl_->version = std::move(version);
}

std::string Terminal::version() const {
  std::lock_guard lock(impl_->versionMutex);
  return impl_->version;
}

Script& Terminal::newScript() {
  impl_->scripts.push_back(std::unique_ptr<Script>(new Script(*this)));
  return *impl_->scripts.back();
}

std::vector<CallResult> Terminal::deliver(const char* callback,
                                          std::initializer_list<Value> args) {
  return deliver(callback, args.begin(), args.size());
}

std::vector<CallResult> Terminal::deliver(const char* callback, const std::vector<Value>& args) {
  return deliver(callback, args.data(), args.size());
}

std::vector<CallResult> Terminal::deliver(const char* callback, const Value* args, size_t count) {
  std::vector<CallResult> results;
  if (!onTerminalThread()) {
    results.push_back(failedCall("called off the terminal thread"));
    return results;
  }
  // By index: a callback may make the terminal add a script (through onMessage).
  for (size_t i = 0; i < impl_->scripts.size(); ++i) {
    Script& script = *impl_->scripts[i];
    if (!script.state()) continue;
    CallResult result = callScript(*script.impl_, callback, args, count);
    if (result.called) results.push_back(std::move(result));
  }
  return results;
}

std::vector<Message> Terminal::messages() const {
  std::lock_guard lock(impl_->messagesMutex);
  return impl_->messages;
}

void Terminal::clearMessages() {
  std::lock_guard lock(impl_->messagesMutex);
  impl_->messages.clear();
  ++impl_->clearings;
}

bool Terminal::waitForMessage(const std::function<bool(const Message&)>& match,
                              DWORD timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(impl_->messagesMutex);
  size_t checked = 0;
  unsigned clearings = impl_->clearings;
  for (;;) {
    if (clearings != impl_->clearings) {
      clearings = impl_->clearings;
      checked = 0;
    }
    for (; checked < impl_->messages.size(); ++checked)
      if (match(impl_->messages[checked])) return true;
    if (impl_->messageArrived.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < impl_->messages.size(); ++checked)
        if (match(impl_->messages[checked])) return true;
      return false;
    }
  }
}

bool Terminal::onTerminalThread() const { return impl_->onTerminalThread(); }

void Terminal::post(std::function<void()> task) {
  PostedTasks& p = impl_->posted;
  {
    std::lock_guard lock(p.mutex);
    p.queue.push_back(std::move(task));
  }
  p.arrived.notify_all();
}

size_t Terminal::runPosted(DWORD waitMs) {
  if (!onTerminalThread()) return 0;
  PostedTasks& p = impl_->posted;
  size_t ran = 0;
  std::unique_lock lock(p.mutex);
  if (p.queue.empty() && waitMs)
    p.arrived.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !p.queue.empty(); });
  while (!p.queue.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(p.queue);
    lock.unlock();
    for (std::function<void()>& task : batch) {
      task();
      ++ran;
    }
    lock.lock();
  }
  return ran;
}

bool Terminal::runPostedUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    runPosted(static_cast<DWORD>(std::min<long long>(left, 50)));
  }
}

void Terminal::addArea(std::unique_ptr<HostArea> area) { impl_->areas.push_back(std::move(area)); }

// ---------------------------------------------------------------------------------------

std::string launcherScript(const std::vector<std::pair<std::string, Value>>& settings) {
  std::string text;
  for (const auto& [name, value] : settings) {
    text += isLuaName(name) ? name : "_G[" + luaQuote(name) + "]";
    text += " = ";
    text += value.luaSource();
    text += "\n";
  }
  text += R"(package.cpath = getScriptPath() .. "\\?.dll;" .. package.cpath)" "\n";
  text += R"(require "TovaskAgent")" "\n";
  return text;
}

std::string toUtf8(const std::string& cp1251) { return client::utf8FromCp1251(cp1251); }

}  // namespace tovask::sim
