// The application's environment file app/.env, kept free of secrets, and the environment the
// workers receive instead.
//
// Callers: the start-up sequence (ensureEnv, once, before any worker exists), the worker pool
// (appEnv, at every worker start, from the start-up task and the exit watchers), the secrets file
// and the database start (envFileValue), the self-check (envFileValue, envSecrets). ensureEnv is
// the only writer of app/.env; the others only read the file, the settings and the secrets
// record, which no longer change once the workers start: no lock is needed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/config.hpp"
#include "secrets/secrets.hpp"

namespace bureau {

// The names that never stay in app/.env: they reach the application through the workers' environment.
inline constexpr std::array<std::string_view, 6> envSecrets = {"APP_KEY",     "DB_HOST",     "DB_PORT",
                                                               "DB_DATABASE", "DB_USERNAME", "DB_PASSWORD"};

// The value of `name` in an environment file (first line wins, one pair of matching quotes
// removed), or an empty text when the file cannot be read or has no such line. A line names
// `name` in every form a .env reader loads: blanks around the name and the "=", an "export" word
// before it, the name in quotes.
std::string envFileValue(const std::string& path, std::string_view name);

// Makes sure app/.env exists (the template, mode 0600) and holds no secret line, in any of the
// forms envFileValue reads; every other line keeps its bytes. An app/.env that exists but cannot
// be read is an error: it is never replaced by the template.
status ensureEnv(const config& c);

// The six "NAME=value" texts of envSecrets, in that order, from the secrets record and the settings.
std::vector<std::string> appEnv(const config& c, const secrets& sec);

}  // namespace bureau
