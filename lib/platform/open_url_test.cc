/*
 * Tests the opener with a real child process: a shell script named xdg-open, placed in a temporary
 * folder that is put on PATH through the environment seam. The script reports what it received
 * through a file and then blocks on a FIFO, so the test can check the arguments and streams as
 * well as that OpenURL does not wait for the child. The last test swaps out the whole opener and
 * starts no process.
 */
#include "lib/platform/open_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/platform/system.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The execute bit is needed for the script to count as a program in the PATH lookup.
void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, body);
  fs::permissions(path, fs::perms::owner_all);
}

// PATH as the program sees it, through the environment seam; the rest of the
// environment is the real one.
ScopedOverride<LookupEnvFunc> WithPath(std::string path) {
  return ScopedOverride(LookupEnvSeam(),
                        [path](std::string_view name) -> std::optional<std::string> {
                          if (name == "PATH") return path;
                          // Copied into a string because a string_view need not end in NUL, which
                          // getenv requires.
                          const char* v = getenv(std::string(name).c_str());
                          if (v == nullptr) return std::nullopt;
                          return std::string(v);
                        });
}

// Waits (up to 10 s) for a file to appear with a complete last line.
bool WaitForFile(const fs::path& p) {
  // 1000 rounds of 10 ms each give the 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) {
      std::string s = ReadFile(p);
      if (!s.empty() && s.back() == '\n') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OpenURL, RunsXdgOpenWithTheUrlAsOneArgumentAndReturnsAtOnce) {
  TempDir dir;
  const fs::path bin = dir.Path() / "bin";
  fs::create_directory(bin);
  const fs::path out = dir.Path() / "record";
  const fs::path fifo = dir.Path() / "release";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Records its arguments and where its standard streams lead, then blocks
  // until the test lets it go: OpenURL must not wait for it.
  WriteScript(bin / "xdg-open", fmt::format(R"sh(#!/bin/sh
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
{{
  echo "argc=$#"
  printf 'arg=%s\n' "$@"
  echo "stdin=$in"
  echo "stdout=$out"
  echo "done"
}} > '{0}.tmp'
mv '{0}.tmp' '{0}'
cat '{1}' > /dev/null
)sh",
                                            out.string(), fifo.string()));

  // The space, ";" and "$(...)" would be split or run if a shell saw the URL, leaving more than
  // one argument or a file named pwned.
  const std::string url = "https://id.kestrova.localhost/authorize?a=1&b=two words;$(touch pwned)";
  // Starts with a relative entry and an empty one, neither of which may keep the lookup from
  // reaching bin.
  auto path = WithPath("relative/bin::" + bin.string() + ":/usr/bin:/bin");
  // Run on another thread so that a call which waits for the child shows up as a timeout in
  // wait_for.
  auto started = std::async(std::launch::async, [&] { return OpenURL(url); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto st = started.get();
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  // The script writes to a .tmp file and renames it, so the record appears under this name only
  // when complete.
  ASSERT_TRUE(WaitForFile(out));
  const std::string rec = ReadFile(out);
  EXPECT_EQ(rec, fmt::format("argc=1\narg={}\nstdin=/dev/null\nstdout=/dev/null\ndone\n", url));
  EXPECT_FALSE(fs::exists("pwned"));
  // Opening a FIFO for writing blocks until a reader has it open, so this also waits for the
  // script's cat. The close then gives cat its end of file.
  int fd = open(fifo.c_str(), O_WRONLY);  // lets the fake end
  ASSERT_GE(fd, 0);
  close(fd);
}

TEST(OpenURL, Refusals) {
  TempDir dir;
  const fs::path bin = dir.Path() / "bin";
  fs::create_directory(bin);
  // Present but not executable: not a candidate.
  WriteFile(bin / "xdg-open", "#!/bin/sh\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.Path() / "dirbin");
  fs::create_directory(dir.Path() / "dirbin" / "xdg-open");  // a folder: not a candidate
  // Holds only these two folders, so an xdg-open installed on the machine is not found.
  auto path = WithPath(bin.string() + ":" + (dir.Path() / "dirbin").string());

  struct Case {
    const char* name;
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"no opener", "https://example.test/",
       "exec: \"xdg-open\": executable file not found in $PATH"},
      {"empty", "", "open URL: empty URL"},
      {"option-like", "--manual", "open URL \"--manual\": not a URL"},
  };
  // The empty and option-like URLs are refused before the lookup, so their own messages appear
  // although PATH has no opener.
  for (const Case& c : cases) {
    auto st = OpenURL(c.url);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST(OpenURL, SeamIsReplaceable) {
  std::vector<std::string> opened;
  {
    // opened is declared outside this scope because the lambda refers to it and it is checked
    // after the override ends.
    ScopedOverride fake(OpenURLSeam(), [&](std::string_view url) {
      opened.emplace_back(url);
      return base::Ok();
    });
    ASSERT_TRUE(OpenURL("https://a.test/").has_value());
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://a.test/"});
}

}  // namespace
}  // namespace kestrova::lib::platform
