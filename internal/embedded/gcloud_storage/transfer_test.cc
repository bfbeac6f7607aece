// upload_object and download_object: chunking, the guards against losing
// data, and the confinement of local paths.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>

#include "internal/embedded/gcloud_storage/test_util.h"

namespace kestrova::embedded::gcloud_storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the two transfer tools against the fake storage and a temporary folder, then looks at three
// things: the tool's answer, what the fake recorded, and what is left on disk. Pattern makes the
// content and Entries lists a folder, which is how leftover temporary files would show. The
// refusal tests also check that the fake's log is empty, so a request sent before a refusal fails
// them.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The step of 7 runs through 26 letters and i / 4099 moves that cycle on by one every 4099
  // bytes, so the data does not simply repeat. Index 4 gives 28 % 26 = 2, a 'c'; index 4099 gives
  // 28694 % 26 = 16, a 'q', where the plain cycle would have 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4099) % 26);
  return s;
}

// Sorted because a directory iterator promises no order, while the tests compare with ElementsAre.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class TransferTest : public StorageTest {
 protected:
  lib::testing::TempDir dir_;
};

TEST_F(TransferTest, UploadGoesInEightMiBChunks) {
  // Eight bytes of PNG signature and the rest in pattern make exactly 40 MiB, five full chunks.
  // The last chunk is therefore not short, and the upload can find the end only by reading ahead.
  // The signature also gives the type check below something to recognise.
  const std::string data = "\x89PNG\x0D\x0A\x1A\x0A" + Pattern(40 * 1024 * 1024 - 8);
  lib::testing::WriteFile(dir_.Path() / "big.png", data);
  Value got = Ok("upload_object", {{"bucket_name", "b"},
                                   {"object_name", "big"},
                                   {"local_path", (dir_.Path() / "big.png").string()}});
  EXPECT_EQ(got, Value({{"bytes", data.size()}, {"object", "big"}, {"success", true}}));
  auto uploads = gcs_.Uploads();
  // ASSERT and not EXPECT, because the lines below index the first element.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].chunks,
              ElementsAre(kChunkBytes, kChunkBytes, kChunkBytes, kChunkBytes, kChunkBytes));
  EXPECT_TRUE(uploads[0].finished);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 40 MiB twice.
  EXPECT_TRUE(gcs_.Data("b", "big") == data);
  EXPECT_EQ(gcs_.Meta("b", "big")->value("contentType", ""), "image/png");
  // The fifth chunk starts at 4 * 8388608 = 33554432 and ends at 41943040 - 1, since the range is
  // inclusive. The total after the slash marks it as the final one.
  EXPECT_EQ(gcs_.Requests().back().content_range, "bytes 33554432-41943039/41943040");

  // A short file is one chunk; an empty one finishes with no bytes.
  lib::testing::WriteFile(dir_.Path() / "small", "abc");
  lib::testing::WriteFile(dir_.Path() / "empty", "");
  // Here the type is given, and it must be stored as it stands instead of being guessed from
  // "abc".
  EXPECT_EQ(Ok("upload_object", {{"bucket_name", "b"},
                                 {"object_name", "s"},
                                 {"content_type", "x/y"},
                                 {"local_path", (dir_.Path() / "small").string()}})["bytes"],
            3);
  EXPECT_EQ(gcs_.Meta("b", "s")->value("contentType", ""), "x/y");
  EXPECT_EQ(Ok("upload_object", {{"bucket_name", "b"},
                                 {"object_name", "e"},
                                 {"local_path", (dir_.Path() / "empty").string()}})["bytes"],
            0);
  EXPECT_EQ(gcs_.Data("b", "e"), "");
  // With no bytes there is no first or last position to name, so the range is a star and the total
  // is 0.
  EXPECT_EQ(gcs_.Requests().back().content_range, "bytes */0");
}

