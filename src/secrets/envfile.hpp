// The application's environment file app/.env, kept free of secrets, and the environment the
// workers receive. Called by the start-up sequence (ensureEnv) and the worker pool (appEnv).
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/launcher.hpp"

namespace bureau {

// Makes sure app/.env exists and holds no secret line.
status ensureEnv(const launcher& l);

}  // namespace bureau
