// The Secret Manager call the program makes: AccessSecretVersion over REST
// (GET .../v1/<name>:access), with the payload's CRC32C checked when the
// service sends one.
//
//   secretmanager::Client sm(creds);
//   ASSIGN_OR_RETURN(std::string bytes, sm.AccessSecretVersion(ctx,
//   "projects/p/secrets/s/versions/latest"));
//
// Failures of the service read as gRPC status errors, code and description:
// "rpc error: code = NotFound desc = Secret [...] not found or has no versions."
// A Client is immutable and safe to share between threads.
#ifndef KESTROVA_LIB_GCP_SECRETMANAGER_SECRETMANAGER_H_
#define KESTROVA_LIB_GCP_SECRETMANAGER_SECRETMANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/gcp/auth/auth.h"

namespace kestrova::lib::gcp::secretmanager {

inline constexpr std::string_view kDefaultEndpoint = "https://secretmanager.googleapis.com";
// Secret Manager holds at most 64 KiB per version; its base64 reply fits.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

struct Options {
  std::string endpoint = std::string(kDefaultEndpoint);
};

class Client {
 public:
  explicit Client(auth::Credentials creds, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The payload of one version. `name` must be
  // "projects/<project>/secrets/<secret>/versions/<version>".
  base::Result<std::string> AccessSecretVersion(const base::Context& ctx,
                                                std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// CRC32C (Castagnoli), as the service's dataCrc32c.
uint32_t Crc32c(std::string_view data);

}  // namespace kestrova::lib::gcp::secretmanager

#endif  // KESTROVA_LIB_GCP_SECRETMANAGER_SECRETMANAGER_H_
