// What GitHub's answers feed the client: addresses (Location, base_url),
// Link headers and JSON bodies. None may abort; a URL that parses prints
// back to a text that parses to the same parts.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "lib/github/github.h"
#include "lib/json/json.h"

namespace gh = ::kestrova::lib::github;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = gh::ParseURL(in)) {
    auto again = gh::ParseURL(u->String());
    if (!again || again->host != u->host || again->path != u->path ||
        again->raw_query != u->raw_query) {
      __builtin_trap();
    }
    (void)u->Hostname();
  }
  if (auto ep = gh::ResolveEndpoints(in)) {
    if (!ep->api_base.ends_with("/")) __builtin_trap();
    (void)gh::GraphQLURL(ep->api_base);
  }
  (void)gh::GraphQLURL(in);
  (void)gh::ParseLinks(in);
  (void)gh::CheckHeaderValue("Authorization", in);
  if (auto v = kestrova::lib::json::ParseOrdered(in)) gh::DropNulls(*v);
  return 0;
}
