// Errors are values: a French text meant for the user, with an optional cause.
//
// A wrapping error carries its cause (what a "%w" in a message format means): its text already
// holds the cause's text, and `is` walks the chain of causes. Fixed error values that callers must
// recognise (the secrets file of another computer, for instance) are made with `sentinel` and
// recognised by identity, never by their text. Values are immutable and cheap to copy; any thread.
//
// Floor: core/ is the ground floor. It includes no other folder of src/ (sys/ sits on it and
// uses its error values and events); see README.md, Layout.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace bureau {

class error {
public:
  explicit error(std::string text) : node_(std::make_shared<node>(node{std::move(text), {}, nullptr})) {}

  // A new fixed value, recognised by `is` on every copy of it and on every error that wraps it.
  static error sentinel(std::string text) {
    error e(std::move(text));
    e.node_->id = e.node_.get();
    return e;
  }
  // An error whose text is `text` (which normally ends with the cause's text) and whose cause is `cause`.
  static error wrap(std::string text, const error& cause) {
    error e(std::move(text));
    e.node_->cause = cause.node_;
    return e;
  }

  const std::string& text() const { return node_->text; }
  // True when this error, or one of its causes, is `target` (made by `sentinel`).
  bool is(const error& target) const {
    if (target.node_->id == nullptr) return false;
    for (const node* n = node_.get(); n != nullptr; n = n->cause.get())
      if (n->id == target.node_->id) return true;
    return false;
  }

private:
  struct node {
    std::string text;
    std::shared_ptr<const node> cause;
    const void* id;
  };
  std::shared_ptr<node> node_;
};

template <class T>
using result = std::expected<T, error>;
using status = std::expected<void, error>;

inline std::unexpected<error> fail(std::string text) { return std::unexpected(error(std::move(text))); }
inline std::unexpected<error> fail(const error& e) { return std::unexpected(e); }

// The text of an outcome as the system prints it: "<nil>" for success.
inline std::string errText(const status& s) { return s ? std::string("<nil>") : s.error().text(); }

}  // namespace bureau