TEST_F(TransferTest, FailedLocalReadCancelsTheSession) {
  // An object of the same name exists beforehand, so the test can show that a broken upload leaves
  // it as it was.
  gcs_.PutObject("b", "obj", "previous content");
  lib::testing::WriteFile(dir_.Path() / "f", Pattern(20 * 1024 * 1024));
  std::atomic<size_t> served{0};
  base::ScopedOverride fail(LocalReadSeam(), [&](int fd, void* buf, size_t n) -> ssize_t {
    // Part-way through the second chunk the disk gives out.
    if (served.load() >= kChunkBytes + 1024 * 1024) {
      // ReadChunk looks at errno after a negative result, and a value other than EINTR ends its
      // loop.
      errno = EIO;
      return -1;
    }
    // Capping each read also makes ReadChunk put a chunk together from several short reads.
    ssize_t got = ::read(fd, buf, std::min<size_t>(n, 1024 * 1024));
    if (got > 0) served += size_t(got);
    return got;
  });
  EXPECT_THAT(Err("upload_object", {{"bucket_name", "b"},
                                    {"object_name", "obj"},
                                    {"local_path", (dir_.Path() / "f").string()}}),
              StartsWith("failed copying to GCS: read "));
  auto uploads = gcs_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].cancelled);
  EXPECT_FALSE(uploads[0].finished);
  EXPECT_EQ(gcs_.Data("b", "obj"), "previous content");
  // The last request is the cancel, so nothing was sent to the session after it.
  EXPECT_EQ(gcs_.Requests().back().method, "DELETE");
}

TEST_F(TransferTest, DownloadReplacesTheFileWhole) {
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  gcs_.PutObject("b", "o", data);
  const fs::path dest = dir_.Path() / "out.bin";
  lib::testing::WriteFile(dest, "old");
  // The "/./" in the path must be gone from the local_path that comes back.
  Value got = Ok("download_object", {{"bucket_name", "b"},
                                     {"object_name", "o"},
                                     {"local_path", dir_.Path().string() + "/./out.bin"}});
  EXPECT_EQ(got, Value({{"bytes", data.size()}, {"local_path", dest.string()}, {"success", true}}));
  EXPECT_TRUE(lib::testing::ReadFile(dest) == data);
  // The folder holds the destination and nothing else, so the temporary file was renamed and not
  // copied.
  EXPECT_THAT(Entries(dir_.Path()), ElementsAre("out.bin"));

  // A missing object fails before any content arrives, hence "failed to open object". By then the
  // temporary file has been created, so the folder is listed again below to see that it was
  // removed.
  EXPECT_THAT(Err("download_object",
                  {{"bucket_name", "b"}, {"object_name", "none"}, {"local_path", dest.string()}}),
              HasSubstr("failed to open object: HTTP 404 NOT_FOUND"));
  EXPECT_TRUE(lib::testing::ReadFile(dest) == data);
  EXPECT_THAT(Entries(dir_.Path()), ElementsAre("out.bin"));

  // A folder under the destination name is refused, unlike a file or a link, which would be
  // replaced.
  fs::create_directory(dir_.Path() / "folder");
  EXPECT_THAT(Err("download_object", {{"bucket_name", "b"},
                                      {"object_name", "o"},
                                      {"local_path", (dir_.Path() / "folder").string()}}),
              StartsWith("failed to create local file: "));
  // The folder is missing, and the tool does not create it.
  EXPECT_EQ(Err("download_object",
                {{"bucket_name", "b"}, {"object_name", "o"}, {"local_path", "/no/such/dir/file"}}),
            "destination directory does not exist: /no/such/dir");
}

TEST_F(TransferTest, FailedDownloadKeepsTheOldFile) {
  gcs_.PutObject("b", "o", Pattern(4 * 1024 * 1024));
  const fs::path dest = dir_.Path() / "keep.txt";
  lib::testing::WriteFile(dest, "the old file");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Uses the fake's stall hook to cancel the call's context, so that the download is ended by its
  // own caller and not by the service.
  gcs_.StallDownloads([cancel = cancel] { cancel(); });
  // Goes through Raw because Ok and Err take no context.
  mcp::CallToolResult r =
      Raw("download_object",
          {{"bucket_name", "b"}, {"object_name", "o"}, {"local_path", dest.string()}}, ctx);
  EXPECT_TRUE(r.is_error);
  // This wording, and not "failed to open object", shows that the object had been opened when the
  // call ended.
  EXPECT_THAT(r.content.at(0).text, StartsWith("failed downloading: "));
  EXPECT_EQ(lib::testing::ReadFile(dest), "the old file");
  EXPECT_THAT(Entries(dir_.Path()), ElementsAre("keep.txt"));
}

