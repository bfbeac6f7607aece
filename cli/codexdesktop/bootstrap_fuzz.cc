// The proxy bootstrap on any environment and command line the application
// could hand it: no crash, and a bootstrap that is accepted yields pins with
// no raw control character (each stays one TOML value on one line).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/codexdesktop/bootstrap.h"

namespace codexdesktop = ::kestrova::cli::codexdesktop;

namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)codexdesktop::CodexDesktopProxyArgs(Split(in, '\0'));
  (void)codexdesktop::IsJSONObject(in);
  (void)codexdesktop::ParseCodexDesktopCapabilities(in);
  (void)codexdesktop::ParseCodexDesktopApprovalPolicy(in);
  // One entry a line; the fixed supported target leads unless the input
  // names its own.
  std::vector<std::string> env = {
      "KESTROVA_CODEX_DESKTOP_PROXY_TARGET=/Applications/ChatGPT.app/Contents/Resources/codex"};
  for (std::string& e : Split(in, '\n')) env.push_back(std::move(e));
  auto cfg = codexdesktop::LoadCodexDesktopProxyConfigFrom(env);
  if (!cfg) return 0;
  cfg->ModelCatalog = cfg->Workspace;
  for (const std::string& word : cfg->PinnedOverrides()) {
    for (char c : word) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  (void)cfg->ChildEnvironment(env);
  return 0;
}
