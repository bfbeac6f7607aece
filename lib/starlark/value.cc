// Values and operators.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/starlark/internal.h"

namespace kestrova::lib::starlark {

using namespace internal;  // NOLINT

namespace internal {

// Operators here report failure by throwing this error with just its text filled in. DictGet,
// DictSet and Equal catch it at the public edge and hand the text back as a failed result.
void Throw(std::string msg) { throw StarlarkError{std::move(msg), {}, false}; }

// Keeps the rule that an int that fits a long is stored as a small int, and a BigIntObj holds just
// those that do not. ToInt64, Truth and Hash lean on this: a BigIntObj built from a small number
// would be reported as not fitting, and one holding zero would read as true. The caller still owns
// z and clears it.
Value IntFromMpz(const mpz_t z) {
  if (mpz_fits_slong_p(z)) return Value::Int(mpz_get_si(z));
  auto b = std::make_shared<BigIntObj>();
  mpz_set(b->z, z);
  return Value::Obj(b);
}

// The target must already be initialised, and v must be an int in either storage form.
void IntToMpz(const Value& v, mpz_t out) {
  if (v.IsSmallInt())
    mpz_set_si(out, v.SmallInt());
  else
    mpz_set(out, v.As<BigIntObj>()->z);
}

namespace {
struct Z {
  Z() { mpz_init(z); }
  explicit Z(const Value& v) {
    mpz_init(z);
    IntToMpz(v, z);
  }
  ~Z() { mpz_clear(z); }
  Z(const Z&) = delete;
  mpz_t z;
};
}  // namespace

int64_t RangeObj::Len() const {
  // Rounds the distance up to whole steps without adding the step first. range(1, 10, 4) gives (10
  // - 1 - 1) / 4 + 1 = 3, for 1, 5 and 9. A step of zero is not handled here and would divide by
  // zero in the second branch, so it has to be ruled out before the object is built.
  if (step > 0) return start < stop ? (stop - start - 1) / step + 1 : 0;
  return start > stop ? (start - stop - 1) / (-step) + 1 : 0;
}

std::string TypeName(const Value& v) { return v.Type(); }

namespace {
// Decodes one well-formed UTF-8 sequence; 0 for a byte that starts none
// (a stray byte, an overlong form, a surrogate or past U+10FFFF).
int DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // The lead byte fixes the length. 0xC0 and 0xC1 are left out because they could only begin
  // overlong two-byte forms, which is why the overlong test further down needs to look at lengths
  // 3 and 4 alone.
  int n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The shift keeps just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For E2 82 AC this leaves 2, and the loop then makes 0x82 and finally 0x20AC.
  r = c & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    r = (r << 6) | (d & 0x3F);
  }
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return 0;
  return n;
}

// Letters, marks, numbers, punctuation and symbols, and the ASCII space:
// what prints as it stands in a quoted text.
bool RuneIsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}
}  // namespace

// Double-quoted with backslash escapes: stray bytes as \x.., code points that do not print as
// \u.... or \U........, the rest as they are.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int n = DecodeRune(s, i, r);
    // A byte that starts no valid sequence is written alone and the scan moves on by one, so
    // decoding picks up again at the next byte. A three-byte sequence cut after two bytes thus
    // gives two \x escapes.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (RuneIsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// str() of a float, and %g / %G: the shortest form, always with a '.' or an
// exponent so that it reads as a float.
std::string FloatText(double f, char conv) {
  std::string s = FormatFloat(f, conv, -1);
  // A whole number below 1e+06 comes back from FormatFloat as bare digits, so 1500 would look like
  // an int; the suffix makes it 1500.0. Infinity and NaN have neither a point nor an exponent and
  // must be kept out of this.
  if (std::isfinite(f) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A float in 'e' (1.5e+06), 'f' (1500000.0) or 'g' form; prec -1 is the
// fewest digits that read back as the same value.
std::string FormatFloat(double f, char conv, int prec) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "+inf" : "-inf";
  char buf[512];
  bool upper = conv == 'E' || conv == 'G' || conv == 'F';
  char lc = static_cast<char>(tolower(conv));
  // The 'g' layout is built by hand from scientific output: split off the exponent, collect the
  // digits without the point, then place the point again. With 1500 the digits are 15 and the
  // exponent is 3.
  if (lc == 'g') {
    // Decide the layout from the decimal exponent of the rounded digits.
    std::to_chars_result r;
    // Rounding has to come before the layout is chosen, as it can raise the exponent. 9.99 at
    // precision 2 becomes 1.0e+01, so the exponent used below is 1 and the text is 10. Precision
    // counts significant digits here, and one of them stands before the point, hence prec - 1.
    if (prec < 0)
      r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    else
      r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific,
                        prec == 0 ? 0 : prec - 1);
    std::string sci(buf, r.ptr);
    size_t e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    std::string mant = sci.substr(0, e);
    std::string digits;
    for (char c : mant)
      if (isdigit(static_cast<unsigned char>(c))) digits += c;
    // Drop trailing zeros ('g' does so for shortest and explicit precision).
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The shortest form switches to an exponent from 1e+06 on.
    int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
    // Zero needs signbit because -0.0 < 0 is false; without it the minus sign of a negative zero
    // would be lost.
    bool neg = f < 0 || (f == 0 && std::signbit(f));
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= eprec) {
      out += digits[0];
      if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
      }
      out += upper ? 'E' : 'e';
      out += exp < 0 ? '-' : '+';
      int ax = std::abs(exp);
      // Pads the exponent to at least two digits, so 1e+06 and not 1e+6. Three-digit exponents are
      // written whole.
      if (ax < 10) out += '0';
      out += std::to_string(ax);
      return out;
    }
    // Three places for the point. 0.015 has digits 15 and exponent -2, so one zero goes in after
    // "0.". 1500 has digits 15 and exponent 3, so two zeros are added at the end. 15.25 has digits
    // 1525 and exponent 1, so the point falls after two digits.
    if (exp < 0) {
      out += "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out += digits + std::string(exp + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    return out;
  }
  // In the 'e' and 'f' forms the precision counts digits after the point, and a negative one is
  // taken as 6: 1.5 in 'f' form gives 1.500000.
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         lc == 'e' ? std::chars_format::scientific : std::chars_format::fixed,
                         prec < 0 ? 6 : prec);
  std::string out(buf, r.ptr);
  if (lc == 'e') {
    // C writes e+06 already; make sure two exponent digits.
    if (upper)
      for (char& c : out) c = static_cast<char>(toupper(c));
  }
  return out;
}

