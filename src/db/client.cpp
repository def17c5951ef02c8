#include "db/client.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/random.hpp"
#include "core/text.hpp"
#include "sys/posix_extra.hpp"
#include "sys/files.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto probeLimit = 400ms;

tcp::endpoint loopback(std::int64_t port) {
  return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

}  // namespace

// ---- option files ----------------------------------------------------------------------------

optionFile& optionFile::operator=(optionFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void optionFile::remove() {
  if (path_.empty()) return;
  (void)sys::removeFile(path_);
  path_.clear();
}

result<optionFile> credFile(const config& c, std::string_view user, std::string_view password) {
  std::string text = fmt::format("[client]\nuser={}\npassword={}\nhost=127.0.0.1\nport={}\nprotocol=TCP\n", user,
                                 password, c.portBD);
  // A taken name is drawn again; any other failure (no secret folder) is final.
  for (int attempt = 0;; ++attempt) {
    std::string digits = std::to_string(std::stoull(randomHex(8), nullptr, 16));
    std::string path = sys::join(c.secretDir(), "client-" + digits + ".ini");
    auto created = sys::createExclusive(path, text, 0600);
    if (created.err) return optionFile(std::move(path));
    if (!created.exists || attempt >= 100) return std::unexpected(created.err.error());
  }
}

// ---- bounded runs ----------------------------------------------------------------------------

awaitable<sys::runResult> runBounded(sys::command cmd, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  cmd.out = sys::output::capture;
  auto started = sys::child::start(ex, cmd);
  if (!started) co_return sys::runResult{{}, std::unexpected(started.error())};
  std::shared_ptr<sys::child> proc = *started;

  // The timer lives on a strand of its own: its handler and the cancel below never run at once.
  struct deadline {
    explicit deadline(const asio::any_io_executor& ex) : timer(asio::make_strand(ex)) {}
    asio::steady_timer timer;
    std::atomic<bool> fired{false};
  };
  auto d = std::make_shared<deadline>(ex);
  d->timer.expires_after(limit);
  d->timer.async_wait([d, proc](boost::system::error_code ec) {
    if (ec) return;
    d->fired = true;
    proc->kill();
  });

  sys::exitResult end = co_await proc->wait();
  asio::post(d->timer.get_executor(), [d] { d->timer.cancel(); });

  sys::runResult r{proc->output(), end.err()};
  if (d->fired && end.sig != 0)
    r.err = std::unexpected(
        error(fmt::format("{} ne répond pas après {} : exécution arrêtée", cmd.path, formatDuration(limit))));
  co_return r;
}

// ---- SQL -------------------------------------------------------------------------------------

awaitable<sqlResult> sql(const config& c, std::string_view user, std::string_view password, std::string statements,
                         std::chrono::milliseconds limit) {
  auto file = credFile(c, user, password);
  if (!file) co_return sqlResult{{}, std::unexpected(file.error())};
  sys::command cmd;
  cmd.path = c.client;
  cmd.args = {"--defaults-extra-file=" + file->path(), "-N", "-B", "-e", std::move(statements)};
  sys::runResult run = co_await runBounded(std::move(cmd), limit);
  file->remove();
  co_return sqlResult{std::string(trimSpace(run.out)), std::move(run.err)};
}

// ---- port probes -----------------------------------------------------------------------------

namespace {

// The probe proper, on a strand: the connection and the timer that closes it never run at once.
awaitable<bool> probe(std::int64_t port) {
  struct state {
    explicit state(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
    tcp::socket sock;
    asio::steady_timer timer;
  };
  auto s = std::make_shared<state>(co_await asio::this_coro::executor);
  s->timer.expires_after(probeLimit);
  s->timer.async_wait([s](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    s->sock.close(ignored);
  });
  auto [ec] = co_await s->sock.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
  s->timer.cancel();
  boost::system::error_code ignored;
  s->sock.close(ignored);
  co_return !ec;
}

}  // namespace

awaitable<bool> portOpen(std::int64_t port) {
  if (port <= 0 || port > 65535) co_return false;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), probe(port), asio::use_awaitable);
}

bool freePort(std::int64_t port) {
  if (port <= 0 || port > 65535) return false;
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(loopback(port), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  boost::system::error_code ignored;
  a.close(ignored);
  return !ec;
}

}  // namespace bureau
