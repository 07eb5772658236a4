// tovask_gateway: the agent's capabilities over WebSocket and HTTP with JSON, and a
// dashboard page, on the loopback interface.
//
//   tovask_gateway NAME FOLDER [--port P] [--listen ADDRESS]... [--allow-remote]
//                  [--host NAME]... [--trading] [--token-file FILE] [--queue N]
//                  [--rate N] [--burst N] [--subscriptions N] [--clients N] [--stall S]
//
// NAME is the agent's AgentName, FOLDER the terminal's working folder. It listens on
// 127.0.0.1 and [::1], port P (8642; 0: a free one). --listen names the addresses
// instead; one that is not a loopback address needs --allow-remote besides, and then
// the gateway warns. --host adds a name by which clients may reach it (the Host and
// Origin headers). --trading serves orders and kills; without it the gateway is
// read-only. At start it makes a random token, writes it to FILE (by default
// %LOCALAPPDATA%\Tovask\gateway.token), readable by the user alone, and prints the
// dashboard's URL with it: the only place the token is printed.
//
// Exit codes: 0 after Ctrl+C, 1 a usage error, 2 an address refused, 3 an address that
// cannot be listened on, 4 the token file cannot be written.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/security.h"
#include "gateway/server.h"
#include "gateway/text.h"

namespace {

using namespace tovask::gateway;

std::atomic<bool> stopRequested{false};

BOOL WINAPI onConsoleEvent(DWORD) {
  stopRequested = true;
  return TRUE;
}

// A line of UTF-8 on stdout, flushed at once; on a console through its wide API, whose
// code page would garble UTF-8 bytes.
void print(const std::string& line) {
  static HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::string text = line + "\r\n";
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> arguments(UINT codePage) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) {
    const int n = WideCharToMultiByte(codePage, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(codePage, 0, wide[i], -1, a.data(), n, nullptr, nullptr);
    args.push_back(std::move(a));
  }
  LocalFree(wide);
  return args;
}

constexpr const char* kUsage =
    "usage: tovask_gateway NAME FOLDER [--port P] [--listen ADDRESS]... [--allow-remote]\n"
    "                      [--host NAME]... [--trading] [--token-file FILE] [--queue N]\n"
    "                      [--rate N] [--burst N] [--subscriptions N] [--clients N] [--stall S]\n";

int usage(const std::string& text) {
  std::fprintf(stderr, "tovask_gateway: %s\n%s", printable(text, 200).c_str(), kUsage);
  return 1;
}

bool whole(const std::string& text, long long least, long long most, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value >= least && value <= most;
}

}  // namespace

int main() {
  // The agent's name and folder as the agent spells them (Windows-1251); the rest as
  // UTF-8, as the gateway prints it.
  const std::vector<std::string> args = arguments(CP_UTF8);
  const std::vector<std::string> args1251 = arguments(1251);
  if (args.size() < 3 || args[1].rfind("--", 0) == 0 || args[2].rfind("--", 0) == 0)
    return usage("NAME and FOLDER come first");
  ServerOptions options;
  options.target = {args1251[1], args1251[2]};
  options.port = 8642;
  std::string tokenPath;
  std::vector<std::string> listen;
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    long long n = 0;
    if (a == "--trading") {
      options.trading = true;
    } else if (a == "--allow-remote") {
      options.allowRemote = true;
    } else if (!hasValue) {
      return usage("unknown option " + a);
    } else if (a == "--port") {
      if (!whole(args[++i], 0, 65535, n)) return usage("bad port " + args[i]);
      options.port = static_cast<uint16_t>(n);
    } else if (a == "--listen") {
      if (!isIpAddress(args[++i])) return usage("--listen takes an IP address (127.0.0.1, ::1), not " + args[i]);
      listen.push_back(args[i]);
    } else if (a == "--host") {
      options.hosts.push_back(args[++i]);
    } else if (a == "--token-file") {
      tokenPath = args[++i];
    } else if (a == "--queue") {
      if (!whole(args[++i], 16, 1 << 20, n)) return usage("--queue takes 16 to 1048576 records, not " + args[i]);
      options.queueRecords = static_cast<size_t>(n);
    } else if (a == "--rate" || a == "--burst") {
      const bool rate = a == "--rate";
      if (!whole(args[++i], 1, 100000, n)) return usage(a + " takes 1 to 100000, not " + args[i]);
      (rate ? options.rate : options.burst) = double(n);
    } else if (a == "--subscriptions") {
      if (!whole(args[++i], 1, 1024, n)) return usage("--subscriptions takes 1 to 1024, not " + args[i]);
      options.maxSubscriptions = static_cast<size_t>(n);
    } else if (a == "--stall") {
      if (!whole(args[++i], 1, 3600, n)) return usage("--stall takes 1 to 3600 seconds, not " + args[i]);
      options.stallSeconds = static_cast<int>(n);
    } else if (a == "--clients") {
      if (!whole(args[++i], 1, 1024, n)) return usage("--clients takes 1 to 1024, not " + args[i]);
      options.maxClients = static_cast<size_t>(n);
      options.maxConnections = 2 * options.maxClients;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (options.burst < 1) options.burst = 1;

  options.addresses = listen.empty() ? std::vector<std::string>{"127.0.0.1", "::1"} : listen;
  for (const std::string& address : options.addresses) {
    if (isLoopbackAddress(address)) continue;
    if (!options.allowRemote) {
      print("error: " + printable(address) + " is not a loopback address: other machines could reach the trading "
            "terminal through it. Give --allow-remote too if that is what you want.");
      return 2;
    }
    print("warning: listening on " + printable(address) + ", which other machines may reach: whoever has the token "
          "can see the terminal's data" + std::string(options.trading ? " and trade" : ""));
  }

  try {
    options.token = makeToken();
    if (tokenPath.empty()) tokenPath = defaultTokenPath();
    const TokenFile file = writeTokenFile(tokenPath, options.token);
    print("token file: " + file.path);
    if (!file.userOnly) print("warning: the token file may be readable by others: " + file.note);
  } catch (const std::exception& e) {
    print(std::string("error: the token: ") + e.what());
    return 4;
  }

  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  print("tovask_gateway: agent " + utf8(options.target.name) + " in " + utf8(options.target.folder) +
        (options.trading ? ", trading on" : ", read-only (no --trading)"));
  return runServer(
      options, print,
      [&](uint16_t port) {
        const std::string& first = options.addresses.front();
        const std::string host = first.find(':') != std::string::npos ? "[" + first + "]" : first;
        const std::string shown = host == "0.0.0.0" || host == "[::]" ? "127.0.0.1" : host;
        print("dashboard: http://" + shown + ":" + std::to_string(port) + "/?token=" + options.token);
      },
      [] { return stopRequested.load(); });
}
