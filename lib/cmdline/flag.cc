/*
 * Defines typed command-line options, prints their help text and parses argument lists into them.
 * A FlagSet owns its flags, and a Flag owns a Value that writes to the caller's variable or to
 * storage of its own. A FlagView gathers borrowed pointers to flags, and ParseFlags looks names up
 * there and stores text through Flag::SetFromCommandLine. Defaults are written when a flag is
 * defined, so definition must come before parsing, and both the sets and the caller's variables
 * must outlive the views and flags that point to them.
 */
#include "lib/cmdline/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::lib::cmdline {
namespace {

using base::Fail;
using base::Ok;
using base::Quote;

// A place for a value: the caller's, or one the flag owns.
template <typename T>
class Slot {
 public:
  // The default is written through the pointer at once, so a caller's variable loses whatever it
  // held. With a null pointer the slot allocates its own storage and p_ points into it.
  Slot(T* p, T def) {
    if (p == nullptr) {
      owned_ = std::make_unique<T>();
      p = owned_.get();
    }
    p_ = p;
    *p_ = std::move(def);
  }
  // Const, yet returns a mutable reference: constness covers the pointer, not the value behind it.
  T& get() const { return *p_; }

 private:
  std::unique_ptr<T> owned_;
  T* p_;
};

// The fn part names the parser in the message, as in strconv.ParseBool: parsing "yes": invalid
// syntax.
Status syntaxError(std::string_view fn, std::string_view s) {
  return Fail(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}

class BoolValue final : public Value {
 public:
  BoolValue(bool* p, bool def) : slot_(p, def) {}
  Status Set(std::string_view s) override {
    // Just these spellings count; "yes", "tRue" and the empty string are errors and leave the
    // stored value as it was.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      slot_.get() = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      slot_.get() = false;
    } else {
      return syntaxError("ParseBool", s);
    }
    return Ok();
  }
  std::string String() const override { return slot_.get() ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  Slot<bool> slot_;
};

class StringValue final : public Value {
 public:
  StringValue(std::string* p, std::string def) : slot_(p, std::move(def)) {}
  Status Set(std::string_view s) override {
    slot_.get() = std::string(s);
    return Ok();
  }
  std::string String() const override { return slot_.get(); }
  std::string Type() const override { return "string"; }

 private:
  Slot<std::string> slot_;
};

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Remembers the kind of the last character: '^' for none yet, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
  // after it. So "1_000" and "0x_1F" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases an ASCII letter, so "0X" is treated like "0x".
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x' || c == 'o' || c == 'b') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer: optional sign, then decimal, or 0x, 0o, 0b or a
// leading 0 (octal) for another base, underscores only after a prefix. Errors
// read "strconv.ParseInt: parsing \"x\": invalid syntax" (or "value out of
// range").
Result<int64_t> parseInt(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: {}", Quote(text), why));
  };
  std::string_view s = text;
  if (s.empty()) return fail("invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (!s.empty() && s[0] == '0') {
    // The length test demands something after the prefix. A bare "0x" therefore falls to the octal
    // branch, where 'x' is no valid digit and gives a syntax error.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A leading zero means octal: "010" gives 8, and "08" is a syntax error.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  (void)prefixed;
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  // The magnitude is gathered unsigned, and a negative number may be one larger:
  // 9223372036854775808 fits only with a minus sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  size_t digits = 0;
  for (char c : s) {
    int d;
    char lc = static_cast<char>(c | 0x20);
    // Underscores are skipped here and their placement is checked once after the loop, against the
    // full text with its prefix.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lc >= 'a' && lc <= 'z') {
      d = lc - 'a' + 10;
    } else {
      return fail("invalid syntax");
    }
    if (d >= base) return fail("invalid syntax");
    ++digits;
    // Scanning goes on after an overflow so that a bad character later in the text is still
    // reported as a syntax error rather than a range error.
    if (overflow) continue;
    // Rearranged from n * base + d > limit so that the test itself cannot overflow. For
    // 9223372036854775808 the last step has n = 922337203685477580 and d = 8; the right side is
    // 922337203685477579 without a sign, so it overflows, but 922337203685477580 with a minus, so
    // it fits.
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A lone "0" was taken as the octal prefix.
  if (digits == 0 && !(base == 8 && s.empty() && text.back() == '0')) {
    return fail("invalid syntax");
  }
  if (underscores && !underscoreOK(text)) return fail("invalid syntax");
  if (overflow) return fail("value out of range");
  // The magnitude 2^63 has no positive int64_t form to negate, so it maps straight to the minimum.
  if (neg)
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

class IntValue final : public Value {
 public:
  IntValue(int64_t* p, int64_t def) : slot_(p, def) {}
  Status Set(std::string_view s) override {
    // Returns on a parse error before the slot is touched, so a bad number leaves the old value in
    // place.
    ASSIGN_OR_RETURN(int64_t v, parseInt(s));
    slot_.get() = v;
    return Ok();
  }
  std::string String() const override { return std::to_string(slot_.get()); }
  std::string Type() const override { return "int"; }

 private:
  Slot<int64_t> slot_;
};

class DurationValue final : public Value {
 public:
  DurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds def) : slot_(p, def) {}
  Status Set(std::string_view s) override {
    // As with integers, an error returns before the assignment.
    ASSIGN_OR_RETURN(std::chrono::nanoseconds d, base::ParseDuration(s));
    slot_.get() = d;
    return Ok();
  }
  std::string String() const override { return base::FormatDuration(slot_.get()); }
  std::string Type() const override { return "duration"; }

 private:
  Slot<std::chrono::nanoseconds> slot_;
};

// One CSV record, as encoding/csv reads a line.
Result<std::vector<std::string>> readCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text means no fields, not one empty field, so giving a split list an empty value yields
  // an empty list.
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      size_t start = i;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          // Inside quotes a doubled quote stands for one quote character, and commas are plain
          // text: "a,b",c gives the two fields a,b and c.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += s[i++];
      }
      // After the closing quote only a comma or the end may follow. Columns count from 1: "a"b
      // reports column 4, the stray b, while an unclosed field reports its opening quote.
      if (!closed || (i < s.size() && s[i] != ',')) {
        return Fail(fmt::format(
            "parse error on line 1, column {}: extraneous or missing \" in quoted-field",
            closed ? i + 1 : start + 1));
      }
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      field = std::string(s.substr(i, end - i));
      if (size_t q = field.find('"'); q != std::string::npos) {
        return Fail(fmt::format("parse error on line 1, column {}: bare \" in non-quoted-field",
                                i + q + 1));
      }
      i = end;
    }
    out.push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // the comma
    // Text ending in a comma has one more, empty, field: "a," gives "a" and "".
    if (i == s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

std::string writeCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) out += ',';
    const std::string& f = fields[k];
    // Quotes fields that would be misread or whose leading blank would be hard to see. Quotes
    // inside them are doubled, the form readCSV undoes. Empty fields stay bare.
    bool quote = !f.empty() &&
                 (f.find_first_of(",\"\r\n") != std::string::npos || f[0] == ' ' || f[0] == '\t');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Collects repeated uses of an option into one list. With split_ set, the text is read as a CSV
