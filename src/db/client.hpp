// Client calls to the database server: the short-lived client option files that carry an
// account to the client and admin tools (so that no password is ever on a command line), and SQL
// through the client, bounded in time.
//
// Callers: the database start, supervision and stop (this folder) and the self-check (sql).
// Every call is independent: each run has its own uniquely named option file, and nothing is
// shared, so any task may call at any time. The awaitables run on the caller's executor, which
// may be a multi-threaded io_context.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/timings.hpp"
#include "sys/process.hpp"

namespace bureau {

// One client option file in the secret folder, "client-<digits>.ini", mode 0600. It is removed
// when the object dies (or by `remove`), so it lives exactly as long as the run that uses it.
class optionFile {
public:
  optionFile() = default;
  explicit optionFile(std::string path) : path_(std::move(path)) {}
  optionFile(optionFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  optionFile& operator=(optionFile&& o) noexcept;
  optionFile(const optionFile&) = delete;
  optionFile& operator=(const optionFile&) = delete;
  ~optionFile() { remove(); }

  const std::string& path() const { return path_; }
  // Deletes the file; later calls do nothing.
  void remove();

private:
  std::string path_;
};

// Removes every client option file of the secret folder: those a launcher that was killed (or that
// ended while a client ran) left behind, with a password in them. Only while no client of this
// installation can run: at start, once this launcher alone holds the folder, and at the end.
void removeOptionFiles(const config& c);

// Creates the option file for `user` and `password` (written as they are, six lines). Error: the
// creation's, for instance when the secret folder is missing; nothing is left behind then.
result<optionFile> credFile(const config& c, std::string_view user, std::string_view password);

// The client's output (trimmed) and the run's error: none for exit status 0, else the failure to
// start, the exit status or the time limit. Callers that report a failure show both.
struct sqlResult {
  std::string out;
  status err;
};
// Runs `statements` (one text, several statements separated by ";") through the client as
// `user` with `password`. The option file is gone when this returns, whatever happened.
boost::asio::awaitable<sqlResult> sql(const config& c, std::string_view user, std::string_view password,
                                      std::string statements, std::chrono::milliseconds limit = dbTimings{}.clientLimit);

}  // namespace bureau
