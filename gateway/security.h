// The gateway is a door into a trading terminal: the token every request carries, the
// file that gives it to the user alone, and the checks of the Host and Origin headers
// and of the addresses it listens on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovask::gateway {

// 32 bytes of the system's cryptographic random source (BCryptGenRandom), as 64
// lower-case hexadecimal digits. Throws std::runtime_error when the source fails.
std::string makeToken();

// %LOCALAPPDATA%\Tovask\gateway.token (the user profile's local application data).
std::string defaultTokenPath();

// What writing the token file found.
struct TokenFile {
  std::string path;
  // The file's access list, read back after writing: true when it grants the current
  // user alone (and the system's own account, which reads every file) any access.
  bool userOnly = false;
  std::string note;  // what was found otherwise, for a warning
};
// Writes `token` and a line end into a new file at `path` (an older one is deleted
// first), created with a protected access list that grants the current user alone;
// its folder is made, with the same list, when missing. Throws std::runtime_error with
// the failing call and its error code.
TokenFile writeTokenFile(const std::string& path, const std::string& token);

// Whether an address, in text (IPv4 dotted, or IPv6 with or without brackets), is on
// the loopback interface: 127.0.0.0/8, ::1 and ::ffff:127.x.x.x. A text that is no
// address is not.
bool isLoopbackAddress(std::string_view address);
// Whether a text is an IPv4 or IPv6 address (no brackets, no name).
bool isIpAddress(std::string_view address);

// The names by which a client may reach the gateway: the loopback ones always
// (127.0.0.1, [::1], localhost), others only where the user named them.
class Authority {
 public:
  Authority(uint16_t port, std::vector<std::string> extraHosts = {});

  uint16_t port() const { return port_; }
  void setPort(uint16_t port) { port_ = port; }
  // A Host header: one of the names with the gateway's port (":80" never implied).
  bool hostAllowed(std::string_view host) const;
  // An Origin header: "http://" and an allowed host; "null" and every other origin not.
  bool originAllowed(std::string_view origin) const;
  // The cookie that carries the token for the dashboard (a name of this port's own).
  std::string cookieName() const;

 private:
  uint16_t port_;
  std::vector<std::string> hosts_;  // lower case, IPv6 in brackets
};

// Where a request's token came from.
enum class TokenSource { None, Header, Cookie, Query };
struct PresentedToken {
  TokenSource source = TokenSource::None;
  std::string value;
};

// The token a request presents: "Authorization: Bearer <token>" first, then the cookie
// `cookieName` of the Cookie header, then the query parameter "token" of `target` (which
// counts only where the caller accepts it).
PresentedToken presentedToken(std::string_view authorization, std::string_view cookies,
                              std::string_view target, std::string_view cookieName);

// The query parameter `name` of a request target ("/path?a=1&token=x"), undecoded.
std::optional<std::string_view> queryParameter(std::string_view target, std::string_view name);
// The target's path, without its query.
std::string_view targetPath(std::string_view target);

}  // namespace tovask::gateway
