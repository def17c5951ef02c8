/*
 * Runs SQL through the external client, passing the account in a temporary option file whose path
 * is the client's first argument. One object owns that file and deletes it when the run is over,
 * or when the coroutine is left early. A sweep by name pattern deals with files that no living
 * object owns.
 */
#include "db/client.hpp"

#include <filesystem>
#include <memory>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "sys/random.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;

// ---- option files ----------------------------------------------------------------------------

optionFile& optionFile::operator=(optionFile&& o) noexcept {
  // Without this test, assigning an object to itself would delete its own file. Otherwise the file
  // held so far is deleted before its path is overwritten, as nothing would remember it
  // afterwards.
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    // The source must forget the path, or its destructor would delete the file that now belongs
    // here.
    o.path_.clear();
  }
  return *this;
}

void optionFile::remove() {
  if (path_.empty()) return;
  (void)sys::removeFile(path_);
  path_.clear();
}

void removeOptionFiles(const config& c) {
  std::error_code ec;
  // The error-code forms do not throw on a folder that is missing or unreadable: ec is set and the
  // loop ends.
  for (std::filesystem::directory_iterator it(c.secretDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("client-") && name.ends_with(".ini")) (void)sys::removeFile(it->path().string());
  }
}

result<optionFile> credFile(const config& c, std::string_view user, std::string_view password) {
  std::string text = fmt::format("[client]\nuser={}\npassword={}\nhost=127.0.0.1\nport={}\nprotocol=TCP\n", user,
                                 password, c.portBD);
  // A taken name is drawn again; any other failure (no secret folder) is final.
  for (int attempt = 0;; ++attempt) {
    // The hexadecimal text becomes a decimal number, so that the name holds digits only: "ff"
    // would give 255.
    std::string digits = std::to_string(std::stoull(sys::randomHex(8), nullptr, 16));
    std::string path = sys::join(c.secretDir(), "client-" + digits + ".ini");
    auto created = sys::createExclusive(path, text, 0600);
    if (created.err) return optionFile(std::move(path));
    // The counter starts at 0, so a run of taken names ends with an error after 101 tries.
    if (!created.exists || attempt >= 100) return std::unexpected(created.err.error());
  }
}

// ---- SQL -------------------------------------------------------------------------------------

awaitable<sqlResult> sql(const config& c, std::string_view user, std::string_view password, std::string statements,
                         std::chrono::milliseconds limit) {
  auto file = credFile(c, user, password);
  if (!file) co_return sqlResult{{}, std::unexpected(file.error())};
  sys::command cmd;
  cmd.path = c.client;
  cmd.args = {"--defaults-extra-file=" + file->path(), "-N", "-B", "-e", std::move(statements)};
  sys::runResult run = co_await sys::runBounded(std::move(cmd), limit);
  file->remove();
  co_return sqlResult{std::string(trimSpace(run.out)), std::move(run.err)};
}

}  // namespace bureau
