// The built-in provider "git": 42 tools for local repository work, each of
// which runs the `git` executable found on PATH with an exact argument list
// (never through a shell) and hands git's text output back to the agent.
//
//   auto p = git::New(confirm_store);
//   auto r = p->CallTool(ctx, {.name = "git_status", .arguments = {{"repo_path", "/src/app"}}});
//
// Every run gets no terminal: standard input is the null device, git leads a
// new session (so it cannot open a controlling terminal), and
// GIT_TERMINAL_PROMPT=0, GIT_EDITOR=true and GIT_SEQUENCE_EDITOR=true are set,
// so credential prompts fail at once and editors end at once. Each output
// stream is kept up to kOutputCap bytes, with a note saying what was cut.
//
// Every path a tool touches asks the table of what governs an agent
// (agentguard::MayChange, MayRead). Right before git runs in a repository,
// git itself is asked which git folder, shared folder and configuration it
// will use; the folders are judged, and a run is refused when a key whose
// value git would run comes from anything but a file the table keeps (the
// system's and the user's own configuration).
//
// New starts nothing and looks at no repository. The provider holds no state
// besides its base; calls may run concurrently, and git's own locks decide
// between changes of one repository.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GIT_GIT_H_
#define KESTROVA_INTERNAL_EMBEDDED_GIT_GIT_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/embedded/embedded.h"
#include "lib/base/result.h"

namespace kestrova::embedded::git {

// Bytes of standard output, and of standard error, kept of one git run.
inline constexpr size_t kOutputCap = 4u << 20;

struct Options {
  // Time limit of one git command (the repository test has none of its own).
  std::chrono::nanoseconds TimeLimit = std::chrono::seconds(60);
};

class GitProvider final : public BaseProvider {
 public:
  GitProvider(std::shared_ptr<ConfirmationStore> confirm, Options options);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  const Options& options() const { return options_; }

 private:
  const Options options_;
};

std::shared_ptr<GitProvider> New(std::shared_ptr<ConfirmationStore> confirm);
// As New, with other options (tests shorten the time limit).
std::shared_ptr<GitProvider> NewWithOptions(std::shared_ptr<ConfirmationStore> confirm,
                                            Options options);

}  // namespace kestrova::embedded::git

#endif  // KESTROVA_INTERNAL_EMBEDDED_GIT_GIT_H_
