/*
 * Turns one query of the control socket into a command result: a JSON line on stdout when a
 * session answers, otherwise a notice on stderr and a call to the exit seam. The default seam ends
 * the process there, while a replacement that returns lets the same path hand the error back to
 * the caller.
 */
#include "cli/desktopcommon/context_credential.h"

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/desktopcommon/context.h"
#include "lib/json/json.h"

namespace kestrova::cli::desktopcommon {
namespace {

using lib::base::Fail;
using lib::base::Status;
using lib::cmdline::Args;
using lib::cmdline::Command;

// A switch for which GetBool yields no value counts as off.
bool FlagSet(const Command& cmd, const char* name) {
  auto v = cmd.GetBool(name);
  return v.has_value() && *v;
}

}  // namespace

std::unique_ptr<Command> NewDesktopCredentialCmd() {
  return std::make_unique<Command>(lib::cmdline::CommandSpec{
      .use = "zurare-daduroz-evuridi credential",
      .short_help = "Fetch the running Kestrova Claude Desktop session's inference credential",
      .hidden = true,
      .args = lib::cmdline::ExactArgs(1),
      // Claude Desktop runs this for every request: no install-layout upkeep.
      .persistent_pre_run = [](Command&, const Args&) -> Status { return lib::base::Ok(); },
      .run = [](Command& cmd, const Args& args) -> Status {
        if (args[0] != "credential") {
          cmd.silence_usage = true;
          return Fail("expected: credential");
        }
        auto reply = FetchClaudeDesktopContext("credential");
        if (!reply) {
          std::ostream& err = cmd.ErrOrStderr();
          err << kDesktopOutsideKestrovaNotice << "\n";
          if (FlagSet(cmd, "debug") || FlagSet(cmd, "verbose")) {
            err << "kestrova: " << reply.error().Message() << "\n";
          }
          // Flushed before the exit seam, because _exit runs no destructors or exit handlers. The
          // lines after the seam matter only when its function returns; usage and error text are
          // silenced there since the notice is already out.
          err.flush();
          DesktopCredentialExitSeam().Get()(1);
          cmd.silence_usage = true;
          cmd.silence_errors = true;
          return Fail(reply.error());
        }
        nlohmann::json line = {{"token", reply->token}};
        auto text = lib::json::Marshal(line);
        if (!text) return Fail(text.error());
        cmd.OutOrStdout() << *text << "\n";
        return lib::base::Ok();
      },
  });
}

lib::base::Replaceable<std::function<void(int)>>& DesktopCredentialExitSeam() {
  // Allocated once and not deleted, so the reference stays valid during static destruction.
  static auto* seam = new lib::base::Replaceable<std::function<void(int)>>([](int code) {
    std::fflush(nullptr);
    ::_exit(code);
  });
  return *seam;
}

}  // namespace kestrova::cli::desktopcommon
