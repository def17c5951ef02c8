/*
 * Gives tests temporary folders, free ports, child processes, a throwaway installation and small
 * HTTP and log helpers. A test fills an installation, starts the program under test through
 * `process`, polls with `waitFor` until a log line or an HTTP answer shows it is up, then signals
 * it and collects its exit code. Much of the clean-up rests on destructors: they kill a child
 * still running, unmount a disk and put back an environment variable or a client address. State is
 * shared in three places: TMPDIR, changed before main for what the program starts later, the ports
 * held until it ends, and a client source address per thread.
 */
#include "support/testutil.hpp"

#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"

namespace testutil {

namespace fs = std::filesystem;

namespace {

// A new folder "<name>-XXXXXX" under TMPDIR (or /tmp); empty when it cannot be made.
std::string newTemporaryFolder(const char* name) {
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside the string itself, so `tmpl`
  // holds the real path once it succeeds.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Each test program has a temporary folder of its own, the TMPDIR of everything it starts: a
// database server that starts clears the temporary tables it finds in its temporary folder,
// those of another test's server included when all share /tmp (a first creation running there
// then fails).
struct ownTemporaryFolder {
  std::string path;
  // Runs during static initialization, so tests and the children they start see the new TMPDIR.
  // When no folder could be made, TMPDIR keeps its former value.
  ownTemporaryFolder() : path(newTemporaryFolder("bureau-tmp")) {
    if (!path.empty()) ::setenv("TMPDIR", path.c_str(), 1);
  }
  // Takes an error code, since an exception leaving a destructor would end the program. The child
  // forked in `process` leaves by `_exit` when its exec fails, which skips this destructor:
  // otherwise it would delete the folder its parent still uses.
  ~ownTemporaryFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
const ownTemporaryFolder ownTemporary;

}  // namespace

tempDir::tempDir() : path_(newTemporaryFolder("bureau-test")) {
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

tempDir::~tempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A port that nothing holds, for a server that a test starts later. It is taken below the
// kernel's range of ephemeral ports: a port from that range, once released, can be handed to the
// next outgoing connection of any process (the tests open thousands) and would then be taken
// when the server binds it. Ports from 18800 to 19999 are left to the PHP workers and to the
// tests that choose theirs. A port handed out once is not handed out again, by this program or
// another (see `reserve`): the two servers of one set-up, drawn before either binds, get
// different ones.
int freePort() {
  // Stays at 32768 when the file cannot be opened, which gives ports 20000 to 32767. The window
  // never has fewer than 1000 ports: with a range starting at 1024, it is 20000 to 20999.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 20000, last = std::max(first + 1000, low) - 1;
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  // Guards the generator, which is shared by the threads of this program.
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> among(first, last);
  // Free on every address: of both families through a dual-stack socket when the machine has
  // IPv6, else of IPv4.
  auto bindable = [](int port) {
    const auto p = htons(static_cast<std::uint16_t>(port));
    if (int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = p;
      // The socket is bound but never listens, and closing it frees the port at once for the
      // server that will use it.
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = p;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  // A port drawn here is often bound seconds later (after a database is created), and test
  // programs run side by side: each port handed out is held, until this program ends, by a socket
  // of the abstract Unix namespace named after it, which every test program of this machine, this
  // one included, tries to take before it hands the port out. The kernel lets it go with the
  // program; nothing is left.
  auto reserve = [](int port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // no hold to be had: the probe alone decides
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "bureau-test-port-" + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    // An abstract name is delimited by the length given to bind, not by a NUL, so the size must
    // count exactly the family, the leading zero byte and the name. For port 20000 that is 2 + 1 +
    // 22 = 25 bytes; with `sizeof a` the trailing zeros would become part of the name.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // SOCK_CLOEXEC matters here: without it, a child started by the test would inherit the hold
    // and could keep it after this program ends.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0) return true;  // kept open: held
    ::close(fd);
    return false;
  };
  // The probe comes before the hold. In the reverse order, each port found busy would leave behind
  // a name held until the program ends.
  for (int attempt = 0; attempt < 1000; ++attempt)
    if (int candidate = among(pick); bindable(candidate) && reserve(candidate)) return candidate;
  throw std::runtime_error("no free port");
}

// Reads the mask of caught signals, in hexadecimal, where signal n is bit n - 1: SIGINT (2) is 0x2
// and SIGTERM (15) is 0x4000, so a mask of 4002 gives true. False when only one is caught, or when
// the process is gone and its status cannot be read.
bool catchesStopSignals(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("SigCgt:")) {
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      const auto bit = [](int sig) { return 1ULL << (sig - 1); };
      return (caught & bit(SIGINT)) && (caught & bit(SIGTERM));
    }
  return false;
}

void writeText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A missing or unreadable file reads as empty text, which callers rely on for logs not yet written
// and processes that have just ended. It reads to the end rather than asking for the size first,
// because files under /proc report a size of 0.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Nothing here accepts: the kernel completes the handshakes by itself, up to the backlog, so a
// client connects and then waits for an answer that does not come.
silentListener::silentListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // The destructor of an object whose constructor throws does not run, so the descriptor is closed
  // here first.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("listen on " + std::to_string(port));
  }
}

// Setting -1 makes a second call do nothing, instead of closing a descriptor number that may since
// belong to something else.
void silentListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool fileExists(const std::string& path) { return fs::exists(path); }

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: a regular
// file's 0100600 gives 0600. Links are followed; -1 when stat fails.
int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The condition is tested once more after the deadline, so a change during the last sleep still
// counts and a limit of zero still tests once. A slow condition can make the call outlast its
// limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Builds the environment, the argument arrays and the output files before the fork. The test
// program may have other threads, and a child forked from it may only make async-signal-safe calls
// until exec, so it must not allocate memory there.
process::process(const std::vector<std::string>& argv, const options& opts) {
  outPath_ = files_ / "out";
  errPath_ = files_ / "err";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : opts.env) {
    // The name keeps its '=', so that replacing `PATH=` leaves `PATHEXT=` alone. Entries must have
    // the form NAME=value: without '=', npos + 1 wraps to 0 and the empty prefix matches every
    // variable.
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    env.push_back(kv);
  }
  // These arrays point into the strings of `argv` and `env`, which must stay unchanged until the
  // exec. execve does not search PATH, so the first argument has to be a path.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = ::open("/dev/null", O_RDONLY);
  // The child makes itself the leader of a new process group, which lets the destructor kill its
  // descendants along with it.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A failed chdir ends the child with 126 and a failed exec with 127; the test sees them as
    // ordinary exit codes from `wait`.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

// Acts only when the end was not collected yet: after that, the number may belong to another
// process. The group is killed first, then the process by its own number, in case it has not yet
// reached setpgid and the group does not exist. The waitpid leaves no zombie.
process::~process() {
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// The system hands over a child's end only once, so the first result is kept for later calls. A
// death by signal gives 128 plus its number, as shells do: SIGKILL gives 137, SIGTERM 143. Nothing
// is returned while the process still runs at the limit; a limit of zero looks once.
std::optional<int> process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Not a mere look: when the process has ended, this collects it and stores its status.
bool process::running() { return !wait(0ms).has_value(); }

// Until its end is collected, a dead child stays a zombie and its number is not reused, so the
// signal cannot reach a stranger.
void process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::string process::out() const { return readText(outPath_); }
std::string process::err() const { return readText(errPath_); }

// Builds a whole installation in a temporary folder without starting anything. Only the
// application is a real copy; the programs and the PHP extensions are links, so a test must not
// write through them.
installation::installation() {
  // The test application, copied so that a test may change it.
  fs::copy(std::string(kSourceDir) + "/tests/fixtures/app", dir / "app", fs::copy_options::recursive);
  // The installation's programs are links to Debian's, as a Linux shop installs them.
  fs::create_directories(dir / "mariadb/bin");
  for (const char* p : {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/bin/mariadb-admin",
                        "/usr/bin/mariadb-dump", "/usr/bin/mariadb-upgrade", "/usr/bin/mariadb-check",
                        "/usr/bin/mariadb-binlog"})
    fs::create_symlink(p, dir / ("mariadb/bin/" + fs::path(p).filename().string()));
  fs::create_directories(dir / "php");
  fs::create_symlink("/usr/bin/php", dir / "php/php");
  fs::create_symlink(phpExtensionDir(), dir / "php/ext");
  writeText(dir / "php/php.ini", "display_errors=Off\nlog_errors=On\n");
}

// Asks PHP once per program run and keeps the answer; if the question throws, the next call asks
// again. `-n` ignores php.ini, so the answer is PHP's built-in default.
std::string phpExtensionDir() {
  static const std::string dir = [] {
    std::string out;
    FILE* p = ::popen("php -n -r 'echo ini_get(\"extension_dir\");'", "r");
    if (p == nullptr) throw std::runtime_error("php -r failed");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    if (out.empty()) throw std::runtime_error("no PHP extension folder");
    return out;
  }();
  return dir;
}

// Replaces the whole file at each call, so `extra` must repeat the settings to keep. The default
// number of workers is dropped as soon as the name appears anywhere in `extra`.
void installation::writeIni(const std::string& extra) {
  // Two workers unless the test says otherwise: enough for a pool, light on a small machine.
  std::string workers = extra.find("SERVEURS_PHP") == std::string::npos ? "SERVEURS_PHP=2\n" : "";
  writeText(dir / "pos-tavelo.ini",
            "PORT_WEB=" + std::to_string(portWeb) + "\nPORT_BD=" + std::to_string(portBD) + "\n" + workers + extra);
}

std::string installation::log() const { return readText(dir / "donnees/journaux/lanceur.log"); }

std::unique_ptr<process> startLanceur(const installation& inst, std::vector<std::string> args,
                                      const process::options& opts) {
  std::vector<std::string> argv{kLanceur, "--dossier=" + inst.root()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<process>(argv, opts);
}

std::unique_ptr<process> startReady(const installation& inst, std::string* failure, std::chrono::milliseconds limit) {
  // The log survives from one launch to the next in the same installation, so a line already there
  // proves nothing: only a count above the one taken before the start does.
  const int before = count(inst.log(), "Prêt : ");
  auto proc = startLanceur(inst, {"--sans-fenetre"});
  const auto up = [&] { return count(inst.log(), "Prêt : ") > before; };
  // The wait also ends when the process dies, hence the second look at `up()`. On failure `proc`
  // is destroyed on return, which kills it if it still runs, so its error output is read before
  // that.
  if (waitFor([&] { return up() || !proc->running(); }, limit) && up()) return proc;
  if (failure != nullptr) *failure = proc->err() + readText(inst.dir / "donnees/journaux/mariadb.err");
  return nullptr;
}

// A SIGTERM that comes before the program has set its handlers would kill it outright, with no
// orderly stop. The signal is sent even if the handlers never show within the default limit. If
// the program has already ended, the signal does nothing and its stored status comes back at once.
std::optional<int> stopInOrder(process& proc, std::chrono::milliseconds limit) {
  waitFor([&] { return catchesStopSignals(proc.pid()) || !proc.running(); });
  proc.signal(SIGTERM);
  return proc.wait(limit);
}

namespace {

// Per thread, so that parallel clients of one test can come from different addresses. Empty leaves
// the choice to the system.
thread_local std::string clientSource;

// The caller closes the descriptor returned; -1 when the source address is not valid IPv4, cannot
// be bound, or the connection is refused. The source port stays 0, so the system picks one.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!clientSource.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, clientSource.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The former address is kept and put back by the destructor, so these can be nested. Create and
// destroy each one in the same thread, since the setting belongs to the thread.
clientAddress::clientAddress(std::string source) : previous_(std::exchange(clientSource, std::move(source))) {}
clientAddress::~clientAddress() { clientSource = std::move(previous_); }

// Returns what came before the other end closed or the limit passed, possibly a partial answer,
// and an empty string when no connection was made. The limit covers only the reading.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string_view rest(bytes);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. After a failed send the answer is still read: a server may
    // refuse a request before taking all of it.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

httpResponse http(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                  std::chrono::milliseconds limit) {
  bool host = false;
  for (const auto& h : headers) host = host || strcasecmp(h.first.c_str(), "Host") == 0;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // `rawExchange` reads until the connection ends; on a connection kept open, each request would
  // last the whole limit.
  req += "Connection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw = rawExchange(port, req, limit);
  httpResponse r;
  auto end = raw.find("\r\n\r\n");
  // With no complete head, the response keeps its default values; callers see a failed connection
  // that way, not as an exception.
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is 12 characters long, with the status starting at offset 9.
  if (line.size() < 12) return r;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so tests must look them up that way. When a header is
    // repeated, the last value replaces the others.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  std::string rest = raw.substr(end + 4);
  if (r.headers["transfer-encoding"] == "chunked") {
    std::string decoded;
    // `pos` is at the start of a size line. For "5\r\nhello\r\n0\r\n", the line ends at 1, the
    // data starts at 3, and the next size is at 1 + 2 + 5 + 2 = 10. A body cut before a size line
    // keeps what was decoded so far.
    size_t pos = 0;
    for (;;) {
      auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      decoded += rest.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    r.body = decoded;
  } else {
    r.body = rest;
  }
  return r;
}

bool waitHealthy(int port, std::chrono::milliseconds limit) {
  // A refused connection gives an empty body, which simply means not yet. Each request has 2
  // seconds, so that one left hanging does not use up the whole limit.
  return waitFor([&] { return http(port, "GET", "/__bureau/sante", {}, "", 2s).body.starts_with("POS Tavelo Bureau"); },
                 limit);
}

}  // namespace testutil

namespace testutil {

std::string nodeProgram() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin";
  for (std::size_t at = 0;;) {
    auto colon = path.find(':', at);
    // For the last entry `colon` is npos, and substr then takes everything up to the end.
    std::string candidate = path.substr(at, colon - at) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "/usr/bin/node";
    at = colon + 1;
  }
}

// A process that ends during the scan reads as empty and so does not match a non-empty text. This
// program is skipped because its own arguments may contain the text.
std::vector<int> processesNaming(const std::string& text, const std::string& program) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    if (!program.empty()) {
      // The kernel cuts this name to 15 characters, so a longer `program` never matches unless it
      // is given cut in the same way.
      std::string comm = readText(e.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != program) continue;
    }
    // Arguments are NUL-separated; a text with a path in it is matched across them as it stands.
    if (readText(e.path() / "cmdline").find(text) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

// Links are followed: the copy is a real file under the name given, even when `program` is a link.
// Its mode becomes 0750, whatever the source's was.
std::string programCopy(const std::string& program, const std::string& folder) {
  const fs::path copy = fs::path(folder) / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return copy.string();
}

}  // namespace testutil

namespace testutil {

// stol skips the blanks after the label and stops before the unit. The result is 0 when the
// process is gone or has no such line, as with a zombie.
long residentKiB(int pid) {
  const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// Mounting needs root; otherwise the constructor returns before creating the folder or mounting
// anything.
smallDisk::smallDisk(const std::string& where, std::uint64_t bytes) : where_(where) {
  if (::geteuid() != 0) return;
  fs::create_directories(where);
  process m({"/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes) + ",mode=0700", "tmpfs", where});
  mounted_ = m.wait(30s) == 0;
}

smallDisk::~smallDisk() { unmount(); }

void smallDisk::unmount() {
  if (!mounted_) return;
  // Lazily: a process of the test that still has a file open there does not keep it mounted.
  process u({"/bin/umount", "-l", where_});
  (void)u.wait(30s);
  // Cleared whatever umount answered, so the destructor does not try again after an explicit call.
  mounted_ = false;
}

// Counts the blocks open to unprivileged users, in units of f_frsize. A failure gives 0, which
// makes `fillUpTo` write nothing.
std::uint64_t smallDisk::avail() const {
  struct statvfs st {};
  if (::statvfs(where_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void smallDisk::fillUpTo(std::uint64_t left, const std::string& name) {
  const std::string path = where_ + "/" + name;
  std::error_code ec;
  // The former filler goes first, so that the free space is measured without it; a later call can
  // thus leave more room than an earlier one.
  fs::remove(path, ec);
  const std::uint64_t free = avail();
  if (left >= free) return;
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, 'r');
  // With 10 MiB free and 3 to leave, this writes seven blocks of 1 MiB; a remainder makes a
  // shorter last one. A failed write ends the loop.
  for (std::uint64_t n = free - left; n > 0 && out;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(chunk));
    n -= chunk;
  }
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Puts a backslash before each character special to a regular expression, so that a path or
// message can be matched as it stands.
std::string literal(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view(".[]{}()*+?^$|\\").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  // What follows the last newline is kept even when empty: "a\nb\n" gives "a", "b" and "", and an
  // empty text gives one empty line.
  out.push_back(text.substr(from));
  return out;
}

logTo::logTo(const std::string& path) {
  // Adds to an existing file. The destructor sets -1 rather than the former descriptor, so a
  // nested `logTo` does not give the log back to the outer one.
  bureau::logSetFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

logTo::~logTo() { bureau::logSetFile(-1); }

envVar::envVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate what getenv returned. A variable that
  // was unset is told from one that was empty, and the destructor unsets it again. No other thread
  // should use the environment meanwhile.
  if (const char* now = std::getenv(name_.c_str())) previous_ = now;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

envVar::~envVar() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string temporaryFolder() { return ownTemporary.path.empty() ? std::string("/tmp") : ownTemporary.path; }

}  // namespace testutil
