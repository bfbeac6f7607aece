/*
 * Appends stamped records to a log file under the user's home and reads back its end. Write trims
 * and cuts the text, then either counts it as a repeat or passes it through flushRepeats and
 * writeRecord, which rotates first when the line would not fit. The private helpers take no lock:
 * Write and Close already hold mu_, and OpenNamed calls them before any other thread can have the
 * Writer.
 */
#include "internal/guilog/guilog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/platform/system.h"

namespace kestrova::guilog {

using lib::base::Fail;
using lib::base::Ok;
namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so ReadTail builds its error before it closes the
// descriptor, which could change errno.
Error Errno(std::string_view op, std::string_view path) {
  return fsutil::PathError(op, path, errno);
}

Error Wrapf(const Error& cause, std::string action) { return Error::Wrap(cause, action); }

// A limit below 1 means no limit. Otherwise text[cut] is the first byte to be dropped, and while
// it is a UTF-8 continuation byte the cut moves back to the start of that character. With limit
// 8192 and a two-byte character at 8191 and 8192, the cut becomes 8191. The marker comes on top of
// the limit.
std::string TruncateRecord(const std::string& text, int64_t limit) {
  if (limit < 1 || static_cast<size_t>(limit) >= text.size()) return text;
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… [truncated, {} bytes total]", text.substr(0, cut), text.size());
}

// A file that does not exist counts as empty text, so Tail works before the first rotation and
// before the first log.
Result<std::string> ReadTail(const std::string& path, int64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Wrapf(Errno("open", path), "open " + path));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Wrapf(Errno("stat", path), "stat " + path);
    ::close(fd);
    return Fail(e);
  }
  bool partial = st.st_size > n;
  if (partial && ::lseek(fd, st.st_size - n, SEEK_SET) < 0) {
    Error e = Wrapf(Errno("seek", path), "seek " + path);
    ::close(fd);
    return Fail(e);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; this is no failure, so the read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Error e = Wrapf(Errno("read", path), "read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  // Reading began inside the file, so the text up to the first line feed is taken as a broken line
  // and dropped. Without any line feed nothing whole is left.
  if (partial) {
    size_t nl = out.find('\n');
    out = nl == std::string::npos ? std::string() : out.substr(nl + 1);
  }
  return out;
}

}  // namespace

Result<std::string> Dir() {
  auto home = lib::platform::Home();
  if (!home) return Fail(Wrapf(home.error(), "locate home directory"));
  return (fs::path(*home) / "Library" / "Logs" / "Kestrova").string();
}

Result<std::string> Path() {
  ASSIGN_OR_RETURN(std::string dir, Dir());
  return (fs::path(dir) / "gui.log").string();
}

// rotatedPath_ reads the member path_, not the moved-from parameter. This works because path_ is
// declared before it in the class and so is initialised first.
Writer::Writer(std::string path, std::string source)
    : path_(std::move(path)),
      rotatedPath_(path_ + ".1"),
      source_(source.empty() ? "kestrova-gui" : std::move(source)),
      now_([] { return lib::base::SystemClock().Now(); }) {}

// Only closes the descriptor. A pending repeat count is written by Close, so call that first.
Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::SetClockForTesting(std::function<lib::base::WallTime()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// With maxBytes_ at 1048576 the half is 524288, so 8192 applies; the half would matter only for a
// much smaller file limit.
int64_t Writer::recordLimit() const { return std::min<int64_t>(maxBytes_ / 2, 8192); }

// Sets fd_ and size_ together. size_ starts from the bytes already in the file, since O_APPEND
// adds to them. After a failure fd_ is -1, which makes writeRecord refuse.
Status Writer::openFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fd_ = -1;
    size_ = 0;
    return Fail(Wrapf(Errno("open", path_), "open log file " + path_));
  }
  fd_ = fd;
  struct stat st;
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return Ok();
}

// The order is close, rename, open: the descriptor would otherwise follow the renamed file and new
// records would land in the old copy.
Status Writer::rotate() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(Wrapf(Errno("close", path_), "close log before rotation"));
  }
  std::string target =
      rotatedPath_.empty() ? (fs::path(path_).parent_path() / "gui.log.1").string() : rotatedPath_;
  // rename replaces an earlier rotated copy, so one old file is kept. ENOENT is accepted because a
  // log that has been removed needs no moving; openFile then creates a new one.
  if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    Error rename_err(fmt::format("rename {} {}: {}", path_, target, strerror(errno)));
    // The old file is opened again so that later records still have somewhere to go, but the
    // failed rotation is reported all the same.
    if (auto reopen = openFile(); !reopen) {
      return Fail(Error::WithCauses(fmt::format("rotate log: {} (and reopen failed: {})",
                                                rename_err.Message(), reopen.error().Message()),
                                    {rename_err}));
    }
    return Fail(Wrapf(rename_err, "rotate log"));
  }
  return openFile();
}

