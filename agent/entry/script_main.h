// The top of the agent: main on the script thread, the exit requests of the terminal
// (OnStop, OnClose) and the stop sequence that takes the agent down.
#pragma once

#include "qlua/lua.h"

namespace tovask::entry {

// The callbacks that loading stores as globals, beside the stream kinds' own.
int scriptMain(lua_State* L);
int OnStop(lua_State* L);
int OnClose(lua_State* L);

// How the log ends at the stop: closed as main ends it, or forced closed ("Forced log
// closing...") when the state closes without having run main.
enum class LogEnd { Closed, Forced };

// Takes the agent's process-wide objects down in order, the same after a normal end
// of main, after a failure and when the state closes without main: closes the gate,
// stops the list transfers and waits for the last, deletes the stream channels and
// every retired item, closes the log, releases the settings, and leaves the phase Idle.
// The command channel is closed before, by main. L is main's state (or the closing
// state's), in which the agent's Lua threads were made.
void stopSequence(lua_State* L, LogEnd logEnd = LogEnd::Closed);

}  // namespace tovask::entry
