#include "cli/desktopcommon/asar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"

namespace kestrova::cli::desktopcommon {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

const Error kErrStopWalkingAssets("stop walking Claude Desktop assets");

namespace {

// Reads exactly `n` bytes at `at`: "EOF" when nothing was there, "unexpected
// EOF" when the file ended part way.
Result<std::string> readAt(int fd, uint64_t at, uint64_t n) {
  std::string buf(n, '\0');
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(strerror(errno)));
    }
    if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<uint64_t>(r);
  }
  return buf;
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Every node's members have the types the index format gives them; checked
// once for the whole tree, without recursion, so nesting depth costs heap
// only.
Status checkTypes(const lib::json::Value& root) {
  struct Item {
    const lib::json::Value* node;
    std::string path;
  };
  std::vector<Item> todo{{&root, ""}};
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    const lib::json::Value& n = *it.node;
    if (n.is_null()) continue;
    const std::string where = it.path.empty() ? "root" : "entry " + it.path;
    if (!n.is_object()) return Fail(where + " is not an object");
    auto wrong = [&](const char* key, const char* want) {
      return Fail(fmt::format("{}: {} is not {}", where, key, want));
    };
    if (auto f = n.find("files"); f != n.end() && !f->is_null()) {
      if (!f->is_object()) return wrong("files", "an object");
      for (auto c = f->begin(); c != f->end(); ++c)
        todo.push_back({&c.value(), it.path.empty() ? c.key() : it.path + "/" + c.key()});
    }
    if (auto s = n.find("size"); s != n.end() && !s->is_null() && !s->is_number_integer())
      return wrong("size", "an integer");
    if (auto o = n.find("offset"); o != n.end() && !o->is_null() && !o->is_string())
      return wrong("offset", "a string");
    if (auto u = n.find("unpacked"); u != n.end() && !u->is_null() && !u->is_boolean())
      return wrong("unpacked", "a boolean");
    if (auto l = n.find("link"); l != n.end() && !l->is_null() && !l->is_string())
      return wrong("link", "a string");
  }
  return Ok();
}

const lib::json::Value* filesOf(const lib::json::Value& n) {
  auto f = n.find("files");
  return f != n.end() && f->is_object() ? &*f : nullptr;
}
bool isLink(const lib::json::Value& n) {
  auto l = n.find("link");
  return l != n.end() && l->is_string() && !l->get_ref<const std::string&>().empty();
}
bool isUnpacked(const lib::json::Value& n) {
  auto u = n.find("unpacked");
  return u != n.end() && u->is_boolean() && u->get<bool>();
}

// A name that, joined to a folder, stays in it.
bool safeName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// An open archive with its index; closed when it goes.
struct Archive {
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (fd >= 0) ::close(fd);
  }
  std::string path;
  int fd = -1;
  uint64_t size = 0;
  uint64_t data_start = 0;  // 8 + H
  lib::json::Value root;
};

// Opens the archive and reads its index.
Status openArchive(const std::string& path, Archive& a) {
  a.path = path;
  const int fd = a.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(fsutil::PathError("stat", path, errno));
  a.size = static_cast<uint64_t>(st.st_size);
  auto pre = readAt(fd, 0, 16);
  if (!pre) return Fail(fmt::format("read {} header: {}", path, pre.error().Message()));
  const uint64_t h = le32(*pre, 4);
  const uint64_t j = le32(*pre, 12);
  if (j > kMaxAsarHeaderBytes || a.size < j + 16)
    return Fail(fmt::format("read {} header: implausible header length {}", path, j));
  a.data_start = 8 + h;
  auto text = readAt(fd, 16, j);
  if (!text) return Fail(fmt::format("read {} header: {}", path, text.error().Message()));
  auto root = lib::json::Parse(*text);
  if (!root) return Fail(fmt::format("parse {} header: {}", path, root.error().Message()));
  if (auto ok = checkTypes(*root); !ok)
    return Fail(fmt::format("parse {} header: {}", path, ok.error().Message()));
  a.root = std::move(*root);
  return Ok();
}

// Where a packed member's bytes lie, each term checked against the archive's
// length before it is added, so no sum can wrap.
bool packedSpan(const Archive& a, const lib::json::Value& n, uint64_t* at, uint64_t* len) {
  auto o = n.find("offset");
  if (o == n.end() || !o->is_string()) return false;
  const std::string& text = o->get_ref<const std::string&>();
  if (text.empty() || text.size() > 19) return false;
  uint64_t offset = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    offset = offset * 10 + static_cast<uint64_t>(c - '0');
  }
  int64_t size = 0;
  if (auto s = n.find("size"); s != n.end() && s->is_number_integer()) {
    if (s->is_number_unsigned() && s->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return false;
    size = s->get<int64_t>();
  }
  if (size < 0) return false;
  if (a.data_start > a.size) return false;
  const uint64_t room = a.size - a.data_start;
  if (offset > room || static_cast<uint64_t>(size) > room - offset) return false;
  *at = a.data_start + offset;
  *len = static_cast<uint64_t>(size);
  return true;
}

