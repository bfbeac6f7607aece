/*
 * Fetches an artifact executable over HTTPS into a cache whose folder name is the expected digest.
 * A request first hashes the file at its cache path; on a miss the body is collected in memory,
 * checked against the declared size and digest, and only then written to disk. The redirect rule
 * is installed in the shared HTTP client, so it applies while a download is under way.
 */
#include "internal/artifact/download.h"

#include "fmt/format.h"
#include "internal/artifact/digest.h"
#include "internal/artifact/url.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/http_client.h"

namespace kestrova::artifact {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

const Error ErrDigestMismatch("artifact: digest mismatch");

namespace {

// Setting bit 0x20 folds ASCII upper case to lower, so "HTTPS" and "https" both match. The length
// is tested first, which keeps the indexing in range.
bool IsHTTPS(const std::string& scheme) {
  return scheme.size() == 5 && (scheme[0] | 0x20) == 'h' && (scheme[1] | 0x20) == 't' &&
         (scheme[2] | 0x20) == 't' && (scheme[3] | 0x20) == 'p' && (scheme[4] | 0x20) == 's';
}

// Built on first use and never deleted, so no destructor runs at exit while another thread may
// still be downloading.
const lib::net::Client& DownloadClient() {
  static const lib::net::Client* client = new lib::net::Client(lib::net::ClientOptions{
      .redirects = {.check = CheckDownloadRedirect, .max_redirects = kMaxDownloadRequests},
  });
  return *client;
}

Result<std::string> Download(const Context& parent, const Platform& p) {
  auto [ctx, cancel] = lib::base::WithTimeout(parent, kDownloadTimeout);
  // Cancels the timeout context on every return below, including the early failures.
  struct Release {
    lib::base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  // One byte beyond the declared size is enough to tell an oversized body from an exact one. For a
  // declared size of 22 the limit is 23: a body of 22 bytes passes and the 23rd byte proves
  // excess.
  const size_t limit = static_cast<size_t>(p.SizeBytes) + 1;
  std::string body;
  int status = 0;
  auto head = DownloadClient().Stream(
      ctx, lib::net::Request{.method = "GET", .url = p.DownloadURL},
      [&](const lib::net::Response& h) {
        status = h.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        // Cuts the chunk to the room left, so the body never grows past the limit; returning false
        // at the limit ends the transfer.
        body.append(chunk.substr(0, limit - body.size()));
        return body.size() < limit;
      });
  if (!head) return Fail(lib::base::Wrap(head.error(), "download artifact"));
  if (status != 200) return Fail(fmt::format("download artifact: unexpected status {}", status));
  // A body cut short by the timeout or a cancel is reported as such, not later as a digest
  // mismatch. A body already at the limit is too large whatever the context says, so it falls
  // through to the size error.
  if (ctx.Done() && body.size() < limit) {
    return Fail(
        lib::base::Wrap(ctx.Err().value_or(lib::base::kCanceled), "read artifact download"));
  }
  if (body.size() > static_cast<size_t>(p.SizeBytes)) {
    return Fail(fmt::format("downloaded artifact exceeds declared size_bytes ({})", p.SizeBytes));
  }
  return body;
}

}  // namespace

Status CheckDownloadRedirect(std::string_view first, std::string_view to, int followed) {
  // With the limit at 10, `followed` 8 allows the ninth redirect, which is the tenth request;
  // `followed` 9 is refused.
  if (followed + 1 >= kMaxDownloadRequests) {
    return Fail(fmt::format("stopped after {} redirects", kMaxDownloadRequests));
  }
  auto from = ParseURL(first);
  auto next = ParseURL(to);
  // Host names are compared exactly as parsed. The port is not compared, so a redirect may move to
  // another port of the same host.
  if (from && next && IsHTTPS(next->scheme) && !next->hostname.empty() &&
      next->hostname == from->hostname) {
    return {};
  }
  return Fail("download redirect leaves the manifest's https host");
}

std::string ArtifactDir(const std::string& cache_dir, std::string_view sha256) {
  return cache_dir + "/artifacts/" + std::string(sha256);
}

Cached CachedExecutable(const std::string& cache_dir, const Platform& platform) {
  Cached c{.path = ArtifactDir(cache_dir, platform.SHA256) + "/" + platform.Executable};
  auto d = DigestFile(c.path);
  // Any failure to hash, such as a missing file or a FIFO, counts as a miss. The path is filled in
  // either way, since EnsureExecutable uses it as the place to write.
  c.found = d && *d == platform.SHA256;
  return c;
}

Result<std::string> EnsureExecutable(const Context& ctx, const std::string& cache_dir,
                                     const Platform& platform) {
  // The digest and executable name become paths: only a platform that
  // passes the manifest's rules may name them.
  RETURN_IF_ERROR(ValidatePlatform(platform), "invalid artifact platform");
  Cached c = CachedExecutable(cache_dir, platform);
  if (c.found) return c.path;
  ASSIGN_OR_RETURN(std::string body, Download(ctx, platform));
  std::string got = lib::base::HexEncode(lib::crypto::Sha256(body));
  if (got != platform.SHA256) {
    // The message shows both digests, while the attached cause lets callers test for
    // ErrDigestMismatch without comparing text.
    return Fail(Error::WithCauses(
        fmt::format("{}: expected {}, got {}", ErrDigestMismatch.Message(), platform.SHA256, got),
        {ErrDigestMismatch}));
  }
  // Takes the parent of the full path and not just the digest folder, because the executable name
  // may hold folders, as in "bin/server".
  RETURN_IF_ERROR(fsutil::MkdirAll(c.path.substr(0, c.path.rfind('/')), 0700),
                  "create artifact cache dir");
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(c.path, body, 0500), "write downloaded artifact");
  return c.path;
}

}  // namespace kestrova::artifact
