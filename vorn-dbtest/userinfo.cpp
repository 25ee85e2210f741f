#include "userinfo.h"

#include "percent.h"

namespace vorn::dbtest {
namespace {

void replaceAll(std::string &s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

constexpr std::string_view kMask = "xxxxx";

}  // namespace

std::string percentEncode(std::string_view s) {
  return vorn::percentEncode(s, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

std::string databaseUrl(std::string_view user, std::string_view password, std::string_view host) {
  std::string url = "postgres://";
  url += percentEncode(user);
  url += ':';
  url += percentEncode(password);
  url += '@';
  url += host;
  url += "/sarndb?sslmode=disable";
  return url;
}

std::string redactPassword(std::string message, std::string_view user, std::string_view password,
                           std::string_view host) {
  if (password.empty()) return message;
  std::string encodedPassword = percentEncode(password);
  replaceAll(message, databaseUrl(user, password, host), databaseUrl(user, kMask, host));
  replaceAll(message, ":" + encodedPassword + "@", ":" + std::string(kMask) + "@");
  return message;
}

}  // namespace vorn::dbtest
