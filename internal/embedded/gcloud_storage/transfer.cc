// upload_object and download_object: transfers between a local file inside
// the allowed roots and an object, streamed in bounded pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/gcloud_storage/internal.h"
#include "internal/embedded/gcloud_storage/mime.h"
#include "internal/embedded/gcloud_storage/storage.h"
#include "internal/embedded/pathx/pathx.h"
#include "lib/base/uuid.h"
#include "lib/json/json.h"
#include "lib/proc/fd.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using base::Fail;
using gcloud_frame::Str;
using json::Value;
using lib::proc::UniqueFd;
namespace fs = ::kestrova::embedded::filesystem;

// How long cancelling a session may take once the call itself has ended.
constexpr auto kCancelTimeout = std::chrono::seconds(30);

// The error number is a parameter because the download also reports EISDIR for a folder it found
// itself, with no failed call behind it.
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The checks every transfer passes before anything is touched: an absolute
// path, no ".." element, and the filesystem provider's confinement.
base::Status CheckLocalPath(const std::string& path) {
  // "~/x" is refused here too, since no home folder is expanded.
  if (!path.starts_with("/")) return Fail("local_path must be an absolute path");
  // Walks the elements between slashes and compares each whole, so "/a..b" passes while "/a/../b"
  // stops at its second element, where i = 3 and j = 5. The bound is <= so that the empty element
  // after a trailing slash is still a valid start for find and compare.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0)
      return Fail("local_path contains parent traversal segments");
    i = j + 1;
  }
  // The allowed roots are not consulted here; each tool asks AllowedRoots itself afterwards.
  return base::Ok();
}

// Built on each call and not cached here, so a change in what the two filesystem functions return
// counts from the next transfer.
fs::Roots AllowedRoots() { return fs::Roots(fs::DefaultRoots(), fs::ProtectedFolders()); }

// Fills `buf` from `fd` up to kChunkBytes; short only at the end of the file.
base::Status ReadChunk(int fd, const std::string& shown, std::string& buf) {
  buf.resize(kChunkBytes);
  size_t have = 0;
  const ReadFn read = LocalReadSeam().Get();
  // One read may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. Upload depends on this: it takes a chunk below kChunkBytes as the end of the file.
  while (have < kChunkBytes) {
    ssize_t n = read(fd, buf.data() + have, kChunkBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", shown, errno));
    if (n == 0) break;
    have += size_t(n);
  }
  // Cuts off the unread tail. At the end of the file this leaves an empty buffer, which is a
  // success and not an error.
  buf.resize(have);
  return base::Ok();
}

struct Uploaded {
  uint64_t bytes = 0;
};

// Streams the file into a resumable session. Each chunk is sent only once
// the next has been read, so the last one is known and a read failure
// anywhere ends the session with a cancel instead of a finished object.
mcp::CallToolResult Upload(const base::Context& ctx, const StorageClient& c, int fd,
                           const std::string& shown, const std::string& bucket,
                           const std::string& object, std::string type) {
  std::string cur, next;
  // The first chunk is read before the session is opened, so a failure here leaves nothing on the
  // service to cancel, and its bytes are at hand for guessing the content type.
  if (auto st = ReadChunk(fd, shown, cur); !st) return Failed("failed copying to GCS", st.error());
  if (type.empty()) type = SniffContentType(cur);
  auto session = c.StartResumable(ctx, bucket, object, type);
  if (!session) return Failed("failed copying to GCS", session.error());
  // Ends the session after a failure and builds the answer. The original cause leads the text; a
  // failing cancel is only appended, so it cannot hide why the upload stopped.
  auto abandon = [&](const base::Error& cause, std::string_view what) {
    // The call's own context may be what ended it.
    auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), kCancelTimeout);
    base::Status cancelled = c.Cancel(cctx, *session);
    cancel();
    std::string text = std::string(what) + ": " + cause.Message();
    if (!cancelled)
      text += " (cancelling the upload also failed: " + cancelled.error().Message() + ")";
    return mcp::ErrorResult(std::move(text));
  };
  uint64_t offset = 0;
  while (true) {
    // A short chunk already proves the end of the file, so no further read is made.
    const bool last = cur.size() < kChunkBytes;
    if (!last) {
      if (auto st = ReadChunk(fd, shown, next); !st)
        return abandon(st.error(), "failed copying to GCS");
    }
    // A file that is an exact multiple of the chunk size is recognised by the empty read after it.
    // With 16 MiB and 8 MiB chunks, the first pass reads a full second chunk and sends the first
    // as not final; the second pass reads nothing and sends the second as final. An empty file
    // makes one final call with no data.
    const bool final = last || next.empty();
    auto sent = c.PutChunk(ctx, *session, offset, cur, final);
    if (!sent)
      return abandon(sent.error(), final ? "failed to finalize object" : "failed copying to GCS");
    offset += cur.size();
    if (final) break;
    // Moves the chunk read ahead into place and leaves the old buffer to be refilled, so no more
    // than two chunks are held at once.
    cur.swap(next);
  }
  return MapResult({{"bytes", offset}, {"object", object}, {"success", true}});
}

