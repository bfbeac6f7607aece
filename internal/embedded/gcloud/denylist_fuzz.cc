// The access check on arbitrary argument lists: one argument per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/embedded/gcloud/denylist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* acl = new kestrova::embedded::gcloud::AccessControlList(
      kestrova::embedded::gcloud::NewAccessControlList({"compute", "config"}, {"sql connect"}));
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size() && args.size() < 4096) {
    size_t nl = text.find('\n', start);
    args.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  auto r = acl->Check(args);
  // A command whose words read as a built-in entry is never permitted.
  if (args.size() >= 2 && args[0] == "compute" && args[1] == "ssh" && r.Permitted) __builtin_trap();
  return 0;
}
