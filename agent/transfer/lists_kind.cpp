// The lists on demand, as a kind of the agent.
#include "command/kind.h"
#include "command/request_dispatcher.h"
#include "report/agent_log.h"
#include "transfer/list_channels.h"

namespace tovask::transfer {
namespace {

// A list request: the transfer channel writes its reply fields and starts its worker.
template <void (*open)(lua_State*, ipc::BlockCursor&), const char* line>
void serveList(command::CommandChannel& channel, lua_State* L, const std::string*) {
  writeLog(line);
  command::serveGuarded(channel, [&](ipc::BlockCursor& reply) { open(L, reply); });
}

constexpr char kAccountsLine[] = "Accounts request";
constexpr char kSecuritiesLine[] = "Securities request";
constexpr char kHistoryLine[] = "History request";

constexpr command::RequestRow kRequests[] = {
    {protocol::Request::Accounts, 0, serveList<openAccounts, kAccountsLine>},
    {protocol::Request::Securities, 0, serveList<openSecurities, kSecuritiesLine>},
    {protocol::Request::History, 0, serveList<openHistory, kHistoryLine>},
};

}  // namespace

// In the stop, after every worker is told: the transfers waited for (a list's worker
// ends its transfer), before the workers' threads are.
constinit const command::Kind kListsKind{
    .name = "lists",
    .requests = kRequests,
    .callbacks = {},
    .stopWorkers = stopTransfers,
};

}  // namespace tovask::transfer
