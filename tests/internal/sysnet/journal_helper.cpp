// A second process for the journal tests. Usage:
//   journal_helper crash <journal>                 records "test-proxy", then dies while
//                                                  "changing" the setting
//   journal_helper hold <journal> <marker> <release>
//                                                  records "test-proxy", creates marker,
//                                                  waits for release to exist, then fails
//                                                  the change so that it is rolled back
//   journal_helper proxy-crash <journal> <session root>
//                                                  sets the system proxy of the desktop
//                                                  session under root, then dies without
//                                                  restoring it
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_session.hpp"
#include "fake_backend.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"

using namespace orvo;
using namespace orvo::internal::sysnet;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "proxy-crash" && argc == 4) {
    auto host = std::make_shared<const Host>(desktop::sessionHost({argv[3]}));
    auto journal = Journal::NewJournal(argv[2], host);
    ProxyConfig cfg{"manual", "127.0.0.1:7890", "127.0.0.1:7890", "", "", {"localhost"}};
    auto st = journal->SetSystemProxy(base::Call::background(), cfg);
    if (!st) {
      std::fprintf(stderr, "set: %s\n", st.error().message().c_str());
      return 1;
    }
    ::_exit(3);
  }
  // This computer, which knows the test's kind too.
  auto host = std::make_shared<const Host>(fake::withKinds(NewHost(), {"test-proxy"}));
  auto journal = Journal::NewJournal(argv[2], host);
  auto capture = [host] { return fake::snapshot(*host, "test-proxy", {{"Wi-Fi", "child"}}); };

  if (mode == "crash") {
    auto st = journal->protect(base::Call::background(), "test-proxy", capture,
                               [](const Snapshot&) -> base::Status { ::_exit(3); });
    std::fprintf(stderr, "protect returned: %s\n", st ? "ok" : st.error().message().c_str());
    return 1;
  }
  if (mode == "hold" && argc == 5) {
    std::string marker = argv[3];
    std::string release = argv[4];
    auto st = journal->protect(base::Call::background(), "test-proxy", capture,
                               [&](const Snapshot&) -> base::Status {
                                 std::ofstream(marker) << "holding";
                                 while (::access(release.c_str(), F_OK) != 0) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                                 return base::fail(base::Error::New("change refused"));
                               });
    return !st && st.error().message() == "change refused" ? 0 : 1;
  }
  return 2;
}
