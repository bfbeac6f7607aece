/*
 * Reads facts about processes from a tree laid out like /proc under `root_`. Stat and List share
 * one parser, statWithBoot, which combines a process's stat line with the boot time to get a
 * wall-clock start; when the boot time can't be read, that start is left out and the rest still
 * succeeds. Environ and Cmdline read a whole file and split it at NUL bytes, while Exe follows a
 * link. Nothing is cached, so results are snapshots, and a process may end between any two calls.
 */
#include "lib/proc/procfs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "lib/proc/fd.h"

namespace kestrova::lib::proc {
namespace {

using base::Fail;

// NUL ends an entry rather than separating two: "a\0\0b\0" gives "a", "" and "b", with no empty
// entry after the last NUL. Empty data gives an empty list.
std::vector<std::string> SplitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    // A last entry without its NUL is kept as it is.
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The whole text must be the number: "", " 12", "12a" and values too large for T all fail. `out`
// may have been written even then, as with "12a", so use it only on success.
template <typename T>
bool ParseNum(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Boot time in seconds since the epoch, from the "btime" line of stat.
Result<int64_t> BootTime(const std::filesystem::path& root) {
  UniqueFd fd(::open((root / "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + (root / "stat").string(), errno));
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) data.append(buf, n);
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this search text.
  size_t at = data.find("\nbtime ");
  if (at == std::string::npos) return Fail("no btime in " + (root / "stat").string());
  at += 7;
  size_t end = data.find('\n', at);
  int64_t v;
  // If no newline follows, `end` is npos and the length stays huge, which substr cuts to the rest
  // of the data.
  if (!ParseNum(std::string_view(data).substr(at, end - at), v)) {
    return Fail("bad btime in " + (root / "stat").string());
  }
  return v;
}

}  // namespace

Result<std::string> ProcReader::readFile(pid_t pid, const char* name) const {
  std::filesystem::path path = root_ / std::to_string(pid) / name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path.string(), errno));
  std::string data;
  char buf[8192];
  // Files in /proc usually report size 0, so the length can't be asked for beforehand and reading
  // goes on until end of file.
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + path.string(), errno));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<ProcStat> ProcReader::Stat(pid_t pid) const {
  auto boot = BootTime(root_);
  return statWithBoot(pid, boot ? std::optional<int64_t>(*boot) : std::nullopt);
}

Result<ProcStat> ProcReader::statWithBoot(pid_t pid, std::optional<int64_t> boot) const {
  ASSIGN_OR_RETURN(std::string data, readFile(pid, "stat"));
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": comm may hold blanks and ')', so it ends at
  // the last ')'.
  size_t open = data.find('(');
  size_t close = data.rfind(')');
  auto bad = [&] { return Fail("malformed stat of process " + std::to_string(pid)); };
  if (open == std::string::npos || close == std::string::npos || close < open) return bad();
  ProcStat st;
  // Stops one short of the parenthesis to drop the blank: in "42 (sh)" `open` is 3 and "42" is
  // parsed. With `open` at 0 the text is empty and ParseNum refuses it.
  if (!ParseNum(std::string_view(data).substr(0, open > 0 ? open - 1 : 0), st.pid)) return bad();
  // For "42 (a) b) S" the parentheses are at 3 and 8, so the name is "a) b".
  st.comm = data.substr(open + 1, close - open - 1);
  // These views point into `data`, so they must not outlive this call.
  std::vector<std::string_view> fields;  // fields from "state" on
  std::string_view rest = std::string_view(data).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  // state is field 3 of the file, starttime field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return bad();
  st.state = fields[0][0];
  if (!ParseNum(fields[1], st.ppid) || !ParseNum(fields[2], st.pgid) ||
      !ParseNum(fields[3], st.sid) || !ParseNum(fields[19], st.start_ticks)) {
    return bad();
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  if (boot) {
    // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second
    // give 123450000 microseconds.
    auto since_boot =
        std::chrono::microseconds(static_cast<int64_t>(st.start_ticks) * 1000000 / hz);
    st.start_time = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + since_boot;
  }
  return st;
}

Result<std::string> ProcReader::Exe(pid_t pid) const {
  std::filesystem::path path = root_ / std::to_string(pid) / "exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink " + path.string(), errno));
  // readlink adds no NUL and returns the length, so the buffer is cut to it.
  buf.resize(n);
  return buf;
}

Result<std::vector<std::string>> ProcReader::Environ(pid_t pid) const {
  ASSIGN_OR_RETURN(std::string data, readFile(pid, "environ"));
  return SplitNul(data);
}

Result<std::vector<std::string>> ProcReader::Cmdline(pid_t pid) const {
  ASSIGN_OR_RETURN(std::string data, readFile(pid, "cmdline"));
  return SplitNul(data);
}

Result<std::vector<ProcStat>> ProcReader::List() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return Fail("list " + root_.string() + ": " + ec.message());
  // The boot time is read once for the whole table, not once a process.
  auto boot_time = BootTime(root_);
  std::optional<int64_t> boot = boot_time ? std::optional<int64_t>(*boot_time) : std::nullopt;
  std::vector<ProcStat> out;
  for (const auto& entry : it) {
    pid_t pid;
    // Skips entries that are no process, such as "stat" or "self".
    if (!ParseNum(entry.path().filename().string(), pid)) continue;
    // A process may end between the listing and the read.
    if (auto st = statWithBoot(pid, boot)) out.push_back(std::move(*st));
  }
  // Directory order is not specified; sorting makes the result ascend by pid.
  std::ranges::sort(out, {}, &ProcStat::pid);
  return out;
}

}  // namespace kestrova::lib::proc
