// The service-account key override and its private gcloud folder.
#include "internal/embedded/gcpauth/sakey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/base/env.h"
#include "lib/gcp/auth/auth.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcpauth {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

std::mutex& KeyLock() {
  static std::mutex mu;
  return mu;
}
// The active override; guarded by KeyLock().
std::shared_ptr<ServiceAccountKey>& Active() {
  static std::shared_ptr<ServiceAccountKey> active;
  return active;
}

std::string TempRoot() {
  std::string dir = lib::base::Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Error Errno(std::string_view action) {
  return Error(std::string(action) + ": " + std::strerror(errno));
}

// Writes the whole text to a fresh descriptor and closes it.
Status WriteAllAndClose(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail(Errno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Errno("close"));
  return {};
}

bool HasPemBlock(std::string_view text) {
  auto begin = text.find("-----BEGIN ");
  return begin != std::string_view::npos && text.find("-----END ", begin) != std::string_view::npos;
}

// A fresh 0700 folder holding key.json (0600).
Result<std::string> WriteKeyFolder(std::string_view key_json) {
  std::string tmpl = TempRoot() + "/kestrova-gcloud-sa-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(
        Error::Wrap(Errno("mkdtemp " + tmpl), "create gcloud config dir for service-account key"));
  std::string dir = tmpl;
  auto remove = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  if (::chmod(dir.c_str(), 0700) != 0) {
    Error err = Errno("chmod " + dir);
    remove();
    return Fail(Error::Wrap(err, "restrict gcloud config dir permissions"));
  }
  std::string path = dir + "/key.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = Errno("open " + path);
    remove();
    return Fail(Error::Wrap(err, "create service-account key file"));
  }
  if (!WriteAllAndClose(fd, key_json)) {
    remove();
    return Fail("write service-account key file failed");
  }
  return dir;
}

}  // namespace

Result<std::shared_ptr<ServiceAccountKey>> UseServiceAccountKey(std::string_view key_json) {
  auto parsed = lib::json::Parse(key_json);
  if (!parsed || !parsed->is_object()) return Fail("service-account key is not valid JSON");
  auto text = [&](const char* key) {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("type") != "service_account")
    return Fail(R"(service-account key must have "type": "service_account")");
  std::string email = text("client_email");
  if (email.empty()) return Fail("service-account key has no client_email");
  std::string pem = text("private_key");
  if (pem.empty()) return Fail("service-account key has no private_key");
  if (!HasPemBlock(pem)) return Fail("service-account key private_key is not PEM-encoded");
  const std::string scopes[] = {std::string(lib::gcp::auth::kCloudPlatformScope)};
  auto creds = lib::gcp::auth::CredentialsFromJSONWithType(
      key_json, lib::gcp::auth::CredentialType::kServiceAccount, scopes);
  if (!creds) return Fail("service-account key was rejected by the Google credentials parser");

  std::lock_guard lock(KeyLock());
  if (Active()) return Fail("a service-account key override is already active");
  ASSIGN_OR_RETURN(std::string dir, WriteKeyFolder(key_json));
  auto key = std::make_shared<ServiceAccountKey>(std::string(key_json), std::move(dir), email,
                                                 creds->project_id);
  Active() = key;
  return key;
}

Status ServiceAccountKey::Close() {
  std::lock_guard lock(KeyLock());
  if (Active().get() == this) Active().reset();
  if (dir_.empty()) return {};
  std::string dir = std::exchange(dir_, std::string());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail("remove " + dir + ": " + ec.message());
  return {};
}

std::vector<std::string> GcloudEnv() {
  std::lock_guard lock(KeyLock());
  const auto& key = Active();
  if (!key || key->dir_.empty()) return {};
  return {"CLOUDSDK_CONFIG=" + key->dir_,
          "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE=" + key->dir_ + "/key.json"};
}

std::optional<std::string> ActiveOverrideKeyJSON() {
  std::lock_guard lock(KeyLock());
  if (!Active()) return std::nullopt;
  return Active()->key_json_;
}

}  // namespace kestrova::embedded::gcpauth
