#include "bridge/pont.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bridge/etat.hpp"
#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "sys/files.hpp"
#include "sys/net.hpp"
#include "sys/process.hpp"
#include "sys/procinfo.hpp"

namespace bureau {

namespace asio = boost::asio;
using asio::awaitable;
using clock = std::chrono::steady_clock;

namespace {

constexpr int maxBackoffSteps = 6;
// The launcher's own back-off step, which the log lines announce.
constexpr int backoffSeconds = 30;

// Counts one more failure (a start that failed, or an unexpected end) and sets the back-off it
// earns: one step more per failure since the launch, up to six; under `p.mu`. Returns the steps.
int countFailure(pontSecef& p, const pontTimings& t) {
  if (!p.policy) {
    sys::restartRule r;
    for (int i = 1; i <= maxBackoffSteps; ++i) r.delays.push_back(i * t.backoffStep);
    p.policy.emplace(std::move(r));
  }
  const auto next = p.policy->failed();
  p.attente = clock::now() + next.delay;
  return std::min(next.attempt, maxBackoffSteps);
}

// donnees/pont-secef.groupe: this boot's id and the process group of the running bridge, written
// at each start and removed once the group has been ended, so that a launcher started after a
// killed one knows which processes are its bridge's leftovers. Under `p.mu`.
std::string groupFile(const config& c) { return sys::join(c.data, "pont-secef.groupe"); }

void noteGroup(const config& c, int pgid) {
  const std::string boot = sys::bootId();
  // Without a boot id the number could not be told from one of another boot: note nothing.
  if (boot.empty()) return;
  (void)sys::replaceFile(groupFile(c), fmt::format("{} {}\n", boot, pgid), 0600);
}

void forgetGroup(const config& c) { (void)sys::removeFile(groupFile(c)); }

// Kills the running bridge with its whole group (what serveur.js started too) and forgets it.
void killBridge(const config& c, pontSecef& p) {
  p.cmd->killGroup();
  p.cmd.reset();
  forgetGroup(c);
}

// Ends what a launcher that was killed left of its bridge: the parent-death signal ended Node.js,
// not the programs it started. Only processes of this account still in the group that launcher
// noted, in this boot, are signalled.
void endLeftovers(const config& c) {
  auto text = sys::readFile(groupFile(c));
  if (!text) return;
  std::string_view noted = trimSpace(*text);
  const std::size_t space = noted.find(' ');
  int pgid = 0;
  if (space != std::string_view::npos) {
    std::string_view digits = noted.substr(space + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pgid);
    if (ec != std::errc() || end != digits.data() + digits.size()) pgid = 0;
  }
  const std::string boot = sys::bootId();
  if (pgid > 1 && !boot.empty() && noted.substr(0, space) == boot) {
    if (int ended = sys::killGroupLeftovers(pgid); ended > 0)
      logf("Pont TAVELO SECEF : processus restés d'un lancement précédent arrêtés ({})", ended);
  }
  forgetGroup(c);
}

awaitable<void> watchExit(launcher& l, std::shared_ptr<sys::child> proc, pontTimings t, sys::taskTurn) {
  sys::exitResult end = co_await proc->wait();
  pontSecef& p = *l.pont;
  std::lock_guard lock(p.mu);
  // Killed for a new token or by the shutdown: `cmd` has already moved on, nothing to say.
  if (p.cmd != proc) co_return;
  p.cmd.reset();
  // Its group ended with it (groupEndsWithIt): nothing is left to end after a killed launcher.
  forgetGroup(l.c);
  if (l.stopping) co_return;
  const int steps = countFailure(p, t);
  logf("Pont TAVELO SECEF arrêté ({}) : nouveau démarrage dans {} s", end.waitText(), steps * backoffSeconds);
}

// Starts the bridge with `jeton`; under `p.mu`.
void start(launcher& l, pontSecef& p, const std::string& jeton, const pontTimings& t) {
  const config& c = l.c;
  const std::string dir = pontDir(c);
  const std::string navigateur = pontNavigateur(c);
  sys::command cmd;
  cmd.path = c.node;
  cmd.args = {pontProgram(c)};
  cmd.dir = dir;
  cmd.env = {"PONT_SECEF_JETON=" + jeton, "PONT_SECEF_DONNEES=" + sys::join(c.data, "pont-secef"),
             fmt::format("PONT_SECEF_PORT={}", pontPort), "PONT_SECEF_NAVIGATEUR=" + navigateur};
  cmd.appendOutputTo(sys::join(c.logs, "pont-secef.log"), 0600);
  cmd.newGroup = true;
  // What serveur.js starts (a browser, say) ends with it, also when it ends by itself: a leftover
  // holding the bridge's port would put every later start off.
  cmd.groupEndsWithIt = true;
  // Like the workers, it must not outlive a launcher that is killed.
  cmd.onParentDeath = sys::deathSignal::kill;
  auto started = sys::child::start(l.io.get_executor(), cmd);
  if (!started) {
    countFailure(p, t);
    logf("Pont TAVELO SECEF : démarrage impossible : {}", started.error().text());
    return;
  }
  p.cmd = *started;
  p.jeton = jeton;
  noteGroup(c, (*started)->pid());
  logf("Pont TAVELO SECEF démarré (Node.js livré, navigateur {})", navigateur);
  asio::co_spawn(l.io, watchExit(l, *started, t, sys::taskTurn(t.watchers)), asio::detached);
}

}  // namespace

std::string pontNavigateur(const config& c) {
  if (c.navigateur == "chrome") return "chrome";
  if (!c.pontBrowser.empty()) return c.pontBrowser;
  return "msedge";
}

awaitable<void> pontTick(launcher& l, pontTimings t) {
  const config& c = l.c;
  if (l.stopping || !sys::exists(c.node)) co_return;
  pontSecef& p = *l.pont;
  const std::string program = pontProgram(c);
  if (!sys::isFile(program)) {
    // Configured, yet nothing can run: said once, until the program is there again.
    if (pontJeton(c).empty()) co_return;
    std::lock_guard lock(p.mu);
    if (!p.introuvable) logf("Pont TAVELO SECEF : programme introuvable ({})", program);
    p.introuvable = true;
    co_return;
  }
  {
    std::lock_guard lock(p.mu);
    p.introuvable = false;
  }
  const std::string jeton = pontJeton(c);
  if (jeton.empty()) co_return;  // a bridge already running is left running

  bool replaced = false;
  {
    std::lock_guard lock(p.mu);
    if (p.cmd && p.jeton == jeton) co_return;
    if (p.cmd) {
      logLine("Pont TAVELO SECEF : nouveau jeton, redémarrage");
      killBridge(c, p);
      replaced = true;
    }
  }
  if (replaced) co_await sleepFor(t.tokenPause);
  {
    std::lock_guard lock(p.mu);
    if (clock::now() < p.attente) co_return;
  }
  if (co_await sys::portOpen(pontPort, t.probeLimit)) {
    std::lock_guard lock(p.mu);
    p.attente = clock::now() + t.deferral;
    logf("Pont TAVELO SECEF : le port {} est déjà utilisé (pont lancé à la main ?) : démarrage automatique différé",
         pontPort);
    co_return;
  }
  std::lock_guard lock(p.mu);
  // The shutdown may have passed while this step waited: what starts now would outlive it.
  if (l.stopping || p.cmd) co_return;
  start(l, p, jeton, t);
}

namespace {

// The loop proper, on a strand, where the done signal also lands: the pause between two steps
// ends at once then.
awaitable<void> watchLoop(launcher& l, pontTimings t) {
  cutShort wait(co_await asio::this_coro::executor, l.done);
  {
    std::lock_guard lock(l.pont->mu);
    endLeftovers(l.c);
  }
  while (!wait.raised()) {
    co_await pontTick(l, t);
    if (co_await wait.pause(t.period)) break;
  }
}

}  // namespace

awaitable<void> pontWatch(launcher& l, pontTimings t) {
  co_await asio::co_spawn(asio::make_strand(l.io), watchLoop(l, t), asio::use_awaitable);
}

awaitable<void> stopPont(launcher& l) {
  pontSecef& p = *l.pont;
  std::lock_guard lock(p.mu);
  if (p.cmd) killBridge(l.c, p);
  co_return;
}

}  // namespace bureau
