// Helpers for tests: a fresh temporary folder per test, a fake clock, scoped
// environment variables, a one-shot notification, and the paths of the
// source and build trees. (Assertions over Result: status_matchers.h.)
//
//   TempDir dir;                       // removed at the end of the scope
//   WriteFile(dir.Path() / "a.toml", "x = 1");
//
// The test main (testing_main.cc) gives every test binary its own HOME and
// KESTROVA_MASTER_KEY_FILE under a temporary folder, so no test reads the
// machine's own state.
#ifndef KESTROVA_LIB_TESTING_TESTING_H_
#define KESTROVA_LIB_TESTING_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"

namespace kestrova::lib::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

// Source tree root and build tree root of this build.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// A clock whose time moves only when told. Sleep returns once Advance has
// moved time past the sleeper's wake time (or its context ends).
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::WallTime start = base::WallTime(std::chrono::seconds(1767225600)));
  base::WallTime Now() const override;
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override;
  void Advance(std::chrono::nanoseconds d);
  // Number of threads blocked in Sleep right now.
  int Sleepers() const;
  // Waits (real time, up to 5 s) until at least n threads sleep.
  bool WaitForSleepers(int n) const;
  // Sleep calls begun so far, and a wait (real time, up to 5 s) until at
  // least n have begun: a test that advances time waits for the sleeper's
  // next call, so it never advances while the sleeper is still busy.
  int SleepCount() const;
  bool WaitForSleepCount(int n) const;
  // The length of every Sleep begun, in call order. A sleep's wake time is
  // fixed in the same step that records it, so an Advance after
  // WaitForSleepCount always counts for that sleep.
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::WallTime now_;
  mutable int sleepers_ = 0;
  mutable int sleep_count_ = 0;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// Sets (a value) or unsets (nullopt) process environment variables for the
// scope and restores what was there before. Not thread-safe, as setenv is
// not: use it before the code under test starts threads.
//
//   ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", std::nullopt}});
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// What a shell command printed on standard output, and its wait status
// (as pclose gives it; -1 when it could not be run).
struct CommandRun {
  std::string out;
  int status = -1;
};
CommandRun RunCommand(const std::string& shell_command);

// The Debian packages holding the shared libraries `binary` links directly
// (its NEEDED entries, found where the loader finds them), sorted, each
// once; a library no package holds is listed as "?<soname>".
std::vector<std::string> LinkedDebianPackages(const std::filesystem::path& binary);

// A loopback TCP port that is bound but never listens: connecting to it is
// refused for as long as the object lives, and no one else can take it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A one-shot event between threads: Notify once, wait from any thread.
class Notification {
 public:
  void Notify();
  bool HasBeenNotified() const;
  // Waits up to `timeout` (real time); false when it passed unnotified.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace kestrova::lib::testing

#endif  // KESTROVA_LIB_TESTING_TESTING_H_