namespace {

// Marks a list or dict as being printed, so that a cycle back to it prints
// as [...] or {...}. The mark rides on the iteration counter, which no
// mutation check reads as active while it is negative.
constexpr int kPrinting = 1000000;
// Returns the counter that doubles as the print mark, or null for kinds that carry none. Tuples
// need no mark: they cannot change once made, so a cycle has to run through a list or dict, and
// the mark there ends it.
int* PrintMark(Object* o) {
  if (o->kind == ObjKind::kList) return &static_cast<ListObj*>(o)->iterating;
  if (o->kind == ObjKind::kDict) return &static_cast<DictObj*>(o)->iterating;
  return nullptr;
}

// Writes a value that has no elements; false for lists, tuples and dicts.
bool ReprLeaf(std::string& out, const Value& v) {
  // Split from Repr so that this part never has to descend. On false nothing has been appended,
  // and the caller opens the container itself.
  switch (v.kind()) {
    case Value::Kind::kNone: out += "None"; return true;
    case Value::Kind::kUnbound: out += "<unbound>"; return true;
    case Value::Kind::kBool: out += v.BoolValue() ? "True" : "False"; return true;
    case Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", v.SmallInt());
      return true;
    case Value::Kind::kFloat: out += FloatText(v.FloatValue(), 'g'); return true;
    case Value::Kind::kObject: break;
  }
  Object* o = v.object();
  switch (o->kind) {
    case ObjKind::kBigInt: {
      char* s = mpz_get_str(nullptr, 10, static_cast<BigIntObj*>(o)->z);
      out += s;
      free(s);
      return true;
    }
    case ObjKind::kString: out += Quote(static_cast<StringObj*>(o)->text); return true;
    case ObjKind::kList:
    case ObjKind::kTuple:
    case ObjKind::kDict: return false;
    case ObjKind::kFunction:
      out += "<function " + static_cast<FunctionObj*>(o)->decl->name + ">";
      return true;
    case ObjKind::kBuiltin: {
      auto* b = static_cast<BuiltinObj*>(o);
      if (b->method)
        out += "<built-in method " + b->name + " of " + b->recv.Type() + " value>";
      else
        out += "<built-in function " + b->name + ">";
      return true;
    }
    case ObjKind::kRange: {
      auto* r = static_cast<RangeObj*>(o);
      // Uses the shortest spelling that rebuilds the range: the step is dropped when it is 1, and
      // then the start when it is 0. A step other than 1 forces all three numbers, even with a
      // start of 0.
      if (r->step != 1)
        out += fmt::format("range({}, {}, {})", r->start, r->stop, r->step);
      else if (r->start != 0)
        out += fmt::format("range({}, {})", r->start, r->stop);
      else
        out += fmt::format("range({})", r->stop);
      return true;
    }
    case ObjKind::kHost: out += static_cast<HostObject*>(o)->String(); return true;
  }
  return true;
}

}  // namespace

void Str(std::string& out, const Value& v) {
  // Only a string at the top is written raw. Strings inside a list, tuple or dict go through Repr
  // and come out quoted, so ["a"] keeps its quotes.
  if (const std::string* s = v.StringValue())
    out += *s;
  else
    Repr(out, v, 0);
}

// Iterative, with an explicit stack: nesting of any depth prints whole
// without using the machine stack.
void Repr(std::string& out, const Value& v, int) {
  if (ReprLeaf(out, v)) return;
  // One container whose closing bracket is not written yet. The stack of these takes the place of
  // the call frames a recursive printer would use.
  struct Open {
    Object* o;
    size_t next = 0;          // element, or dict entry
    bool value_next = false;  // dict: the key of entries[next - 1] is written
    bool any = false;         // something is written inside
  };
  std::vector<Open> stack;
  // Unmarks whatever is still open when a host String() throws.
  struct Unwind {
    std::vector<Open>& stack;
    ~Unwind() {
      for (auto& f : stack) {
        if (int* mark = PrintMark(f.o)) *mark += kPrinting;
      }
    }
  } unwind{stack};
  // Writes a leaf at once, or opens a container and leaves its elements to the loop below. A list
  // or dict that is already open has a negative counter and prints as a stub. The same list
  // appearing twice side by side prints in full both times, since its mark is removed when it
  // closes.
  auto emit = [&](const Value& x) {
    if (ReprLeaf(out, x)) return;
    Object* o = x.object();
    int* mark = PrintMark(o);
    if (mark && *mark < 0) {
      out += o->kind == ObjKind::kList ? "[...]" : "{...}";
      return;
    }
    // Subtracting instead of overwriting keeps the real iteration count: 2 becomes -999998 while
    // printing, and adding kPrinting back restores 2.
    if (mark) *mark -= kPrinting;
    out += o->kind == ObjKind::kList ? '[' : o->kind == ObjKind::kTuple ? '(' : '{';
    stack.push_back(Open{o});
  };
  emit(v);
  while (!stack.empty()) {
    // This reference dies when emit pushes a frame, because the vector may move. So the position
    // and flags of the frame are updated before or in the call to emit, and the loop starts over
    // straight after it.
    Open& f = stack.back();
    Object* o = f.o;
    if (o->kind == ObjKind::kDict) {
      auto& entries = static_cast<DictObj*>(o)->entries;
      if (f.value_next) {
        // A dict entry takes two turns of the loop, key first and value second, since the key may
        // itself be a tuple that has to be printed to its end in between.
        f.value_next = false;
        out += ": ";
        emit(entries[f.next - 1].value);
        continue;
      }
      while (f.next < entries.size() && !entries[f.next].live) f.next++;
      if (f.next < entries.size()) {
        if (f.any) out += ", ";
        f.any = true;
        f.value_next = true;
        emit(entries[f.next++].key);
        continue;
      }
      out += '}';
    } else {
      auto& elems = o->kind == ObjKind::kList ? static_cast<ListObj*>(o)->elems
                                              : static_cast<TupleObj*>(o)->elems;
      if (f.next < elems.size()) {
        if (f.next > 0) out += ", ";
        emit(elems[f.next++]);
        continue;
      }
      // A tuple of one element needs the trailing comma, as (1) would read as a parenthesised
      // number; the result is (1,).
      if (o->kind == ObjKind::kTuple && elems.size() == 1) out += ',';
      out += o->kind == ObjKind::kList ? ']' : ')';
    }
    if (int* mark = PrintMark(o)) *mark += kPrinting;
    stack.pop_back();
  }
}

// h = 31*h + unit over the UTF-16 code units, as the reference defines hash().
uint32_t HashString(const std::string& s) {
  int32_t h = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t r;
    int n = 1;
    // Works out each code point leniently: continuation bytes are not checked, and a stray or
    // cut-off byte counts as U+FFFD and moves the scan by one. The length checks keep the reads
    // inside the string.
    if (c < 0x80)
      r = c;
    else if (c >= 0xF0 && i + 3 < s.size() + 0) {
      r = ((c & 7) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
          (s[i + 3] & 0x3F);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      r = ((c & 0xF) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else
      r = 0xFFFD;
    i += n;
    // Code points above U+FFFF enter the hash as two surrogates. U+1F600 leaves 0xF600 after the
    // subtraction, which gives 0xD83D and 0xDE00. The multiplication is done unsigned because
    // signed overflow would be undefined.
    if (r >= 0x10000) {
      r -= 0x10000;
      h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + (0xD800 + (r >> 10)));
      h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + (0xDC00 + (r & 0x3FF)));
    } else {
      h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + r);
    }
  }
  return static_cast<uint32_t>(h);
}

