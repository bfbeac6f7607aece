/*
 * Gives tests real operating-system state that destructors put back: a folder on disk, environment
 * variables, a bound socket. FakeClock and Notification share one pattern, a value guarded by a
 * mutex plus a condition variable; whoever changes the value notifies all waiters, and each waiter
 * rechecks its own predicate. In FakeClock the same condition variable carries news both ways,
 * telling the test that a sleeper arrived and telling sleepers that time moved.
 * LinkedDebianPackages runs a shell script through RunCommand and splits what it printed into
 * lines.
 */
#include "lib/testing/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace kestrova::lib::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the template has to be a writable string, and path_ is
  // taken from it only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The filesystem calls report through ec instead of throwing, because an exception that leaves a
  // destructor ends the process.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open leaves the stream in a failed state, so this one test covers both the open and
  // the write.
  if (!out) throw std::runtime_error("write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened inserts nothing, so a missing file and an empty one both come
  // back as "".
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path SourceDir() { return KESTROVA_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return KESTROVA_BINARY_DIR; }

FakeClock::FakeClock(base::WallTime start) : now_(start) {}

base::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

base::Status FakeClock::Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
  // Registered before taking the lock: on an ended context it runs at once.
  auto reg = ctx.OnDone([this] {
    // Taking the mutex before notifying keeps the wake-up from falling between a sleeper's check
    // of ctx.Done() and its block, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The wake time comes from now_ under the same lock that counts the sleep, so no Advance can
  // slip in between.
  auto wake = now_ + std::chrono::duration_cast<base::WallTime::duration>(d);
  ++sleepers_;
  ++sleep_count_;
  sleeps_.push_back(d);
  // Wakes tests blocked in WaitForSleepers or WaitForSleepCount, which wait on this same variable.
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= wake || ctx.Done(); });
  --sleepers_;
  // Time wins over the context: if both have ended, the sleep succeeds. Err() is read only when
  // the wait ended because the context was done.
  if (now_ < wake) return base::Fail(*ctx.Err());
  return base::Ok();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
  // Sleepers have different wake times, so all of them must recheck.
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

int FakeClock::SleepCount() const {
  std::lock_guard lock(mu_);
  return sleep_count_;
}

bool FakeClock::WaitForSleepCount(int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleep_count_ >= n; });
}

bool FakeClock::WaitForSleepers(int n) const {
  std::unique_lock lock(mu_);
  // Unlike sleep_count_, this number falls again. A sleeper whose time has come still counts until
  // it has retaken the mutex, so a test that advances repeatedly should wait on the count of
  // sleeps begun.
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleepers_ >= n; });
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) Set(name, value);
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  // Only the first change of a name saves the old value. With A=1 outside, Set(A, 2) then Set(A,
  // 3) still restores 1.
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    // The value is copied because a later setenv may invalidate the pointer getenv returned;
    // nullopt records that the name was unset.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void Notification::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

bool Notification::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return notified_; });
}

CommandRun RunCommand(const std::string& shell_command) {
  CommandRun r;
  FILE* p = ::popen(shell_command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // This is a wait status, not an exit code: on Linux a command that exits with 3 gives 768, which
  // WEXITSTATUS turns back into 3.
  r.status = ::pclose(p);
  return r;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which asks the kernel to pick a free one; getsockname
  // then reads back its choice.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind a loopback port";
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LinkedDebianPackages(const std::filesystem::path& binary) {
  // dpkg knows a library by the path it installed, which on a merged /usr
  // may be the /lib or the /usr/lib spelling of where the loader found it.
  const std::string script =
      "b='" + binary.string() +
      "'; for so in $(readelf -d \"$b\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'); do "
      "p=$(ldd \"$b\" | awk -v s=\"$so\" '$1==s && $3 ~ /^\\// {print $3}'); "
      "[ -z \"$p\" ] && p=$(ldd \"$b\" | awk -v s=\"$so\" '$1 ~ (\"/\" s \"$\") {print $1}'); "
      "r=$(realpath \"$p\" 2>/dev/null); pkg=; "
      "for c in \"$p\" \"$r\" \"${r#/usr}\" \"/usr$r\"; do [ -n \"$c\" ] || continue; "
      "pkg=$(dpkg -S \"$c\" 2>/dev/null | head -1 | cut -d: -f1); [ -n \"$pkg\" ] && break; done; "
      "echo \"${pkg:-?$so}\"; done | sort -u";
  // The quoted 'EOS' keeps the outer shell from expanding the script's own $ and quotes, so bash
  // receives the text unchanged.
  CommandRun run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Empty lines are skipped, and text after the last newline is ignored; the script's echo ends
    // each name with one.
    if (nl > start) out.push_back(run.out.substr(start, nl - start));
  }
  return out;
}

}  // namespace kestrova::lib::testing
