// Connection strings carry passwords, and client libraries sometimes repeat
// pieces of a string they cannot read in their errors. Every error that a
// runner returns passes through here, so no message, report or event log
// line shows a connection string's password.
//
// A password is hidden where a message carries it as a password: in the
// password field of a connection string in each form it is written
// (password= and pwd= entries, bare, quoted or in braces; the user
// information of a URI), in an echo of the whole connection string, and as
// a word of its own in a message of the side it belongs to. Other words stay
// as they are, so a password "e" leaves "failed" readable, and a password
// equal to the user or database name leaves those names readable (such a
// word is left wherever the connection string itself shows it outside its
// password field).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpotter::app {

// A message of the side whose connection string is given, with its
// password replaced by "xxxxx" wherever it stands as a password (above).
std::string RedactConnectionSecrets(std::string_view text, std::string_view dsn);

// For a message whose side is not known: only the password fields and the
// echoes of the given connection strings are masked, never a bare word.
std::string RedactConnectionStrings(std::string_view text,
                                    std::initializer_list<std::string_view> dsns);

// err unchanged when its message shows no password; else an error of the
// same kind with the cleaned message. RedactError takes the connection
// strings of the side the message came from (RedactConnectionSecrets with
// each); RedactConnectionStringsOf those of every side
// (RedactConnectionStrings).
Error RedactError(Error err, std::initializer_list<std::string_view> dsns);
Error RedactConnectionStringsOf(Error err, std::initializer_list<std::string_view> dsns);

}  // namespace kelpotter::app
