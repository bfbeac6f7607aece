// Runs the egress probe once and prints its result, for the tests that run
// it inside a private network namespace (scripts/netns-run):
//
//   egressprobe_test_probe <gateway host, or - for none> <control: 0 or 1> [addr,addr...]
//
// With addresses, every host resolves to them (the resolver replaced) and
// each address dialled is printed; the dial itself stays the system's.
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/egressprobe/egressprobe.h"

namespace ep = kestrova::egressprobe;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string gateway = std::string(argv[1]) == "-" ? "" : argv[1];
  const bool control = std::string(argv[2]) == "1";
  ep::Prober p;
  std::mutex mu;
  std::vector<std::string> dialled;
  if (argc > 3) {
    std::vector<std::string> addrs;
    std::string list = argv[3];
    for (size_t from = 0;;) {
      size_t comma = list.find(',', from);
      addrs.push_back(list.substr(from, comma == std::string::npos ? comma : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    p.Resolve = [addrs](const kestrova::lib::base::Context&, const std::string&) {
      return kestrova::lib::base::Result<std::vector<std::string>>(addrs);
    };
    p.DialTLS = [&](const kestrova::lib::base::Context& ctx, const std::string& addr,
                    const std::string& name) {
      {
        std::lock_guard lock(mu);
        dialled.push_back(addr + " " + name);
      }
      return ep::SystemDialTLS(ctx, addr, name);
    };
  }
  ep::Result r = p.Run(kestrova::lib::base::Context::Background(), gateway, control);
  printf("status %s\n", std::string(ep::StatusName(r.Status)).c_str());
  auto line = [](const char* kind, const ep::HostResult& h) {
    std::string addrs;
    for (const std::string& a : h.Addrs) addrs += (addrs.empty() ? "" : ",") + a;
    printf("%s %s %s [%s] %s\n", kind, h.Host.c_str(),
           std::string(ep::OutcomeName(h.Outcome)).c_str(), addrs.c_str(), h.Err.c_str());
  };
  for (const ep::HostResult& h : r.Providers) line("provider", h);
  line("gateway", r.Gateway);
  for (const std::string& d : dialled) printf("dial %s\n", d.c_str());
  return 0;
}