// Whatever Eq calls equal must hash alike, or DictLookup would search the wrong bucket. Numbers
// therefore share one scheme across small int, big int and float. Lists, dicts and ranges throw
// instead of hashing.
uint32_t Hash(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone: return 0;
    case Value::Kind::kBool: return v.BoolValue() ? 1 : 0;
    case Value::Kind::kInt: {
      uint64_t u = static_cast<uint64_t>(v.SmallInt());
      return static_cast<uint32_t>(u ^ (u >> 32));
    }
    case Value::Kind::kFloat: {
      double f = v.FloatValue();
      // A whole float is turned into an int and hashed as one, so 3.0 finds the key 3, and -0.0
      // becomes 0. Infinity is excluded because mpz_set_d cannot take it.
      if (std::isfinite(f) && f == std::floor(f)) {
        // Equal ints and floats hash alike.
        Z z;
        mpz_set_d(z.z, f);
        Value iv = IntFromMpz(z.z);
        return Hash(iv);
      }
      // Every NaN equals every other, so they must share a hash.
      if (std::isnan(f)) return 1618033;
      uint64_t bits;
      memcpy(&bits, &f, 8);
      return static_cast<uint32_t>(bits ^ (bits >> 32));
    }
    default: break;
  }
  Object* o = v.object();
  switch (o->kind) {
    case ObjKind::kBigInt: return static_cast<uint32_t>(mpz_get_ui(static_cast<BigIntObj*>(o)->z));
    case ObjKind::kString: {
      auto* str = static_cast<StringObj*>(o);
      // The hash is computed on first use and cached, with 0 meaning not yet known. A string whose
      // hash really is 0 is simply hashed again on each call. Relaxed order is enough, as threads
      // that race here compute the same number from the same text.
      uint32_t h = str->hash.load(std::memory_order_relaxed);
      if (h == 0) {
        h = HashString(str->text);
        str->hash.store(h, std::memory_order_relaxed);
      }
      return h;
    }
    case ObjKind::kTuple: {
      // Nested tuples by an explicit stack, not recursion.
      struct Open {
        const TupleObj* t;
        size_t i;
        uint32_t x, mult;
      };
      std::vector<Open> stack = {{static_cast<TupleObj*>(o), 0, 0x345678, 1000003}};
      uint32_t h = 0;
      bool have = false;  // h is the hash of stack.back().t->elems[i]
      while (!stack.empty()) {
        Open& f = stack.back();
        // The hash just finished, from a plain element or from an inner tuple that was popped, is
        // folded into the tuple now on top. The multiplier changes with each element, so that
        // position counts and (1, 2) differs from (2, 1) in how it is mixed.
        if (have) {
          f.x = (f.x ^ h) * f.mult;
          f.mult += 82520 + 2 * 1;
          f.i++;
          have = false;
        }
        if (f.i == f.t->elems.size()) {
          h = f.x;
          have = true;
          stack.pop_back();
          continue;
        }
        const Value& e = f.t->elems[f.i];
        if (e.IsTuple()) {
          stack.push_back({e.As<TupleObj>(), 0, 0x345678, 1000003});
          continue;
        }
        // The element is not a tuple here, so this call goes no deeper than one level, apart from
        // a whole float being hashed again as an int. A list inside the tuple throws, which makes
        // the whole tuple unhashable.
        h = Hash(e);
        have = true;
      }
      return h;
    }
    case ObjKind::kFunction:
    // Functions and builtins compare by identity, so the address serves as hash. The low three
    // bits are dropped because alignment leaves them with little to tell apart.
    case ObjKind::kBuiltin: return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o) >> 3);
    case ObjKind::kHost: {
      auto r = static_cast<HostObject*>(o)->Hash();
      if (!r) Throw(r.error().Message());
      return *r;
    }
    case ObjKind::kRange: Throw("unhashable: range");
    default: Throw("unhashable type: " + v.Type());
  }
}

namespace {
int CmpNumbers(const Value& x, const Value& y) {
  if (x.IsSmallInt() && y.IsSmallInt())
    return x.SmallInt() < y.SmallInt() ? -1 : x.SmallInt() > y.SmallInt();
  if (x.IsFloat() && y.IsFloat()) {
    double a = x.FloatValue(), b = y.FloatValue();
    // NaN sorts after everything (the reference's total order), equal to itself.
    if (std::isnan(a)) return std::isnan(b) ? 0 : 1;
    if (std::isnan(b)) return -1;
    return a < b ? -1 : a > b;
  }
  if (x.IsFloat() || y.IsFloat()) {
    // Works out the sign of float minus int in c, then turns it round when the float is on the
    // right. For 2 against 2.5, c is 1 and the result is -1.
    bool flip = y.IsFloat() == false;  // x is the float
    const Value& fv = flip ? x : y;
    const Value& iv = flip ? y : x;
    double d = fv.FloatValue();
    int c;
    if (std::isnan(d))
      c = 1;
    else if (std::isinf(d))
      c = d > 0 ? 1 : -1;
    else {
      // Compares exactly instead of converting the int to a double. 2^53 + 1 has no double of its
      // own and would round to 2^53, making two different numbers equal.
      Z z(iv);
      c = -mpz_cmp_d(z.z, d);
      c = c < 0 ? -1 : c > 0;
    }
    return flip ? c : -c;
  }
  Z a(x), b(y);
  int c = mpz_cmp(a.z, b.z);
  return c < 0 ? -1 : c > 0;
}
bool IsNumber(const Value& v) { return v.IsInt() || v.IsFloat(); }
}  // namespace

// Numbers are totally ordered, NaN above +Inf and equal to itself, so that
// sorting and dict keys behave.
bool Eq(const Value& x, const Value& y, int depth) {
  // The depth limit is what ends a comparison of containers that hold themselves; it throws and
  // gives no answer.
  if (depth > kMaxCompareDepth) Throw("comparison exceeded maximum recursion depth");
  if (IsNumber(x) && IsNumber(y)) return CmpNumbers(x, y) == 0;
  // Numbers are already dealt with, so differing kinds are unequal and raise no error. True == 1
  // is false here, though both hash to 1.
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Value::Kind::kNone: return true;
    case Value::Kind::kBool: return x.BoolValue() == y.BoolValue();
    case Value::Kind::kObject: break;
    default: return false;
  }
  Object* a = x.object();
  Object* b = y.object();
  if (a->kind != b->kind) return false;
  // No identity shortcut for containers: a cycle must fail, not compare equal.
  bool container =
      a->kind == ObjKind::kList || a->kind == ObjKind::kTuple || a->kind == ObjKind::kDict;
  if (a == b && !container) return true;
  switch (a->kind) {
    case ObjKind::kString:
      return static_cast<StringObj*>(a)->text == static_cast<StringObj*>(b)->text;
    case ObjKind::kList:
    case ObjKind::kTuple: {
      auto& ea = a->kind == ObjKind::kList ? static_cast<ListObj*>(a)->elems
                                           : static_cast<TupleObj*>(a)->elems;
      auto& eb = a->kind == ObjKind::kList ? static_cast<ListObj*>(b)->elems
                                           : static_cast<TupleObj*>(b)->elems;
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); i++)
        if (!Eq(ea[i], eb[i], depth + 1)) return false;
      return true;
    }
    case ObjKind::kDict: {
      auto* da = static_cast<DictObj*>(a);
      auto* db = static_cast<DictObj*>(b);
      // With equal live counts and keys unique in each dict, finding each key of the left in the
      // right is enough. Insertion order plays no part.
      if (da->size != db->size) return false;
      for (auto& e : da->entries) {
        if (!e.live) continue;
        Value* v = DictLookup(db, e.key);
        if (!v || !Eq(e.value, *v, depth + 1)) return false;
      }
      return true;
    }
    case ObjKind::kRange: {
      auto* ra = static_cast<RangeObj*>(a);
      auto* rb = static_cast<RangeObj*>(b);
      // Ranges are equal when they yield the same numbers, whatever their bounds. All empty ranges
      // are equal, and with one element the step does not matter: range(0, 3, 5) equals range(0,
      // 1), as both hold just 0.
      int64_t n = ra->Len();
      if (n != rb->Len()) return false;
      if (n == 0) return true;
      return ra->start == rb->start && (n == 1 || ra->step == rb->step);
    }
    default: return false;
  }
}

int Cmp(const Value& x, const Value& y, int depth, Tok op) {
  if (depth > kMaxCompareDepth) Throw("comparison exceeded maximum recursion depth");
  if (IsNumber(x) && IsNumber(y)) return CmpNumbers(x, y);
  std::string tx = x.Type(), ty = y.Type();
  // Two values can be ordered only if they are both numbers, or share one of these four types; the
  // rest throw. The operator is passed along purely for the text of the error.
  bool ordered = x.IsString() || x.IsBool() || x.IsList() || x.IsTuple();
  if (tx != ty || !ordered) Throw(tx + " " + TokText(op) + " " + ty + " not implemented");
  if (x.IsString()) {
    int c = x.As<StringObj>()->text.compare(y.As<StringObj>()->text);
    return c < 0 ? -1 : c > 0;
  }
  if (x.IsBool()) return static_cast<int>(x.BoolValue()) - static_cast<int>(y.BoolValue());
  auto& ea = x.IsList() ? x.As<ListObj>()->elems : x.As<TupleObj>()->elems;
  auto& eb = y.IsList() ? y.As<ListObj>()->elems : y.As<TupleObj>()->elems;
  for (size_t i = 0; i < ea.size() && i < eb.size(); i++) {
    // The first unequal pair decides. Equal pairs are skipped by Eq, so elements that have no
    // order do no harm while they match: [None, 1] < [None, 2] works, whereas [None] < [1] throws.
    // If no pair differs, the shorter sequence comes first.
    if (!Eq(ea[i], eb[i], depth + 1)) return Cmp(ea[i], eb[i], depth + 1, op);
  }
  return ea.size() < eb.size() ? -1 : ea.size() > eb.size();
}

