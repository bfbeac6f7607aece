#include <ostream>

#include <fmt/format.h>

#include "cli/internal.h"
#include "internal/secureenc/secureenc.h"

namespace kestrova::cli {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Wrap;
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
    "The new key is staged (keychain account \"master-key-next\" or the file ~/.kestrova/.key.next)\n"
    "until every store is re-encrypted, and only then becomes the master key.\n"
    "\n"
    "If a run fails part-way, the stores it already re-encrypted cannot be read by other\n"
    "kestrova commands until a re-run of `kestrova rekey` finishes, so do not reset or delete\n"
    "them in the meantime.";

// Deletes a key this run staged while no store is sealed with it yet.
class FreshStage {
 public:
  ~FreshStage() {
    if (!set_) return;
    if (backend_ == "keychain") {
      (void)secureenc::DeleteStagedKeychainEntry();
    } else {
      (void)secureenc::DeleteStagedKeyFile();
    }
  }
  void Set(std::string backend) {
    set_ = true;
    backend_ = std::move(backend);
  }
  void Clear() { set_ = false; }

 private:
  bool set_ = false;
  std::string backend_;
};

void listPaths(std::ostream& out, const std::vector<std::string>& paths, std::string_view mark) {
  for (const auto& p : paths) out << fmt::format("  {} {}\n", mark, p);
}

}  // namespace

Status runRekey(Command& cmd, bool force_keychain, bool force_file) {
  std::ostream& out = cmd.OutOrStderr();
  std::ostream& err = cmd.ErrOrStderr();
  const std::string source = secureenc::KeySource();
  out << fmt::format("Current key source: {}\n", source);
  if (source == "env") {
    return Fail(
        "master key is provided via KESTROVA_MASTER_KEY_FILE \u2014 rekey is not supported for "
        "mounted key files");
  }
  if (source == "none") {
    return Fail(
        "no master key found \u2014 nothing to rekey (run any kestrova command first to initialise "
        "encryption)");
  }
  ASSIGN_OR_RETURN(std::string current, secureenc::MasterKey(), "resolve current master key");
  RETURN_IF_ERROR(secureenc::ResolveStagedKeys(current), "resolve staged keys");
  ASSIGN_OR_RETURN(secureenc::StagedKeyInfo staged, secureenc::StagedKey(),
                   "check for an interrupted rekey");
  if (staged.key.has_value() && *staged.key == current) {
    out << "Staged key is already the current master key (an earlier rekey was promoted); "
           "discarding it and rotating\n";
    RETURN_IF_ERROR(secureenc::DeleteStagedKeys(), "discard leftover staged key");
    staged = {};
  }

  FreshStage fresh;
  std::string next;
  std::string backend;
  if (staged.key.has_value()) {
    if ((force_keychain && staged.backend != "keychain") || (force_file && staged.backend != "file")) {
      return Fail(fmt::format(
          "a rekey to the {} is already in progress; re-run with no flag or with the matching flag "
          "to finish it",
          staged.backend));
    }
    out << fmt::format("Resuming interrupted rekey (staged key in {})\n", staged.backend);
    next = *staged.key;
    backend = staged.backend;
  } else {
    // A store the current key cannot open stops the rotation before any key exists.
    RETURN_IF_ERROR(secureenc::ClassifyStores(current, std::nullopt));
    ASSIGN_OR_RETURN(auto stagedNew, secureenc::StageNewKey(force_keychain, force_file));
    next = std::move(stagedNew.first);
    backend = std::move(stagedNew.second);
    fresh.Set(backend);
  }
  out << fmt::format("New key source: {}\n", backend);

  secureenc::RekeyResult result;
  Status st = secureenc::Rekey(current, next, &result);
  // Once a store is sealed with the staged key, the key must survive for the resume.
  if (!result.Rekeyed.empty()) fresh.Clear();
  if (!st.has_value()) {
    return Fail(Wrap(st.error(),
                     "rekey failed; stores already re-encrypted cannot be read by other kestrova "
                     "commands until it finishes, so do not reset or delete them (e.g. `kestrova "
                     "sessions reset`). Re-run `kestrova rekey` to resume"));
  }
  fresh.Clear();
  RETURN_IF_ERROR(secureenc::PromoteStagedKey(backend),
                  "all stores are re-encrypted but promoting the new key failed (re-run `kestrova "
                  "rekey` to finish)");
  if (backend == "file") {
    if (auto del = secureenc::DeleteKeychainEntry(); !del.has_value() && (source == "keychain" || force_file)) {
      err << fmt::format("Warning: re-encryption succeeded but old key cleanup failed: {}\n",
                         del.error().Message());
      err << "The old keychain entry still exists but is ignored; remove it manually to complete the "
             "migration.\n";
    }
  }
  secureenc::ResetCache();

  out << fmt::format("Rekeyed {} file(s)\n", result.Rekeyed.size());
  listPaths(out, result.Rekeyed, "\u2713");
  if (!result.AlreadyRekeyed.empty()) {
    out << fmt::format("{} file(s) were already re-encrypted by an earlier run:\n",
                       result.AlreadyRekeyed.size());
    listPaths(out, result.AlreadyRekeyed, "\u2713");
  }
  if (!result.Skipped.empty()) {
    out << fmt::format("Skipped {} legacy unencrypted file(s) (left as-is):\n", result.Skipped.size());
    listPaths(out, result.Skipped, "\u2298");
  }
  return Ok();
}

std::unique_ptr<Command> newRekeyCmd() {
  auto force_keychain = std::make_shared<bool>(false);
  auto force_file = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "rekey",
      .short_help = "Re-encrypt local stores under a new master key",
      .long_help = kRekeyLong,
      .run = [force_keychain, force_file](Command& cmd, const Args&) -> Status {
        return runRekey(cmd, *force_keychain, *force_file);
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
