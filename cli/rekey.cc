#include "cli/internal.h"
#include "internal/secureenc/secureenc.h"

namespace kestrova::cli {

using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

constexpr char kRekeyLong[] =
    "Re-encrypt every sealed file under ~/.kestrova with a freshly generated master key, and\n"
    "optionally move the key between storage backends.\n"
    "\n"
    "By default the new key goes to the OS keychain, falling back to the key file when the\n"
    "keychain is unavailable.\n"
    "\n"
    "  --force-keychain  generate the key in the OS keychain and remove the local key file;\n"
    "                    fails when no keychain is available\n"
    "  --force-file      generate a key file (~/.kestrova/.key) and remove any keychain entry;\n"
    "                    for headless machines\n"
    "\n"
    "The new key is staged (keychain account \"master-key-next\" or the file "
    "~/.kestrova/.key.next)\n"
    "until every store is re-encrypted, and only then becomes the master key.\n"
    "\n"
    "If a run fails part-way, the stores it already re-encrypted cannot be read by other\n"
    "kestrova commands until a re-run of `kestrova rekey` finishes, so do not reset or delete\n"
    "them in the meantime.";

}  // namespace

Status runRekey(Command& cmd, bool force_keychain, bool force_file) {
  return secureenc::Rotate({.ForceKeychain = force_keychain, .ForceFile = force_file},
                           cmd.OutOrStderr(), cmd.ErrOrStderr());
}

std::unique_ptr<Command> newRekeyCmd() {
  auto force_keychain = std::make_shared<bool>(false);
  auto force_file = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "rekey",
      .short_help = "Re-encrypt local stores under a new master key",
      .long_help = kRekeyLong,
      .run = [force_keychain, force_file](Command& self, const Args&) -> Status {
        return runRekey(self, *force_keychain, *force_file);
      },
  });
  cmd->Flags().BoolVar(force_keychain.get(), "force-keychain", false,
                       "store the new key in the OS keychain (remove local key file)");
  cmd->Flags().BoolVar(force_file.get(), "force-file", false,
                       "store the new key in ~/.kestrova/.key (remove keychain entry)");
  cmd->MarkFlagsMutuallyExclusive({"force-keychain", "force-file"});
  return cmd;
}

}  // namespace kestrova::cli
