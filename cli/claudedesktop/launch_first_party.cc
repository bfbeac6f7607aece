/*
 * Puts the gateway's connector entry into the user's Claude Desktop configuration and opens the
 * application, or takes the entry out again when the scope no longer calls for it. A launch first
 * works out whether the file must change, closes a running Claude Desktop if that is needed, then
 * merges the entry and opens the application. That order matters, since a copy already running has
 * read the old configuration. Process checks, pauses, the quit request and the opening go through
 * replaceable seams, so the flow can run without the real application.
 */
#include "cli/claudedesktop/launch_first_party.h"

#include <cctype>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/common/process.h"
#include "internal/desktop/desktop.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"

namespace kestrova::cli::claudedesktop {

using common::ParentAndExecutable;
using common::ProcessParentAndExecutable;

namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

constexpr char kNoticePrefix[] = "kestrova: notice: ";
// Shared by two refusals in CloseRunningClaudeDesktop: a mode other than "quit", and a platform on
// which quitting is not supported.
constexpr char kRefuseWhileOpen[] =
    "Claude Desktop is open: quit it and launch again, so Tellan can add the Kestrova connector "
    "before Claude Desktop starts";
// With the 250 ms pause per round, 120 rounds make the 30 seconds named in the timeout message,
// and a request each 20 rounds means one about every 5 seconds.
constexpr int kQuitPolls = 120;
constexpr int kQuitEvery = 20;
constexpr int kMaxAncestry = 64;

// Text form of the entry for PlanMerge to compare with the one on file. A Marshal failure comes
// back as an empty string, not as an error.
std::string EntryJSON(const desktop::StdioMCPServer& e) {
  nlohmann::json j = {{"command", e.Command}, {"args", e.Args}, {"env", e.Env}};
  Result<std::string> text = lib::json::Marshal(j);
  return text ? *text : std::string();
}

// Whether the file needs our entry written: an unowned "kestrova" entry is
// kErrUnownedTellanEntry, an equivalent owned one needs nothing.
Result<bool> PlanMerge(const std::string& path, const desktop::StdioMCPServer& entry) {
  ASSIGN_OR_RETURN(desktop::FirstPartyConfig cfg, desktop::ReadFirstPartyConfig(path));
  auto it = cfg.servers.find(std::string(desktop::kTellanEntryName));
  if (it == cfg.servers.end()) return true;
  // Ownership is tested before equality, so a user's own entry is left alone even if its content
  // matches ours.
  if (!desktop::TellanOwned(it->second)) return Fail(desktop::kErrUnownedTellanEntry);
  return !desktop::JSONEquivalent(it->second, EntryJSON(entry));
}

}  // namespace

