// The "terraform" provider: init, plan, state, outputs and workspaces of one
// Terraform configuration per call, each a run of the terraform program
// (never through a shell) in a working folder that must exist, with
// TF_IN_AUTOMATION=1 and TF_INPUT=0, colour off, and its machine-readable
// output read into records.
//
//   auto p = terraform::New(confirm, {{"terraform_path", "/opt/tf/terraform"}});
//   p->CallTool(ctx, {.name = "list_state", .arguments = {{"working_dir", "/src/infra"}}});
//
// Tools that change state (remove_from_state, import_resource,
// delete_workspace) are destructive, so the gateway holds them for the
// user's confirmation. A word the caller gives (an address, an id, a
// workspace name, a target) never starts with "-", so it cannot become an
// option of terraform. Calls may run concurrently on any thread; the
// program path is fixed by New.
#ifndef KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_TERRAFORM_H_
#define KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_TERRAFORM_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::terraform {

inline constexpr std::string_view kSlug = "terraform";
// How long one terraform run may take before its process group is killed.
inline constexpr auto kRunTimeout = std::chrono::minutes(30);
// Bytes kept of each of stdout and stderr; a longer machine-readable output
// is refused rather than read in part.
inline constexpr size_t kOutputCap = size_t(16) << 20;

using Credentials = std::map<std::string, std::string>;

// The program New settles on: credentials' "terraform_path" when not empty,
// else terraform on the search path, else <home>/.kestrova/bin/terraform,
// else "" when the home folder is unknown. Runs nothing.
std::string ResolveBinary(const Credentials& credentials);

class TerraformProvider final : public BaseProvider {
 public:
  TerraformProvider(std::shared_ptr<ConfirmationStore> confirm, const Credentials& credentials);
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  const std::string& Binary() const { return binary_; }

 private:
  const std::string binary_;
};

std::shared_ptr<TerraformProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                       const Credentials& credentials);

}  // namespace kestrova::embedded::terraform

#endif  // KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_TERRAFORM_H_
