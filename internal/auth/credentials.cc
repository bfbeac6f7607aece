#include "internal/auth/credentials.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "proto/credentials.pb.h"

namespace kestrova::auth {

namespace json = ::kestrova::lib::json;

const lib::base::Error ErrRekeyInterrupted("sealed by an unfinished rekey");

namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             lib::base::SystemClock().Now().time_since_epoch())
      .count();
}

// True when the key an unfinished re-key staged opens `data`: that run
// already re-sealed the file, and finishing it is the repair.
bool SealedByInterruptedRekey(std::string_view data) {
  auto staged = secureenc::StagedKey();
  return staged.has_value() && staged->key.has_value() &&
         secureenc::Open(*staged->key, data).has_value();
}

Error SealedLoadError(const std::string& path, std::string_view data, const Error& cause) {
  if (cause.Is(secureenc::ErrSealedWithDifferentKey) && SealedByInterruptedRekey(data)) {
    return Error::WithCauses(
        fmt::format("open sealed credentials {}: re-encrypted by a `kestrova rekey` that did not "
                    "finish (re-run "
                    "`kestrova rekey` to finish it; signing in again is not needed): {}",
                    path, cause.Message()),
        {ErrRekeyInterrupted, cause});
  }
  if (cause.Is(secureenc::ErrSealedWithDifferentKey)) {
    std::string hint = "run `kestrova auth login` to replace them";
    if (secureenc::KeySource() == secureenc::KeyPlace::kFile) {
      hint =
          "if ~/.kestrova/.key was created by a session without OS keychain access (e.g. over SSH) "
          "after you logged in, move it aside and retry from the session that logged in; "
          "otherwise " +
          hint;
    }
    return Error::WithCauses(fmt::format("open sealed credentials {}: sealed with a different "
                                         "master key than this session resolved "
                                         "({}): {}",
                                         path, hint, cause.Message()),
                             {cause});
  }
  return Error::Wrap(cause,
                     fmt::format("open sealed credentials {}: corrupt after decryption", path));
}

// The legacy file: a JSON object with the record's keys; other keys ignored,
// a key of the wrong type refused (as a typed JSON decoder would).
Result<Credentials> DecodeLegacy(std::string_view data) {
  json::Value j = json::Value::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid character in JSON input");
  if (!j.is_object())
    return Fail(fmt::format("cannot unmarshal {} into credentials", j.type_name()));
  Credentials c;
  auto text = [&](const char* key, std::string* out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return lib::base::Ok();
    if (!it->is_string())
      return Fail(
          fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key));
    *out = it->get<std::string>();
    return lib::base::Ok();
  };
  RETURN_IF_ERROR(text("access_token", &c.AccessToken));
  RETURN_IF_ERROR(text("refresh_token", &c.RefreshToken));
  RETURN_IF_ERROR(text("token_type", &c.TokenType));
  if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return Fail(
          fmt::format("cannot unmarshal {} into field expires_at of type int64", it->dump()));
    }
    c.ExpiresAt = it->get<int64_t>();
  }
  return c;
}

// Far above a record of two 64 KiB tokens; anything larger is not ours.
constexpr size_t kMaxCredentialFileBytes = 1 << 20;

// Temporaries keep a sealed copy of the tokens, perhaps under a key that a
// rekey has since retired: they must not outlive the write that made them.
void SweepTemporaries(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  (void)fsutil::RemoveStaleTemporaries(dir.empty() ? "." : dir.string());
}

}  // namespace

bool Credentials::IsExpired() const { return IsExpired(NowUnix()); }
bool Credentials::NeedsRefresh() const { return NeedsRefresh(NowUnix()); }

Status CredentialStore::Save(const Credentials& creds) const {
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create config dir");
  kestrova::cli::v1::Credentials rec;
  rec.set_access_token(creds.AccessToken);
  rec.set_refresh_token(creds.RefreshToken);
  rec.set_expires_at(creds.ExpiresAt);
  rec.set_token_type(creds.TokenType);
  std::string plain;
  if (!rec.SerializeToString(&plain))
    return Fail("marshal credentials: protobuf serialisation failed");
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key");
  ASSIGN_OR_RETURN(std::string sealed, secureenc::Seal(key, plain), "seal credentials");
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path_, sealed, 0600));
  SweepTemporaries(path_);
  return lib::base::Ok();
}

Result<Credentials> CredentialStore::Load() const {
  SweepTemporaries(path_);
  // Not a plain read: a FIFO in the file's place must not block the caller.
  ASSIGN_OR_RETURN(std::string data, fsutil::ReadRegularFile(path_, kMaxCredentialFileBytes),
                   "read credentials");
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key");

  Error open_err("");
  if (auto plain = secureenc::Open(key, data)) {
    kestrova::cli::v1::Credentials rec;
    if (rec.ParseFromString(*plain)) {
      return Credentials{rec.access_token(), rec.refresh_token(), rec.expires_at(),
                         rec.token_type()};
    }
    open_err = Error("proto: cannot parse invalid wire-format data");
  } else {
    open_err = plain.error();
  }
  // A file that cannot be opened is left as it is, for the user to recover.
  if (secureenc::LooksSealed(data)) return Fail(SealedLoadError(path_, data, open_err));

  auto legacy = DecodeLegacy(data);
  if (!legacy) {
    return Fail(
        Error::Wrap(legacy.error(), "parse credentials: not sealed protobuf and not legacy JSON"));
  }
  if (auto saved = Save(*legacy); !saved) {
    lib::base::Log(
        "[auth]",
        fmt::format(
            "migrate legacy credentials: re-save failed, using in-memory credentials for this "
            "session: {}",
            saved.error().Message()));
  }
  return legacy;
}

Status CredentialStore::Clear() const {
  if (std::remove(path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(fsutil::PathError("remove", path_, errno));
  }
  return lib::base::Ok();
}

}  // namespace kestrova::auth
