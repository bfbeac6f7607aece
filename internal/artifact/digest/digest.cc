/*
 * Computes lower-case hex SHA-256 digests, either of a manifest's decoded base64 text or of a
 * regular file read in pieces. Failures come back as errors, and the file descriptor is closed on
 * every path out.
 */
#include "internal/artifact/digest/digest.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/fsutil/fsutil.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"

namespace kestrova::artifact::digest {

using lib::base::Fail;
using lib::base::Result;

Result<std::string> DecodeManifestText(std::string_view text) {
  // Checked before decoding, so the size of the input bounds the work: 131072 base64 characters
  // decode to at most 98304 bytes.
  if (text.size() > kMaxManifestTextSize) return Fail("artifact manifest exceeds size limit");
  auto raw = lib::base::Base64Decode(text, lib::base::kBase64Std);
  if (!raw) return Fail(lib::base::Wrap(raw.error(), "invalid artifact manifest encoding"));
  return *raw;
}

Result<std::string> ManifestDigest(std::string_view text) {
  ASSIGN_OR_RETURN(std::string raw, DecodeManifestText(text));
  return lib::base::HexEncode(lib::crypto::Sha256(raw));
}

Result<std::string> DigestFile(const std::string& path) {
  // Opened without blocking: a FIFO in place of an executable must not
  // hang the caller waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  struct stat st {};
  // The check looks at the open descriptor, not at the path again, so it describes the very file
  // that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(path + " is not a regular file");
  }
  lib::crypto::Hasher h(lib::crypto::HashAlgorithm::kSha256);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(fsutil::PathError("read", path, e));
    }
    // Zero bytes means end of file; only then is the hash complete.
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return lib::base::HexEncode(h.Finish());
}

}  // namespace kestrova::artifact::digest
