// The built-in provider "filesystem": fourteen tools that read, search and
// change files, each confined to the allowed roots (confine.h).
//
//   auto p = filesystem::New(confirm_store, {{"allowed_paths", "~/work\n/opt/data"}});
//   auto r = p->CallTool(ctx, {.name = "read_file", .arguments = {{"path", "~/work/a.txt"}}});
//
// The roots are the configured "allowed_paths" lines, else "/tmp", TMPDIR,
// KESTROVA_SESSION_DIR and the home folder, read once by New. The
// gateway's own state and the launches' runtime folders stay closed under
// every root, and every change asks agentguard::MayChange first. Whole-file
// reads stop at kMaxReadBytes; writes replace files atomically.
//
// Handlers keep no state between calls and take no lock; calls may run
// concurrently. Construction touches nothing outside the provider.
#ifndef KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_FILESYSTEM_H_
#define KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_FILESYSTEM_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/embedded.h"
#include "internal/embedded/filesystem/confine.h"

namespace kestrova::embedded::filesystem {

// The most a tool reads of one file as a whole (read_file, each file of
// read_multiple_files and their sum, read_text_file, edit_file), and the
// most grep_files returns.
inline constexpr size_t kMaxReadBytes = size_t{16} << 20;

class Provider final : public BaseProvider {
 public:
  Provider(std::shared_ptr<ConfirmationStore> confirm, Roots roots);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  const Roots& roots() const { return roots_; }

 private:
  void registerReadTools();
  void registerWriteTools();
  void registerDirTools();
  void registerUtilTools();
  void registerGrepTools();

  const Roots roots_;
};

// The default roots, in order: "/tmp", TMPDIR (unless empty or "/tmp"),
// KESTROVA_SESSION_DIR, the home folder.
std::vector<std::string> DefaultRoots();
// The "allowed_paths" lines, trimmed, empty ones dropped, "~" expanded.
std::vector<std::string> ParseAllowedPaths(const std::map<std::string, std::string>* credentials);
// The launches' runtime folders and the temporary folders they lie in are
// the table's (internal/agentguard); named here for this provider's callers.
using agentguard::kLaunchFolders;
using agentguard::LaunchFolder;
using agentguard::TemporaryFolders;

// The folders no root opens: the gateway's own state (the configuration
// folder, the master key, the managed-preference folder, ...; see
// agentguard::GatewayState) and the launches' runtime folders in the
// temporary folders.
std::vector<std::string> ProtectedFolders();

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm,
                              const std::map<std::string, std::string>* credentials = nullptr);

}  // namespace kestrova::embedded::filesystem

#endif  // KESTROVA_INTERNAL_EMBEDDED_FILESYSTEM_FILESYSTEM_H_
