/*
 * Judges free space against a threshold that depends on the disk's size, words the result, and
 * watches it in a coroutine. diskCheck and watchDisk both take a fresh reading through dataSpace
 * and share diskLow, so the self-check and the log agree on what low means.
 */
#include "diag/disk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"

namespace bureau {

bool diskLow(const sys::space& s) {
  // Dividing before multiplying keeps a huge total from overflowing. A 10 GiB disk gives about 512
  // MiB, which replaces the 1 GiB floor; from about 20 GiB up the floor applies.
  const std::uint64_t share = s.total / 100 * diskLowShare;
  return s.avail < std::min(diskLowFloor, share);
}

std::string spaceText(const sys::space& s) {
  return fmt::format("{} libres sur {}", diskSizeText(s.avail), diskSizeText(s.total));
}

std::optional<sys::space> dataSpace(const config& c) { return sys::folderSpace(c.data); }

diskVerdict diskCheck(const config& c) {
  auto s = dataSpace(c);
  if (!s) return {false, fmt::format("espace disque : impossible de lire l'espace libre de {}", c.data)};
  if (diskLow(*s))
    return {false, fmt::format("espace disque : {} dans {} — libérez de la place pour que POS Tavelo puisse "
                               "enregistrer les ventes",
                               spaceText(*s), c.data)};
  return {true, fmt::format("espace disque : {} dans {}", spaceText(*s), c.data)};
}

boost::asio::awaitable<void> watchDisk(launcher& l, diskTimings t) {
  const config& c = l.c;
  // What has been said already, so that each episode is told once.
  bool unreadable = false, low = false, critical = false;
  for (;;) {
    if (auto s = dataSpace(c); !s) {
      if (!unreadable) logf("Espace disque : impossible de lire l'espace libre de {}", c.data);
      unreadable = true;
    } else {
      // Only this flag is reset here: low and critical keep their value through unreadable rounds,
      // so an episode that spans one isn't announced twice.
      unreadable = false;
      if (diskLow(*s) && !low)
        logf("Espace disque faible : {} dans {} — libérez de la place pour que POS Tavelo puisse enregistrer les "
             "ventes",
             spaceText(*s), c.data);
      else if (!diskLow(*s) && low)
        logf("Espace disque de nouveau suffisant : {} dans {}", spaceText(*s), c.data);
      low = diskLow(*s);
      // On a disk under about 2000 MiB the 5 % share is the smaller bound, so low and critical
      // begin together.
      if (diskLow(*s) && s->avail < diskCriticalFloor && !critical)
        alert(fmt::format("Le disque de POS Tavelo est presque plein : {} libres dans {}.\n\nLibérez de la place "
                          "(fichiers inutiles, corbeille) : sinon les ventes ne pourront plus être enregistrées.",
                          diskSizeText(s->avail), c.data));
      critical = diskLow(*s) && s->avail < diskCriticalFloor;
    }
    co_await sleepFor(t.period);
    if (l.stopping) co_return;
  }
}

}  // namespace bureau
