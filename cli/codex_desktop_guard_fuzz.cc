// The Codex Desktop guard on any line the application could send, and the
// model-list filter on any output the app-server could print: no crash, and
// whatever the guard forwards or the filter rebuilds is one JSON value.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "cli/codex_desktop_guard.h"
#include "cli/codex_desktop_model_list.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/json/json.h"

namespace cli = ::kestrova::cli;
namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const cli::CodexDesktopRPCGuard* kBase =
      new cli::CodexDesktopRPCGuard{.Model = "a",
                                    .AllowedModels = {"b"},
                                    .Workspace = "/tmp",
                                    .RuntimeDir = "/nonexistent-runtime",
                                    .Capabilities = ::kestrova::runtimecaps::ClientDefault(),
                                    .Instructions = "org"};
  cli::CodexDesktopRPCGuard guard = *kBase;
  guard.ModelLists = std::make_shared<cli::CodexDesktopModelLists>();
  auto out = guard.RewriteRequest(in);
  if (out && out->Line != in && !json::Check(out->Line)) __builtin_trap();
  guard.ModelLists->NoteRequest(in);
  guard.ModelLists->NoteRequest(R"({"id":6,"method":"model/list"})");
  // A line the filter changes comes out as one JSON value, its line feed kept.
  (void)cli::TransformLines(in, [&](std::string_view line) {
    std::string out_line = guard.FilterModelListLine(line);
    if (out_line != line &&
        (!json::Check(out_line) || line.ends_with('\n') != out_line.ends_with('\n'))) {
      __builtin_trap();
    }
    return out_line;
  });
  return 0;
}
