#include "support/ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace orvo::testing {

std::vector<SocketRow> socketRows(const std::string& netDir, Proto proto) {
  std::vector<SocketRow> out;
  for (const char* v : {"", "6"}) {
    std::ifstream in(netDir + (proto == Proto::tcp ? "/tcp" : "/udp") + v);
    std::string line;
    std::getline(in, line);  // "  sl  local_address rem_address   st ..."
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, skip;
      SocketRow row;
      fields >> sl >> local >> remote >> row.state;
      // tx_queue:rx_queue tr:tm->when retrnsmt uid timeout, then the inode.
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> row.inode;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      row.localPort = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      out.push_back(std::move(row));
    }
  }
  return out;
}

namespace {

std::set<uint64_t> socketsOn(const std::string& netDir, uint16_t port, Proto proto,
                             bool listening) {
  std::set<uint64_t> out;
  for (const SocketRow& row : socketRows(netDir, proto)) {
    if (row.inode == 0 || row.localPort != port) continue;
    if (listening && row.state != "0A") continue;
    out.insert(row.inode);
  }
  return out;
}

// Calls fn(inode) for every socket a process holds a descriptor of.
template <class F>
void eachSocketOf(pid_t pid, F fn) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) fn(static_cast<uint64_t>(inode));
  }
  ::closedir(d);
}

// Every process's id, from the folders of /proc.
std::vector<pid_t> allProcesses() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// The process that holds each of the inodes, where one is found (the first one found).
std::map<uint64_t, pid_t> holdersOf(const std::set<uint64_t>& inodes) {
  std::map<uint64_t, pid_t> out;
  for (pid_t pid : allProcesses()) {
    eachSocketOf(pid, [&](uint64_t inode) {
      if (inodes.count(inode)) out.emplace(inode, pid);
    });
    if (out.size() == inodes.size()) break;
  }
  return out;
}

// The parent of pid, from /proc/PID/stat ("PID (COMM) STATE PPID ..."; the command may
// hold spaces and parentheses); 0 when it is gone.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

// Whether pid is `of` or a process below it.
bool descends(pid_t pid, pid_t of) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == of) return true;
    pid = parentOf(pid);
  }
  return pid == of;
}

// "pid N (COMMAND LINE)", the command line on one line, cut to 120 characters.
std::string describe(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // the arguments' NULs, a script's lines
  }
  if (cmd.empty()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, cmd);
  }
  if (cmd.size() > 120) cmd = cmd.substr(0, 117) + "...";
  return "pid " + std::to_string(pid) + " (" + cmd + ")";
}

}  // namespace

PortHolders portHolders(pid_t of, uint16_t port, Proto proto) {
  std::set<uint64_t> left =
      socketsOn("/proc/" + std::to_string(of) + "/net", port, proto, proto == Proto::tcp);
  if (left.empty()) return {};
  // The daemon itself holds its sockets nearly always: the other processes are looked
  // through only for the rest.
  eachSocketOf(of, [&](uint64_t inode) { left.erase(inode); });
  if (left.empty()) return {.ours = true, .foreign = ""};
  for (auto [inode, pid] : holdersOf(left)) {
    if (!descends(pid, of)) return {.ours = false, .foreign = describe(pid)};
    left.erase(inode);
  }
  // A socket whose holder was not found (it closed between the two reads, or its process
  // is out of sight) settles nothing: the next look tells.
  return {.ours = left.empty(), .foreign = ""};
}

std::string describePortHolders(uint16_t port, Proto proto) {
  std::set<uint64_t> sockets = socketsOn("/proc/thread-self/net", port, proto, false);
  std::set<pid_t> pids;
  for (auto [inode, pid] : holdersOf(sockets)) pids.insert(pid);
  if (pids.empty()) return sockets.empty() ? "nobody" : "a process out of sight";
  std::string out;
  for (pid_t pid : pids) out += (out.empty() ? "" : ", ") + describe(pid);
  return out;
}

ClosedPort::ClosedPort(Proto proto) {
  fd_ = ::socket(AF_INET, (proto == Proto::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool held = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
              (proto == Proto::tcp || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0);
  if (!held) {
    ADD_FAILURE() << "cannot hold a closed port of 127.0.0.1: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvo::testing
