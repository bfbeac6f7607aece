// Credential sources for a cluster's exec plug-in.
#include "internal/embedded/kubeclient/credsource.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>

#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::kubeclient {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Status;

// An unset TMPDIR and one set to an empty text both fall back to /tmp.
std::string TempRoot() {
  std::string dir = lib::base::Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Reads errno at the moment of the call, so it has to come before any other system call that could
// overwrite the value.
Error Errno(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// A write may accept only part of the data. If 4 of 10 bytes go out, the view shrinks to the last
// 6 and the loop continues until none are left.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // This test has to precede the failure check, or a signal arriving during the write would
    // count as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errno("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Our environment with CLOUDSDK_CONFIG pointing at `dir`.
std::vector<std::string> GcloudEnvironment(const std::string& dir) {
  std::vector<std::string> env = lib::base::Environ();
  // The prefix includes the equals sign, so a variable whose name is merely longer, such as
  // CLOUDSDK_CONFIG_X, stays. Removing the inherited entry first leaves exactly one value for
  // gcloud to read.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("CLOUDSDK_CONFIG="); });
  env.push_back("CLOUDSDK_CONFIG=" + dir);
  return env;
}

}  // namespace

// The lock is held through the fetch and the write, so threads that arrive together wait for one
// key file instead of making several.
Result<std::string> TempFileSource::ensure(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!path_.empty()) return path_;
  // A failed or empty fetch returns while path_ is still empty, so the next call fetches again.
  ASSIGN_OR_RETURN(std::string key, fetch_(ctx));
  if (key.empty()) return Fail("credential source resolved to empty SA-JSON");
  // mkstemps replaces the six X in place, which is why they stand directly before the five
  // characters of ".json" and why tmpl afterwards holds the real name.
  std::string tmpl = TempRoot() + "/kestrova-gcp-sa-XXXXXX.json";
  // mkstemps makes the file 0600 whatever the umask.
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return Fail(Error::Wrap(Errno("mkstemps " + tmpl), "tempfile"));
  // path_ is not set yet, so Close would not know about this file; each failure from here on must
  // unlink it itself.
  if (auto st = WriteAll(fd, key); !st) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Error::Wrap(st.error(), "write SA key"));
  }
  // A file system may report a delayed write error only at close, so the path is not published
  // until close succeeds.
  if (::close(fd) != 0) {
    // The error text is built before unlink, which may change errno.
    Error err = Errno("close");
    ::unlink(tmpl.c_str());
    return Fail(Error::Wrap(err, "close SA key"));
  }
  path_ = tmpl;
  return path_;
}

// Takes the key path as an argument because mu_ is not recursive: calling ensure while holding it
// would deadlock.
Result<std::string> TempFileSource::ensureGcloudConfig(const Context& ctx,
                                                       const std::string& key_path) {
  std::lock_guard lock(mu_);
  // The folder is checked before the flag, since the flag is also set after a successful
  // activation.
  if (!gcloud_cfg_dir_.empty()) return gcloud_cfg_dir_;
  if (gcloud_tried_) return Fail("gcloud activation previously failed");
  // Set before the first step that can fail, so a gcloud missing from PATH uses up the single
  // attempt just as a failed run does.
  gcloud_tried_ = true;
  ASSIGN_OR_RETURN(std::string gcloud, lib::proc::LookPath("gcloud"), "gcloud not on PATH");
  std::string tmpl = TempRoot() + "/kestrova-gcloud-cfg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(Error::Wrap(Errno("mkdtemp " + tmpl), "gcloud config tempdir"));
  auto remove = [&] {
    // The error_code overload does not report failures by throwing, so the caller still receives
    // the activation error and not one from the cleanup.
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  };
  lib::proc::Command cmd{
      .path = gcloud,
      .args = {"gcloud", "auth", "activate-service-account", "--key-file", key_path, "--quiet"},
      .env = GcloudEnvironment(tmpl),
      .std_in = lib::proc::Stdio::Null()};
  // The wrap can fail too. Its error is carried into `run` below, so both kinds of failure share
  // one cleanup path.
  Result<lib::proc::Command> wrapped = wrap_ ? wrap_(std::move(cmd)) : std::move(cmd);
  auto run = wrapped
                 ? lib::proc::Run(ctx, *wrapped, {.stdout_cap = 64 << 10, .stderr_cap = 64 << 10})
                 : Result<lib::proc::RunResult>(Fail(wrapped.error()));
  if (!run) {
    remove();
    return Fail(Error::Wrap(run.error(), "gcloud auth activate-service-account"));
  }
  // Run succeeding means only that the process ran; a non-zero exit is reported here, with
  // gcloud's stdout and stderr added to the message.
  if (auto st = run->ExitStatus(); !st) {
    remove();
    return Fail(Error::WithCauses(fmt::format("gcloud auth activate-service-account: {}: {}",
                                              st.error().Message(), run->out.data + run->err.data),
                                  {st.error()}));
  }
  gcloud_cfg_dir_ = tmpl;
  return gcloud_cfg_dir_;
}