bool CompareOp(Tok op, const Value& x, const Value& y) {
  switch (op) {
    // Equality is answered before Cmp is reached, because it is defined between different types: 1
    // == "a" is false, while 1 < "a" throws.
    case Tok::kEqEq: return Eq(x, y);
    case Tok::kNe: return !Eq(x, y);
    default: break;
  }
  int c = Cmp(x, y, 0, op);
  switch (op) {
    case Tok::kLt: return c < 0;
    case Tok::kLe: return c <= 0;
    case Tok::kGt: return c > 0;
    default: return c >= 0;
  }
}

// Gives -1 for a value without a length, which callers must tell apart from an empty one. Strings
// count bytes, not characters, and a dict counts live entries, not the slots left by deletions.
int64_t Len(const Value& x) {
  if (x.kind() != Value::Kind::kObject) return -1;
  switch (x.object()->kind) {
    case ObjKind::kString: return static_cast<int64_t>(x.As<StringObj>()->text.size());
    case ObjKind::kList: return static_cast<int64_t>(x.As<ListObj>()->elems.size());
    case ObjKind::kTuple: return static_cast<int64_t>(x.As<TupleObj>()->elems.size());
    case ObjKind::kDict: return static_cast<int64_t>(x.As<DictObj>()->size);
    case ObjKind::kRange: return x.As<RangeObj>()->Len();
    default: return -1;
  }
}

bool IsIterable(const Value& x) {
  if (x.kind() != Value::Kind::kObject) return false;
  switch (x.object()->kind) {
    case ObjKind::kList:
    case ObjKind::kTuple:
    case ObjKind::kDict:
    case ObjKind::kRange: return true;
    case ObjKind::kHost: return x.As<HostObject>()->Iterable();
    default: return false;
  }
}

void Iterate(const Value& x, const std::function<void(const Value&)>& fn) {
  if (!IsIterable(x)) Throw(x.Type() + " value is not iterable");
  switch (x.object()->kind) {
    case ObjKind::kList: {
      auto* l = x.As<ListObj>();
      // While the counter is above zero CheckMutable refuses changes, so fn cannot resize the
      // elements under the loop. It is a count and not a flag because loops over the same list may
      // nest. The catch lowers it again when fn throws; otherwise the list would stay locked.
      l->iterating++;
      try {
        for (size_t i = 0; i < l->elems.size(); i++) fn(l->elems[i]);
      } catch (...) {
        l->iterating--;
        throw;
      }
      l->iterating--;
      return;
    }
    case ObjKind::kTuple: {
      // The copy holds a reference to the tuple, so it outlives the loop even if fn drops the last
      // one held elsewhere.
      auto keep = x;  // the tuple cannot change
      for (const Value& e : x.As<TupleObj>()->elems) fn(e);
      return;
    }
    case ObjKind::kDict: {
      auto* d = x.As<DictObj>();
      d->iterating++;
      try {
        for (size_t i = 0; i < d->entries.size(); i++)
          if (d->entries[i].live) fn(d->entries[i].key);
      } catch (...) {
        d->iterating--;
        throw;
      }
      d->iterating--;
      return;
    }
    case ObjKind::kRange: {
      auto* r = x.As<RangeObj>();
      int64_t n = r->Len();
      for (int64_t i = 0; i < n; i++) fn(Value::Int(r->At(i)));
      return;
    }
    default:
      x.As<HostObject>()->Iterate([&](const Value& v) {
        // The callback answers true each time, so within this callback only an exception from fn
        // cuts the walk short.
        fn(v);
        return true;
      });
  }
}

std::vector<Value> ToVector(const Value& it) {
  if (it.IsList()) return it.As<ListObj>()->elems;
  if (it.IsTuple()) return it.As<TupleObj>()->elems;
  std::vector<Value> out;
  Iterate(it, [&](const Value& v) { out.push_back(v); });
  return out;
}

// Has to be called before a change, as DictSetItem and DictDelete do no such check themselves. The
// value must be an object, since its header is read at once. Frozen is tested first, so a frozen
// list that is being iterated reports frozen.
void CheckMutable(const Value& x, const char* what) {
  Object* o = x.object();
  // Dicts are named by their storage in these texts, as the reference does.
  std::string type = o->kind == ObjKind::kDict ? "hash table" : x.Type();
  if (o->frozen) Throw(std::string("cannot ") + what + " frozen " + type);
  int it = o->kind == ObjKind::kList   ? static_cast<ListObj*>(o)->iterating
           : o->kind == ObjKind::kDict ? static_cast<DictObj*>(o)->iterating
                                       : 0;
  if (it > 0) Throw(std::string("cannot ") + what + " " + type + " during iteration");
}

// Finds the candidates by hash and then confirms with Eq, since different keys may share a hash.
// The pointer returned leads into the entries vector, so a later insertion or a compacting
// deletion can invalidate it. An unhashable key throws before anything is searched.
Value* DictLookup(DictObj* d, const Value& k) {
  uint32_t h = Hash(k);
  auto [lo, hi] = d->idx.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    auto& e = d->entries[it->second];
    if (e.live && Eq(e.key, k)) return &e.value;
  }
  return nullptr;
}

void DictSetItem(DictObj* d, const Value& k, const Value& v) {
  uint32_t h = Hash(k);
  auto [lo, hi] = d->idx.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    auto& e = d->entries[it->second];
    if (e.live && Eq(e.key, k)) {
      // Only the value is replaced: the first key and its place in the order stay. Setting 1.0 in
      // a dict that holds the key 1 leaves the key as 1.
      e.value = v;
      return;
    }
  }
  // The index maps a hash to a position in entries, so the size must be read before the push.
  // Appending at the end is what makes iteration follow insertion order.
  d->idx.emplace(h, d->entries.size());
  d->entries.push_back(DictObj::Entry{k, v, h, true});
  d->size++;
}

bool DictDelete(DictObj* d, const Value& k) {
  uint32_t h = Hash(k);
  auto [lo, hi] = d->idx.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    auto& e = d->entries[it->second];
    if (e.live && Eq(e.key, k)) {
      // The slot is emptied but left in place, because the index stores positions and erasing it
      // would shift those of later entries. Loops over entries must therefore skip what is not
      // live.
      e.live = false;
      e.key = Value();
      e.value = Value();
      d->idx.erase(it);
      d->size--;
      if (d->size == 0) {
        d->entries.clear();
        // Once more than half of over 32 slots are dead, the live ones are moved together in
        // order. With 33 slots and 16 live, 32 < 33 and the rebuild runs. All positions change, so
        // the index is made anew from the stored hashes, without hashing any key again.
        d->idx.clear();
      } else if (d->entries.size() > 32 && d->size * 2 < d->entries.size()) {
        std::vector<DictObj::Entry> live;
        for (auto& x : d->entries)
          if (x.live) live.push_back(std::move(x));
        d->entries = std::move(live);
        d->idx.clear();
        for (size_t i = 0; i < d->entries.size(); i++) d->idx.emplace(d->entries[i].hash, i);
      }
      return true;
    }
  }
  return false;
}

