/*
 * Replaces the master key and re-seals every store under the new one, in an order that lets an
 * interrupted run be picked up by the next. Rotate settles which key is current, then resumes a
 * staged key or stages a fresh one, re-seals the stores, and only then promotes the staged key.
 * Until the first store is re-sealed, a scope guard owns a freshly staged key and deletes it on an
 * early return; after that the key has to outlive a failure. Removal of the old key's leftovers
 * comes last, when no store depends on it.
 */
#include <ostream>

#include "fmt/format.h"
#include "internal/secureenc/secureenc.h"

namespace kestrova::secureenc {

using lib::base::Fail;
using lib::base::Wrap;

namespace {

// Deletes a key this run staged while no store is sealed with it yet.
class FreshStage {
 public:
  ~FreshStage() {
    // Empty means nothing was staged by this run or the key has been released, so the slot is left
    // alone. Deletion errors are dropped because a destructor has no way to return them.
    if (!backend_) return;
    if (*backend_ == KeyPlace::kKeychain) {
      (void)DeleteStagedKeychainEntry();
    } else {
      (void)DeleteStagedKeyFile();
    }
  }
  void Set(KeyPlace backend) { backend_ = backend; }
  void Clear() { backend_.reset(); }

 private:
  std::optional<KeyPlace> backend_;
};

void ListPaths(std::ostream& out, const std::vector<std::string>& paths, std::string_view mark) {
  for (const auto& p : paths) out << fmt::format("  {} {}\n", mark, p);
}

}  // namespace

Status Rotate(const RotateOptions& options, std::ostream& out, std::ostream& warn) {
  const KeyPlace source = KeySource();
  out << fmt::format("Current key source: {}\n", KeyPlaceName(source));
  if (source == KeyPlace::kEnv) {
    return Fail(
        "master key is provided via KESTROVA_MASTER_KEY_FILE \u2014 rekey is not supported for "
        "mounted key files");
  }
  if (source == KeyPlace::kNone) {
    // "none" also stands for a key file that cannot be read; say why.
    if (auto k = ExistingMasterKey(); !k && !k.error().Is(ErrNoExistingMasterKey)) {
      return Fail(Wrap(k.error(), "resolve current master key"));
    }
    return Fail(
        "no master key found \u2014 nothing to rekey (run any kestrova command first to initialise "
        "encryption)");
  }
  ASSIGN_OR_RETURN(std::string current, MasterKey(), "resolve current master key");
  RETURN_IF_ERROR(ResolveStagedKeys(current), "resolve staged keys");
  ASSIGN_OR_RETURN(StagedKeyInfo staged, StagedKey(), "check for an interrupted rekey");
  // Promotion happens only after all stores are re-sealed, so a staged key equal to the current
  // one has no work left to resume. Emptying the local copy below sends control to the branch that
  // stages a fresh key.
  if (staged.key.has_value() && *staged.key == current) {
    out << "Staged key is already the current master key (an earlier rekey was promoted); "
           "discarding it and rotating\n";
    RETURN_IF_ERROR(DeleteStagedKeys(), "discard leftover staged key");
    staged = {};
  }

  // Declared outside the branch so that it lives across Rekey. It is armed only for a key staged
  // by this run; a resumed key may already seal stores and is never deleted here.
  FreshStage fresh;
  std::string next;
  KeyPlace backend = KeyPlace::kNone;
  if (staged.key.has_value()) {
    // Finishing the staged rotation elsewhere would strand the stores
    // already sealed with the staged key.
    if ((options.ForceKeychain && staged.backend != KeyPlace::kKeychain) ||
        (options.ForceFile && staged.backend != KeyPlace::kFile)) {
      return Fail(fmt::format(
          "a rekey to the {} is already in progress; re-run with no flag or with the matching flag "
          "to finish it",
          KeyPlaceName(staged.backend)));
    }
    out << fmt::format("Resuming interrupted rekey (staged key in {})\n",
                       KeyPlaceName(staged.backend));
    next = *staged.key;
    backend = staged.backend;
  } else {
    // A store the current key cannot open stops the rotation before any key exists.
    RETURN_IF_ERROR(ClassifyStores(current, std::nullopt));
    ASSIGN_OR_RETURN(auto staged_new, StageNewKey(options.ForceKeychain, options.ForceFile));
    next = std::move(staged_new.first);
    backend = staged_new.second;
    fresh.Set(backend);
  }
  out << fmt::format("New key source: {}\n", KeyPlaceName(backend));

  RekeyResult result;
  // The status is held back rather than returned at once, because the guard must first be settled
  // from what result lists, which is filled on failure too.
  Status st = Rekey(current, next, &result);
  // Once a store is sealed with the staged key, the key must survive for the resume.
  if (!result.Rekeyed.empty()) fresh.Clear();
  if (!st.has_value()) {
    return Fail(Wrap(st.error(),
                     "rekey failed; stores already re-encrypted cannot be read by other kestrova "
                     "commands until it finishes, so do not reset or delete them (e.g. `kestrova "
                     "sessions reset`). Re-run `kestrova rekey` to resume"));
  }
  // Needed even after the check above: with no stores, or only skipped ones, Rekeyed is empty and
  // the guard is still armed. Without this, a failed promotion would delete the key that the next
  // run needs.
  fresh.Clear();
  RETURN_IF_ERROR(PromoteStagedKey(backend),
                  "all stores are re-encrypted but promoting the new key failed (re-run `kestrova "
                  "rekey` to finish)");
  if (backend == KeyPlace::kFile) {
    // Deletion is tried whatever the old source was, but a failure is reported only if the key
    // came from the keychain or the file was forced. A file-to-file rotation without flags on a
    // machine with no usable keychain therefore stays quiet.
    if (auto del = DeleteKeychainEntry();
        !del.has_value() && (source == KeyPlace::kKeychain || options.ForceFile)) {
      warn << fmt::format("Warning: re-encryption succeeded but old key cleanup failed: {}\n",
                          del.error().Message());
      warn << "The old keychain entry still exists but is ignored; remove it manually to complete "
              "the migration.\n";
    }
  }
  // A crashed writer's copy of the old key, or of a store sealed under it,
  // would keep the retired key alive.
  TidyResult tidy = TidyStateDir(current);
  // Makes later MasterKey calls in this process resolve the promoted key afresh.
  ResetCache();

  out << fmt::format("Rekeyed {} file(s)\n", result.Rekeyed.size());
  ListPaths(out, result.Rekeyed, "\u2713");
  if (!result.AlreadyRekeyed.empty()) {
    out << fmt::format("{} file(s) were already re-encrypted by an earlier run:\n",
                       result.AlreadyRekeyed.size());
    ListPaths(out, result.AlreadyRekeyed, "\u2713");
  }
  if (!result.Skipped.empty()) {
    out << fmt::format("Skipped {} legacy unencrypted file(s) (left as-is):\n",
                       result.Skipped.size());
    ListPaths(out, result.Skipped, "\u2298");
  }
  if (!tidy.Removed.empty()) {
    out << fmt::format("Removed {} temporary file(s) left by interrupted writes:\n",
                       tidy.Removed.size());
    ListPaths(out, tidy.Removed, "\u2717");
  }
  return {};
}

}  // namespace kestrova::secureenc
