// The alias file as Python's configparser reads it; each step names the
// rule of configparser's reader that it follows.
#include "internal/embedded/awscli/alias_file.h"

#include <locale.h>
#include <wctype.h>

#include <deque>
#include <set>
#include <utility>

#include "lib/base/utf8.h"

namespace kestrova::embedded::awscli {
namespace {

// str.isspace: Unicode white space and the separators U+001C to U+001F,
// which Python counts as space (and strip() removes) where others do not.
bool PySpace(char32_t r) { return base::IsSpace(r) || (r >= 0x1C && r <= 0x1F); }

std::u32string_view PyStrip(std::u32string_view s) {
  while (!s.empty() && PySpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && PySpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Utf8(std::u32string_view s) {
  std::string out;
  for (char32_t r : s) base::AppendRune(out, r);
  return out;
}

std::unexpected<base::Error> LineError(size_t lineno, std::string_view what) {
  return base::Fail("line " + std::to_string(lineno) + ": " + std::string(what));
}

// Python's str.split(): runs of white space separate, none at either end.
std::vector<std::u32string_view> PySplit(std::u32string_view s) {
  std::vector<std::u32string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && PySpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !PySpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r == 0x212A) return 'k';  // KELVIN SIGN lowers to ASCII k
  if (locale_t loc = Utf8Locale()) return char32_t(towlower_l(wint_t(r), loc));
  return r;
}

}  // namespace

std::string FoldWord(std::string_view word) {
  std::string out;
  while (!word.empty()) {
    base::DecodedRune d = base::DecodeRune(word);
    if (d.rune == base::kRuneError && d.width == 1) {
      out.push_back(word.front());
    } else if (d.rune == 0x130) {
      out += "i\u0307";
    } else {
      char32_t r = Lower(d.rune);
      base::AppendRune(out, r == 0x3C2 ? char32_t(0x3C3) : r);
    }
    word.remove_prefix(d.width);
  }
  return out;
}

base::Result<std::vector<AliasCommand>> ReadAliasFile(std::string_view text) {
  // open(): strict UTF-8.
  std::u32string runes;
  for (size_t at = 0; at < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(at));
    if (d.rune == base::kRuneError && d.width == 1)
      return base::Fail("not UTF-8 at byte " + std::to_string(at));
    runes.push_back(d.rune);
    at += d.width;
  }
  // Universal newlines: "\r\n", "\r" and "\n" each end a line.
  std::vector<std::u32string_view> lines;
  {
    std::u32string_view rest = runes;
    while (!rest.empty()) {
      size_t end = rest.find_first_of(U"\r\n");
      if (end == std::u32string_view::npos) {
        lines.push_back(rest);
        break;
      }
      lines.push_back(rest.substr(0, end));
      size_t skip = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
      rest.remove_prefix(end + skip);
    }
  }

  constexpr std::u32string_view kDefault = U"DEFAULT";
  // Sections in file order, each with its option names; DEFAULT apart. A
  // deque keeps `cursect` valid as sections are added.
  std::deque<std::pair<std::u32string, std::set<std::string>>> sections;
  std::set<std::u32string> seen;
  std::set<std::string> defaults;
  std::set<std::pair<std::u32string, std::string>> options_added;
  std::set<std::string>* cursect = nullptr;
  std::u32string sectname;
  bool have_option = false;
  size_t indent_level = 0;

  for (size_t n = 0; n < lines.size(); ++n) {
    const std::u32string_view line = lines[n];
    const std::u32string_view value = PyStrip(line);
    // Empty lines and full-line comments end nothing: a value continues past
    // them.
    if (value.empty() || value.front() == '#' || value.front() == ';') continue;
    size_t cur_indent = 0;
    while (cur_indent < line.size() && PySpace(line[cur_indent])) ++cur_indent;
    // A line indented deeper than its option's first line continues the
    // value, whatever it holds.
    if (cursect != nullptr && have_option && cur_indent > indent_level) continue;
    indent_level = cur_indent;
    // "[" header "]": the header runs to the last "]" and is not empty.
    size_t close = value.rfind(']');
    if (value.front() == '[' && close != std::u32string_view::npos && close >= 2) {
      std::u32string header(value.substr(1, close - 1));
      if (header == kDefault) {
        cursect = &defaults;
      } else if (!seen.insert(header).second) {
        return LineError(n + 1, "section " + Utf8(header) + " appears twice");
      } else {
        cursect = &sections.emplace_back(header, std::set<std::string>()).second;
      }
      sectname = header;
      have_option = false;
      continue;
    }
    if (cursect == nullptr) return LineError(n + 1, "no section header before it");
    // The name runs to the first "=" or ":", trailing white space dropped.
    size_t delim = value.find_first_of(U"=:");
    if (delim == std::u32string_view::npos)
      return LineError(n + 1, "neither a section nor an option");
    std::u32string_view name = PyStrip(value.substr(0, delim));
    if (name.empty()) return LineError(n + 1, "an option with no name");
    std::string folded = FoldWord(Utf8(name));
    if (!options_added.emplace(sectname, folded).second)
      return LineError(n + 1, "option " + folded + " appears twice in its section");
    cursect->insert(folded);
    have_option = true;
  }

  std::vector<AliasCommand> out;
  for (const auto& [header, names] : sections) {
    std::vector<std::string> prefix;
    std::vector<std::u32string_view> words = PySplit(header);
    if (words.size() == 1 && FoldWord(Utf8(words[0])) == "toplevel") {
      // no words before the name
    } else if (words.size() >= 2 && FoldWord(Utf8(words[0])) == "command") {
      for (size_t i = 1; i < words.size(); ++i) prefix.push_back(FoldWord(Utf8(words[i])));
    } else {
      continue;
    }
    std::set<std::string> all = names;
    all.insert(defaults.begin(), defaults.end());
    for (const std::string& name : all) {
      AliasCommand a{.words = prefix};
      a.words.push_back(name);
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace kestrova::embedded::awscli
