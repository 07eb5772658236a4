/*
 * Makes the gateway's token, stores it in a file for the current user, and judges the addresses,
 * Host and Origin headers and token that a request arrives with. writeTokenFile builds an access
 * list from the user's SID, creates the file with it and reads the list back, so the result tells
 * what the file system really applied. Failed system calls on the writing path throw with the
 * call's name and error code, while an unexpected access list only becomes a note. The request
 * checks work on plain text and keep no state beyond the port and names in Authority.
 */
#include "gateway/security.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tovask::gateway {
namespace {

// Callers pass GetLastError() as an argument, so the code is taken before the formatting here
// could change it. A text over 159 characters is cut by snprintf.
std::runtime_error failure(const char* call, DWORD error) {
  char text[160];
  std::snprintf(text, sizeof text, "%s failed, error %lu", call, static_cast<unsigned long>(error));
  return std::runtime_error(text);
}

// The first call only measures and the second converts. The length is passed explicitly, so no
// closing null is counted, and an empty text gives n = 0 and an empty result.
std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 may have; hence the
  // detour through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The current user's SID, copied out of the process token.
std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw failure("OpenProcessToken", GetLastError());
  std::unique_ptr<void, decltype(&CloseHandle)> owner(token, &CloseHandle);
  DWORD size = 0;
  // This call is meant to fail: with no buffer it only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!size || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    throw failure("GetTokenInformation", GetLastError());
  // Sid points into `buffer`, which ends with this function, so the SID is copied into a vector of
  // its own.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) throw failure("CopySid", GetLastError());
  return copy;
}

// A security descriptor whose protected access list grants `sid` alone full access.
struct UserOnlyDescriptor {
  // The members point at each other: `attributes` at `descriptor`, and `descriptor` at the bytes
  // of `acl`. The object must therefore be used where it was built and outlive the calls that
  // receive `attributes`; a copy would still point into the first one.
  explicit UserOnlyDescriptor(std::vector<unsigned char> userSid) : sid(std::move(userSid)) {
    // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that is taken off once.
    // For a user SID of 28 bytes: 8 + 12 + 28 - 4 = 44.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid.data()) - sizeof(DWORD);
    acl.resize(aclSize);
    PACL list = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(list, aclSize, ACL_REVISION)) throw failure("InitializeAcl", GetLastError());
    if (!AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL | FILE_ALL_ACCESS, sid.data()))
      throw failure("AddAccessAllowedAce", GetLastError());
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION))
      throw failure("InitializeSecurityDescriptor", GetLastError());
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE))
      throw failure("SetSecurityDescriptorDacl", GetLastError());
    // Protected: nothing is inherited from the folder above.
    if (!SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      throw failure("SetSecurityDescriptorControl", GetLastError());
    attributes = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  }
  std::vector<unsigned char> sid;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

// Reads the file's access list back: empty when it grants the user alone.
std::string checkUserOnly(const std::wstring& path, PSID user) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return "its access list could not be read back (error " + std::to_string(status) + ")";
  // `dacl` points into this descriptor, so it may be freed only when the checks below are done.
  std::unique_ptr<void, decltype(&LocalFree)> owner(descriptor, &LocalFree);
  // A missing list grants everyone access, whereas an empty one, handled at the end, grants nobody
  // any.
  if (!dacl) return "it has no access list: everyone may read it";
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return "its access list could not be read";
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "an entry of its access list could not be read";
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID granted = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // The system's own account (S-1-5-18) can read every file anyway; Wine shows it
    // in every list it derives from a file's Unix mode.
    if (IsWellKnownSid(granted, WinLocalSystemSid)) continue;
    if (!EqualSid(granted, user)) {
      // ConvertSidToStringSidA allocates the text, and it has to be released with LocalFree. If it
      // fails, the general wording stays.
      char* text = nullptr;
      std::string who = "another account";
      if (ConvertSidToStringSidA(granted, &text)) {
        who = text;
        LocalFree(text);
      }
      return "its access list grants " + who + " besides the user";
    }
  }
  // Such a list shuts out the user too, so it counts as a finding although no other account was
  // named.
  if (info.AceCount == 0) return "its access list is empty";
  return {};
}

}  // namespace

std::string makeToken() {
  unsigned char bytes[32];
  // The algorithm handle may be null only together with the flag for the system's preferred
  // generator.
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) throw failure("BCryptGenRandom", static_cast<DWORD>(status));
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xaf gives 10 and 15, so "af".
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  // Unlike a plain memset of a buffer that is not used again, this is not optimised away.
  SecureZeroMemory(bytes, sizeof bytes);
  return token;
}