// Needs only the key file, so it neither runs gcloud nor depends on its activation.
Result<std::vector<lib::gcp::auth::Credentials>> TempFileSource::ClientOptions(const Context& ctx) {
  ASSIGN_OR_RETURN(std::string path, ensure(ctx));
  // The key as Google's clients read a credentials file: from the file.
  std::ifstream in(path, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return Fail(Errno("read " + path));
  const std::string scopes[] = {std::string(lib::gcp::auth::kCloudPlatformScope)};
  ASSIGN_OR_RETURN(lib::gcp::auth::Credentials creds,
                   lib::gcp::auth::CredentialsFromJSON(key, scopes), "credentials file " + path);
  return std::vector<lib::gcp::auth::Credentials>{std::move(creds)};
}

// A missing key file is an error, but a failed activation is only logged: the plug-in then gets
// GOOGLE_APPLICATION_CREDENTIALS alone.
Result<std::vector<EnvVar>> TempFileSource::ExecEnv(const Context& ctx) {
  ASSIGN_OR_RETURN(std::string path, ensure(ctx));
  std::vector<EnvVar> vars = {{"GOOGLE_APPLICATION_CREDENTIALS", path}};
  auto dir = ensureGcloudConfig(ctx, path);
  if (!dir) {
    lib::base::Logf(
        "WARN could not activate cluster SA key into gcloud config; gke-gcloud-auth-plugin may "
        "fail "
        "to authenticate error={}",
        lib::base::Quote(dir.error().Message()));
    return vars;
  }
  vars.push_back({"CLOUDSDK_CONFIG", *dir});
  return vars;
}

// Tries both removals, reports the first error and forgets both paths either way, so a second
// call, such as the destructor's, finds nothing to remove.
Status TempFileSource::Close() {
  std::lock_guard lock(mu_);
  std::optional<Error> first;
  if (!gcloud_cfg_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gcloud_cfg_dir_, ec);
    if (ec) first = Error("remove " + gcloud_cfg_dir_ + ": " + ec.message());
    gcloud_cfg_dir_.clear();
  }
  if (!path_.empty()) {
    // unlink stands on the left of the condition so that it runs even when removing the folder has
    // already failed.
    if (::unlink(path_.c_str()) != 0 && !first) first = Errno("remove " + path_);
    path_.clear();
  }
  if (first) return Fail(*first);
  return {};
}

std::unique_ptr<TempFileSource> InlineSource(std::string key_json,
                                             lib::kubeconfig::CommandWrap wrap) {
  // The lambda returns a copy and keeps its own key, so it can be called more than once.
  return std::make_unique<TempFileSource>(
      [key = std::move(key_json)](const Context&) -> Result<std::string> { return key; },
      std::move(wrap));
}

std::unique_ptr<TempFileSource> SecretRefSource(SecretAccessor* accessor, std::string reference,
                                                lib::kubeconfig::CommandWrap wrap) {
  // Only the pointer is captured, so the accessor must outlive the source. The secret is read on
  // first use, not here.
  return std::make_unique<TempFileSource>(
      [accessor, ref = std::move(reference)](const Context& ctx) -> Result<std::string> {
        return accessor->AccessSecret(ctx, ref);
      },
      std::move(wrap));
}

Result<std::unique_ptr<CredentialSource>> NewCredentialSource(const Credentials* creds,
                                                              SecretAccessor* accessor,
                                                              lib::kubeconfig::CommandWrap wrap) {
  // A null map, a missing key and an empty value all read as "", so an empty entry falls through
  // to the next choice.
  auto get = [&](std::string_view key) -> std::string {
    if (creds == nullptr) return "";
    auto it = creds->find(std::string(key));
    return it == creds->end() ? "" : it->second;
  };
  if (std::string key = get(kGCPCredentialsInline); !key.empty())
    return InlineSource(key, std::move(wrap));
  if (std::string ref = get(kGCPCredentialsSecretRef); !ref.empty()) {
    // Reported at construction, before any source exists that could fail later.
    if (accessor == nullptr)
      return Fail(fmt::format("gcp_credentials_secret_ref {} set but no SecretAccessor wired in",
                              lib::base::Quote(ref)));
    return SecretRefSource(accessor, ref, std::move(wrap));
  }
  return std::make_unique<ADCSource>();
}

}  // namespace kestrova::embedded::kubeclient
