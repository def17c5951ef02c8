#include "sys/listeners.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bureau::sys {

namespace {

// The inodes of the sockets that listen on `port` in one of /proc/net/tcp or tcp6, whose lines
// read "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode".
void listeningInodes(const char* table, tcpPort port, std::vector<unsigned long>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    out.push_back(inode);
  }
}

}  // namespace

listenerOwner listenerOf(int pid, tcpPort port) {
  std::vector<unsigned long> inodes;
  try {
    listeningInodes("/proc/net/tcp", port, inodes);
    listeningInodes("/proc/net/tcp6", port, inodes);
  } catch (const std::exception&) {
    return listenerOwner::unknown;  // a line that does not read as the kernel writes it
  }
  if (inodes.empty()) return listenerOwner::unknown;

  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  // A process that has gone (reaped meanwhile) holds nothing.
  if (d == nullptr) return errno == ENOENT ? listenerOwner::other : listenerOwner::unknown;
  listenerOwner found = listenerOwner::other;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fds + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = listenerOwner::process;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace bureau::sys