// Repeats until all of `data` is written, because write may take only part of it. Returning an
// error hands the failure back to the download that called it with a chunk.
base::Status WriteAll(int fd, const std::string& shown, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write", shown, errno));
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

// The temporary file of a download, removed unless it was renamed into
// place.
class TempFile {
 public:
  // Only borrows `dirfd`, which must stay open until the destructor has run. Building the object
  // creates no file; the caller does that with name().
  TempFile(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  ~TempFile() {
    if (!kept_) ::unlinkat(dirfd_, name_.c_str(), 0);
  }
  // To be called once the rename has succeeded. From then on the temporary name no longer exists
  // and the destructor leaves the folder alone.
  void Keep() { kept_ = true; }
  const std::string& name() const { return name_; }

 private:
  int dirfd_;
  std::string name_;
  bool kept_ = false;
};

}  // namespace

#ifdef KESTROVA_TEST_SEAMS
// The replaceable hook that runs between the path check and the opening of the file; by default it
// does nothing. A test uses it to change the file in that gap.
base::Replaceable<UploadAdmittedFn>& UploadAdmittedSeam() {
  static base::Replaceable<UploadAdmittedFn> seam([](const std::string&) {});
  return seam;
}
#endif

// Registers both tools. Each handler checks its arguments and the local path first, then gets the
// storage client, then touches files, so a refused path costs no request. The handlers hold `p` by
// reference, so the provider must outlive them.
void registerTransferTools(StorageProvider& p) {
  std::vector<ToolSpec> tools;
  tools.push_back({
      .Name = "upload_object",
      .Description = "Uploads a local file to a GCS bucket.",
      .InputSchema =
          ObjectSchema({{"bucket_name", Str("Required. Bucket name.")},
                        {"object_name", Str("Required. Destination object name.")},
                        {"local_path", Str("Required. Absolute path to the local file.")},
                        {"content_type", Str("Optional. MIME content type.")}},
                       {"bucket_name", "object_name", "local_path"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        GCLOUD_REQUIRE(path, a, "local_path");
        if (auto st = CheckLocalPath(path); !st) return mcp::ErrorResult(st.error().Message());
        ASSIGN_OR_REFUSE(fs::Target target, AllowedRoots().Check(path));
        STORAGE(c);
#ifdef KESTROVA_TEST_SEAMS
        UploadAdmittedSeam().Get()(path);
#endif
        // Non-blocking, so a FIFO cannot hold the call; the last element is
        // never followed, so a link swapped in after the check is refused.
        auto fd = fs::OpenBeneath(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd) return Failed("failed to open local file", fd.error());
        struct stat st;
        // Asks the open descriptor and not the path, so the answer is about the very file that
        // will be read, even if the name has since changed hands.
        if (::fstat(fd->Get(), &st) != 0)
          return Failed("failed to open local file", Errno("stat", path, errno));
        if (!S_ISREG(st.st_mode))
          return mcp::ErrorResult("failed to open local file: " + path + " is not a regular file");
        ::fcntl(fd->Get(), F_SETFL, ::fcntl(fd->Get(), F_GETFL) & ~O_NONBLOCK);
        // When content_type is absent the empty string makes Upload guess the type from the first
        // chunk. `fd` stays open until Upload returns.
        return Upload(ctx, c, fd->Get(), path, bucket, object, StringArg(a, "content_type"));
      },
      .Preview =
          [](const Json& a) {
            return fmt::format("Will upload {} -> {}/{}", StringArg(a, "local_path"),
                               StringArg(a, "bucket_name"), StringArg(a, "object_name"));
          },
  });
  tools.push_back({
      .Name = "download_object",
      .Description = "Downloads a GCS object to a local file.",
      .InputSchema =
          ObjectSchema({{"bucket_name", Str("Required. Bucket name.")},
                        {"object_name", Str("Required. Object name.")},
                        {"local_path", Str("Required. Absolute path of the destination file.")}},
                       {"bucket_name", "object_name", "local_path"}),
      .Destructive = true,
      .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
        GCLOUD_REQUIRE(bucket, a, "bucket_name");
        GCLOUD_REQUIRE(object, a, "object_name");
        GCLOUD_REQUIRE(raw, a, "local_path");
        if (auto st = CheckLocalPath(raw); !st) return mcp::ErrorResult(st.error().Message());
        // Cleaning comes after the ".." check, which needs the path as given. It turns "/d/./f"
        // into "/d/f", and that form is what the result reports.
        const std::string path = pathx::Clean(raw);
        const size_t slash = path.rfind('/');
        // For "/f" the last slash is at 0 and substr would give an empty folder name, so the root
        // is named outright.
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        struct stat dst;
        if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
          return mcp::ErrorResult("destination directory does not exist: " + dir);
        // Gives the folder and the name in it separately, so that the steps below work on the name
        // relative to an opened folder.
        ASSIGN_OR_REFUSE(fs::Entry entry, AllowedRoots().CheckEntry(path));
        STORAGE(c);
        auto dirfd = fs::OpenFolder(entry);
        if (!dirfd) return Failed("failed to create local file", dirfd.error());
        // A folder in the way is not replaced; a link is (rename replaces
        // the link itself, never what it points to).
        struct stat old;
        bool had_old = ::fstatat(dirfd->Get(), entry.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (had_old && S_ISDIR(old.st_mode))
          return Failed("failed to create local file", Errno("open", path, EISDIR));
        // The temporary file sits in the destination folder because a rename works only within one
        // filesystem. It is declared after `dirfd`, so it is destroyed first and its unlink still
        // has an open folder.
        TempFile tmp(dirfd->Get(), "." + entry.name + "." + base::NewUUIDv4() + ".part");
        // O_EXCL makes the open fail if the name exists, so nothing already there is written to.
        UniqueFd out(::openat(dirfd->Get(), tmp.name().c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return Failed("failed to create local file", Errno("open", path, errno));
        // A replaced regular file hands its permission bits on; fchmod sets them without the umask
        // that applied at creation. Where a link or nothing was there, the mode from openat stays.
        if (had_old && S_ISREG(old.st_mode)) ::fchmod(out.Get(), old.st_mode & 07777);
        // Tells a download that failed before the object was opened from one that broke off later;
        // it only picks the wording of the error.
        bool opened = false;
        auto got = c.Download(
            ctx, bucket, object,
            [&](std::string_view chunk) { return WriteAll(out.Get(), path, chunk); }, &opened);
        if (!got)
          return Failed(opened ? "failed downloading" : "failed to open object", got.error());
        // Flushed before the rename, since otherwise a crash could leave the destination name on a
        // file whose content never reached the disk.
        if (::fsync(out.Get()) != 0)
          return Failed("failed downloading", Errno("sync", path, errno));
        // Swaps the complete file in as one step, so a reader sees the old content or the new,
        // never a part. Both names are relative to the opened folder. On failure `tmp` removes the
        // file.
        if (::renameat(dirfd->Get(), tmp.name().c_str(), dirfd->Get(), entry.name.c_str()) != 0)
          return Failed("failed downloading", Errno("rename", path, errno));
        tmp.Keep();
        return MapResult({{"bytes", *got}, {"local_path", path}, {"success", true}});
      },
      .Preview =
          [](const Json& a) {
            return fmt::format("Will download {}/{} -> {}", StringArg(a, "bucket_name"),
                               StringArg(a, "object_name"), StringArg(a, "local_path"));
          },
  });
  RegisterTools(p, std::move(tools));
}

}  // namespace kestrova::embedded::gcloud_storage