// The bearer token goes with every chunk: a session elsewhere gets none.
TEST_F(TransferTest, UploadSessionMustStayWithTheService) {
  // A second fake stands for the foreign address. Its empty log below proves that it received
  // neither the data nor the token.
  test::gcp::FakeStorage elsewhere;
  gcs_.SetSessionBase(elsewhere.URL());
  lib::testing::WriteFile(dir_.Path() / "f", "data");
  EXPECT_EQ(Err("upload_object", {{"bucket_name", "b"},
                                  {"object_name", "o"},
                                  {"local_path", (dir_.Path() / "f").string()}}),
            "failed copying to GCS: the service gave an upload session outside its own address");
  EXPECT_TRUE(elsewhere.Lines().empty());
  EXPECT_FALSE(gcs_.Data("b", "o"));
}

// Every refusal happens before anything is requested or written.
TEST_F(TransferTest, LocalPathsStayInsideTheRoots) {
  const fs::path d = dir_.Path();
  lib::testing::WriteFile(d / "inside.txt", "inside");
  // The links cover three ways out of the roots: through a folder in the middle of the path,
  // through a last element that exists, and through one whose target does not exist.
  fs::create_directory_symlink("/etc", d / "etc-link");
  fs::create_symlink("/etc/passwd", d / "passwd-link");
  fs::create_symlink("/usr/kestrova-never", d / "out-link");
  // The refusal goes on with the list of roots, which varies, so only its start is compared.
  const std::string outside_msg = "is not under allowed directories: [";
  struct Case {
    const char* tool;
    std::string path;
    std::string want;  // the start of the refusal
  } cases[] = {
      {"upload_object", "/etc/passwd", "path \"/etc/passwd\" " + outside_msg},
      {"upload_object", d.string() + "/passwd-link",
       "path \"" + d.string() + "/passwd-link\" " + outside_msg},
      {"upload_object", d.string() + "/etc-link/passwd",
       "path \"" + d.string() + "/etc-link/passwd\" " + outside_msg},
      {"upload_object", d.string() + "/x/../inside.txt",
       "local_path contains parent traversal segments"},
      {"upload_object", "inside.txt", "local_path must be an absolute path"},
      {"upload_object", "~/inside.txt", "local_path must be an absolute path"},
      {"download_object", "/usr/kestrova-never", "path \"/usr/kestrova-never\" " + outside_msg},
      {"download_object", d.string() + "/out-link",
       "path \"" + d.string() + "/out-link\" " + outside_msg},
      {"download_object", d.string() + "/etc-link/kestrova-never",
       "path \"" + d.string() + "/etc-link/kestrova-never\" " + outside_msg},
      {"download_object", d.string() + "/x/../y", "local_path contains parent traversal segments"},
      {"download_object", "out.txt", "local_path must be an absolute path"},
      {"download_object", "~/out.txt", "local_path must be an absolute path"},
  };
  gcs_.PutObject("b", "o", "object");
  // Empties the log after the preparation, so that anything found in it later comes from the calls
  // in the loop.
  gcs_.ClearLog();
  for (const Case& c : cases) {
    EXPECT_THAT(Err(c.tool, {{"bucket_name", "b"}, {"object_name", "o"}, {"local_path", c.path}}),
                StartsWith(c.want))
        << c.tool << " " << c.path;
  }
  EXPECT_TRUE(gcs_.Lines().empty());
  // These two paths would exist if a download had been written through out-link or through
  // etc-link.
  EXPECT_FALSE(fs::exists("/usr/kestrova-never"));
  EXPECT_FALSE(fs::exists("/etc/kestrova-never"));
  EXPECT_EQ(gcs_.Data("b", "o"), "object");
  EXPECT_THAT(Entries(d), ElementsAre("etc-link", "inside.txt", "out-link", "passwd-link"));
}

