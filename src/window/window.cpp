/*
 * Finds a browser, starts it on the launcher's address with a profile of its own, and tells later
 * whether that profile is still held. `openWindow` drives the start: with no program found it
 * hands the address to `openDefault` and returns false, otherwise it builds the arguments, starts
 * the process and leaves a detached coroutine waiting for its end. What it learns goes into the
 * launcher's `win`, under `mu`. `profileInUse` shares nothing with that state: it works from the
 * lock link and the process table.
 */
#include "window/window.hpp"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "sys/files.hpp"
#include "sys/posix_extra.hpp"
#include "sys/process.hpp"
#include "sys/procinfo.hpp"

namespace bureau {

namespace asio = boost::asio;

namespace {

// A browser process that ends sooner than this is worth a line in the log.
constexpr std::chrono::seconds quickEnd{15};

asio::awaitable<void> waitWindow(std::shared_ptr<sys::child> proc, std::chrono::steady_clock::time_point started) {
  sys::exitResult end = co_await proc->wait();
  auto ran = std::chrono::steady_clock::now() - started;
  if (ran >= quickEnd) co_return;
  logf("Fenêtre : processus du navigateur terminé après {} ms ({})",
       std::chrono::duration_cast<std::chrono::milliseconds>(ran).count(), end.waitText());
}

// The part of a lock target after its last "-" as a process id; 0 when it is none.
int lockPid(const std::string& target) {
  // The last dash counts because the name before it may hold dashes too: "poste-2-4711" gives
  // 4711. Without a dash the whole text is tried as a number.
  std::size_t dash = target.rfind('-');
  std::string_view digits = dash == std::string::npos ? target : std::string_view(target).substr(dash + 1);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The number must fill the text to its end, so "4711x" gives 0, as do an empty tail, a value too
  // large for an int, and zero.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// Whether `args` start a browser on `folder` (a trailing "/" either side makes no difference).
bool namesProfile(const std::vector<std::string>& args, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string_view flag = "--user-data-dir=";
  for (const std::string& a : args) {
    if (!a.starts_with(flag)) continue;
    std::string_view dir = std::string_view(a).substr(flag.size());
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir == folder) return true;
  }
  return false;
}

}  // namespace

std::string findBrowser(const std::string& override, const std::vector<std::string>& candidates) {
  if (!override.empty()) return override;
  for (const std::string& path : candidates)
    if (sys::exists(path)) return path;
  return "";
}

std::vector<std::string> extraBrowserArgs() {
  if (sys::superuser()) return {"--no-sandbox"};
  return {};
}

std::string profileDir(const config& c) { return sys::join(c.data, "fenetre"); }

std::vector<std::string> browserArgs(const config& c, const std::string& url, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--user-data-dir=" + profileDir(c),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,msEdgeTranslate,msImplicitSignin",
      "--start-maximized",
      "--disable-background-mode",
  };
  if (c.kiosquePrint) args.emplace_back("--kiosk-printing");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

status openDefault(const launcher& l, const std::string& url) {
  sys::command cmd;
  cmd.path = "xdg-open";
  cmd.args = {url};
  cmd.newGroup = false;
  cmd.onParentDeath = sys::deathSignal::none;
  auto started = sys::child::start(l.io.get_executor(), cmd);
  if (!started) return std::unexpected(started.error());
  return {};
}

result<bool> openWindow(launcher& l, const std::vector<std::string>& candidates) {
  std::string program = findBrowser(l.c.browserProgram, candidates);
  const std::string url = l.appURL();
  if (program.empty()) {
    if (auto opened = openDefault(l, url); !opened) return std::unexpected(opened.error());
    return false;
  }

  sys::command cmd;
  cmd.path = program;
  cmd.args = browserArgs(l.c, url, extraBrowserArgs());
  cmd.newGroup = false;
  cmd.onParentDeath = sys::deathSignal::none;
  {
    // The path is recorded before the start is tried, so that after a failed start `browser` and
    // `failure` stand together. The block releases `mu` before the process starts; the failure
    // branch takes it again, which a std::mutex still held here would not allow.
    std::lock_guard lock(l.win->mu);
    l.win->browser = program;
  }
  auto started = sys::child::start(l.io.get_executor(), cmd);
  if (!started) {
    // The report shows the path with the reason, not the path alone as if a window were open.
    std::string why = started.error().text();
    const std::string prefix = "démarrage de " + program + " impossible : ";
    // Only the stored reason loses the prefix, which would name the program a second time; the
    // returned error keeps its full text.
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    std::lock_guard lock(l.win->mu);
    l.win->failure = why;
    return std::unexpected(started.error());
  }
  const auto t = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(l.win->mu);
    l.win->proc = *started;
  }
  logf("Fenêtre : {} {}", program, url);
  // The coroutine takes the pointer by value, so the child object lives until its end has been
  // seen, whatever becomes of `win->proc`.
  asio::co_spawn(l.io, waitWindow(*started, t), asio::detached);
  return true;
}

bool profileInUse(const std::string& folder) {
  auto target = sys::linkTarget(sys::join(folder, "SingletonLock"));
  if (!target) return false;
  int pid = lockPid(*target);
  if (pid == 0 || !sys::processExists(pid)) return false;
  // After a crash or a reboot the number may belong to another program by now.
  auto args = sys::processArguments(pid);
  // Unreadable arguments count as in use: the live process number is then the only evidence there
  // is.
  if (!args) return true;
  return namesProfile(*args, folder);
}

}  // namespace bureau