// record, so "b,c" adds two items; otherwise it is added whole as one.
class ListValue final : public Value {
 public:
  ListValue(std::vector<std::string>* p, std::vector<std::string> def, bool split)
      : slot_(p, std::move(def)), split_(split) {}
  Status Set(std::string_view s) override {
    std::vector<std::string> v;
    if (split_) {
      // A malformed record returns here, before the default is cleared or changed_ is set.
      ASSIGN_OR_RETURN(v, readCSV(s));
    } else {
      v.emplace_back(s);
    }
    auto& dst = slot_.get();
    // The first successful Set replaces the default and later ones append: with default {a},
    // giving b and then c yields {b, c}.
    if (!changed_) dst.clear();
    dst.insert(dst.end(), v.begin(), v.end());
    changed_ = true;
    return Ok();
  }
  std::string String() const override { return "[" + writeCSV(slot_.get()) + "]"; }
  std::string Type() const override { return split_ ? "stringSlice" : "stringArray"; }

 private:
  Slot<std::vector<std::string>> slot_;
  bool split_;
  bool changed_ = false;
};

// Tells Usages when to leave out "(default ...)". It compares the default's text form, so the
// strings here must match what each Value's String() returns, such as "[]" for an empty list. The
// last line serves Value types defined elsewhere.
bool defaultIsZero(const Flag& f) {
  const std::string t = f.GetValue().Type();
  const std::string& d = f.DefValue();
  if (t == "bool") return d == "false";
  if (t == "duration") return d == "0" || d == "0s";
  if (t == "int") return d == "0";
  if (t == "string") return d.empty();
  if (t == "stringSlice" || t == "stringArray") return d == "[]";
  return d.empty() || d == "false" || d == "0" || d == "<nil>";
}

// A back-quoted word in the usage names the value; else the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // For "read `file` first" this returns the name "file" and the usage "read file first". A single
  // back-quote without a partner is left in the text. A bool without a quoted name gets an empty
  // one, so its help line shows no value.
  std::string usage = f.Usage();
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string name = f.GetValue().Type();
  if (name == "bool")
    name.clear();
  else if (name == "stringSlice")
    name = "strings";
  else if (name == "int64")
    name = "int";
  return {name, usage};
}

// Ends the process instead of returning a Status, since it is called for a mistake in how the
// program defines its flags, not for bad user input.
[[noreturn]] void programmingError(const std::string& text) {
  std::fprintf(stderr, "cmdline: %s\n", text.c_str());
  std::abort();
}

}  // namespace