std::string defaultTokenPath() {
  wchar_t buffer[MAX_PATH];
  // On success n is the length without the null; for a short buffer it is the size needed, and 0
  // means not set. So only 0 < n < MAX_PATH means that `buffer` holds the value.
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH);
  std::wstring base = n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
  if (base.empty()) {
    const DWORD m = GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH);
    if (m == 0 || m >= MAX_PATH) throw std::runtime_error("neither LOCALAPPDATA nor USERPROFILE is set: give --token-file");
    base = std::wstring(buffer, m) + L"\\AppData\\Local";
  }
  // Paths travel through the program as UTF-8; writeTokenFile turns them back with wide().
  return narrow(base) + "\\Tovask\\gateway.token";
}

TokenFile writeTokenFile(const std::string& path, const std::string& token) {
  UserOnlyDescriptor descriptor(currentUserSid());
  const std::wstring file = wide(path);
  const size_t slash = file.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > 0) {
    const std::wstring folder = file.substr(0, slash);
    // Only the last folder is made, so its parent must exist. A folder that is already there is
    // accepted and keeps its own access list.
    if (!CreateDirectoryW(folder.c_str(), &descriptor.attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
      throw failure("CreateDirectoryW of the token file's folder", GetLastError());
  }
  // A file that exists keeps its access list when opened: make a new one.
  if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    throw failure("DeleteFileW of the old token file", GetLastError());
  // CREATE_NEW fails if a file of that name has appeared since the deletion, instead of reusing it
  // with its access list. Share mode 0 keeps others from opening the file until it is written and
  // closed.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &descriptor.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw failure("CreateFileW of the token file", GetLastError());
  const std::string text = token + "\n";
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok || written != text.size()) throw failure("WriteFile of the token file", error);
  TokenFile result;
  result.path = path;
  // An unexpected list does not throw: the file stays, and the caller learns of it through `note`
  // and `userOnly`.
  result.note = checkUserOnly(file, descriptor.sid.data());
  result.userOnly = result.note.empty();
  return result;
}

bool isLoopbackAddress(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(v6.s6_addr, v6.s6_addr + 16, loopback)) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6.s6_addr, v6.s6_addr + 12, mapped) && v6.s6_addr[12] == 127;
}

bool isIpAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

Authority::Authority(uint16_t port, std::vector<std::string> extraHosts) : port_(port) {
  hosts_ = {"127.0.0.1", "[::1]", "localhost"};
  for (std::string& h : extraHosts) {
    std::string name = lower(h);
    // Brackets are added because a Host header writes IPv6 that way: "fe80::1" is stored as
    // "[fe80::1]", while "desk.local" stays as it is.
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    hosts_.push_back(std::move(name));
  }
}

bool Authority::hostAllowed(std::string_view host) const {
  const std::string text = lower(host);
  const std::string suffix = ":" + std::to_string(port_);
  // The colon belongs to the suffix, so for port 8642 neither ":86420" nor a bare name passes. The
  // <= also turns away ":8642", which has no name.
  if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string name = text.substr(0, text.size() - suffix.size());
  return std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
}

bool Authority::originAllowed(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  const std::string text = lower(origin);
  if (text.compare(0, scheme.size(), scheme) != 0) return false;
  return hostAllowed(std::string_view(text).substr(scheme.size()));
}

// Browsers share cookies between the ports of a host, so without the port in the name two gateways
// on one machine would overwrite each other's token.
std::string Authority::cookieName() const { return "tovask_token_" + std::to_string(port_); }

std::optional<std::string_view> queryParameter(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The whole name is compared and the first match wins. In "/?a=1&token=q1&b" the value of
    // "token" is "q1"; "b" is found with an empty value, which differs from not found.
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

PresentedToken presentedToken(std::string_view authorization, std::string_view cookies, std::string_view target,
                              std::string_view cookieName) {
  constexpr std::string_view bearer = "Bearer ";
  // "Bearer " with nothing after it is not taken as a token, and the search goes on with the
  // cookie. The word is compared with its case.
  if (authorization.size() > bearer.size() && authorization.compare(0, bearer.size(), bearer) == 0)
    return {TokenSource::Header, std::string(authorization.substr(bearer.size()))};
  // Cookie: a=1; b=2
  while (!cookies.empty()) {
    const size_t semi = cookies.find(';');
    // Pairs are parted by "; ", so from the second on each starts with a blank that would spoil
    // the comparison of names.
    std::string_view pair = cookies.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == cookieName)
      return {TokenSource::Cookie, std::string(pair.substr(eq + 1))};
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  // A bare "token" or "token=" also counts as presented, with an empty value.
  if (const auto value = queryParameter(target, "token")) return {TokenSource::Query, std::string(*value)};
  return {};
}

}  // namespace tovask::gateway