Status Writer::writeRecord(const std::string& text) {
  if (fd_ < 0) return Fail("guilog: log file is not open");
  std::string line = lib::base::FormatRFC3339Milli(now_(), lib::base::TimeZone::Local());
  line += ' ';
  line += text;
  line += '\n';
  // The sum includes stamp, blank and line feed. A line that ends exactly at maxBytes_ stays in
  // this file; 1048500 + 100 = 1048600 goes past it and rotates first.
  if (size_ + static_cast<int64_t>(line.size()) > maxBytes_) RETURN_IF_ERROR(rotate());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Part of the line may already be in the file, so those bytes are counted to keep size_ in
      // step with it.
      size_ += static_cast<int64_t>(off);
      return Fail(Wrapf(Errno("write", path_), "write log record"));
    }
    off += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(off);
  return Ok();
}

Status Writer::flushRepeats() {
  if (repeats_ == 0) return Ok();
  int64_t n = repeats_;
  // Cleared before the write, so a count that fails to be written is not reported again by the
  // next call.
  repeats_ = 0;
  return writeRecord(
      fmt::format("{}: last message repeated {} {}", source_, n, n == 1 ? "time" : "times"));
}

Result<size_t> Writer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("guilog: write to closed log");
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n'))
    trimmed.remove_suffix(1);
  std::string record = TruncateRecord(std::string(trimmed), recordLimit());
  if (record.empty()) return data.size();
  // The comparison comes after trimming and cutting, so "same" and "same\n" are repeats of each
  // other. Empty records returned earlier and do not break a run.
  if (record == lastRecord_) {
    ++repeats_;
    return data.size();
  }
  RETURN_IF_ERROR(flushRepeats());
  RETURN_IF_ERROR(writeRecord(record));
  // Set only once the record is in the file; a record that failed is therefore written, not
  // counted, when it is sent again.
  lastRecord_ = std::move(record);
  return data.size();
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  // Set before anything can fail, so a second call returns Ok even if this one reports an error.
  // The file is closed after a failed flush too, and the flush error takes precedence.
  closed_ = true;
  if (fd_ < 0) return Ok();
  Status flushed = flushRepeats();
  int rc = ::close(fd_);
  fd_ = -1;
  if (!flushed) return flushed;
  if (rc != 0) return Fail(Errno("close", path_));
  return Ok();
}

Result<std::unique_ptr<Writer>> OpenNamed(std::string_view name, std::string_view source) {
  // "logs/gui.log" has the file name "gui.log", which differs, so it is refused. The empty name
  // equals its own file name and needs the separate test.
  if (name.empty() || fs::path(name).filename().string() != name) {
    return Fail(fmt::format("log file name {} must be a bare file name", lib::base::Quote(name)));
  }
  ASSIGN_OR_RETURN(std::string dir, Dir());
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create log directory " + dir);
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<Writer> w(new Writer((fs::path(dir) / name).string(), std::string(source)));
  RETURN_IF_ERROR(w->openFile());
  if (w->size_ >= w->maxBytes_) {
    if (auto st = w->rotate(); !st) {
      (void)w->Close();
      return Fail(st.error());
    }
  }
  return w;
}

Result<std::string> Tail(int64_t n) {
  n = std::max<int64_t>(n, 0);  // a negative count would cut past the text's start
  ASSIGN_OR_RETURN(std::string dir, Dir());
  std::string joined;
  for (const char* name : {"gui.log.1", "gui.log"}) {
    // Each file is asked for the full n bytes, because the newer one may hold fewer. The older
    // file comes first to keep the records in order.
    ASSIGN_OR_RETURN(std::string part, ReadTail((fs::path(dir) / name).string(), n));
    joined += part;
  }
  // Two parts of up to n bytes each can join to 2n, so the text is cut again and the first,
  // possibly broken, line dropped.
  if (static_cast<int64_t>(joined.size()) > n) {
    joined = joined.substr(joined.size() - static_cast<size_t>(n));
    size_t nl = joined.find('\n');
    joined = nl == std::string::npos ? std::string() : joined.substr(nl + 1);
  }
  return joined;
}

}  // namespace kestrova::guilog
