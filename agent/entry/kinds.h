// The table of the agent's stream and channel kinds.
#pragma once

#include "command/kind.h"

namespace tovask::entry {

// Every kind, in the one order that the loading, the callback table, the dispatcher's
// housekeeping tick and the stop sequence walk.
command::Kinds kinds();

}  // namespace tovask::entry