Flag::Flag(std::string name, std::string usage, std::unique_ptr<Value> value)
    : name_(std::move(name)), usage_(std::move(usage)), value_(std::move(value)) {
  // A snapshot of the value as text, taken while it still holds its default, so help shows the
  // default even after parsing has changed the value.
  def_value_ = value_->String();
  // Lets "--debug" stand without a value. ParseFlags then never takes the next word for a bool, so
  // turning one off needs "--debug=false".
  if (value_->Type() == "bool") no_opt_def_val_ = "true";
}

Status Flag::SetFromCommandLine(std::string_view text) {
  if (Status st = value_->Set(text); !st) {
    // The message names the flag in its full form, such as "-n, --count", or just "--count" when
    // it has no shorthand.
    std::string shown =
        shorthand_ != '\0' ? fmt::format("-{}, --{}", shorthand_, name_) : "--" + name_;
    return Fail(fmt::format("invalid argument {} for {} flag: {}", Quote(text), Quote(shown),
                            st.error().Message()));
  }
  // Reached only when the value was accepted, so a rejected argument does not mark the flag as
  // changed.
  changed_ = true;
  return Ok();
}

// Names must be unique within a set, and a duplicate aborts the program. The vector holds
// pointers, so the returned reference stays valid when later additions make it grow.
Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  if (Lookup(f->Name()) != nullptr) programmingError("flag redefined: " + f->Name());
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage),
                                    std::make_unique<BoolValue>(p, def)));
}
// The null pointer makes the Slot own the value, which is then reachable through the flag alone.
// The other forms without Var in their names work the same way.
Flag& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return BoolVar(nullptr, std::move(name), def, std::move(usage));
}
Flag& FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage),
                                    std::make_unique<StringValue>(p, std::move(def))));
}
Flag& FlagSet::String(std::string name, std::string def, std::string usage) {
  return StringVar(nullptr, std::move(name), std::move(def), std::move(usage));
}
Flag& FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage),
                                    std::make_unique<IntValue>(p, def)));
}
Flag& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return IntVar(nullptr, std::move(name), def, std::move(usage));
}
Flag& FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                           std::chrono::nanoseconds def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage),
                                    std::make_unique<DurationValue>(p, def)));
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return DurationVar(nullptr, std::move(name), def, std::move(usage));
}
// Splits each given text as CSV, so one use can add several items.
Flag& FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name,
                              std::vector<std::string> def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage),
                                    std::make_unique<ListValue>(p, std::move(def), true)));
}
Flag& FlagSet::StringSlice(std::string name, std::vector<std::string> def, std::string usage) {
  return StringSliceVar(nullptr, std::move(name), std::move(def), std::move(usage));
}
// Does not split: a comma in the text stays part of the single item.
Flag& FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name,
                              std::vector<std::string> def, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage),
                                    std::make_unique<ListValue>(p, std::move(def), false)));
}
Flag& FlagSet::StringArray(std::string name, std::vector<std::string> def, std::string usage) {
  return StringArrayVar(nullptr, std::move(name), std::move(def), std::move(usage));
}
// Takes ownership of a custom Value. It must already hold its default, because the Flag
// constructor records its text at once.
Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  return add(std::make_unique<Flag>(std::move(name), std::move(usage), std::move(value)));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

// The first flag with a name wins and a later one is quietly ignored, unlike FlagSet::add, which
// aborts. Adding order therefore decides which of two flags with the same name is seen.
void FlagView::Add(Flag* f) {
  if (Lookup(f->Name()) == nullptr) flags_.push_back(f);
}

Flag* FlagView::Lookup(std::string_view name) const {
  for (Flag* f : flags_) {
    if (f->Name() == name) return f;
  }
  return nullptr;
}

// Pass a real character: '\0' marks a flag without a shorthand and would match the first such
// flag. If two flags share a letter, the one added first is found.
Flag* FlagView::LookupShorthand(char c) const {
  for (Flag* f : flags_) {
    if (f->Shorthand() == c) return f;
  }
  return nullptr;
}

// Sorts a copy, so the order of adding, on which LookupShorthand depends, is kept.
std::vector<Flag*> FlagView::Sorted() const {
  std::vector<Flag*> out = flags_;
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return out;
}

bool FlagView::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const Flag* f) { return !f->Hidden(); });
}

