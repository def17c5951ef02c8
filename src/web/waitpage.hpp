// The waiting page: a self-refreshing page shown while the system starts, or while the PHP
// workers restart. Pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bureau::web {

inline constexpr std::string_view msgDemarrage = "Démarrage de POS Tavelo…";
inline constexpr std::string_view msgRedemarre = "Un instant : le serveur redémarre…";

// The page reloads itself after this.
inline constexpr std::chrono::seconds waitRefresh{1};

std::string waitingPage(std::string_view message);

}  // namespace bureau::web
