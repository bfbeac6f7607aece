// The readers of `kestrova` output on any bytes: the server listing and the
// sweep's last JSON line never abort, and every row the listing yields has
// one of the three levels, with the attention count matching.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "internal/gui/server_list.h"
#include "internal/gui/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto servers = kestrova::gui::DecodeServerList(text)) {
    kestrova::gui::ServersView view = kestrova::gui::BuildServersView(*servers);
    int attention = 0;
    for (const kestrova::gui::ServerRow& row : view.Servers) {
      if (row.Level != "ok" && row.Level != "warn" && row.Level != "error") __builtin_trap();
      if (row.Level != "ok") ++attention;
    }
    if (attention != view.Attention || view.Servers.size() != servers->size()) __builtin_trap();
    (void)view.ToJSON().dump();
  }
  kestrova::gui::DesktopSweepReply reply;
  (void)kestrova::gui::DecodeLastJSONLine(text, reply);
  return 0;
}
