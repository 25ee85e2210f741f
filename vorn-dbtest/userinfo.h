// Building the connection URL: user and password travel as URL user information.
#pragma once

#include <string>
#include <string_view>

namespace vorn::dbtest {

// Percent-encodes everything but the unreserved characters, so that "@", ":", "/", "?",
// "#" and "%" in a user name or password reach the server exactly as typed.
std::string percentEncode(std::string_view s);

// "postgres://USER:PASS@HOST/sarndb?sslmode=disable"; HOST (with an optional ":port") is
// put in as given.
std::string databaseUrl(std::string_view user, std::string_view password, std::string_view host);

// The message with the password masked wherever the client echoes the URL (whole, or its
// user information). The client never prints the decoded password itself.
std::string redactPassword(std::string message, std::string_view user, std::string_view password,
                           std::string_view host);

}  // namespace vorn::dbtest
