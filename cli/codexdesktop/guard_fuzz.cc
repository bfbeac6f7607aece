// The Codex Desktop guard on any line the application could send, and the
// model-list filter on any output the app-server could print: no crash, and
// whatever the guard forwards or the filter rebuilds is one JSON value.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "cli/codexdesktop/guard.h"
#include "cli/codexdesktop/model_list.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/json/json.h"

namespace codexdesktop = ::kestrova::cli::codexdesktop;
namespace json = ::kestrova::lib::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const codexdesktop::CodexDesktopRPCGuard* kBase = new codexdesktop::CodexDesktopRPCGuard{
      .Model = "a",
      .AllowedModels = {"b"},
      .Workspace = "/tmp",
      .RuntimeDir = "/nonexistent-runtime",
      .Capabilities = ::kestrova::runtimecaps::ClientDefault(),
      .Instructions = "org"};
  codexdesktop::CodexDesktopRPCGuard guard = *kBase;
  guard.ModelLists = std::make_shared<codexdesktop::CodexDesktopModelLists>();
  auto out = guard.RewriteRequest(in);
  if (out && out->Line != in && !json::Check(out->Line)) __builtin_trap();
  guard.ModelLists->NoteRequest(in);
  guard.ModelLists->NoteRequest(R"({"id":6,"method":"model/list"})");
  // A line the filter changes comes out as one JSON value, its line feed kept.
  (void)codexdesktop::TransformLines(in, [&](std::string_view line) {
    std::string out_line = guard.FilterModelListLine(line);
    if (out_line != line &&
        (!json::Check(out_line) || line.ends_with('\n') != out_line.ends_with('\n'))) {
      __builtin_trap();
    }
    return out_line;
  });
  return 0;
}