bool Contains(const Value& c, const Value& x) {
  if (c.IsString()) {
    if (!x.IsString()) Throw("'in <string>' requires string as left operand, not " + x.Type());
    return c.As<StringObj>()->text.find(x.As<StringObj>()->text) != std::string::npos;
  }
  if (c.IsDict()) {
    // An unhashable key is simply not in the dict.
    try {
      return DictLookup(c.As<DictObj>(), x) != nullptr;
    } catch (StarlarkError&) {
      return false;
    }
  }
  if (c.Is(ObjKind::kRange)) {
    auto* r = c.As<RangeObj>();
    // A float counts as a member when it is whole: 3.0 is in range(5), 3.5 is not. The 9e18 bound
    // keeps the cast within int64_t. Other numbers cannot be members and give false, while a value
    // that is no number throws.
    auto iv = x.ToInt64();
    if (!iv) {
      if (x.IsFloat() && x.FloatValue() == std::floor(x.FloatValue()) &&
          std::fabs(x.FloatValue()) < 9e18)
        iv = static_cast<int64_t>(x.FloatValue());
      else if (x.IsInt() || x.IsFloat())
        return false;
      else
        Throw("'in <range>' requires integer as left operand, not " + x.Type());
    }
    int64_t i = *iv;
    // First the bounds, which swap roles for a negative step, then whether a whole number of steps
    // leads there. For 5 in range(1, 10, 2), (5 - 1) % 2 is 0, so it is a member.
    if (r->step > 0 ? (i < r->start || i >= r->stop) : (i > r->start || i <= r->stop)) return false;
    return (i - r->start) % r->step == 0;
  }
  if (c.IsList() || c.IsTuple()) {
    for (auto& e : ToVector(c))
      if (Eq(e, x)) return true;
    return false;
  }
  Throw("unknown binary op: " + x.Type() + " in " + c.Type());
}

// Enforces the 32-bit range yet returns 64 bits, so callers can add a length to the result without
// overflow. The prefix opens both error texts.
int64_t AsInt32(const Value& v, std::string_view prefix) {
  if (!v.IsInt()) Throw(fmt::format("{}got {}, want int", prefix, v.Type()));
  auto i = v.ToInt64();
  if (!i || *i < INT32_MIN || *i > INT32_MAX)
    Throw(fmt::format("{}{} out of range", prefix, v.Repr()));
  return *i;
}

Value Index(const Value& x, const Value& i) {
  if (x.IsDict()) {
    Value* v = DictLookup(x.As<DictObj>(), i);
    if (!v) Throw("key " + i.Repr() + " not in dict");
    return *v;
  }
  int64_t n = Len(x);
  bool seq = x.IsString() || x.IsList() || x.IsTuple() || x.Is(ObjKind::kRange);
  if (!seq) Throw("unhandled index operation " + x.Type() + "[" + i.Type() + "]");
  int64_t orig = AsInt32(i, x.Type() + " index: ");
  // A negative index counts from the end: -1 in a list of 3 becomes 2. It is added once only, so
  // -4 becomes -1 and is rejected below. The error shows the index as the caller wrote it.
  int64_t idx = orig < 0 ? orig + n : orig;
  if (idx < 0 || idx >= n) ThrowOutOfRange(i, n, x);
  // Indexing a string picks one byte, in step with Len, so a character of several bytes comes out
  // in pieces.
  if (x.IsString()) return MakeString(std::string(1, x.As<StringObj>()->text[idx]));
  if (x.IsList()) return x.As<ListObj>()->elems[idx];
  if (x.IsTuple()) return x.As<TupleObj>()->elems[idx];
  return Value::Int(x.As<RangeObj>()->At(idx));
}

void SetIndex(const Value& x, const Value& i, const Value& v) {
  if (x.IsDict()) {
    CheckMutable(x, "insert into");
    DictSetItem(x.As<DictObj>(), i, v);
    NoteStore(x, i);
    NoteStore(x, v);
    return;
  }
  if (!x.IsList()) Throw(x.Type() + " value does not support item assignment");
  // The check comes before the index is looked at, so a frozen list reports that it is frozen even
  // when the index is bad as well.
  CheckMutable(x, "assign to element of");
  auto* l = x.As<ListObj>();
  int64_t n = static_cast<int64_t>(l->elems.size());
  int64_t k = AsInt32(i, "");
  int64_t idx = k < 0 ? k + n : k;
  if (idx < 0 || idx >= n) ThrowOutOfRange(i, n, x);
  l->elems[idx] = v;
  NoteStore(x, v);
}

void ThrowOutOfRange(const Value& i, int64_t n, const Value& x) {
  // An empty sequence gets its own text, as the range below would read [0:-1]. With three elements
  // it reads [-3:2], both ends being valid indexes.
  if (n == 0) Throw("index " + i.Repr() + " out of range: empty " + x.Type());
  Throw(fmt::format("{} index {} out of range [{}:{}]", x.Type(), i.Repr(), -n, n - 1));
}

namespace {
// Clamps slice bounds: negative counts from the end, then into [0, n] (or
// [-1, n-1] for a negative step).
int64_t SliceBound(const Value& v, int64_t n, int64_t dflt, int64_t step, const char* which) {
  // A default is returned as it is and must not go through the adjustment below. For a negative
  // step the default end is -1, meaning just before the first element; a -1 written by the user
  // has n added and means the last element.
  if (v.IsNone() || v.IsUnbound()) return dflt;
  int64_t i = AsInt32(v, fmt::format("invalid {} index: ", which));
  if (i < 0) i += n;
  // Out-of-range bounds are pulled in and never throw: with n = 5, 9 becomes 5 and -9 becomes 0.
  // Going backwards the limits sit one lower, since the walk starts on a real element and stops
  // before its end.
  if (step > 0) return std::clamp<int64_t>(i, 0, n);
  return std::clamp<int64_t>(i, -1, n - 1);
}
}  // namespace

Value SliceOf(Thread& t, const Value& x, const Value& lo, const Value& hi, const Value& stepv) {
  int64_t step = 1;
  if (!stepv.IsNone() && !stepv.IsUnbound()) {
    step = AsInt32(stepv, "invalid slice step: ");
    if (step == 0) Throw("zero is not a valid slice step");
  }
  if (!(x.IsString() || x.IsList() || x.IsTuple() || x.Is(ObjKind::kRange)))
    Throw("invalid slice operand " + x.Type());
  int64_t n = Len(x);
  int64_t start = SliceBound(lo, n, step > 0 ? 0 : n - 1, step, "start");
  int64_t end = SliceBound(hi, n, step > 0 ? n : -1, step, "end");
  if (x.Is(ObjKind::kRange)) {
    auto* r = x.As<RangeObj>();
    // A slice of a range is another range, with no elements built. range(0, 10, 2)[1:4] takes the
    // numbers at positions 1 and 4, 2 and 8, and gives range(2, 8, 2). For an empty slice the two
    // bounds are made equal, so the new range is empty too.
    int64_t a = r->At(start), b = r->At(end);
    if (step > 0 && end <= start) b = a;
    if (step < 0 && end >= start) b = a;
    return Value::Obj(std::make_shared<RangeObj>(a, b, r->step * step));
  }
  std::vector<int64_t> idx;
  if (step > 0)
    for (int64_t i = start; i < end; i += step) idx.push_back(i);
  else
    for (int64_t i = start; i > end; i += step) idx.push_back(i);
  if (x.IsString()) {
    const std::string& s = x.As<StringObj>()->text;
    // A plain slice is copied in one piece. The test for start < end is needed because a negative
    // count would turn into a huge one inside substr.
    if (step == 1) return MakeString(start < end ? s.substr(start, end - start) : "");
    std::string out;
    for (int64_t i : idx) out += s[i];
    return MakeString(out);
  }
  t.Alloc(idx.size() * sizeof(Value));
  const auto& elems = x.IsList() ? x.As<ListObj>()->elems : x.As<TupleObj>()->elems;
  std::vector<Value> out;
  out.reserve(idx.size());
  for (int64_t i : idx) out.push_back(elems[i]);
  return x.IsList() ? MakeList(std::move(out)) : MakeTuple(std::move(out));
}

