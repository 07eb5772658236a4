// The gateway's network side: HTTP and WebSocket on the addresses it listens on, the
// clients' sessions and what they follow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway/agent_link.h"

namespace tovask::gateway {

struct ServerOptions {
  AgentTarget target;
  std::vector<std::string> addresses;  // to listen on; loopback unless allowRemote
  uint16_t port = 0;                   // 0: a free port, the same on every address
  bool trading = false;                // serve trading requests
  bool allowRemote = false;            // clients from other machines may connect
  std::vector<std::string> hosts;      // other names than the loopback ones for Host and Origin
  std::string token;

  // Limits of each client.
  size_t queueRecords = 4096;     // tape and trading records waiting to be written
  size_t maxSubscriptions = 32;   // books and parameters followed at once
  double rate = 50;               // messages a second, on average
  double burst = 100;             // messages at once
  size_t maxInFlight = 8;         // requests waiting for the agent
  int stallSeconds = 30;          // a write that waits longer closes the client
  // Of the gateway.
  size_t maxClients = 32;             // WebSocket clients
  size_t maxConnections = 64;         // HTTP connections, WebSocket ones among them
  size_t maxSecurityStreams = 64;     // distinct books and parameters followed
};

// What the server prints: one line, UTF-8, never the token but where `url` says so.
using Output = std::function<void(const std::string& line)>;

// Listens, then serves until `stopRequested` gives true (polled twice a second).
// `listening(port)` is called once every address listens. Returns the exit code: 0
// after a stop, 3 when an address cannot be listened on.
int runServer(const ServerOptions& options, const Output& out, const std::function<void(uint16_t)>& listening,
              const std::function<bool()>& stopRequested);

}  // namespace tovask::gateway