// Works in two passes, because the column where usage texts start is known only once the widest
// head has been built.
std::string FlagView::Usages() const {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : Sorted()) {
    if (f->Hidden()) continue;
    // The six spaces take the room of "  -x, ", so long names line up whether or not there is a
    // shorthand.
    std::string head = f->Shorthand() != '\0'
                           ? fmt::format("  -{}, --{}", f->Shorthand(), f->Name())
                           : fmt::format("      --{}", f->Name());
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) head += " " + varname;
    const std::string& nod = f->NoOptDefVal();
    // The bracketed part shows the value taken when none is given. For a bool it is left out when
    // that value is the usual "true".
    if (!nod.empty()) {
      const std::string t = f->GetValue().Type();
      if (t == "string")
        head += fmt::format("[=\"{}\"]", nod);
      else if (t == "bool") {
        if (nod != "true") head += fmt::format("[={}]", nod);
      } else
        head += fmt::format("[={}]", nod);
    }
    // One more than the widest head, so the padding subtraction below cannot go under zero.
    maxlen = std::max(maxlen, head.size() + 1);
    if (!defaultIsZero(*f)) {
      if (f->GetValue().Type() == "string") {
        usage += fmt::format(" (default {})", Quote(f->DefValue()));
      } else {
        usage += fmt::format(" (default {})", f->DefValue());
      }
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const Line& l : lines) {
    // Continuation lines of a usage start under its first line.
    std::string usage;
    for (char c : l.usage) {
      usage += c;
      // Equals the column where the first line starts: head, one space, padding up to maxlen, one
      // space. With "  -v, --verbose" (15 characters) as the widest head, maxlen is 16 and usage
      // starts after 18 columns.
      if (c == '\n') usage.append(maxlen + 2, ' ');
    }
    out += l.head + " " + std::string(maxlen - l.head.size(), ' ') + " " + usage + "\n";
  }
  return out;
}

// Values are stored as the words are read, so after an error the flags before the faulty word keep
// their new values. With interspersed set, options may follow plain arguments; without it, the
// first plain argument ends option parsing.
Result<ParsedArgs> ParseFlags(const FlagView& flags, const std::vector<std::string>& argv,
                              bool interspersed) {
  ParsedArgs out;
  size_t i = 0;
  // Takes the next word whatever it looks like, so an option that needs a value will accept a
  // following "--debug" as that value.
  auto next = [&]() -> std::optional<std::string> {
    if (i < argv.size()) return argv[i++];
    return std::nullopt;
  };
  while (i < argv.size()) {
    const std::string s = argv[i++];
    // The empty string and a lone "-" count as plain arguments.
    if (s.size() < 2 || s[0] != '-') {
      out.args.push_back(s);
      if (!interspersed) {
        out.args.insert(out.args.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
        return out;
      }
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Records how many arguments came before "--", which is itself dropped: "a -- b" gives the
        // arguments a and b with 1 here.
        out.args_len_at_dash = static_cast<int>(out.args.size());
        out.args.insert(out.args.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
        return out;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
      std::optional<std::string> value;
      // Splits at the first '=', so "--tag=a=b" has the value "a=b". "--tag=" has an empty value,
      // which still counts as given and does not take the next word.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = flags.Lookup(name);
      if (f == nullptr) {
        // Tested only after the lookup fails, so a flag defined as "help" is handled like any
        // other. Parsing stops here, leaving later words unread.
        if (name == "help") {
          out.help = true;
          return out;
        }
        return Fail("unknown flag: --" + name);
      }
      if (!value) {
        if (!f->NoOptDefVal().empty())
          value = f->NoOptDefVal();
        else
          value = next();
      }
      if (!value) return Fail("flag needs an argument: " + s);
      RETURN_IF_ERROR(f->SetFromCommandLine(*value));
      continue;
    }
    // One or more shorthands: "-v", "-vx", "-nVALUE", "-n=VALUE".
    std::string shorts = s.substr(1);
    // Each round handles one letter. In "-vn3" with a bool v, v takes "true" and leaves "n3"; then
    // n takes "3" and the loop ends.
    while (!shorts.empty()) {
      char c = shorts[0];
      std::string rest = shorts.substr(1);
      Flag* f = flags.LookupShorthand(c);
      if (f == nullptr) {
        if (c == 'h') {
          out.help = true;
          return out;
        }
        return Fail(fmt::format("unknown shorthand flag: {} in -{}",
                                base::QuoteRune(static_cast<unsigned char>(c)), shorts));
      }
      std::optional<std::string> value;
      // Comes before the no-value case so that "-v=false" can turn a bool off.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest.clear();
      } else if (!f->NoOptDefVal().empty()) {
        // The rest is kept here, so the letters that follow are read as further shorthands.
        value = f->NoOptDefVal();
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest.clear();
      } else {
        value = next();
        if (!value) {
          return Fail(fmt::format("flag needs an argument: {} in -{}",
                                  base::QuoteRune(static_cast<unsigned char>(c)), shorts));
        }
      }
      RETURN_IF_ERROR(f->SetFromCommandLine(*value));
      shorts = std::move(rest);
    }
  }
  return out;
}

}  // namespace kestrova::lib::cmdline