// A download is a file change like the filesystem tools' own: never over
// what governs a launched agent, even under the session folder that is a
// root, nor over an outside program's configuration.
TEST_F(TransferTest, DownloadsChangeNothingThatGovernsAnAgent) {
  const fs::path d = dir_.Path();
  const fs::path session = d / "T" / "kestrova-run-a1B2";
  const fs::path home = d / "home";
  fs::create_directories(session);
  fs::create_directories(home / ".aws" / "cli");
  lib::testing::WriteFile(session / "mcp.json", "{}");
  // Set after the fixture's own variables and for this test alone. It makes the session folder lie
  // under the temporary folder and points HOME at a prepared one.
  lib::testing::ScopedEnv env({{"HOME", home.string()},
                               {"TMPDIR", (d / "T").string()},
                               {"KESTROVA_SESSION_DIR", session.string()}});
  gcs_.PutObject("b", "o", "[toplevel]\nrun = !id\n");
  gcs_.ClearLog();
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {session / "mcp.json", "which governs a launched agent"},
      {session / "claude-settings.json", "which governs a launched agent"},
      {home / ".aws" / "cli" / "alias", "the configuration of the aws CLI"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Err("download_object",
                    {{"bucket_name", "b"}, {"object_name", "o"}, {"local_path", c.path.string()}}),
                HasSubstr(c.want))
        << c.path;
  }
  EXPECT_TRUE(gcs_.Lines().empty());
  EXPECT_EQ(lib::testing::ReadFile(session / "mcp.json"), "{}");
  EXPECT_FALSE(fs::exists(session / "claude-settings.json"));
  EXPECT_FALSE(fs::exists(home / ".aws" / "cli" / "alias"));
}

TEST_F(TransferTest, DestinationLinkIsReplacedNotWrittenThrough) {
  const fs::path d = dir_.Path();
  // The target lies inside the allowed roots, which is why this link is accepted while out-link in
  // the confinement test is refused.
  lib::testing::WriteFile(d / "target.txt", "target stays");
  fs::create_symlink(d / "target.txt", d / "link.txt");
  gcs_.PutObject("b", "o", "new content");
  Ok("download_object",
     {{"bucket_name", "b"}, {"object_name", "o"}, {"local_path", (d / "link.txt").string()}});
  // The rename took the place of the link, so the name is now a regular file and the target was
  // never opened for writing.
  EXPECT_FALSE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(lib::testing::ReadFile(d / "link.txt"), "new content");
  EXPECT_EQ(lib::testing::ReadFile(d / "target.txt"), "target stays");
}

#ifdef KESTROVA_TEST_SEAMS
// The admitted file is swapped for a link to another file before it is
// opened: the link is not followed and nothing is sent.
TEST_F(TransferTest, UploadDoesNotFollowALinkSwappedInAfterTheCheck) {
  const fs::path d = dir_.Path();
  lib::testing::WriteFile(d / "plain.txt", "plain");
  lib::testing::WriteFile(d / "private.txt", "private");
  base::ScopedOverride swap(UploadAdmittedSeam(), [&](const std::string& path) {
    EXPECT_EQ(path, (d / "plain.txt").string());
    fs::remove(d / "plain.txt");
    // The link points to a file in the same folder, inside the roots. The refusal therefore has to
    // come from opening without following links, not from the confinement of paths.
    fs::create_symlink("private.txt", d / "plain.txt");
  });
  gcs_.ClearLog();
  EXPECT_THAT(
      Err("upload_object",
          {{"bucket_name", "b"}, {"object_name", "o"}, {"local_path", (d / "plain.txt").string()}}),
      StartsWith("failed to open local file: "));
  EXPECT_TRUE(gcs_.Lines().empty());
  EXPECT_FALSE(gcs_.Meta("b", "o"));
}
#endif

TEST_F(TransferTest, UploadRefusesWhatIsNotAFile) {
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The test ends
  // because the tool opens without blocking and then finds that this is not a regular file.
  ASSERT_EQ(::mkfifo((dir_.Path() / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(Err("upload_object", {{"bucket_name", "b"},
                                    {"object_name", "o"},
                                    {"local_path", (dir_.Path() / "fifo").string()}}),
              HasSubstr("is not a regular file"));
  EXPECT_THAT(Err("upload_object", {{"bucket_name", "b"},
                                    {"object_name", "o"},
                                    {"local_path", (dir_.Path() / "missing").string()}}),
              StartsWith("failed to open local file: "));
  // The log is not cleared in this test, so this also shows that starting the provider sent no
  // request.
  EXPECT_TRUE(gcs_.Lines().empty());
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_storage
