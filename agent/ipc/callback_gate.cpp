/*
 * Hands each caller the same function-local gate, shared across the process.
 */
#include "ipc/callback_gate.h"

namespace tovask::ipc {

CallbackGate& callbackGate() {
  static CallbackGate gate;
  return gate;
}

}  // namespace tovask::ipc
