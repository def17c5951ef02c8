// The application window: a Chromium-family browser in application mode (no address bar, no
// tabs), with a profile folder of its own in the data folder, pointed at the front server.
//
// The start-up task calls `openWindow` once: it finds the browser, starts it on `appURL` and says
// whether this start opened a dedicated window (only then does the idle watchdog run). With no
// browser found, the address goes to the desktop's default browser through "xdg-open". The
// browser outlives the launcher by design: it gets no signal when the launcher dies, stays in the
// launcher's process group, holds none of its descriptors, and is reaped when it ends. A
// window-wait task notes a browser process that ends within 15 seconds (it handed the window over
// to a browser already running, or failed); nothing else follows from its end: whether a window
// is still open is judged by the heartbeat and by `profileInUse`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau::sys {
class child;
}

namespace bureau {

// The window as the launcher knows it, reached as the launcher's `win`. `browser` is written by
// `openWindow` (start-up task) before the idle watchdog starts, and read by the watchdog and the
// diagnostic report, which may run while the window step still chooses: both under `mu`.
struct window {
  std::mutex mu;
  std::string browser;               // under mu: the dedicated window's browser; empty when none
  std::shared_ptr<sys::child> proc;  // under mu: the browser process this start launched
  std::string failure;               // under mu: why `browser` could not be started; empty when it was
};

// Where the browser is looked for, in this order, when POS_BUREAU_NAVIGATEUR is not set.
inline const std::vector<std::string> browserCandidates = {"/usr/bin/chromium", "/usr/bin/google-chrome"};

// The browser program: `override` (POS_BUREAU_NAVIGATEUR) when not empty, as it stands; else the
// first of `candidates` whose file status can be read; else an empty text.
std::string findBrowser(const std::string& override, const std::vector<std::string>& candidates = browserCandidates);

// The arguments added last: "--no-sandbox" when the launcher runs as the superuser.
std::vector<std::string> extraBrowserArgs();

// The window's profile folder: the data folder's "fenetre".
std::string profileDir(const config& c);

// The browser's arguments, in their fixed order: application mode on `url`, the profile, no
// first-run or default-browser questions, no translation prompt, maximised, no background mode,
// "--kiosk-printing" when printing goes without its dialog, then `extra`.
std::vector<std::string> browserArgs(const config& c, const std::string& url, const std::vector<std::string>& extra);

// Starts "xdg-open url" without waiting for it; the start's error.
status openDefault(const launcher& l, const std::string& url);

// Opens the window on `l.appURL()`: true when a browser was found and started by this call.
// Errors: the start of the browser (or of "xdg-open") failed; `browser` keeps the path found, and
// `failure` says why it did not start, for the report.
result<bool> openWindow(launcher& l, const std::vector<std::string>& candidates = browserCandidates);

// True when a running browser holds the profile `folder`: its "SingletonLock" link ends in "-"
// and the id of a live process of this account that, where /proc can tell, was started on this
// very profile (a crashed browser's number taken since by another program holds nothing).
bool profileInUse(const std::string& folder);

}  // namespace bureau