Value Unary(Tok op, const Value& x) {
  switch (op) {
    case Tok::kNot: return Value::Bool(!x.Truth());
    case Tok::kMinus:
      if (x.IsFloat()) return Value::Float(-x.FloatValue());
      // INT64_MIN has no positive counterpart in 64 bits, so it goes through GMP and comes back as
      // a big int. The other way round, negating 2^63 gives a value that IntFromMpz stores small
      // again.
      if (x.IsSmallInt() && x.SmallInt() != INT64_MIN) return Value::Int(-x.SmallInt());
      if (x.IsInt()) {
        Z z(x);
        mpz_neg(z.z, z.z);
        return IntFromMpz(z.z);
      }
      break;
    case Tok::kPlus:
      if (x.IsInt() || x.IsFloat()) return x;
      break;
    case Tok::kTilde:
      // Flipping the bits of a small int cannot leave 64 bits, so no case is set apart as it is
      // for minus.
      if (x.IsSmallInt()) return Value::Int(~x.SmallInt());
      if (x.IsInt()) {
        Z z(x);
        mpz_com(z.z, z.z);
        return IntFromMpz(z.z);
      }
      break;
    default: break;
  }
  Throw(std::string("unknown unary op: ") + TokText(op) + x.Type());
}

namespace {

double ToDouble(const Value& v) {
  if (v.IsFloat()) return v.FloatValue();
  if (v.IsSmallInt()) return static_cast<double>(v.SmallInt());
  double d = mpz_get_d(v.As<BigIntObj>()->z);
  Z z(v);
  // Finite doubles lie below 2^1024, so an int of more than 1024 bits cannot be represented and is
  // refused.
  if (mpz_sizeinbase(z.z, 2) > 1024) Throw("int too large to convert to float");
  if (std::isinf(d)) return d;
  // mpz_get_d truncates; round to nearest as the reference does. The text
  // goes in our own buffer: GMP's would need its free function.
  std::string text(mpz_sizeinbase(z.z, 10) + 2, '\0');
  mpz_get_str(text.data(), 10, z.z);
  return std::strtod(text.c_str(), nullptr);
}

// The sequence comes first whichever side it stood on; Binary swaps the operands for 3 * "ab". A
// negative count acts as zero and gives an empty result.
Value Repeat(Thread& t, const Value& seq, const Value& nv) {
  if (!nv.IsInt()) Throw("unsupported");
  auto n64 = nv.ToInt64();
  // Counts are 32-bit, as in the reference.
  if (!n64 || *n64 > INT32_MAX || *n64 < INT32_MIN)
    Throw("repeat count " + nv.Repr() + " too large");
  int64_t n = std::max<int64_t>(*n64, 0);
  int64_t len = Len(seq);
  if (len > 0 && n > 0) {
    // The size is checked and passed to t.Alloc before any copying begins. Strings are measured in
    // bytes, lists and tuples in elements, which are scaled to bytes just for the Alloc call.
    uint64_t total = static_cast<uint64_t>(len) * static_cast<uint64_t>(n);
    if (n > static_cast<int64_t>(kMaxStringBytes) ||
        total > (seq.IsString() ? kMaxStringBytes : kMaxSequenceLen))
      Throw("excessive repeat (" + std::to_string(len) + " * " + std::to_string(n) + " elements)");
    t.Alloc(seq.IsString() ? total : total * sizeof(Value));
  }
  if (seq.IsString()) {
    const std::string& s = seq.As<StringObj>()->text;
    std::string out;
    out.reserve(s.size() * n);
    for (int64_t i = 0; i < n; i++) out += s;
    return MakeString(std::move(out));
  }
  const auto& e = seq.IsList() ? seq.As<ListObj>()->elems : seq.As<TupleObj>()->elems;
  std::vector<Value> out;
  out.reserve(e.size() * n);
  for (int64_t i = 0; i < n; i++) out.insert(out.end(), e.begin(), e.end());
  return seq.IsList() ? MakeList(std::move(out)) : MakeTuple(std::move(out));
}

}  // namespace

