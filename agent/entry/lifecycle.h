// The agent's life in the terminal process: loaded by require (terminal thread), served
// by main (script thread), stopped by OnStop or OnClose and taken down in one place,
// the stop sequence. One agent per process: a loading while an agent is loaded or
// running is refused and leaves that agent untouched.
#pragma once

#include "qlua/lua.h"

namespace tovask::entry {

enum class Phase { Idle, Loaded, Running };

// The terminal thread loads, the script thread runs and stops; both read it.
Phase phase();
void setPhase(Phase value);

// The callbacks that loading stores as globals.
int scriptMain(lua_State* L);
int OnStop(lua_State* L);
int OnClose(lua_State* L);

// Takes the agent down after main's loop has ended, in order; the same after a normal
// end and after a failure. Leaves the process-wide objects empty.
void stopSequence();

}  // namespace tovask::entry
