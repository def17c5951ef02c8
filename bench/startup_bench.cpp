// The launcher's own cost: time from exec to the health route answering, and its resident
// memory once idle. Runs the Release launcher in a temporary installation, without a window,
// several times, and prints the medians next to the targets.
//
//   build/bench_startup [runs]      (bench/run builds and runs it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

// Leaves sin_port at zero, so bind lets the kernel pick an unused loopback port, which getsockname
// then reads back.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One probe on a fresh connection. A refused connect gives false, so main can poll before the
// launcher listens.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "Connection: close" has the server end the stream, which ends the recv loop. The reply is
    // gathered whole before the search because the text may be split between two reads.
    const char req[] = "GET /__bureau/sante HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    std::string got;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ok = got.find("POS Tavelo Bureau") != std::string::npos;
  }
  ::close(fd);
  return ok;
}

// Resident memory from /proc, in KiB. The offset 6 skips "VmRSS:", and atol passes over the blanks
// and stops at the unit. Gives -1 when the file or the line is absent.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: of 4 values, v[2].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string lanceur = fs::path(argv[0]).parent_path() / "lanceur";
  std::vector<double> startMs, rss;
  for (int i = 0; i < runs; ++i) {
    // The process id and run number keep each installation apart, so every run is a first start.
    fs::path dir = fs::temp_directory_path() / ("bureau-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "mariadb/bin");
    for (const char* p : {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/bin/mariadb-admin"})
      fs::create_symlink(p, dir / "mariadb/bin" / fs::path(p).filename());
    int port = freePort();
    // The temporary stream closes at the end of this statement, so the settings are on file before
    // the launcher starts.
    std::ofstream(dir / "pos-tavelo.ini") << "PORT_WEB=" << port << "\nPORT_BD=" << freePort() << "\n";
    std::string arg = "--dossier=" + dir.string();
    // Taken before fork, so the time includes process creation as well as exec.
    auto t0 = clk::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stderr);
      ::execl(lanceur.c_str(), lanceur.c_str(), arg.c_str(), "--sans-fenetre", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent.
      _exit(127);
    }
    while (!healthy(port)) {
      if (clk::now() - t0 > std::chrono::seconds(30)) break;
      // A short pause keeps the polling error small against a target of 20 ms.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    startMs.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    // Idle: once the start-up has ended (the first start creates the database).
    for (int w = 0; w < 600; ++w) {
      // Reopened on each turn to see new lines; a log not yet created reads as empty text.
      std::ifstream log(dir / "donnees/journaux/lanceur.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.find("Prêt : ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss.push_back(static_cast<double>(rssKiB(pid)) / 1024.0);
    ::kill(pid, SIGTERM);  // the orderly shutdown stops the database server too
    int st;
    ::waitpid(pid, &st, 0);
    // Comes after waitpid, once the launcher has exited and no longer uses the folder.
    fs::remove_all(dir);
  }
  std::printf("runs: %d\n", runs);
  std::printf("exec -> health answering, median: %.1f ms   (target < 20 ms)\n", median(startMs));
  std::printf("idle resident memory, median:    %.1f MiB  (target < 8 MiB)\n", median(rss));
  return 0;
}
