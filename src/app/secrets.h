// Connection strings carry passwords, and client libraries sometimes repeat
// pieces of a string they cannot read in their errors. Every error that a
// runner returns passes through here, so no message, report or event log
// line shows a connection string or a password.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelpotter::app {

// The texts that must not be shown for one connection string: the string
// itself and the password it holds (URI user information, the
// user:password@ prefix, password= or pwd= entries), plain and
// percent-decoded.
std::vector<std::string> ConnectionSecrets(std::string_view dsn);

// The text with every secret of the given connection strings replaced by
// "xxxxx".
std::string RedactConnectionSecrets(std::string_view text,
                                    std::initializer_list<std::string_view> dsns);

// err unchanged when its message holds no secret; else an error of the same
// kind with the cleaned message.
Error RedactError(Error err, std::initializer_list<std::string_view> dsns);

}  // namespace kelpotter::app