Value Binary(Thread& t, Tok op, const Value& x, const Value& y) {
  // Fast path: small ints.
  if (x.IsSmallInt() && y.IsSmallInt()) {
    int64_t a = x.SmallInt(), b = y.SmallInt(), r;
    // A case that breaks out, on overflow or a zero divisor, falls through to the GMP code below,
    // which gives the exact result or throws. Operators not listed take the same way.
    switch (op) {
      case Tok::kPlus:
        if (!__builtin_add_overflow(a, b, &r)) return Value::Int(r);
        break;
      case Tok::kMinus:
        if (!__builtin_sub_overflow(a, b, &r)) return Value::Int(r);
        break;
      case Tok::kStar:
        if (!__builtin_mul_overflow(a, b, &r)) return Value::Int(r);
        break;
      // Floored, as the big-int path; INT64_MIN // -1 overflows and takes it.
      case Tok::kSlashSlash:
        if (b == 0 || (a == INT64_MIN && b == -1)) break;
        r = a / b;
        // C++ division truncates towards zero and this has to floor. -7 / 2 is -3 with a
        // remainder, and as the signs differ it becomes -4.
        if ((a % b != 0) && ((a < 0) != (b < 0))) r--;
        return Value::Int(r);
      case Tok::kPercent:
        // A divisor of -1 is sent to the GMP path because INT64_MIN % -1 is undefined in C++.
        // Otherwise the remainder takes the sign of the divisor: -7 % 2 is -1 in C++ and becomes
        // 1.
        if (b == 0 || b == -1) break;
        r = a % b;
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return Value::Int(r);
      case Tok::kAmp: return Value::Int(a & b);
      case Tok::kPipe: return Value::Int(a | b);
      case Tok::kCaret: return Value::Int(a ^ b);
      case Tok::kLt: return Value::Bool(a < b);
      case Tok::kGt: return Value::Bool(a > b);
      case Tok::kLe: return Value::Bool(a <= b);
      case Tok::kGe: return Value::Bool(a >= b);
      case Tok::kEqEq: return Value::Bool(a == b);
      case Tok::kNe: return Value::Bool(a != b);
      default: break;
    }
  }
  // Comparison and membership are answered before any arithmetic, as they have type rules of their
  // own. For membership the container is the right operand, so the arguments swap.
  switch (op) {
    case Tok::kEqEq:
    case Tok::kNe:
    case Tok::kLt:
    case Tok::kGt:
    case Tok::kLe:
    case Tok::kGe: return Value::Bool(CompareOp(op, x, y));
    case Tok::kIn: return Value::Bool(Contains(y, x));
    case Tok::kNotIn: return Value::Bool(!Contains(y, x));
    default: break;
  }
  bool xi = x.IsInt(), yi = y.IsInt();
  if (xi && yi) {
    Z a(x), b(y), r;
    switch (op) {
      case Tok::kPlus: mpz_add(r.z, a.z, b.z); return IntFromMpz(r.z);
      case Tok::kMinus: mpz_sub(r.z, a.z, b.z); return IntFromMpz(r.z);
      case Tok::kStar:
        // A product has at most as many bits as its factors together, so the sum bounds the result
        // before any work is spent. The limit is 1048576 bits.
        if (mpz_sizeinbase(a.z, 2) + mpz_sizeinbase(b.z, 2) > 1 << 20) Throw("int too large");
        mpz_mul(r.z, a.z, b.z);
        return IntFromMpz(r.z);
      case Tok::kSlashSlash:
        if (mpz_sgn(b.z) == 0) Throw("floored division by zero");
        mpz_fdiv_q(r.z, a.z, b.z);
        return IntFromMpz(r.z);
      case Tok::kPercent:
        if (mpz_sgn(b.z) == 0) Throw("integer modulo by zero");
        mpz_fdiv_r(r.z, a.z, b.z);
        return IntFromMpz(r.z);
      case Tok::kSlash: {
        if (mpz_sgn(b.z) == 0) Throw("floating-point division by zero");
        // Correctly rounded quotient through mpq.
        mpq_t q;
        mpq_init(q);
        mpq_set_num(q, a.z);
        mpq_set_den(q, b.z);
        // GMP's rational functions expect lowest terms and a positive denominator, so 6 / -4 has
        // to become -3/2 first.
        mpq_canonicalize(q);
        double d = mpq_get_d(q);
        mpq_clear(q);
        // Ints below 2^53 in size are exact as doubles, so dividing them directly rounds just once
        // and gives the nearest double, as for 1 / 3.
        if (std::fabs(d) < 9007199254740992.0 && mpz_fits_slong_p(a.z) && mpz_fits_slong_p(b.z) &&
            std::fabs(static_cast<double>(mpz_get_si(a.z))) < 9007199254740992.0 &&
            std::fabs(static_cast<double>(mpz_get_si(b.z))) < 9007199254740992.0)
          d = static_cast<double>(mpz_get_si(a.z)) / static_cast<double>(mpz_get_si(b.z));
        return Value::Float(d);
      }
      case Tok::kAmp: mpz_and(r.z, a.z, b.z); return IntFromMpz(r.z);
      case Tok::kPipe: mpz_ior(r.z, a.z, b.z); return IntFromMpz(r.z);
      case Tok::kCaret: mpz_xor(r.z, a.z, b.z); return IntFromMpz(r.z);
      case Tok::kLtLt:
      case Tok::kGtGt: {
        // Called for its check alone: a count outside 32 bits throws here, and the result is not
        // used.
        AsInt32(y, "");
        if (mpz_sgn(b.z) < 0) Throw("negative shift count: " + y.Repr());
        if (!mpz_fits_slong_p(b.z) || mpz_get_si(b.z) >= 512) {
          if (op == Tok::kLtLt) Throw("shift count too large: " + y.Repr());
          mpz_set_si(r.z, mpz_sgn(a.z) < 0 ? -1 : 0);
          return IntFromMpz(r.z);
        }
        long s = mpz_get_si(b.z);
        if (op == Tok::kLtLt)
          mpz_mul_2exp(r.z, a.z, s);
        else
          mpz_fdiv_q_2exp(r.z, a.z, s);
        return IntFromMpz(r.z);
      }
      default: break;
    }
  }
  // Two ints have returned or thrown above for the operators handled here, so at least one side is
  // a float. The other side is converted, which throws if a big int is too large.
  if ((xi || x.IsFloat()) && (yi || y.IsFloat())) {
    double a = ToDouble(x), b = ToDouble(y);
    switch (op) {
      case Tok::kPlus: return Value::Float(a + b);
      case Tok::kMinus: return Value::Float(a - b);
      case Tok::kStar: return Value::Float(a * b);
      case Tok::kSlash:
        if (b == 0) Throw("floating-point division by zero");
        return Value::Float(a / b);
      case Tok::kSlashSlash:
        if (b == 0) Throw("floored division by zero");
        return Value::Float(std::floor(a / b));
      case Tok::kPercent: {
        if (b == 0) Throw("floating-point modulo by zero");
        // fmod takes the sign of the left operand, and the correction moves it to that of the
        // right: -7.5 % 2.0 gives -1.5 and then 0.5.
        double m = std::fmod(a, b);
        if (m != 0 && ((m < 0) != (b < 0))) m += b;
        return Value::Float(m);
      }
      default: break;
    }
  }
  if (op == Tok::kPlus) {
    if (x.IsString() && y.IsString()) {
      const auto& a = x.As<StringObj>()->text;
      const auto& b = y.As<StringObj>()->text;
      if (a.size() + b.size() > kMaxStringBytes) Throw("string too large");
      t.Alloc(a.size() + b.size());
      return MakeString(a + b);
    }
    if ((x.IsList() && y.IsList()) || (x.IsTuple() && y.IsTuple())) {
      // Both sides are copied, so the new list shares no storage with either operand and a + a
      // works too. A list and a tuple do not mix; that pair goes on to the error at the end.
      auto e = ToVector(x);
      auto f = ToVector(y);
      if (e.size() + f.size() > kMaxSequenceLen) Throw("list too large");
      t.Alloc((e.size() + f.size()) * sizeof(Value));
      e.insert(e.end(), f.begin(), f.end());
      return x.IsList() ? MakeList(std::move(e)) : MakeTuple(std::move(e));
    }
  }
  if (op == Tok::kStar) {
    bool xs = x.IsString() || x.IsList() || x.IsTuple();
    bool ys = y.IsString() || y.IsList() || y.IsTuple();
    if (xs && yi) return Repeat(t, x, y);
    if (ys && xi) return Repeat(t, y, x);
  }
  if (op == Tok::kPercent && x.IsString())
    return MakeString(Percent(t, x.As<StringObj>()->text, y));
  // A host value on the left is asked first, then one on the right, with a flag telling it which
  // side it is on. An empty answer means it does not take the operator and the search goes on; an
  // error ends it at once.
  for (bool left : {true, false}) {
    const Value& h = left ? x : y;
    if (!h.Is(ObjKind::kHost)) continue;
    auto r = h.As<HostObject>()->Binary(TokText(op), left ? y : x, left);
    if (!r) Throw(r.error().Message());
    if (*r) return **r;
  }
  Throw(std::string("unknown binary op: ") + x.Type() + " " + TokText(op) + " " + y.Type());
}

}  // namespace internal

