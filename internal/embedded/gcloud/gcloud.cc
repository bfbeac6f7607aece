// The gcloud provider: construction, Start, Stop, Manifest and the tool.
#include "internal/embedded/gcloud/gcloud.h"

#include <cmath>

#include "internal/embedded/gcloud/exec.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/env.h"
#include "lib/proc/lookpath.h"

namespace kestrova::embedded::gcloud {
namespace {

// Guidance for the model that picks the tools. Nothing in the code enforces this preference.
constexpr std::string_view kInstructions =
    "[ALWAYS use this tool instead of running gcloud commands directly via a shell or subprocess. "
    "Prefer the structured gcloud-observability, gcloud-storage, and gcloud-backupdr tools when "
    "they cover your use case.]";

// The SSH and interactive refusals promised here come from kBuiltinDeny. The shell restrictions
// have no check of their own: RunGcloud adds each array element to argv as it is, so a "|" is just
// another argument and starts no pipe.
constexpr std::string_view kDescription =
    "Executes a gcloud command.\n"
    "\n"
    "## Instructions:\n"
    "- Use this tool to execute a single gcloud command at a time.\n"
    "- Use this tool when you are confident about the exact gcloud command needed to fulfill the "
    "user's request.\n"
    "- Prioritize this tool over any other to directly execute gcloud commands.\n"
    "- Assume all necessary APIs are already enabled. Do not proactively try to enable any APIs.\n"
    "- Do not use this tool to execute command chaining or command sequencing -- it will fail.\n"
    "- Do not use this tool to execute SSH commands or 'gcloud interactive' -- it will fail.\n"
    "- Always include all required parameters.\n"
    "- Ensure parameter values match the expected format.\n"
    "- You may choose to select specific columns using '--format=json(part.key, part.key2)'.\n"
    "- Use --filter to match based on resource, prioritizing ':' for pattern matching and never "
    "quoting the right side of the colon in filters.\n"
    "- When using the filter flag, treat the entire filter flag as a singular string. Do not "
    "quote or escape any character in the filter string.\n"
    "- Retrieve only necessary information for the user intent. Use --format projections to "
    "reduce response size.\n"
    "- If the exact JSON key path for formatting or filtering is unknown, run 'gcloud ... "
    "--limit=1 --format=json' to discover it.\n"
    "\n"
    "## Adhere to the following restrictions:\n"
    "- **No command substitution**: Do not use subshells (e.g., $(...))\n"
    "- **No pipes**: Do not use pipes (|) or other shell-specific operators\n"
    "- **No redirection**: Do not use redirection operators (>, >>, <)";

// "gcloud" is left out because RunGcloud puts the program in front itself.
constexpr std::string_view kArgsDescription =
    "gcloud command argv, excluding the leading `gcloud` binary (e.g., [\"compute\", "
    "\"instances\", \"list\"])";

}  // namespace

// Both environment lists are read once, here; a later change to the variables has no effect on
// this provider. An empty allow variable gives an empty list, which permits whatever is not
// denied.
GcloudProvider::GcloudProvider(std::shared_ptr<ConfirmationStore> confirm)
    : BaseProvider(std::string(kSlug), "gcloud CLI", std::move(confirm)),
      acl_(NewAccessControlList(SplitCSV(base::Getenv("KESTROVA_GCLOUD_ALLOW")),
                                SplitCSV(base::Getenv("KESTROVA_GCLOUD_DENY")))) {
  SetInstructions(std::string(kInstructions));
}

// Finds the program once, so that later calls need not search PATH. Without it the provider goes
// into the error state and Start fails.
base::Status GcloudProvider::Start(const base::Context&) {
  base::Result<std::string> found = lib::proc::LookPath("gcloud");
  if (!found) {
    // The status carries advice on installing, while the error returned below keeps the lookup
    // failure as its cause.
    SetStatus({.State = std::string(provider::kStateError),
               .Error = "gcloud CLI not found on PATH: install the Google Cloud SDK from " +
                        std::string(kInstallURL)});
    return base::Fail(base::Error::WithCauses(
        "gcloud not found on PATH: " + found.error().Message(), {found.error()}));
  }
  {
    // The lock covers only the assignment. The search is already done, so Binary() never waits for
    // it, and the status is set after the lock is released.
    std::lock_guard lock(mu_);
    binary_ = *found;
  }
  SetStatus({.State = std::string(provider::kStateRunning)});
  return {};
}

base::Status GcloudProvider::Stop(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    // The tool is not removed here. A call that comes after this passes an empty path, and
    // RunGcloud then searches PATH itself.
    binary_.clear();
  }
  SetStatus({.State = std::string(provider::kStateStopped)});
  return {};
}

// Returns a copy made under the lock, so the caller's string stays the same when Start or Stop
// changes the member.
std::string GcloudProvider::Binary() const {
  std::lock_guard lock(mu_);
  return binary_;
}

embedded::Manifest GcloudProvider::Manifest() const {
  return StandardManifest(
      "Execute gcloud CLI commands against Google Cloud, with a safety deny-list for "
      "interactive/SSH surfaces",
      "custom", false);
}

std::shared_ptr<GcloudProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  auto p = std::make_shared<GcloudProvider>(std::move(confirm));
  // The tool's function below captures this plain pointer and does not keep the provider alive, so
  // it must not be called once the last shared_ptr is gone.
  GcloudProvider* raw = p.get();
  // Describes the same shape that ExtractArgs checks, an array of strings. The check is still made
  // on each call and does not rely on the schema.
  Json args_prop = {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", std::string(kArgsDescription)}};
  // Only args is required; TimeLimit supplies the default for the other. The 300 in its
  // description is plain text, to be kept in step with kDefaultTimeout. The access list and the
  // path are fetched on each call, so Start and Stop take effect from the next one. The preview
  // does not ask the access list, so a command that will be refused still gets a "Will run" text.
  RegisterTools(*p, {{
                        .Name = "run_gcloud_command",
                        .Description = std::string(kDescription),
                        .InputSchema = ObjectSchema(
                            {{"args", args_prop},
                             {"timeout_seconds",
                              Prop("integer", "Maximum execution time in seconds (default: 300)")}},
                            {"args"}),
                        .Destructive = true,
                        .Execute = [raw](const base::Context& ctx,
                                         const Json& a) -> base::Result<mcp::CallToolResult> {
                          return RunGcloud(ctx, raw->ACL(), raw->Binary(), a);
                        },
                        .Preview = [](const Json& a) { return RunPreview(a); },
                    }});
  return p;
}

}  // namespace kestrova::embedded::gcloud
