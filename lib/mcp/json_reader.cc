/*
 * Turns a JSON text into a Json value with one forward cursor and explicit stacks instead of
 * recursion. ReadJson builds a Reader, whose Read loop pushes each finished scalar onto a value
 * stack and each member name onto a key stack, while a frame marks where every open container
 * began. At a closing bracket Close folds the members on top of the stacks into one value, which
 * then counts as a member of the container around it. Helpers report failure by returning false
 * with error_ set, and Read turns that into an error carrying the cursor's offset. The stacks are
 * shared by all readers on a thread.
 */
#include "lib/mcp/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp::internal {

namespace {

using base::Fail;
using base::Result;

// Objects with more members than this find duplicate names through a hash
// table; smaller ones by a scan, which is cheaper there.
constexpr size_t kScanMembers = 16;

// A container being read: its members so far sit at the end of the shared
// value and key stacks, from `first` on.
struct Frame {
  // Decides which closing bracket is expected and whether each member must start with a name.
  bool object;
  size_t first;
};

// Serves one read: the cursor starts at the text's beginning and is not rewound. It points into
// the caller's text, which must outlive it, and two readers must not be interleaved on one thread
// because they would share the stacks.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Each turn of the outer loop starts one value, with its name first when the innermost frame is
  // an object. The inner loop then deals with what may follow a finished value, and goes back to
  // the outer one only after a comma.
  Result<Json> Read() {
    // A read that failed midway leaves its members behind, so the stacks are emptied here rather
    // than at the end.
    values_.clear();
    keys_.clear();
    frames_.clear();
    // A byte order mark is skipped, as nlohmann's reader does.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipSpace();
    for (;;) {
      // A value, in an array or object or at the top.
      if (!frames_.empty() && frames_.back().object) {
        if (p_ == end_ || *p_ != '"') return Error("expected a member name");
        ++p_;
        keys_.emplace_back();
        if (!ReadString(keys_.back())) return Error(error_);
        SkipSpace();
        if (p_ == end_ || *p_ != ':') return Error("expected ':' after a member name");
        ++p_;
        SkipSpace();
      }
      if (p_ == end_) return Error("unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        // Checked before the push, so exactly kMaxJsonDepth containers may be open at once and the
        // next bracket is refused.
        if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
          return Error(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
        }
        ++p_;
        frames_.push_back({.object = c == '{', .first = values_.size()});
        SkipSpace();
        // An empty container has to be closed here, since the outer loop insists on a member and
        // would reject the bracket.
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          if (!Close()) return Error(error_);
        } else {
          continue;
        }
      } else {
        // The slot is filled in place; ReadScalar must not push onto values_, as growth would
        // leave its reference dangling.
        values_.emplace_back();
        if (!ReadScalar(values_.back())) return Error(error_);
      }
      // After a value: a separator, the end of containers, or the end.
      for (;;) {
        SkipSpace();
        if (frames_.empty()) {
          if (p_ != end_) return Error("unexpected content after the value");
          return std::move(values_.back());
        }
        if (p_ == end_) return Error("unexpected end of input");
        const bool object = frames_.back().object;
        if (*p_ == ',') {
          ++p_;
          SkipSpace();
          // The outer loop now demands another member, which is how a trailing comma is refused:
          // "[1,]" fails at offset 3, on the bracket.
          break;
        }
        if (*p_ != (object ? '}' : ']')) {
          return Error(object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        ++p_;
        // The closed container is itself a finished value, so the loop goes round again: in
        // "[[1]]" the second bracket is handled by the next turn.
        if (!Close()) return Error(error_);
      }
    }
  }

  // Lets go of the stacks' room after an unusually large text.
  void Trim() {
    constexpr size_t kKeep = 1024;
    // Swapping with an empty vector gives the memory back, where clear() would keep it. The limit
    // counts elements, not bytes.
    if (values_.capacity() > kKeep) std::vector<Json>().swap(values_);
    if (keys_.capacity() > kKeep) std::vector<std::string>().swap(keys_);
    if (frames_.capacity() > kKeep) std::vector<Frame>().swap(frames_);
  }

 private:
  std::unexpected<base::Error> Error(std::string_view what) {
    return Fail(fmt::format("invalid JSON: {} at offset {}", what, p_ - begin_));
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Ends the innermost container: its members become one value.
  bool Close() {
    // For {"a":[1,2],"b":3} the inner close replaces 1 and 2 by one array, so the outer close
    // finds two values, the array and 3, beside the keys "a" and "b".
    Frame f = frames_.back();
    frames_.pop_back();
    size_t n = values_.size() - f.first;
    Json out;
    if (f.object) {
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      // The map's own insert scans for duplicates; the vector under it does not.
      auto& list = static_cast<Json::object_t::Container&>(members);
      // Besides saving allocations, this keeps the string views in `seen` valid: a reallocation
      // would move the keys they point into.
      list.reserve(n);
      // Nested objects have already removed their own keys, so the last n belong to this object,
      // in step with its values.
      size_t key0 = keys_.size() - n;
      if (n <= kScanMembers) {
        for (size_t i = 0; i < n; ++i) {
          std::string& key = keys_[key0 + i];
          Json& value = values_[f.first + i];
          auto dup =
              std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.first == key; });
          if (dup != list.end()) {
            // Only the value is replaced, so {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            dup->second = std::move(value);
          } else {
            list.emplace_back(std::move(key), std::move(value));
          }
        }
      } else {
        std::unordered_map<std::string_view, size_t> seen;
        seen.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          std::string& key = keys_[key0 + i];
          // Maps a name to its position in `list`, which falls behind i once a duplicate has been
          // met.
          auto [it, fresh] = seen.try_emplace(key, list.size());
          if (fresh) {
            list.emplace_back(std::move(key), std::move(values_[f.first + i]));
            // The view must name the moved key: keys of 15 bytes or fewer
            // live inside the string that moved.
            auto node = seen.extract(it);
            node.key() = list.back().first;
            seen.insert(std::move(node));
          } else {
            list[it->second].second = std::move(values_[f.first + i]);
          }
        }
      }
      keys_.resize(key0);
    } else {
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) items.push_back(std::move(values_[f.first + i]));
    }
    // Drops the moved-from members, so the container lands at index f.first, where the enclosing
    // frame expects its next member.
    values_.resize(f.first);
    values_.push_back(std::move(out));
    return true;
  }

  // Matches just the word's own bytes; in "truex" the literal is taken and the caller then rejects
  // the "x".
  bool Literal(std::string_view word, Json value, Json& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      error_ = "invalid literal";
      return false;
    }
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool ReadScalar(Json& out) {
    switch (*p_) {
      case '"': {
        ++p_;
        std::string s;
        if (!ReadString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return Literal("true", true, out);
      case 'f': return Literal("false", false, out);
      case 'n': return Literal("null", nullptr, out);
      default: return ReadNumber(out);
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar first and converts afterwards, because the conversion functions accept
  // forms that JSON forbids, such as leading zeros.
  bool ReadNumber(Json& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !IsDigit(*p_)) {
      error_ = "invalid character looking for a value";
      return false;
    }
    // A leading zero stands alone: in "[01]" the number ends after 0, and Read then fails on the 1
    // at offset 2.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) {
        error_ = "invalid number";
        return false;
      }
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) {
        error_ = "invalid number";
        return false;
      }
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (integral) {
      // An integer that does not fit falls through to the double below: 18446744073709551615 stays
      // a uint64_t, while 18446744073709551616 becomes a double.
      if (negative) {
        int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    // strtod as nlohmann's reader uses, on a terminated copy.
    std::string text(start, p_);
    double d = std::strtod(text.c_str(), nullptr);
    // Overflow such as 1e400 gives infinity, which JSON cannot express; a value too small to
    // represent is still finite and passes.
    if (!std::isfinite(d)) {
      error_ = "number out of range";
      return false;
    }
    out = d;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves the cursor only when all four digits are good, so an error offset points at the first
  // digit. On failure `out` may be unset or partial.
  bool ReadHex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(p_[i]);
      if (h < 0) return false;
      out = out << 4 | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which ReadString ensures. For
  // example 0xE9 takes two bytes: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
  static void AppendUtf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads a string's body after its opening quote.
  bool ReadString(std::string& s) {
    // Each turn copies a run of plain ASCII in one append, then handles the single byte that
    // stopped it: the closing quote, an error, a UTF-8 sequence or an escape.
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, p_);
      if (p_ == end_) {
        error_ = "unterminated string";
        return false;
      }
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) {
        error_ = "control character in string";
        return false;
      }
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                      static_cast<size_t>(end_ - p_));
        if (n == 0) {
          error_ = "invalid UTF-8 in string";
          return false;
        }
        s.append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) {
        error_ = "unterminated string";
        return false;
      }
      char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!ReadHex4(cp)) {
            error_ = "invalid \\u escape";
            return false;
          }
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            error_ = "lone low surrogate";
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u' || (p_ += 2, !ReadHex4(lo)) ||
                lo < 0xDC00 || lo > 0xDFFF) {
              error_ = "high surrogate without a low one";
              return false;
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(s, cp);
          break;
        }
        default: error_ = "invalid escape"; return false;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Set by a helper just before it returns false; Read adds the offset.
  std::string error_;
  // Reused by every read on this thread, so their capacity stays.
  static thread_local std::vector<Json> values_;
  static thread_local std::vector<std::string> keys_;
  static thread_local std::vector<Frame> frames_;
};

thread_local std::vector<Json> Reader::values_;
thread_local std::vector<std::string> Reader::keys_;
thread_local std::vector<Frame> Reader::frames_;

}  // namespace

Result<Json> ReadJson(std::string_view text) {
  Reader reader(text);
  Result<Json> out = reader.Read();
  // Runs after failed reads too, and can't touch the result, which has already been moved off the
  // stack.
  reader.Trim();
  return out;
}

}  // namespace kestrova::lib::mcp::internal