bool hasJsExtension(std::string_view name) {
  // The extension is what follows the last dot of the last element.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".js";
}

// Walks the folder node at `start` (path `start_path`) depth first, names in
// ascending order, with an explicit stack.
Status walkEntry(const Archive& a, const std::string& unpacked_dir, const std::string& start_path,
                 const lib::json::Value& start, const AssetVisit& visit) {
  const std::string folder = std::filesystem::path(a.path).parent_path().string();
  struct Frame {
    const lib::json::Value* files;
    lib::json::Value::const_iterator next;
    std::string path;
    bool safe;  // every name on the path stays in its folder
  };
  std::vector<Frame> stack;
  const lib::json::Value* top = filesOf(start);
  if (!top) return Ok();
  stack.push_back({top, top->begin(), start_path, true});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.files->end()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.next.key();
    const lib::json::Value& c = f.next.value();
    ++f.next;
    const std::string member = f.path + "/" + name;
    const bool safe = f.safe && safeName(name);
    if (c.is_null() || isLink(c)) continue;
    if (const lib::json::Value* sub = filesOf(c)) {
      stack.push_back({sub, sub->begin(), member, safe});
      continue;
    }
    if (!hasJsExtension(name)) continue;
    std::string bytes;
    if (isUnpacked(c)) {
      if (!safe) return Fail(fmt::format("{}: entry {} lies outside the archive", folder, member));
      ASSIGN_OR_RETURN(bytes, fsutil::ReadRegularFile(unpacked_dir + "/" + member, kMaxAssetBytes));
    } else {
      uint64_t at = 0, len = 0;
      if (!packedSpan(a, c, &at, &len))
        return Fail(fmt::format("{}: entry {} lies outside the archive", folder, member));
      if (len > kMaxAssetBytes)
        return Fail(
            fmt::format("{}: entry {} is larger than {} bytes", folder, member, kMaxAssetBytes));
      auto read = readAt(a.fd, at, len);
      if (!read)
        return Fail(fmt::format("read {} from archive: {}", member, read.error().Message()));
      bytes = std::move(*read);
    }
    RETURN_IF_ERROR(visit(bytes));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadAsarFile(const std::string& archive, std::string_view member,
                                 uint64_t largest) {
  Archive a;
  RETURN_IF_ERROR(openArchive(archive, a));
  const lib::json::Value* node = &a.root;
  size_t from = 0;
  for (;;) {
    const size_t slash = member.find('/', from);
    const std::string name(
        member.substr(from, slash == std::string_view::npos ? slash : slash - from));
    const lib::json::Value* files = filesOf(*node);
    const lib::json::Value* child = nullptr;
    if (files) {
      auto it = files->find(name);
      if (it != files->end() && !it->is_null()) child = &*it;
    }
    if (!child) return Fail(fmt::format("{} has no {}", archive, member));
    node = child;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (filesOf(*node) || isLink(*node) || isUnpacked(*node))
    return Fail(fmt::format("{}: {} is not a packed file", archive, member));
  uint64_t at = 0, len = 0;
  if (!packedSpan(a, *node, &at, &len))
    return Fail(fmt::format("{}: entry {} lies outside the archive", archive, member));
  if (len > largest)
    return Fail(fmt::format("{}: {} is larger than {} bytes", archive, member, largest));
  auto bytes = readAt(a.fd, at, len);
  if (!bytes)
    return Fail(fmt::format("read {} from {}: {}", member, archive, bytes.error().Message()));
  return std::move(*bytes);
}

Status WalkClaudeDesktopAssetsArchive(const std::string& archive, const AssetVisit& visit) {
  Archive a;
  RETURN_IF_ERROR(openArchive(archive, a));
  const lib::json::Value* node = &a.root;
  for (const char* name : {"assets", "v1"}) {
    const lib::json::Value* files = filesOf(*node);
    auto it = files ? files->find(name) : lib::json::Value::const_iterator();
    if (!files || it == files->end() || !filesOf(*it))
      return Fail(fmt::format("{} has no {} directory", archive, "assets/v1"));
    node = &*it;
  }
  return walkEntry(a, archive + ".unpacked", "assets/v1", *node, visit);
}

}  // namespace kestrova::cli::desktopcommon
