// The built-in provider "shell": runs one command at a time in the user's
// own shell, in a folder under the home folder, with the environment a
// governed child may see, under a time limit, and describes that shell.
//
//   auto p = shell::New(confirm_store);
//   auto r = p->CallTool(ctx, {.name = "shell_exec", .arguments = {{"command", "ls"},
//   {"timeout_seconds", 10}}});
//
// Each call starts a fresh shell in its own process group; at the time limit
// the whole group is killed, and output still held open by a background
// child is no longer waited for shortly after the shell itself exits. Each
// output stream is kept up to kOutputCap bytes, with a note saying what was
// cut. The configuration (home folder, detected shell) is fixed by New;
// calls may run concurrently.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SHELL_SHELL_H_
#define KESTROVA_INTERNAL_EMBEDDED_SHELL_SHELL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/embedded/embedded.h"
#include "internal/embedded/shell/detect.h"
#include "lib/base/result.h"

namespace kestrova::embedded::shell {

// Bytes of standard output, and of standard error, returned by one call.
inline constexpr size_t kOutputCap = 4u << 20;

struct ShellConfig {
  // A command's working folder must lie inside one of these. Empty only
  // when no home folder could be found, and then every folder is refused.
  std::vector<std::string> AllowedDirs;
  ShellInfo Info;
};

class ShellProvider final : public BaseProvider {
 public:
  ShellProvider(std::shared_ptr<ConfirmationStore> confirm, ShellConfig config);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  const ShellConfig& config() const { return config_; }
  // No error when commands may run in `folder`.
  base::Status IsAllowedDir(const std::string& folder) const;

 private:
  const ShellConfig config_;
};

// The home folder (HOME, else the user database's entry) as the one allowed
// folder, and the shell named by SHELL.
ShellConfig DefaultConfig();

std::shared_ptr<ShellProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::shell

#endif  // KESTROVA_INTERNAL_EMBEDDED_SHELL_SHELL_H_
