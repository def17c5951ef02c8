// The SQL texts of a first creation: the administrator's password, the database `vendix` and the
// application's accounts. Pure functions; any thread.
//
// The texts travel on the client's command line ("-e"), which every local user can read while
// the client runs; so they name each password only by its MariaDB hash ("IDENTIFIED BY PASSWORD
// '*…'"), which the server stores as it is and from which the password cannot be recovered.
#pragma once

#include <string>
#include <string_view>

namespace bureau {

// The mysql_native_password hash: "*" and the 40 upper-case hexadecimal digits of
// SHA-1(SHA-1(password)), what MariaDB's PASSWORD() gives.
std::string nativeHash(std::string_view password);

// The one statement that gives 'root'@'localhost' its password (no closing semicolon).
std::string rootPasswordSQL(std::string_view root);

// The seven statements that create `vendix`, its two accounts with the application password,
// and remove the anonymous accounts; each ends with its semicolon.
std::string creationSQL(std::string_view app);

}  // namespace bureau