namespace {

// Lower case without underscores, for matching names loosely.
std::string FoldName(std::string_view s) {
  // Makes sort_keys and SortKeys both read sortkeys, so such spellings are at distance 0 in
  // NearestName.
  std::string out;
  for (char c : s) {
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Edit distance between a and b by the usual one-row dynamic programme.
size_t EditDistance(std::string_view a, std::string_view b) {
  // After round i, row[j] is the distance between the first i bytes of a and the first j of b. Row
  // 0 is the cost of inserting j bytes, so an empty a gives the length of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      // The old row[j] is the diagonal neighbour of the next column and must be saved before it is
      // overwritten. The three choices are deleting, inserting, and replacing or keeping; lst to
      // list costs 1.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string NearestName(std::string_view name, const std::vector<std::string>& candidates) {
  std::string x = FoldName(name);
  std::string best;
  // A candidate must come in strictly below half the folded length, rounded up. With five letters
  // the start is 3, so at most two edits pass; an empty name matches nothing. On a tie the earlier
  // candidate stays, and the result is empty if none is close enough. The winner is returned in
  // its own spelling, not the folded one.
  size_t best_d = (x.size() + 1) / 2;
  for (const std::string& c : candidates) {
    size_t d = EditDistance(x, FoldName(c));
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  return best;
}

std::optional<int64_t> Value::ToInt64() const {
  if (kind_ == Kind::kInt) return i_;
  return std::nullopt;  // big ints never fit (they are normalised)
}

const std::string* Value::StringValue() const {
  // The pointer is borrowed from the string object and is good only while that object lives. Null
  // means that the value is not a string.
  return IsString() ? &As<StringObj>()->text : nullptr;
}

std::string Value::Type() const {
  switch (kind_) {
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kUnbound: return "unbound";
    case Kind::kObject: break;
  }
  switch (obj_->kind) {
    // Both storage forms of an int show the same name, so scripts cannot tell them apart.
    case ObjKind::kBigInt: return "int";
    case ObjKind::kString: return "string";
    case ObjKind::kList: return "list";
    case ObjKind::kTuple: return "tuple";
    case ObjKind::kDict: return "dict";
    case ObjKind::kFunction: return "function";
    case ObjKind::kBuiltin: return "builtin_function_or_method";
    case ObjKind::kRange: return "range";
    case ObjKind::kHost: return static_cast<HostObject*>(obj_.get())->TypeName();
  }
  return "?";
}

std::string Value::Str() const {
  std::string out;
  internal::Str(out, *this);
  return out;
}

std::string Value::Repr() const {
  std::string out;
  internal::Repr(out, *this, 0);
  return out;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNone:
    case Kind::kUnbound: return false;
    case Kind::kBool: return b_;
    case Kind::kInt: return i_ != 0;
    case Kind::kFloat: return f_ != 0;
    case Kind::kObject: break;
  }
  switch (obj_->kind) {
    // A big int is never zero, since IntFromMpz stores zero small. Strings, lists, tuples, dicts
    // and ranges are true when Len is above zero.
    case ObjKind::kBigInt: return true;
    case ObjKind::kHost: return static_cast<HostObject*>(obj_.get())->Truth();
    case ObjKind::kFunction:
    case ObjKind::kBuiltin: return true;
    default: return Len(*this) > 0;
  }
}

void Value::Freeze() const {
  // A work list instead of recursion: nesting of any depth freezes.
  std::vector<const Value*> todo = {this};
  auto add = [&](const Value& v) {
    if (v.kind_ == Kind::kObject && !v.obj_->frozen) todo.push_back(&v);
  };
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    // The test in add is not enough: one object can be queued twice before its first turn, and by
    // the second it is already frozen.
    if (v.kind_ != Kind::kObject || v.obj_->frozen) continue;
    Object* o = v.obj_.get();
    // Set before the children are looked at, so a list that contains itself is not queued again
    // and the loop ends.
    o->frozen = true;
    switch (o->kind) {
      case ObjKind::kList:
        for (auto& e : static_cast<ListObj*>(o)->elems) add(e);
        break;
      case ObjKind::kTuple:
        for (auto& e : static_cast<TupleObj*>(o)->elems) add(e);
        break;
      case ObjKind::kDict:
        for (auto& e : static_cast<DictObj*>(o)->entries) {
          add(e.key);
          add(e.value);
        }
        break;
      case ObjKind::kFunction: {
        auto* f = static_cast<FunctionObj*>(o);
        for (auto& d : f->defaults) add(d);
        for (auto& c : f->free) {
          // The captured variable is frozen as well as what it holds, because it is a separate
          // object with a flag of its own.
          c->frozen = true;
          add(c->v);
        }
        break;
      }
      case ObjKind::kBuiltin: add(static_cast<BuiltinObj*>(o)->recv); break;
      case ObjKind::kHost: static_cast<HostObject*>(o)->FreezeChildren(); break;
      default: break;
    }
  }
}

namespace internal {
// The queue of the outermost release on this thread, if one is running.
// A plain pointer: nothing to destroy at thread exit, when static values
// may still be released.
static thread_local std::vector<Value>* release_queue = nullptr;

// The outermost release drains the queue; values released meanwhile only
// join it, so the machine stack stays flat whatever the nesting.
template <typename F>
void Release(F&& enqueue) {
  // A release is already running further up the stack, so the values are handed to it. Destroying
  // them here would nest one destructor in another for each level of a deep list.
  if (release_queue) {
    enqueue(*release_queue);
    return;
  }
  std::vector<Value> queue;
  enqueue(queue);
  if (queue.empty()) return;
  release_queue = &queue;
  while (!queue.empty()) {
    // The value is moved out and its slot removed before it dies at the end of the turn. Its
    // destructor may push its children on this same queue, which must not happen while the dying
    // value still sits in it.
    Value v = std::move(queue.back());
    queue.pop_back();
  }
  // The queue is a local variable, so the pointer has to be cleared before it goes out of scope;
  // otherwise the next release would write to a dead vector.
  release_queue = nullptr;
}

void ReleaseLater(Value& v) {
  if (v.kind() != Value::Kind::kObject) return;
  Release([&](std::vector<Value>& q) { q.push_back(std::move(v)); });
}

void ReleaseLater(std::vector<Value>& elems) {
  Release([&](std::vector<Value>& q) {
    for (Value& e : elems) {
      // Only object values can own something nested. Plain ones are left for the vector to
      // destroy, and a list of numbers then queues nothing at all.
      if (e.kind() == Value::Kind::kObject) q.push_back(std::move(e));
    }
  });
}

Cell::~Cell() { ReleaseLater(v); }
FunctionObj::~FunctionObj() { ReleaseLater(defaults); }
}  // namespace internal

ListObj::~ListObj() { internal::ReleaseLater(elems); }
TupleObj::~TupleObj() { internal::ReleaseLater(elems); }
DictObj::~DictObj() {
  // Keys are queued as well as values, since a key may be a deeply nested tuple. Deleted slots
  // hold empty values and are passed over by the kind checks.
  internal::Release([&](std::vector<Value>& q) {
    for (Entry& e : entries) {
      if (e.key.kind() == Value::Kind::kObject) q.push_back(std::move(e.key));
      if (e.value.kind() == Value::Kind::kObject) q.push_back(std::move(e.value));
    }
  });
}

Value MakeString(std::string s) { return Value::Obj(std::make_shared<StringObj>(std::move(s))); }
Value MakeList(std::vector<Value> elems) {
  auto l = std::make_shared<ListObj>();
  l->elems = std::move(elems);
  return Value::Obj(l);
}
Value MakeTuple(std::vector<Value> elems) {
  auto t = std::make_shared<TupleObj>();
  t->elems = std::move(elems);
  return Value::Obj(t);
}
Value MakeDict() { return Value::Obj(std::make_shared<DictObj>()); }
Value MakeBuiltin(std::string name, BuiltinFunction fn) {
  return Value::Obj(std::make_shared<BuiltinObj>(std::move(name), std::move(fn)));
}

std::optional<Value> ParseInt(std::string_view text) {
  // GMP reads up to a zero byte, which a string_view need not have, hence the copy. Text that is
  // not a decimal number gives nullopt, and the GMP integer is cleared on either way out. Going
  // through IntFromMpz stores a result that fits as a small int.
  std::string s(text);
  mpz_t z;
  mpz_init(z);
  if (s.empty() || mpz_set_str(z, s.c_str(), 10) != 0) {
    mpz_clear(z);
    return std::nullopt;
  }
  Value v = IntFromMpz(z);
  mpz_clear(z);
  return v;
}

Result<std::optional<Value>> DictGet(const Value& dict, const Value& key) {
  try {
    // Three outcomes stay distinct: an error for an unhashable key, an empty optional for a
    // missing one, and a copy of the value otherwise. The copy does not depend on the dict's
    // storage, unlike the pointer from DictLookup. The first argument must be a dict.
    Value* v = DictLookup(dict.As<DictObj>(), key);
    if (!v) return std::optional<Value>();
    return std::optional<Value>(*v);
  } catch (StarlarkError& e) {
    return base::Fail(e.msg);
  }
}

Status DictSet(const Value& dict, const Value& key, const Value& value) {
  try {
    // This check is the only guard on the path, as DictSetItem stores without asking. A frozen
    // dict, or one under iteration, comes back as a failure and stays unchanged.
    CheckMutable(dict, "insert into");
    DictSetItem(dict.As<DictObj>(), key, value);
    internal::NoteStores(dict);
    return base::Ok();
  } catch (StarlarkError& e) {
    return base::Fail(e.msg);
  }
}

void DictForEach(const Value& dict, const std::function<void(const Value&, const Value&)>& fn) {
  // Visits live entries in insertion order. Unlike Iterate it does not raise the iteration
  // counter, so fn must leave the set of keys as it is: an insertion or deletion could move the
  // entries under the loop.
  for (auto& e : dict.As<DictObj>()->entries)
    if (e.live) fn(e.key, e.value);
}

Result<bool> Equal(const Value& x, const Value& y) {
  try {
    // Fails instead of answering when the nesting exceeds the depth limit, as it does for two
    // lists that contain themselves.
    return Eq(x, y);
  } catch (StarlarkError& e) {
    return base::Fail(e.msg);
  }
}

}  // namespace kestrova::lib::starlark