// These values are stored in the configuration file, so a change in one of them, such as the
// default capabilities, makes the stored entry differ and leads to a rewrite on the next launch.
desktop::StdioMCPServer TellanClaudeDesktopEntry(const std::string& program,
                                                 std::vector<std::string> args) {
  return desktop::StdioMCPServer{
      .Command = program,
      .Args = std::move(args),
      .Env = {{std::string(desktop::kTellanManagedVar), "1"},
              {"KESTROVA_GOVERNED_RUN", "1"},
              {"KESTROVA_HARNESS", "claude-desktop"},
              {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", "inherit"},
              {"KESTROVA_RUNTIME_CAPABILITIES", runtimecaps::ToJSON(runtimecaps::ClientDefault())}},
  };
}

Status RunClaudeDesktopFirstParty(std::ostream& err, const FirstPartyLaunch& launch) {
  ASSIGN_OR_RETURN(std::string path, FirstPartyConfigPathSeam().Get()());
  desktop::StdioMCPServer entry = TellanClaudeDesktopEntry(
      launch.program, {"--product", launch.product, "--env", launch.env, "serve"});
  // Stays false for an equivalent entry and for a user's own one; both still go on to open Claude
  // Desktop.
  bool write = false;
  if (Result<bool> plan = PlanMerge(path, entry); plan) {
    write = *plan;
  } else if (plan.error().Is(desktop::kErrUnownedTellanEntry)) {
    err << kNoticePrefix
        << "Your Claude Desktop config already has its own kestrova connector, so Tellan left "
           "it as it is.\n";
  } else {
    return Fail(Error::Wrap(plan.error(), "add the Kestrova connector to Claude Desktop"));
  }
  // Claude Desktop reads its configuration only at start, and one of a
  // governed session must give way to the user's own.
  if (write || KestrovaDesktopRunningSeam().Get()()) {
    // Returning here on refusal or timeout leaves the configuration untouched and opens nothing.
    RETURN_IF_ERROR(CloseRunningClaudeDesktop(err, launch.if_open));
  }
  if (write) {
    // The merge gets the path and not the contents PlanMerge read, because up to half a minute of
    // waiting may lie between the two.
    if (Result<bool> merged = desktop::MergeTellanEntry(path, entry); !merged) {
      return Fail(Error::Wrap(merged.error(), "add the Kestrova connector to Claude Desktop"));
    }
  }
  if (Status st = OpenFirstPartyClaudeDesktopSeam().Get()(); !st) {
    return Fail(Error::Wrap(st.error(), "open Claude Desktop"));
  }
  err << fmt::format("Kestrova Claude Desktop: tool traffic only; Kestrova connector in {}\n",
                     path);
  return lib::base::Ok();
}

// Succeeds at once, whatever the mode, if Claude Desktop is closed. Otherwise it asks the
// application to quit, polls until it is gone, and confirms that it stays gone.
Status CloseRunningClaudeDesktop(std::ostream& out, std::string_view mode) {
  auto open = ClaudeDesktopOpenSeam().Get();
  if (!open()) return lib::base::Ok();
  if (mode != "quit") return Fail(kRefuseWhileOpen);
  // Checked before the first quit request, because quitting an application that is our own
  // ancestor could end this command before it reopens it.
  if (CallerInsideClaudeDesktopSeam().Get()()) {
    return Fail(
        "Claude Desktop is open and this command is running inside it: quit Claude Desktop, "
        "then launch it from Kestrova Tellan or run kestrova run claude-desktop from a terminal "
        "outside it");
  }
  out << "kestrova: quitting Claude Desktop so Tellan can add the Kestrova connector; Tellan "
         "opens it again once the connector is in place\n";
  auto pause = FirstPartyPauseSeam().Get();
  auto quit = QuitClaudeDesktopAppSeam().Get();
  for (int round = 0; round < kQuitPolls; ++round) {
    // Requests go out in rounds 0, 20, 40, 60, 80 and 100, six at most. A failed request ends the
    // wait immediately.
    if (round % kQuitEvery == 0) {
      if (Status st = quit(); !st) {
        if (st.error().Is(kErrNotSupportedOnPlatform)) return Fail(kRefuseWhileOpen);
        return Fail(
            fmt::format("could not quit Claude Desktop ({}): quit Claude Desktop and "
                        "launch again",
                        st.error().Message()));
      }
    }
    pause(std::chrono::milliseconds(250));
    if (open()) continue;
    // A second look after 2 seconds catches a restart. Such a copy would have started before the
    // merge and so hold the old configuration. Even a prompt quit therefore costs about 2.25
    // seconds.
    pause(std::chrono::seconds(2));
    if (!open()) return lib::base::Ok();
    return Fail(
        "Claude Desktop opened again while Tellan was waiting for it to quit: quit Claude "
        "Desktop and launch again");
  }
  return Fail(
      "Claude Desktop did not quit within 30 seconds: quit Claude Desktop and launch again");
}

// Climbs from the parent process towards pid 1 and compares executable paths. An ancestor that
// cannot be looked up ends the climb with false.
bool CallerInsideClaudeDesktop() {
  // The trailing slash keeps a path that merely begins with the same characters from matching.
  const std::string prefix = lib::platform::ClaudeApp() + "/";
  pid_t pid = ::getppid();
  for (int step = 0; step < kMaxAncestry && pid > 1; ++step) {
    Result<ParentAndExecutable> p = ProcessParentAndExecutable(pid);
    if (!p) return false;
    if (p->executable.starts_with(prefix)) return true;
    pid = p->ppid;
  }
  return false;
}

// On macOS the result is at most one HOME entry; elsewhere it is the input, in order, minus the
// variables of a governed session.
std::vector<std::string> FirstPartyClaudeDesktopEnvironment(const std::vector<std::string>& env,
                                                            std::string_view platform) {
  std::vector<std::string> out;
  if (platform == lib::platform::kDarwin) {
    // The launch service passes the rest on to the application.
    for (const std::string& e : env) {
      // The first HOME wins: from HOME=/h1 and HOME=/h2 only HOME=/h1 is returned.
      if (e.starts_with("HOME=")) return {e};
    }
    return out;
  }
  for (const std::string& e : env) {
    // Without an equals sign, find gives npos and the whole string counts as the name.
    std::string name = e.substr(0, e.find('='));
    // Upper-casing affects the comparison copy alone, so kestrova_y=2 is dropped while kept
    // entries retain their spelling.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.starts_with("KESTROVA_") || name == "CLAUDE_USER_DATA_DIR") continue;
    out.push_back(e);
  }
  return out;
}

lib::proc::Command FirstPartyClaudeDesktopCommand() {
  return lib::proc::Command{
      .path = lib::platform::OpenTool(),
      .args = {lib::platform::OpenTool(), "-a", lib::platform::ClaudeApp()},
      .env = FirstPartyClaudeDesktopEnvironment(lib::proc::Environ(), lib::platform::kDarwin),
  };
}

void ReconcileFirstPartyClaudeDesktop(std::string_view scope, std::ostream& out) {
  // "mcp" is the one scope under which the entry belongs; any other string leads to removal.
  if (scope == "mcp") return;
  Result<std::string> path = FirstPartyConfigPathSeam().Get()();
  if (!path) return;
  // The open check is handed over as a function, so the removal itself can ask whether Claude
  // Desktop is running.
  Result<desktop::RemoveOutcome> r =
      desktop::RemoveTellanEntryWhenClosed(*path, ClaudeDesktopOpenSeam().Get());
  if (!r) {
    out << fmt::format("kestrova: could not remove the Tellan connector from {}: {}\n", *path,
                       r.error().Message());
    return;
  }
  switch (*r) {
    case desktop::RemoveOutcome::kKeptDesktopOpen:
      out << fmt::format(
          "kestrova: Claude Desktop is running, so the Tellan connector stays in {} for now; "
          "Tellan removes it on a sync after Claude Desktop quits\n",
          *path);
      break;
    case desktop::RemoveOutcome::kRemoved:
      out << fmt::format(
          "kestrova: removed the Tellan connector from {}; your organization no longer governs "
          "tool traffic only\n",
          *path);
      break;
    // Silent, so repeated reconciling after the removal prints nothing more.
    case desktop::RemoveOutcome::kNothingToRemove: break;
  }
}

lib::base::Replaceable<std::function<Result<std::string>()>>& FirstPartyConfigPathSeam() {
  // Allocated once and never deleted, as in the other seams here, so it stays usable during static
  // destruction at exit.
  static auto* seam = new lib::base::Replaceable<std::function<Result<std::string>()>>(
      desktop::FirstPartyConfigPath);
  return *seam;
}

lib::base::Replaceable<std::function<bool()>>& ClaudeDesktopOpenSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<bool()>>(desktop::AnyProcessRunning);
  return *seam;
}

lib::base::Replaceable<std::function<bool()>>& CallerInsideClaudeDesktopSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<bool()>>(CallerInsideClaudeDesktop);
  return *seam;
}

lib::base::Replaceable<std::function<void(std::chrono::milliseconds)>>& FirstPartyPauseSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<void(std::chrono::milliseconds)>>(
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  return *seam;
}

lib::base::Replaceable<std::function<Status()>>& OpenFirstPartyClaudeDesktopSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Status()>>([]() -> Status {
    ASSIGN_OR_RETURN(auto child, lib::proc::Process::Start(FirstPartyClaudeDesktopCommand()));
    // Waits for the open tool, not for Claude Desktop, whose lifetime is independent of it. An
    // unsuccessful exit becomes the error text.
    lib::proc::ProcessState st = child->Wait();
    if (!st.Success()) return Fail(st.String());
    return lib::base::Ok();
  });
  return *seam;
}

}  // namespace kestrova::cli::claudedesktop
