#include "sys/listeners.hpp"

#include "sys/net.hpp"
#include "sys/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bureau::sys {

namespace {

// The inodes of the sockets that listen on `port`, asked of the kernel through its socket
// diagnostics: only listening sockets are walked, however many connections the computer holds
// (reading /proc/net/tcp walks them all, and takes a good part of a second with tens of
// thousands). False when the kernel cannot be asked this way.
bool diagInodes(int family, tcpPort port, std::vector<unsigned long>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = static_cast<std::uint8_t>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = 1u << TCP_LISTEN;
  // The kernel answers while it takes the request; the limit only bounds a system that does not.
  const timeval limit{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof ask);
  alignas(nlmsghdr) char buf[16384];
  for (bool done = !ok; !done;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    // The kernel's NLMSG_OK compares the header's unsigned length with the int it is given: clang
    // warns inside the macro (g++ does not, in a system header's macro); the lengths are checked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) == port && m->idiag_state == TCP_LISTEN) out.push_back(m->idiag_inode);
    }
#pragma GCC diagnostic pop
  }
  ::close(fd);
  return ok;
}

// The same from /proc/net/tcp or tcp6, whose lines read "sl local_address rem_address st
// tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode", where the kernel cannot be asked.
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
  if (!diagInodes(AF_INET, port, inodes) || !diagInodes(AF_INET6, port, inodes)) {
    inodes.clear();
    try {
      listeningInodes("/proc/net/tcp", port, inodes);
      listeningInodes("/proc/net/tcp6", port, inodes);
    } catch (const std::exception&) {
      return listenerOwner::unknown;  // a line that does not read as the kernel writes it
    }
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

boost::asio::awaitable<bool> childAnswers(const child& c, tcpPort port) {
  if (c.exited()) co_return false;
  const bool open = co_await portOpen(port);
  // A process that has ended meanwhile is not the one answering.
  co_return open && !c.exited() && listenerOf(c.pid(), port) != listenerOwner::other;
}

}  // namespace bureau::sys
