// The two steps of a database creation that a restore repeats as a first start does them: the
// installer on an empty donnees/mysql, then, on the freshly started server, the superuser's
// password, the database "vendix", its accounts (with `l.sec`'s passwords) and the ready marker.
// Defined in start.cpp; called on the task that creates (the start-up task, or the restore).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/launcher.hpp"
#include "db/timings.hpp"

namespace bureau {

// Runs mariadb-install-db on donnees/mysql, bounded by `t.installLimit`; killed when `l.stopping`
// is raised. Its log line names a first start, or the restore (`forRestore`).
boost::asio::awaitable<status> install(launcher& l, dbTimings t, bool forRestore = false);

// The accounts and the database of a creation, through the server on the settings' port whose
// superuser has no password yet; writes the ready marker last.
boost::asio::awaitable<status> createAccounts(launcher& l, dbTimings t);

}  // namespace bureau
