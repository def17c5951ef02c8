// The media listing of "/__bureau/supports", one at a time. Reading a medium can hang (a failing
// stick, a share whose server is gone), so the listing runs on a thread of its own, off the
// connections' loops. A caller that comes while a listing runs waits for that listing and gets
// its result; only a caller that finds none running starts one. A medium that hangs thus holds one
// thread, and the callers that come meanwhile wait with it, each on its own loop, without a
// thread of their own.
//
// Owned by the dispatcher record; `body` may be called from any task, any number at once. The
// running listing keeps what it needs alive by itself: it may outlive its owner. A caller's loop
// must live until the listing it waits for has ended (the launcher's loops live as long as the
// process).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace bureau::web {

class mediaListing {
public:
  // Makes the route's body from the settings' POS_BUREAU_SUPPORTS value (web/supports.hpp's
  // `supportsBody`, unless a test gives another).
  using lister = std::function<std::string(const std::string& given)>;

  mediaListing();
  explicit mediaListing(lister list);

  // The body of the listing in progress, or of one started now with `given`. A listing that fails
  // (throws) fails the same way for each of its callers.
  boost::asio::awaitable<std::string> body(std::string given) const;

  // Callers waiting for the listing in progress, 0 when none runs.
  std::size_t waiting() const;

private:
  struct state;
  std::shared_ptr<state> st_;
};

}  // namespace bureau::web
