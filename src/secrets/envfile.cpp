#include "secrets/envfile.hpp"

namespace bureau {

status ensureEnv(const launcher&) { return {}; }

}  // namespace bureau
