// The universe of built-in functions and the methods of strings, lists and
// dicts, with the reference implementation's argument error texts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/starlark/internal.h"

namespace kestrova::lib::starlark::internal {
namespace {

using Args = std::span<const Value>;

// "1 arguments" too, as the reference writes it.
std::string Plural(size_t n, const char* word) { return fmt::format("{} {}s", n, word); }

}  // namespace

// Binds in three passes: positional arguments in order, then keywords by name, then a check for
// what is still missing. names and out run in parallel, so names[i] describes out[i] and both
// lists need the same length. An optional parameter that was not passed leaves its output
// untouched, so the value the caller put there first is the default: sorted starts key as Unbound
// and reverse as False.
void UnpackArgs(const std::string& fn, Args args, const Kwargs& kw,
                std::initializer_list<const char*> names, std::initializer_list<Value*> out) {
  std::vector<std::string> pnames;
  std::vector<bool> optional;
  for (const char* n : names) {
    std::string s(n);
    // A trailing '?' marks an optional parameter. It is cut off here so that keyword matching and
    // error texts use the bare name: "base?" is stored as "base".
    bool opt = !s.empty() && s.back() == '?';
    if (opt) s.pop_back();
    pnames.push_back(s);
    optional.push_back(opt);
  }
  std::vector<Value*> outs(out);
  std::vector<bool> set(outs.size(), false);
  // Checked before the loop below, which writes through outs[i] with no bounds test of its own.
  if (args.size() > outs.size())
    Throw(fmt::format("{}: got {}, want at most {}", fn, Plural(args.size(), "argument"),
                      outs.size()));
  for (size_t i = 0; i < args.size(); i++) {
    *outs[i] = args[i];
    set[i] = true;
  }
  for (auto& [k, v] : kw) {
    size_t i = 0;
    while (i < pnames.size() && pnames[i] != k) i++;
    // The search above stops at pnames.size() when no name matches.
    if (i == pnames.size()) Throw(fmt::format("{}: unexpected keyword argument {}", fn, Quote(k)));
    // set also holds the positional bindings, so both f(1, x = 2) and a keyword passed twice end
    // up here.
    if (set[i]) Throw(fmt::format("{}: got multiple values for keyword argument {}", fn, Quote(k)));
    *outs[i] = v;
    set[i] = true;
  }
  for (size_t i = 0; i < outs.size(); i++) {
    // Reports the first gap in declaration order, whatever order the keywords came in.
    if (!set[i] && !optional[i]) Throw(fmt::format("{}: missing argument for {}", fn, pnames[i]));
  }
}

namespace {

// A parameter that must be a bool, not merely truthy.
bool BoolArg(const std::string& fn, const char* param, const Value& v) {
  if (!v.IsBool())
    Throw(fmt::format("{}: for parameter {}: got {}, want bool", fn, param, v.Type()));
  return v.BoolValue();
}

void NoKwargs(const std::string& fn, const Kwargs& kw) {
  if (!kw.empty()) Throw(fmt::format("{}: unexpected keyword arguments", fn));
}
// Both bounds are inclusive, and keywords are refused before the count is looked at. Once this
// returns, a caller may index args below min without a test; anything from min up to max needs a
// check of args.size(). With min == max the text names one number, otherwise it says "at least" or
// "at most".
void Positional(const std::string& fn, Args args, const Kwargs& kw, size_t min, size_t max) {
  NoKwargs(fn, kw);
  if (args.size() < min) {
    if (min == max)
      Throw(fmt::format("{}: got {}, want {}", fn, Plural(args.size(), "argument"), min));
    Throw(fmt::format("{}: got {}, want at least {}", fn, Plural(args.size(), "argument"), min));
  }
  if (args.size() > max) {
    if (min == max)
      Throw(fmt::format("{}: got {}, want {}", fn, Plural(args.size(), "argument"), max));
    Throw(fmt::format("{}: got {}, want at most {}", fn, Plural(args.size(), "argument"), max));
  }
}
// The result refers to the text inside the string object and is not a copy, so it is usable only
// while that object lives. Callers pass elements of args or kw, which outlive the call.
const std::string& Str(const std::string& fn, const Value& v, const char* param) {
  if (!v.IsString())
    Throw(fmt::format("{}: for parameter {}: got {}, want string", fn, param, v.Type()));
  return v.As<StringObj>()->text;
}
// Two separate failures: a value that is not an int, and an int too big for 64 bits, for which
// ToInt64 comes back empty.
int64_t IntArg(const std::string& fn, const Value& v, const char* param) {
  if (!v.IsInt()) Throw(fmt::format("{}: for parameter {}: got {}, want int", fn, param, v.Type()));
  auto i = v.ToInt64();
  if (!i)
    Throw(fmt::format("{}: for parameter {}: {} out of range (want value in signed 64-bit range)",
                      fn, param, v.Repr()));
  return *i;
}
// An optional callable parameter; Unbound when it was not given.
void CallableArg(const std::string& fn, const char* param, const Value& v) {
  // Absence is shown by Unbound and not by None, so an explicit key = None fails with a "want
  // callable" error.
  if (v.IsUnbound() || v.Is(ObjKind::kFunction) || v.Is(ObjKind::kBuiltin)) return;
  Throw(fmt::format("{}: for parameter {}: got {}, want callable", fn, param, v.Type()));
}
// Run before ToVector so that a wrong type is reported under the built-in's own name.
void Iterable(const std::string& fn, const Value& v) {
  if (!IsIterable(v)) Throw(fmt::format("{}: got {}, want iterable", fn, v.Type()));
}

using Fn = Value (*)(Thread&, Args, const Kwargs&);

// Joins the text of the arguments with sep and hands over one finished line. With no arguments the
// line is empty but is still printed.
Value B_print(Thread& t, Args args, const Kwargs& kw) {
  std::string sep = " ";
  for (auto& [k, v] : kw) {
    if (k != "sep") Throw("print: unexpected keyword argument " + k);
    sep = Str("print", v, "sep");
  }
  std::string line;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) line += sep;
    // The qualifier picks the outer namespace's Str, which adds a value's text to the buffer, and
    // not the parameter check of the same name above.
    internal::Str(line, args[i]);
  }
  // The thread's print hook gets the line without a newline; only the stderr path adds one.
  if (t.print_)
    t.print_(t, line);
  else
    std::cerr << line << "\n";
  return Value();
}

Value B_len(Thread&, Args args, const Kwargs& kw) {
  Positional("len", args, kw, 1, 1);
  int64_t n = Len(args[0]);
  // Len signals a value without a length by a negative number.
  if (n < 0) Throw("len: value of type " + args[0].Type() + " has no len");
  return Value::Int(n);
}

Value B_type(Thread&, Args args, const Kwargs& kw) {
  Positional("type", args, kw, 1, 1);
  return MakeString(args[0].Type());
}

Value B_str(Thread&, Args args, const Kwargs& kw) {
  Positional("str", args, kw, 1, 1);
  // A string comes back as the same value, unquoted; repr is the one that goes through Repr.
  if (args[0].IsString()) return args[0];
  return MakeString(args[0].Str());
}
Value B_repr(Thread&, Args args, const Kwargs& kw) {
  Positional("repr", args, kw, 1, 1);
  return MakeString(args[0].Repr());
}
Value B_bool(Thread&, Args args, const Kwargs& kw) {
  Positional("bool", args, kw, 0, 1);
  // bool() with no argument is False.
  return Value::Bool(!args.empty() && args[0].Truth());
}

// Strings are taken apart in order: sign, base prefix, then digits, which GMP parses at arbitrary
// size. Other types convert by kind. For int("-0x1F", 16) the sign is noted, "0x" is dropped, "1F"
// parses as 31 and the result is negated to -31.
Value B_int(Thread&, Args args, const Kwargs& kw) {
  Value x, base;
  UnpackArgs("int", args, kw, {"x", "base?"}, {&x, &base});
  if (x.IsString()) {
    std::string s = x.As<StringObj>()->text;
    // An absent base and an explicit None both mean 10. Base 0 asks for detection from the prefix.
    int64_t b = base.IsNone() ? 10 : IntArg("int", base, "base");
    if (b != 0 && (b < 2 || b > 36)) Throw("int: base must be an integer >= 2 && <= 36");
    std::string orig = s;
    std::string body = s;
    bool neg = false;
    // The sign goes first so that a prefix stands at the front of body: "-0x10" becomes "0x10".
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body = body.substr(1);
    }
    // Captures body by reference, so it sees the text after the sign was cut. The size test keeps
    // body[1] in range, and tolower lets "0X" pass as well as "0x".
    auto prefixed = [&](char c) {
      return body.size() > 1 && body[0] == '0' && tolower(body[1]) == c;
    };
    // From here on b is replaced by the detected base: "0b101" sets 2 and leaves "101", which
    // gives 5.
    if (b == 0) {
      if (prefixed('x')) {
        b = 16;
        body = body.substr(2);
      } else if (prefixed('o')) {
        b = 8;
        body = body.substr(2);
      } else if (prefixed('b')) {
        b = 2;
        body = body.substr(2);
      } else {
        b = 10;
        // With the base detected, a leading zero is allowed only in zero.
        if (body.size() > 1 && body[0] == '0') {
          // "007" fails because a nonzero digit follows the leading zero, while "000" is accepted
          // as 0.
          if (body.find_first_not_of('0') != std::string::npos)
            Throw("int: invalid literal with base 0: " + orig);
          return Value::Int(0);
        }
      }
    } else if ((b == 16 && prefixed('x')) || (b == 8 && prefixed('o')) ||
               (b == 2 && prefixed('b'))) {
      // With an explicit base the prefix is optional but must match it. int("0b1", 16) keeps its
      // text, since 'b' is a hex digit there, and gives 177.
      body = body.substr(2);
    }
    // mpz_set_str would skip white space and take a sign of its own. Demanding letters and digits
    // throughout refuses "--5", "1 0" and "0x-5", and the empty test refuses a lone "+" or "0x".
    bool ok = !body.empty();
    for (char c : body)
      if (!isalnum(static_cast<unsigned char>(c))) ok = false;
    mpz_t z;
    mpz_init(z);
    // b is never 0 by now, so GMP does no prefix detection itself; it does reject digits too large
    // for the base.
    if (!ok || mpz_set_str(z, body.c_str(), static_cast<int>(b)) != 0) {
      // mpz_t has no destructor, so it must be cleared by hand before the exception leaves.
      mpz_clear(z);
      Throw(fmt::format("int: invalid literal with base {}: {}", b, orig));
    }
    if (neg) mpz_neg(z, z);
    Value v = IntFromMpz(z);
    mpz_clear(z);
    return v;
  }
  // Comes after the string branch has returned, so any base other than None is an error here, even
  // for an int.
  if (!base.IsNone()) Throw("int: can't convert non-string with explicit base");
  if (x.IsBool()) return Value::Int(x.BoolValue());
  if (x.IsInt()) return x;
  if (x.IsFloat()) {
    double f = x.FloatValue();
    // NaN and the infinities have no integer value and must be stopped before mpz_set_d, which
    // needs a finite number.
    if (std::isnan(f)) Throw("int: cannot convert float NaN to integer");
    if (std::isinf(f)) Throw("int: cannot convert float infinity to integer");
    mpz_t z;
    mpz_init(z);
    // Rounds toward zero: 2.7 gives 2 and -2.7 gives -2.
    mpz_set_d(z, std::trunc(f));
    Value v = IntFromMpz(z);
    mpz_clear(z);
    return v;
  }
  Throw("int: cannot convert " + x.Type() + " to int");
}

Value B_float(Thread&, Args args, const Kwargs& kw) {
  Positional("float", args, kw, 0, 1);
  if (args.empty()) return Value::Float(0);
  const Value& x = args[0];
  if (x.IsBool()) return Value::Float(x.BoolValue() ? 1 : 0);
  if (x.IsFloat()) return x;
  if (x.IsSmallInt()) return Value::Float(static_cast<double>(x.SmallInt()));
  if (x.IsInt()) {
    // Goes through decimal text because strtod rounds to the nearest double, where mpz_get_d would
    // cut off the low bits. A value past the double range comes back as infinity and is reported
    // below.
    char* s = mpz_get_str(nullptr, 10, x.As<BigIntObj>()->z);
    double d = strtod(s, nullptr);
    // mpz_get_str allocated the text, and the caller has to release it.
    free(s);
    if (std::isinf(d)) Throw("float: int too large to convert to float");
    return Value::Float(d);
  }
  if (x.IsString()) {
    std::string s = x.As<StringObj>()->text;
    std::string l = s;
    for (char& c : l) c = static_cast<char>(tolower(c));
    // The words for infinity and NaN are matched in any letter case after an optional sign, as in
    // "-Inf". Handling the infinities here means that an infinite strtod result further down can
    // only be an overflow.
    std::string b = (!l.empty() && (l[0] == '+' || l[0] == '-')) ? l.substr(1) : l;
    bool neg = !l.empty() && l[0] == '-';
    if (b == "inf" || b == "infinity") return Value::Float(neg ? -INFINITY : INFINITY);
    if (b == "nan") return Value::Float(NAN);
    char* end = nullptr;
    double d = strtod(s.c_str(), &end);
    // strtod is more lenient than this function: it skips leading white space, reads hexadecimal
    // floats and stops quietly at trailing text. These tests turn " 1", "0x1p3" and "1abc" into
    // errors.
    bool valid = !s.empty() && end == s.c_str() + s.size() &&
                 s.find_first_of("xXpP") == std::string::npos &&
                 !isspace(static_cast<unsigned char>(s[0]));
    if (!valid) Throw("float: invalid float literal: " + s);
    // Reached by well-formed text such as "1e999".
    if (std::isinf(d)) Throw("float: floating-point number too large: " + s);
    return Value::Float(d);
  }
  Throw("float got " + x.Type() + ", want number or string");
}

// Builds a new list even when the argument is a list, so changes to the result do not reach the
// original.
Value B_list(Thread& t, Args args, const Kwargs& kw) {
  Positional("list", args, kw, 0, 1);
  if (args.empty()) return MakeList({});
  Iterable("list", args[0]);
  auto v = ToVector(args[0]);
  // The thread is told of the size before the list is made, as in the other callers that pass a
  // Thread to Alloc for a bulk copy.
  t.Alloc(v.size() * sizeof(Value));
  return MakeList(std::move(v));
}
Value B_tuple(Thread&, Args args, const Kwargs& kw) {
  Positional("tuple", args, kw, 0, 1);
  if (args.empty()) return MakeTuple({});
  // A tuple cannot be changed by a script, so the argument itself can be returned, unlike in
  // list().
  if (args[0].IsTuple()) return args[0];
  Iterable("tuple", args[0]);
  return MakeTuple(ToVector(args[0]));
}

// Shared by dict() and the update method; fn is there for the error texts. The positional source
// is stored first and the keywords last, so a keyword overrides the same key from the source:
// dict([("a", 1)], a = 2) has a = 2. Pairs are stored as they are read, so a bad element at #1
// throws with element #0 already in d.
void UpdateDict(const std::string& fn, DictObj* d, Args args, const Kwargs& kw) {
  if (args.size() > 1) Throw(fmt::format("{}: got {} arguments, want at most 1", fn, args.size()));
  if (args.size() == 1) {
    const Value& src = args[0];
    if (src.IsDict()) {
      // Deleted entries stay in the vector with live unset and must be passed over.
      for (auto& e : src.As<DictObj>()->entries)
        if (e.live) DictSetItem(d, e.key, e.value);
    } else {
      if (!IsIterable(src)) Throw(fmt::format("{}: got {}, want iterable", fn, src.Type()));
      int64_t i = 0;
      for (auto& item : ToVector(src)) {
        // A dict is iterable but is refused as a pair. The element number in these texts counts
        // from 0.
        if (!IsIterable(item) || item.IsDict())
          Throw(fmt::format("{}: dictionary update sequence element #{} is not iterable ({})", fn,
                            i, item.Type()));
        // A pair may be any accepted iterable of length 2; its first item is the key and its
        // second the value.
        auto kv = ToVector(item);
        if (kv.size() != 2)
          Throw(fmt::format("{}: dictionary update sequence element #{} has length {}, want 2", fn,
                            i, kv.size()));
        DictSetItem(d, kv[0], kv[1]);
        i++;
      }
    }
  }
  for (size_t i = 0; i < kw.size(); i++) {
    // Compares each keyword with those before it, and finishes before the first keyword is stored,
    // so a duplicate name stores none of them.
    for (size_t j = 0; j < i; j++) {
      if (kw[j].first == kw[i].first)
        Throw(fmt::format("{}: duplicate keyword arg: {}", fn, Quote(kw[i].first)));
    }
  }
  for (auto& [k, v] : kw) DictSetItem(d, MakeString(k), v);
}

Value B_dict(Thread&, Args args, const Kwargs& kw) {
  Value d = MakeDict();
  // d owns the new object; UpdateDict only borrows the raw pointer.
  UpdateDict("dict", d.As<DictObj>(), args, kw);
  return d;
}

// A single argument is the stop, with start 0 and step 1; with two or three, the first is the
// start. The object records just the three numbers and no elements.
Value B_range(Thread&, Args args, const Kwargs& kw) {
  Positional("range", args, kw, 1, 3);
  int64_t start = 0, stop, step = 1;
  if (args.size() == 1) {
    stop = IntArg("range", args[0], "stop");
  } else {
    start = IntArg("range", args[0], "start");
    stop = IntArg("range", args[1], "stop");
    if (args.size() == 3) step = IntArg("range", args[2], "step");
  }
  // A zero step would never reach the stop. Negative steps pass.
  if (step == 0) Throw("range: step argument must not be zero");
  return Value::Obj(std::make_shared<RangeObj>(start, stop, step));
}

Value B_enumerate(Thread&, Args args, const Kwargs& kw) {
  // Positional only, as in the reference: enumerate(x, start = 1) fails.
  Positional("enumerate", args, kw, 1, 2);
  const Value& it = args[0];
  Iterable("enumerate", it);
  // The parameter is named "2" in the error text, by position. The counter may start anywhere:
  // enumerate(["a", "b"], 5) gives [(5, "a"), (6, "b")].
  int64_t i = args.size() > 1 ? IntArg("enumerate", args[1], "2") : 0;
  std::vector<Value> out;
  for (auto& v : ToVector(it)) out.push_back(MakeTuple({Value::Int(i++), v}));
  return MakeList(std::move(out));
}

// The result is as long as the shortest argument: zip([1, 2, 3], ["a", "b"]) gives [(1, "a"), (2,
// "b")].
Value B_zip(Thread&, Args args, const Kwargs& kw) {
  NoKwargs("zip", kw);
  std::vector<std::vector<Value>> seqs;
  // Starts at the maximum so that the first sequence's length replaces it in std::min.
  size_t n = SIZE_MAX;
  for (size_t i = 0; i < args.size(); i++) {
    if (!IsIterable(args[i]))
      Throw(fmt::format("zip: argument #{} is not iterable: {}", i + 1, args[i].Type()));
    seqs.push_back(ToVector(args[i]));
    n = std::min(n, seqs.back().size());
  }
  // Without arguments n is still SIZE_MAX, and the loop below would go on making empty tuples.
  if (seqs.empty()) n = 0;
  std::vector<Value> out;
  for (size_t i = 0; i < n; i++) {
    std::vector<Value> tup;
    for (auto& s : seqs) tup.push_back(s[i]);
    out.push_back(MakeTuple(std::move(tup)));
  }
  return MakeList(std::move(out));
}

Value B_reversed(Thread&, Args args, const Kwargs& kw) {
  Positional("reversed", args, kw, 1, 1);
  Iterable("reversed", args[0]);
  // A copy is reversed, so the argument keeps its order and the result is a list whatever the
  // input type.
  auto v = ToVector(args[0]);
  std::reverse(v.begin(), v.end());
  return MakeList(std::move(v));
}

// Sorts positions and not values: keys are computed first, idx is ordered by them, and the
// elements are then read out in that order. The input is left unchanged.
Value B_sorted(Thread& t, Args args, const Kwargs& kw) {
  Value it, key = Value::Unbound(), reverse = Value::Bool(false);
  // key and reverse are keyword-only. UnpackArgs would bind a second positional argument to key,
  // so the count is tested first.
  if (args.size() > 1) Throw(fmt::format("sorted: got {} arguments, want at most 1", args.size()));
  UnpackArgs("sorted", args, kw, {"iterable", "key?", "reverse?"}, {&it, &key, &reverse});
  if (!IsIterable(it))
    Throw(fmt::format("sorted: for parameter iterable: got {}, want iterable", it.Type()));
  // Keyword-only: the reference names a keyword's parameter quoted.
  CallableArg("sorted", "\"key\"", key);
  auto v = ToVector(it);
  // Without a key function the elements are their own keys.
  std::vector<Value> keys = v;
  if (!key.IsUnbound()) {
    for (size_t i = 0; i < v.size(); i++) {
      Value a[1] = {v[i]};
      // The key function runs once per element, in input order and before sorting starts, so its
      // number of calls does not depend on the comparisons.
      keys[i] = CallValue(t, key, a, {});
    }
  }
  std::vector<size_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
  bool rev = BoolArg("sorted", "\"reverse\"", reverse);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    // Reversing swaps the operands and does not flip the finished order, so equal keys keep their
    // input order both ways. sorted(["bb", "a", "cc"], key = len, reverse = True) gives ["bb",
    // "cc", "a"], not "cc" first.
    return rev ? CompareOp(Tok::kLt, keys[b], keys[a]) : CompareOp(Tok::kLt, keys[a], keys[b]);
  });
  std::vector<Value> out;
  for (size_t i : idx) out.push_back(v[i]);
  return MakeList(std::move(out));
}

// One body for min and max, which differ in the comparison and the name used in errors. best is
// the element to return and bestk the key it is judged by; the two must change together.
Value MinMax(Thread& t, const std::string& fn, Args args, const Kwargs& kw, bool max) {
  Value key = Value::Unbound();
  // No positional arguments are passed on, because here they are the values to compare. This makes
  // key keyword-only.
  UnpackArgs(fn, {}, kw, {"key?"}, {&key});
  CallableArg(fn, "\"key\"", key);
  if (args.empty()) Throw(fmt::format("{} requires at least one positional argument", fn));
  std::vector<Value> items;
  // One argument is the sequence to search; two or more are themselves the candidates. So max(3)
  // fails as not iterable, while max(3, 5) is 5.
  if (args.size() == 1) {
    if (!IsIterable(args[0]))
      Throw(fmt::format("{}: {} value is not iterable", fn, args[0].Type()));
    items = ToVector(args[0]);
  } else {
    items.assign(args.begin(), args.end());
  }
  if (items.empty()) Throw(fmt::format("{}: argument is an empty sequence", fn));
  Value best = items[0];
  Value bestk = best;
  if (!key.IsUnbound()) {
    Value a[1] = {best};
    bestk = CallValue(t, key, a, {});
  }
  for (size_t i = 1; i < items.size(); i++) {
    Value k = items[i];
    if (!key.IsUnbound()) {
      Value a[1] = {items[i]};
      k = CallValue(t, key, a, {});
    }
    // The comparison is strict, so the earliest of several equal candidates stays: max(["ab",
    // "cd"], key = len) is "ab".
    if (max ? CompareOp(Tok::kGt, k, bestk) : CompareOp(Tok::kLt, k, bestk)) {
      best = items[i];
      bestk = k;
    }
  }
  return best;
}
Value B_max(Thread& t, Args a, const Kwargs& k) { return MinMax(t, "max", a, k, true); }
Value B_min(Thread& t, Args a, const Kwargs& k) { return MinMax(t, "min", a, k, false); }

Value B_any(Thread&, Args args, const Kwargs& kw) {
  Positional("any", args, kw, 1, 1);
  Iterable("any", args[0]);
  for (auto& v : ToVector(args[0]))
    if (v.Truth()) return Value::Bool(true);
  // Also the answer for an empty iterable.
  return Value::Bool(false);
}
Value B_all(Thread&, Args args, const Kwargs& kw) {
  Positional("all", args, kw, 1, 1);
  Iterable("all", args[0]);
  for (auto& v : ToVector(args[0]))
    if (!v.Truth()) return Value::Bool(false);
  // Also the answer for an empty iterable, which holds nothing false.
  return Value::Bool(true);
}

// Picks one to four bytes by the size of r, with six bits in each continuation byte. U+20AC takes
// the three-byte arm and becomes E2 82 AC. The function does not test its input: r must be at most
// 0x10FFFF, and a surrogate would be encoded as it stands.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a bad byte,
// with r = U+FFFD).
int DecodeUTF8(const std::string& s, size_t i, uint32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length. Bytes 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1
  // could only begin an overlong two-byte form, so they give 0.
  int n = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // A sequence cut off by the end of the string counts as a bad byte; the test also keeps s[i + k]
  // in range below.
  if (n == 0 || i + n > s.size()) {
    r = 0xFFFD;
    return 1;
  }
  if (n == 1) {
    r = c;
    return 1;
  }
  // The shifted mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For C3 A9 this leaves 3, and adding six bits of A9 gives 0xE9.
  r = c & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      r = 0xFFFD;
      // Skips just the lead byte, so the byte that broke the sequence is decoded afresh by the
      // next call.
      return 1;
    }
    r = (r << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  // A two-byte form needs no overlong test, since its lead is at least 0xC2 and so its value at
  // least 0x80.
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) {
    r = 0xFFFD;
    return 1;
  }
  return n;
}

Value B_chr(Thread&, Args args, const Kwargs& kw) {
  Positional("chr", args, kw, 1, 1);
  std::optional<int64_t> i = AsInt32(args[0], "chr: ");
  if (*i < 0) Throw("chr: Unicode code point " + args[0].Repr() + " out of range (<0)");
  if (*i > 0x10FFFF)
    Throw(fmt::format("chr: Unicode code point U+{:X} out of range (>0x10FFFF)", *i));
  std::string out;
  uint32_t r = static_cast<uint32_t>(*i);
  // A surrogate has no UTF-8 encoding, so chr(0xD800) gives U+FFFD and the string stays well
  // formed.
  if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
  AppendUTF8(out, r);
  return MakeString(out);
}
Value B_ord(Thread&, Args args, const Kwargs& kw) {
  Positional("ord", args, kw, 1, 1);
  if (!args[0].IsString()) Throw("ord: got " + args[0].Type() + ", want string");
  const std::string& s = args[0].As<StringObj>()->text;
  uint32_t r;
  if (s.empty()) Throw("ord: string encodes 0 Unicode code points, want 1");
  int n = DecodeUTF8(s, 0, r);
  // One decoded sequence must cover the whole string. The runes are counted only on failure, for
  // the message: "ab" reports 2. A single invalid byte does cover its string and yields 65533, the
  // value of U+FFFD.
  if (static_cast<size_t>(n) != s.size()) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); count++) i += DecodeUTF8(s, i, r);
    Throw(fmt::format("ord: string encodes {} Unicode code points, want 1", count));
  }
  return Value::Int(r);
}
Value B_hash(Thread&, Args args, const Kwargs& kw) {
  Positional("hash", args, kw, 1, 1);
  if (!args[0].IsString()) Throw("hash: for parameter 1: got " + args[0].Type() + ", want string");
  // The hash bits are read as a signed 32-bit number, so the result can be negative.
  return Value::Int(static_cast<int32_t>(Hash(args[0])));
}

// Builds its message the way print builds a line, then throws it with the prefix "fail: ". It does
// not return to the script.
Value B_fail(Thread&, Args args, const Kwargs& kw) {
  std::string sep = " ";
  for (auto& [k, v] : kw) {
    if (k != "sep") Throw("fail: unexpected keyword argument " + k);
    sep = Str("fail", v, "sep");
  }
  std::string msg = "fail: ";
  for (size_t i = 0; i < args.size(); i++) {
    if (i) msg += sep;
    internal::Str(msg, args[i]);
  }
  Throw(msg);
}

Value B_dir(Thread&, Args args, const Kwargs& kw) {
  Positional("dir", args, kw, 1, 1);
  auto names = AttrNames(args[0]);
  // AttrNames gives no promise of order, so the names are sorted here.
  std::sort(names.begin(), names.end());
  std::vector<Value> out;
  for (auto& n : names) out.push_back(MakeString(n));
  return MakeList(std::move(out));
}

Value B_getattr(Thread& t, Args args, const Kwargs& kw) {
  Positional("getattr", args, kw, 2, 3);
  const std::string& name = Str("getattr", args[1], "name");
  try {
    // GetAttr reports a missing attribute by throwing, which is how the default comes into play.
    // With three arguments a StarlarkError from the lookup is dropped, whatever its cause.
    return GetAttr(t, args[0], name);
  } catch (StarlarkError& e) {
    if (args.size() == 3) return args[2];
    // The exception is caught by reference and rethrown with a bare throw, so the same object
    // travels on with the longer message.
    e.msg = "getattr: " + e.msg;
    throw;
  }
}
Value B_hasattr(Thread& t, Args args, const Kwargs& kw) {
  Positional("hasattr", args, kw, 2, 2);
  const std::string& name = Str("hasattr", args[1], "name");
  auto names = AttrNames(args[0]);
  // The listed names are tried first. The lookup below covers an attribute that a host object
  // answers to without listing it.
  if (std::find(names.begin(), names.end(), name) != names.end()) return Value::Bool(true);
  try {
    GetAttr(t, args[0], name);
    return Value::Bool(true);
  } catch (StarlarkError&) {
    return Value::Bool(false);
  }
}

struct Entry {
  const char* name;
  Fn fn;
};
// Maps script names to functions. None, True and False are not here because they are plain values;
// UniverseDict adds them.
const Entry kUniverse[] = {
    {"all", B_all},
    {"any", B_any},
    {"bool", B_bool},
    {"chr", B_chr},
    {"dict", B_dict},
    {"dir", B_dir},
    {"enumerate", B_enumerate},
    {"fail", B_fail},
    {"float", B_float},
    {"getattr", B_getattr},
    {"hasattr", B_hasattr},
    {"hash", B_hash},
    {"int", B_int},
    {"len", B_len},
    {"list", B_list},
    {"max", B_max},
    {"min", B_min},
    {"ord", B_ord},
    {"print", B_print},
    {"range", B_range},
    {"repr", B_repr},
    {"reversed", B_reversed},
    {"sorted", B_sorted},
    {"str", B_str},
    {"tuple", B_tuple},
    {"type", B_type},
    {"zip", B_zip},
};

// Built on the first call and shared from then on. The dictionary is never deleted, so references
// into it stay good until the process ends, even during the destruction of other statics.
const StringDict& UniverseDict() {
  static const StringDict* u = [] {
    auto* d = new StringDict;
    (*d)["None"] = Value();
    (*d)["True"] = Value::Bool(true);
    (*d)["False"] = Value::Bool(false);
    for (const Entry& e : kUniverse) {
      auto obj = std::make_shared<BuiltinObj>(e.name, nullptr);
      // Universe functions go in native. Methods bound to a receiver use the method field instead;
      // see MethodOf.
      obj->native = e.fn;
      Value b = Value::Obj(std::move(obj));
      // Frozen before it is shared, since the same value is handed to every user of the universe.
      b.Freeze();
      (*d)[e.name] = b;
    }
    return d;
  }();
  return *u;
}

// ---- methods ----

using Method = Value (*)(Thread&, const Value&, Args, const Kwargs&, const std::string&);

// The caller must know that v is a string. The string methods may assume it of their receiver,
// because FindMethod picks their table by the receiver's kind.
const std::string& S(const Value& v) { return v.As<StringObj>()->text; }

// ---- Unicode properties of runes (invalid bytes decode as U+FFFD) ----

bool RuneIsSpace(uint32_t r) {
  // In ASCII the space and the range from tab to carriage return count, which takes in vertical
  // tab and form feed.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  // U+0085 is a control character by category, so the separator categories tested below would miss
  // it.
  if (r == 0x85 || r == 0xA0) return true;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}
utf8proc_category_t Category(uint32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}
bool RuneIsLetter(uint32_t r) {
  auto c = Category(r);
  // Relies on utf8proc numbering its letter categories consecutively from LU to LO, which also
  // takes in title-case, modifier and other letters.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
// Decimal digits only: a superscript two belongs to another number category and does not count.
bool RuneIsDigit(uint32_t r) { return Category(r) == UTF8PROC_CATEGORY_ND; }
uint32_t RuneLower(uint32_t r) {
  return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
// Simple case mapping from UnicodeData: utf8proc maps ß to ẞ, which
// UnicodeData does not.
constexpr uint32_t kSharpS = 0xDF;
uint32_t RuneUpper(uint32_t r) {
  return r == kSharpS ? r
                      : static_cast<uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}
uint32_t RuneTitle(uint32_t r) {
  return r == kSharpS ? r
                      : static_cast<uint32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(r)));
}
// A rune with another case form.
bool RuneIsCased(uint32_t r) { return RuneLower(r) != r || RuneUpper(r) != r || RuneTitle(r) != r; }

// Calls fn(rune, offset, length) for each rune of s.
template <typename F>
void ForEachRune(const std::string& s, F fn) {
  // The step is the decoded length, added at the end of the body. DecodeUTF8 returns at least 1,
  // so the loop ends even on invalid input.
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int k = DecodeUTF8(s, i, r);
    fn(r, i, static_cast<size_t>(k));
    i += k;
  }
}

// Maps every rune of s; invalid bytes are kept as they are.
template <typename F>
std::string MapRunes(const std::string& s, F fn) {
  std::string out;
  size_t n = 0;
  ForEachRune(s, [&](uint32_t r, size_t i, size_t k) {
    // A real U+FFFD in the text takes three bytes, so a length of 1 tells an invalid byte from it.
    // That byte is copied raw and fn is not called for it.
    if (r == 0xFFFD && k == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      out += s[i];
    else
      AppendUTF8(out, fn(r, n));
    // Counts runes and not bytes, invalid ones included; capitalize uses it to find the first.
    n++;
  });
  return out;
}

// Index arguments of find/count/startswith: start, end clamped.
void StartEnd(const std::string& fn, Args args, size_t from, int64_t n, int64_t& start,
              int64_t& end) {
  // The defaults cover the whole range. from is the place of start in args, with end right after
  // it. Units are the caller's: bytes for strings, elements for lists.
  start = 0;
  end = n;
  auto clamp = [&](const Value& v, int64_t& out) {
    // None stands for an index that was not given, so s.find(x, None, 3) searches from the
    // beginning.
    if (v.IsNone()) return;
    // The address of the output tells which index is being read, for the error text.
    int64_t i =
        AsInt32(v, fmt::format("{}: invalid {} index: ", fn, &out == &start ? "start" : "end"));
    // Negative indices count from the end and are then clamped. With n = 5, -2 gives 3, -9 gives 0
    // and 8 gives 5. Start may still exceed end, so the callers deal with that.
    if (i < 0) i += n;
    out = std::clamp<int64_t>(i, 0, n);
  };
  if (args.size() > from) clamp(args[from], start);
  if (args.size() > from + 1) clamp(args[from + 1], end);
}

// Serves find, rfind, index and rindex; the method name chooses the direction and whether a miss
// gives -1 or an error. Positions are byte offsets.
Value M_find(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 3);
  const std::string& s = S(r);
  const std::string& sub = Str(fn, args[0], "sub");
  int64_t start, end;
  StartEnd(fn, args, 1, static_cast<int64_t>(s.size()), start, end);
  bool last = fn == "rfind" || fn == "rindex";
  int64_t pos = -1;
  // With start past end there is no match, not even for an empty substring, and the view's length
  // would be negative.
  if (start <= end) {
    std::string_view view(s.data() + start, end - start);
    size_t p = last ? view.rfind(sub) : view.find(sub);
    // The view begins at start, so its offset has to be added back. For "hello".find("l", 3) the
    // view is "lo", p is 0 and the result is 3.
    if (p != std::string::npos) pos = start + static_cast<int64_t>(p);
  }
  if (pos < 0 && (fn == "index" || fn == "rindex")) Throw(fn + ": substring not found");
  return Value::Int(pos);
}

Value M_count(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 3);
  const std::string& s = S(r);
  const std::string& sub = Str(fn, args[0], "sub");
  int64_t start, end;
  StartEnd(fn, args, 1, static_cast<int64_t>(s.size()), start, end);
  if (start > end) return Value::Int(0);
  std::string_view view(s.data() + start, end - start);
  // An empty substring matches before each code point and once at the end, hence the start at 1:
  // "abc".count("") is 4.
  if (sub.empty()) {
    int64_t n = 1;
    for (size_t i = 0; i < view.size();) {
      uint32_t c;
      i += DecodeUTF8(std::string(view), i, c);
      n++;
    }
    return Value::Int(n);
  }
  int64_t n = 0;
  // Resumes behind the match, so matches do not overlap: "aaaa".count("aa") is 2.
  for (size_t p = view.find(sub); p != std::string::npos; p = view.find(sub, p + sub.size())) n++;
  return Value::Int(n);
}

Value M_startswith(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 3);
  const std::string& s = S(r);
  int64_t start, end;
  StartEnd(fn, args, 1, static_cast<int64_t>(s.size()), start, end);
  // A start past the end gives an empty view, which matches only an empty prefix or suffix.
  std::string_view view =
      start <= end ? std::string_view(s).substr(start, end - start) : std::string_view();
  std::vector<Value> cands;
  if (args[0].IsTuple())
    cands = args[0].As<TupleObj>()->elems;
  else if (args[0].IsString())
    cands.push_back(args[0]);
  else
    Throw(fn + ": got " + args[0].Type() + ", want string or tuple of string");
  // Candidates are checked one at a time, so an element after the first match is not looked at,
  // not even for its type. An empty tuple gives False.
  for (size_t i = 0; i < cands.size(); i++) {
    const Value& c = cands[i];
    if (!c.IsString())
      Throw(fmt::format("{}: want string, got {}, for element {}", fn, c.Type(), i));
    const std::string& x = S(c);
    if (fn == "startswith" ? view.starts_with(x) : view.ends_with(x)) return Value::Bool(true);
  }
  return Value::Bool(false);
}

Value M_strip(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 1);
  const std::string& s = S(r);
  // An absent, None or empty cut set strips white space.
  std::vector<uint32_t> cut;
  if (!args.empty() && !args[0].IsNone())
    ForEachRune(Str(fn, args[0], "cutset"), [&](uint32_t c, size_t, size_t) { cut.push_back(c); });
  // The cut set is a set of runes and not a prefix: "xyabcx".strip("yx") is "abc". It is matched
  // by rune, so a multi-byte character is not split.
  auto strip = [&](uint32_t c) {
    return cut.empty() ? RuneIsSpace(c) : std::find(cut.begin(), cut.end(), c) != cut.end();
  };
  // Runs of stripped runes at either end.
  size_t first_kept = s.size(), end_kept = 0;
  // One pass finds both ends: the start of the first rune to keep and the end of the last one.
  // Runes of the cut set between them stay.
  ForEachRune(s, [&](uint32_t c, size_t i, size_t k) {
    if (strip(c)) return;
    if (first_kept == s.size()) first_kept = i;
    end_kept = i + k;
  });
  // No real offset equals s.size(), so it stands for "nothing kept yet". The exit covers empty
  // strings and strings that are stripped whole.
  if (first_kept == s.size()) return MakeString("");
  // lstrip and rstrip reuse the scan and ignore the bound on the side they must not touch.
  size_t a = fn == "rstrip" ? 0 : first_kept;
  size_t b = fn == "lstrip" ? s.size() : end_kept;
  return MakeString(s.substr(a, b - a));
}

// Dispatches on the method name, with swapcase as the fallback arm. The rune mappings are one to
// one, though the byte length may change.
Value M_case(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 0);
  const std::string& s = S(r);
  std::string out;
  if (fn == "lower") {
    out = MapRunes(s, [](uint32_t c, size_t) { return RuneLower(c); });
  } else if (fn == "upper") {
    out = MapRunes(s, [](uint32_t c, size_t) { return RuneUpper(c); });
  } else if (fn == "capitalize") {
    out = MapRunes(s, [](uint32_t c, size_t n) { return n == 0 ? RuneTitle(c) : RuneLower(c); });
  } else if (fn == "title") {
    // Upper case only after uncased runes, lower case only after cased ones.
    bool prev_cased = false;
    out = MapRunes(s, [&](uint32_t c, size_t) {
      // The flag is taken from the mapped rune and feeds the next step. An apostrophe is uncased,
      // so "they're" becomes "They'Re".
      c = prev_cased ? RuneLower(c) : RuneTitle(c);
      prev_cased = RuneIsCased(c);
      return c;
    });
  } else {  // swapcase
    out = MapRunes(s, [](uint32_t c, size_t) {
      auto cat = Category(c);
      // Title-case letters are in neither category and stay as they are, like digits and
      // punctuation.
      return cat == UTF8PROC_CATEGORY_LU   ? RuneLower(c)
             : cat == UTF8PROC_CATEGORY_LL ? RuneUpper(c)
                                           : c;
    });
  }
  return MakeString(std::move(out));
}

Value M_is(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 0);
  const std::string& s = S(r);
  if (fn == "istitle") {
    // prev_cased tells whether the rune just before had case. "Hello World" passes; "hello" fails
    // at its first letter, and "HEllo" at its second.
    bool cased = false, prev_cased = false, ok = true;
    ForEachRune(s, [&](uint32_t c, size_t, size_t) {
      auto cat = Category(c);
      if (cat == UTF8PROC_CATEGORY_LT || (c >= 'A' && c <= 'Z')) {
        if (prev_cased) ok = false;
        prev_cased = cased = true;
      } else if (cat == UTF8PROC_CATEGORY_LL) {
        if (!prev_cased) ok = false;
        prev_cased = cased = true;
      } else if (cat == UTF8PROC_CATEGORY_LU) {
        ok = false;
      } else {
        prev_cased = false;
      }
    });
    // Requires a cased rune, so "123" is not title case although nothing in it failed.
    return Value::Bool(ok && cased);
  }
  if (fn == "islower" || fn == "isupper") {
    // Some rune has case, and mapping the string changes nothing.
    bool cased = false, same = true;
    bool lower = fn == "islower";
    ForEachRune(s, [&](uint32_t c, size_t, size_t) {
      // "abc1" is lower, since the digit changes nothing and the letters have case; "123" is
      // neither lower nor upper.
      if (RuneIsCased(c)) cased = true;
      if ((lower ? RuneLower(c) : RuneUpper(c)) != c) same = false;
    });
    return Value::Bool(cased && same);
  }
  // The loop below starts from true and would accept an empty string.
  if (s.empty()) return Value::Bool(false);
  bool ok = true;
  ForEachRune(s, [&](uint32_t c, size_t, size_t) {
    // The last arm is isspace, the one name not compared.
    bool good = fn == "isalnum"   ? RuneIsLetter(c) || RuneIsDigit(c)
                : fn == "isalpha" ? RuneIsLetter(c)
                : fn == "isdigit" ? RuneIsDigit(c)
                                  : RuneIsSpace(c);
    if (!good) ok = false;
  });
  return Value::Bool(ok);
}

Value M_join(Thread& t, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 1);
  Iterable(fn, args[0]);
  std::string out;
  size_t i = 0;
  for (auto& v : ToVector(args[0])) {
    if (!v.IsString()) Throw(fmt::format("join: in list, want string, got {}", v.Type()));
    // Puts the separator in front of each item except the first, so a single item comes out
    // without one.
    if (i++) out += S(r);
    out += S(v);
    // Tested inside the loop, so a huge join stops early and does not build the whole result
    // first.
    if (out.size() > kMaxStringBytes) Throw("join: result too large");
  }
  t.Alloc(out.size());
  return MakeString(std::move(out));
}

// Serves split and rsplit in two modes: without a separator, runs of white space divide the words
// and no empty pieces arise; with one, each occurrence cuts, so "a,,b" gives an empty middle
// piece. A negative maxsplit, the default, sets no limit.
Value M_split(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 2);
  Value sepv = args.size() > 0 ? args[0] : Value();
  Value maxv = args.size() > 1 ? args[1] : Value::Int(-1);
  const std::string& s = S(r);
  int64_t maxsplit = IntArg(fn, maxv, "2");
  std::vector<std::string> parts;
  bool right = fn == "rsplit";
  if (sepv.IsNone()) {
    // Runs of white space.
    std::vector<std::pair<size_t, size_t>> words;
    bool in_word = false;
    // Collects words as half-open byte ranges. White space closes the current word; other runes
    // open one or extend its end.
    ForEachRune(s, [&](uint32_t c, size_t i, size_t k) {
      if (RuneIsSpace(c)) {
        in_word = false;
      } else if (in_word) {
        words.back().second = i + k;
      } else {
        words.push_back({i, i + k});
        in_word = true;
      }
    });
    // Past maxsplit words the rest stays whole, with its white space on the
    // far side: trailing for split, leading for rsplit.
    if (maxsplit >= 0 && static_cast<int64_t>(words.size()) > maxsplit) {
      size_t n = words.size(), m = static_cast<size_t>(maxsplit);
      if (!right) {
        for (size_t k = 0; k < m; k++)
          parts.push_back(s.substr(words[k].first, words[k].second - words[k].first));
        // "a b c ".split(None, 1) gives "a" and then the text from the second word on, "b c ".
        parts.push_back(s.substr(words[m].first));
      } else {
        size_t first = n - m;
        // " a b c".rsplit(None, 1) has first = 2, so this takes the text up to the end of the
        // second word, " a b", and the loop adds "c".
        parts.push_back(s.substr(0, words[first - 1].second));
        for (size_t k = first; k < n; k++)
          parts.push_back(s.substr(words[k].first, words[k].second - words[k].first));
      }
    } else {
      // An empty or blank string has no words and gives an empty list.
      for (auto& [a, b] : words) parts.push_back(s.substr(a, b - a));
    }
  } else {
    if (!sepv.IsString()) Throw("split: got " + sepv.Type() + " for separator, want string");
    const std::string& sep = S(sepv);
    // An empty separator would match without moving start, and the loop below would not end.
    if (sep.empty()) Throw("split: empty separator");
    if (!right) {
      size_t start = 0;
      // parts.size() equals the number of cuts so far: "a,b,c".split(",", 1) gives "a" and "b,c".
      while (maxsplit < 0 || static_cast<int64_t>(parts.size()) < maxsplit) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) break;
        parts.push_back(s.substr(start, p - start));
        start = p + sep.size();
      }
      // The rest is added even when empty, so "a,".split(",") is ["a", ""] and "".split(",") is
      // [""].
      parts.push_back(s.substr(start));
    } else {
      size_t end = s.size();
      std::vector<std::string> rev;
      while (maxsplit < 0 || static_cast<int64_t>(rev.size()) < maxsplit) {
        // The sizes are unsigned, so without this test end - sep.size() would wrap around near the
        // front of the string.
        if (end < sep.size()) break;
        // The second argument is the last position at which a match may begin; chosen this way,
        // the match lies wholly before end.
        size_t p = s.rfind(sep, end - sep.size());
        if (p == std::string::npos) break;
        rev.push_back(s.substr(p + sep.size(), end - p - sep.size()));
        end = p;
      }
      rev.push_back(s.substr(0, end));
      // The pieces were gathered from right to left and are turned back into text order.
      parts.assign(rev.rbegin(), rev.rend());
    }
  }
  std::vector<Value> out;
  for (auto& p : parts) out.push_back(MakeString(p));
  return MakeList(std::move(out));
}

Value M_splitlines(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 1);
  bool keepends = !args.empty() && BoolArg(fn, "1", args[0]);
  // Lines end at "\n" alone, as in the reference: "a\r\nb" is "a\r", "b".
  const std::string& s = S(r);
  std::vector<Value> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find('\n', i);
    size_t e = j == std::string::npos ? s.size() : j + 1;
    // A line loses its "\n" unless keepends is set; a last line without one is taken as it is.
    // "a\n" gives just "a", with no empty line after it, and "" gives an empty list.
    out.push_back(MakeString(s.substr(i, (keepends || j == std::string::npos ? e : j) - i)));
    i = e;
  }
  return MakeList(std::move(out));
}

Value M_replace(Thread& t, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 2, 3);
  const std::string& s = S(r);
  const std::string& old = Str(fn, args[0], "old");
  const std::string& nw = Str(fn, args[1], "new");
  int64_t count = args.size() == 3 ? IntArg(fn, args[2], "count") : -1;
  std::string out;
  size_t i = 0;
  int64_t n = 0;
  // With an empty old text, the new text goes before each code point and after the last one:
  // "ab".replace("", "-") is "-a-b-", and with count 2 it is "-a-b".
  if (old.empty()) {
    // Insert between code points.
    while ((count < 0 || n < count) && i <= s.size()) {
      out += nw;
      n++;
      if (i == s.size()) {
        // Moves i past the end to mark the string as finished, so the copy of the remainder below
        // is skipped; substr would throw for that offset.
        i++;
        break;
      }
      uint32_t c;
      int k = DecodeUTF8(s, i, c);
      out += s.substr(i, k);
      i += k;
    }
    if (i <= s.size()) out += s.substr(i);
  } else {
    while (count < 0 || n < count) {
      size_t p = s.find(old, i);
      if (p == std::string::npos) break;
      out += s.substr(i, p - i) + nw;
      // The search goes on in s behind the match, so matches do not overlap and inserted text is
      // not searched again.
      i = p + old.size();
      n++;
      if (out.size() > kMaxStringBytes) Throw("replace: result too large");
    }
    out += s.substr(i);
  }
  t.Alloc(out.size());
  return MakeString(std::move(out));
}

// "a=b=c" splits into ("a", "=", "b=c") with partition and ("a=b", "=", "c") with rpartition,
// which looks for the last separator.
Value M_partition(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 1);
  const std::string& s = S(r);
  const std::string& sep = Str(fn, args[0], "sep");
  if (sep.empty()) Throw(fn + ": empty separator");
  size_t p = fn == "partition" ? s.find(sep) : s.rfind(sep);
  if (p == std::string::npos) {
    // Without a match the whole string sits on the side the search began from: first for
    // partition, last for rpartition.
    if (fn == "partition") return MakeTuple({r, MakeString(""), MakeString("")});
    return MakeTuple({MakeString(""), MakeString(""), r});
  }
  return MakeTuple({MakeString(s.substr(0, p)), args[0], MakeString(s.substr(p + sep.size()))});
}

// Takes off one occurrence at most: "aab".removeprefix("a") is "ab". Without a match the receiver
// itself is returned.
Value M_removefix(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 1);
  const std::string& s = S(r);
  const std::string& x = Str(fn, args[0], "x");
  if (fn == "removeprefix" && s.starts_with(x)) return MakeString(s.substr(x.size()));
  if (fn == "removesuffix" && s.ends_with(x)) return MakeString(s.substr(0, s.size() - x.size()));
  return r;
}

// What elems(), elem_ords(), codepoints() and codepoint_ords() return: an
// iterable view of the string, not a list.
class StringIterable : public HostObject {
 public:
  // Two flags cover the four methods: codepoints chooses runes or bytes as units, and ords chooses
  // numbers or strings as results.
  StringIterable(Value s, bool codepoints, bool ords)
      : s_(std::move(s)), codepoints_(codepoints), ords_(ords) {}
  std::string TypeName() const override { return codepoints_ ? "codepoints" : "elems"; }
  std::string String() const override {
    // Puts the call back together from the flags, for example "abc".elems() or
    // "abc".codepoint_ords(), with the receiver quoted by Repr.
    return s_.Repr() + (codepoints_ ? ".codepoint" : ".elem") + (ords_ ? "_ords()" : "s()");
  }
  Result<uint32_t> Hash() const override { return base::Fail("unhashable: " + TypeName()); }
  bool Iterable() const override { return true; }
  // Items are made one by one, and a false return from fn stops the walk. For "é", elem_ords gives
  // 195 and 169, while codepoint_ords gives 233.
  void Iterate(const std::function<bool(const Value&)>& fn) const override {
    const std::string& s = S(s_);
    for (size_t i = 0; i < s.size();) {
      // For the byte views this value is the ordinal; for code points DecodeUTF8 overwrites it. An
      // invalid byte then shows as 65533 in codepoint_ords but keeps its raw byte in codepoints.
      uint32_t c = static_cast<unsigned char>(s[i]);
      int k = codepoints_ ? DecodeUTF8(s, i, c) : 1;
      if (!fn(ords_ ? Value::Int(c) : MakeString(s.substr(i, k)))) return;
      i += k;
    }
  }

 private:
  // Holds the string value itself, so the text stays alive as long as the view does.
  Value s_;
  bool codepoints_, ords_;
};

Value M_elems(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 0);
  // The flags come from the method's name, so the spelling in kStringMethods matters:
  // "codepoint_ords" sets both.
  bool codepoints = fn.rfind("codepoint", 0) == 0;
  bool ords = fn.ends_with("_ords");
  auto v = Value::Obj(std::make_shared<StringIterable>(r, codepoints, ords));
  v.Freeze();
  return v;
}

// Declared ahead because M_format needs it before its definition, which follows the method tables.
std::string FormatMethod(Thread& t, const std::string& fmt, Args args, const Kwargs& kw);

Value M_format(Thread& t, const Value& r, Args args, const Kwargs& kw, const std::string&) {
  return MakeString(FormatMethod(t, S(r), args, kw));
}

// List methods.
ListObj* L(const Value& v) { return v.As<ListObj>(); }

Value M_append(Thread& t, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 1);
  CheckMutable(r, "append to");
  // ListAppend enforces the length limit but does not check for a frozen list, hence the test
  // before it.
  ListAppend(t, L(r), args[0]);
  NoteStore(r, args[0]);
  return Value();
}
Value M_extend(Thread& t, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 1);
  CheckMutable(r, "extend");
  Iterable(fn, args[0]);
  // The items are copied out first. In x.extend(x), inserting straight from the list would read
  // from a vector that is being moved as it grows.
  auto v = ToVector(args[0]);
  t.Alloc(v.size() * sizeof(Value));
  L(r)->elems.insert(L(r)->elems.end(), v.begin(), v.end());
  NoteStores(r);
  return Value();
}
Value M_clear(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 0);
  CheckMutable(r, "clear");
  // The one function stands in both the list and the dict table.
  if (r.IsList()) {
    L(r)->elems.clear();
  } else {
    auto* d = r.As<DictObj>();
    // The entries, the index over them and the live count describe the same contents and must be
    // reset together.
    d->entries.clear();
    d->idx.clear();
    d->size = 0;
  }
  return Value();
}
Value M_insert(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 2, 2);
  CheckMutable(r, "insert into");
  int64_t i = IntArg(fn, args[0], "index");
  int64_t n = static_cast<int64_t>(L(r)->elems.size());
  // A position out of range is clamped and is no error: in a list of three, -1 inserts before the
  // last element, 10 appends and -9 goes to the front.
  if (i < 0) i += n;
  i = std::clamp<int64_t>(i, 0, n);
  L(r)->elems.insert(L(r)->elems.begin() + i, args[1]);
  NoteStore(r, args[1]);
  return Value();
}
Value M_lindex(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 3);
  auto& e = L(r)->elems;
  int64_t start, end;
  StartEnd(fn, args, 1, static_cast<int64_t>(e.size()), start, end);
  // Finds the first equal element within the bounds. A start at or past end skips the loop and
  // ends in the error.
  for (int64_t i = start; i < end; i++)
    if (Eq(e[i], args[0])) return Value::Int(i);
  Throw("index: value not in list");
}
// Lists and dicts share the name but not the rules: a dict needs a key and takes a default, a list
// takes an optional index.
Value M_pop(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  if (r.IsDict()) {
    Positional(fn, args, kw, 1, 2);
    // Comes before the lookup, so a frozen dict refuses pop even when the key is missing and a
    // default was given.
    CheckMutable(r, "delete from");
    auto* d = r.As<DictObj>();
    Value* v = DictLookup(d, args[0]);
    if (!v) {
      if (args.size() == 2) return args[1];
      Throw("pop: missing key");
    }
    // v points into the dict, so the value is copied out before the entry is deleted.
    Value out = *v;
    DictDelete(d, args[0]);
    return out;
  }
  Positional(fn, args, kw, 0, 1);
  auto& e = L(r)->elems;
  int64_t n = static_cast<int64_t>(e.size());
  // orig keeps the index as the script wrote it for the error text, while i is the resolved one.
  // With no argument the last element goes; on an empty list that gives -1, which the range test
  // catches.
  int64_t orig = args.empty() ? n - 1 : IntArg(fn, args[0], "index");
  int64_t i = orig < 0 ? orig + n : orig;
  if (i < 0 || i >= n) ThrowOutOfRange(Value::Int(orig), n, r);
  // Placed after the range test, so a bad index on a frozen list is reported as out of range.
  CheckMutable(r, "pop from");
  Value out = e[i];
  e.erase(e.begin() + i);
  return out;
}
Value M_remove(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 1);
  CheckMutable(r, "remove from");
  auto& e = L(r)->elems;
  for (size_t i = 0; i < e.size(); i++) {
    if (Eq(e[i], args[0])) {
      // Only the first equal element goes. Returning at once matters, since erase has shifted the
      // rest under the loop.
      e.erase(e.begin() + i);
      return Value();
    }
  }
  Throw("remove: element not found");
}

// Dict methods.
DictObj* D(const Value& v) { return v.As<DictObj>(); }
Value M_get(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 2);
  Value* v = DictLookup(D(r), args[0]);
  // A missing key gives the default, or None when there is none, and does not insert anything.
  return v ? *v : args.size() == 2 ? args[1] : Value();
}
// Serves keys, values and items by name. The result is a new list, so later changes to the dict do
// not show in it.
Value M_items(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 0);
  std::vector<Value> out;
  for (auto& e : D(r)->entries) {
    if (!e.live) continue;
    if (fn == "keys")
      out.push_back(e.key);
    else if (fn == "values")
      out.push_back(e.value);
    else
      out.push_back(MakeTuple({e.key, e.value}));
  }
  return MakeList(std::move(out));
}
Value M_popitem(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 0, 0);
  CheckMutable(r, "delete from");
  auto* d = D(r);
  // Takes the first live entry in the vector's order, not the last.
  for (auto& e : d->entries) {
    if (!e.live) continue;
    // Copied before the deletion, which would otherwise be handed a key living in the entry it
    // removes.
    Value k = e.key, v = e.value;
    DictDelete(d, k);
    return MakeTuple({k, v});
  }
  Throw("popitem: empty dict");
}
Value M_setdefault(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  Positional(fn, args, kw, 1, 2);
  Value* v = DictLookup(D(r), args[0]);
  // A key that is present is answered before the mutability check, so setdefault works on a frozen
  // dict as long as it has nothing to insert.
  if (v) return *v;
  CheckMutable(r, "insert into");
  Value dflt = args.size() == 2 ? args[1] : Value();
  DictSetItem(D(r), args[0], dflt);
  NoteStore(r, args[0]);
  NoteStore(r, dflt);
  return dflt;
}
Value M_update(Thread&, const Value& r, Args args, const Kwargs& kw, const std::string& fn) {
  // Checked up front, so even an update() without arguments fails on a frozen dict.
  CheckMutable(r, "insert into");
  NoteStores(r);
  UpdateDict(fn, D(r), args, kw);
  return Value();
}

struct MethodEntry {
  const char* name;
  Method fn;
};
// Several names share one function, which tells them apart by comparing the name it is called
// with. A new or renamed entry therefore has to match the strings tested inside: an unknown name
// for M_case, say, would act as swapcase.
const MethodEntry kStringMethods[] = {
    {"capitalize", M_case},
    {"codepoint_ords", M_elems},
    {"codepoints", M_elems},
    {"count", M_count},
    {"elem_ords", M_elems},
    {"elems", M_elems},
    {"endswith", M_startswith},
    {"find", M_find},
    {"format", M_format},
    {"index", M_find},
    {"isalnum", M_is},
    {"isalpha", M_is},
    {"isdigit", M_is},
    {"islower", M_is},
    {"isspace", M_is},
    {"istitle", M_is},
    {"isupper", M_is},
    {"join", M_join},
    {"lower", M_case},
    {"lstrip", M_strip},
    {"partition", M_partition},
    {"removeprefix", M_removefix},
    {"removesuffix", M_removefix},
    {"replace", M_replace},
    {"rfind", M_find},
    {"rindex", M_find},
    {"rpartition", M_partition},
    {"rsplit", M_split},
    {"rstrip", M_strip},
    {"split", M_split},
    {"splitlines", M_splitlines},
    {"startswith", M_startswith},
    {"strip", M_strip},
    {"title", M_case},
    {"upper", M_case},
};
const MethodEntry kListMethods[] = {
    {"append", M_append}, {"clear", M_clear}, {"extend", M_extend}, {"index", M_lindex},
    {"insert", M_insert}, {"pop", M_pop},     {"remove", M_remove},
};
const MethodEntry kDictMethods[] = {
    {"clear", M_clear},  {"get", M_get},         {"items", M_items},           {"keys", M_items},
    {"pop", M_pop},      {"popitem", M_popitem}, {"setdefault", M_setdefault}, {"update", M_update},
    {"values", M_items},
};

using MethodTable = std::unordered_map<std::string_view, Method>;
// The array's length is deduced, so a table grows with its entries. The map's keys are views of
// the literals' text, which lives as long as the program.
template <size_t N>
MethodTable MakeTable(const MethodEntry (&entries)[N]) {
  MethodTable t;
  for (auto& e : entries) t.emplace(e.name, e.fn);
  return t;
}
Method Find(const MethodTable& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// ---- .format ----

std::string FormatMethod(Thread& t, const std::string& f, Args args, const Kwargs& kw) {
  // Copies literal text and replaces fields of the form {name!conv:spec}. A name is empty (next
  // positional argument), decimal (positional by number) or else a keyword. Doubled braces stand
  // for single ones: "{{{}}}" with 1 gives "{1}".
  std::string out;
  int auto_index = 0;
  bool used_auto = false, used_manual = false;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out += '}';
        i++;
        continue;
      }
      // A closing brace that belongs to a field is consumed with the field, so one seen here has
      // no partner.
      Throw("format: single '}' in format");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '{') {
      out += '{';
      i++;
      continue;
    }
    // Takes the nearest closing brace, so fields do not nest; a '{' inside a name is reported
    // further down.
    size_t j = f.find('}', i);
    if (j == std::string::npos) Throw("format: unmatched '{' in format");
    std::string field = f.substr(i + 1, j - i - 1);
    // Leaves i on the closing brace, and the loop's own step moves past it.
    i = j;
    // name[!conv][:spec]
    std::string name = field, conv = "s", spec;
    // "x!r:>5" splits into name "x", conversion "r" and spec ">5". Without a '!' the conversion
    // stays "s".
    if (size_t bang = field.find('!'); bang != std::string::npos) {
      name = field.substr(0, bang);
      conv = field.substr(bang + 1);
      if (size_t colon = conv.find(':'); colon != std::string::npos) {
        spec = conv.substr(colon + 1);
        conv = conv.substr(0, colon);
      }
    } else if (size_t colon = field.find(':'); colon != std::string::npos) {
      name = field.substr(0, colon);
      spec = field.substr(colon + 1);
    }
    // Digits alone make a number, so "-1" is looked up as a keyword.
    bool decimal = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    size_t index = 0;
    if (decimal) {
      for (char d : name) {
        index = index * 10 + static_cast<size_t>(d - '0');
        // Capping at each step keeps a long run of digits from overflowing; the capped index still
        // fails the range test below.
        if (index > (size_t{1} << 31)) index = size_t{1} << 31;  // past any argument
      }
    }
    Value arg = Value::Unbound();
    if (name.empty()) {
      // Numbered and automatic fields exclude each other within one format string, in either
      // order. Keyword fields set neither flag and mix with both.
      if (used_manual)
        Throw("format: cannot switch from manual field specification to automatic field numbering");
      used_auto = true;
      if (auto_index >= static_cast<int>(args.size())) Throw("format: tuple index out of range");
      arg = args[auto_index++];
    } else if (decimal) {
      if (used_auto)
        Throw("format: cannot switch from automatic field numbering to manual field specification");
      used_manual = true;
      if (index >= args.size()) Throw("format: tuple index out of range");
      arg = args[index];
    } else {
      for (auto& [k, v] : kw) {
        if (k == name) {
          arg = v;
          break;
        }
      }
      // The syntax hints come only after the search failed, so a keyword whose name really
      // contains a dot is still found.
      if (arg.IsUnbound()) {
        if (name.find('.') != std::string::npos)
          Throw("format: attribute syntax x.y is not supported in replacement fields: " + name);
        if (name.find('[') != std::string::npos)
          Throw("format: element syntax a[i] is not supported in replacement fields: " + name);
        if (name.find('{') != std::string::npos)
          Throw("format: nested replacement fields not supported");
        Throw("format: keyword " + name + " not found");
      }
    }
    // Refused after the argument was looked up, so a missing argument is reported first. An empty
    // spec, as in "{:}", passes.
    if (!spec.empty()) Throw("format spec features not supported in replacement fields: " + spec);
    if (conv == "r")
      out += arg.Repr();
    else if (conv == "s")
      out += arg.Str();
    else
      Throw("format: unknown conversion " + Quote(conv));
  }
  (void)t;
  return out;
}

}  // namespace

// Tests the length and calls Alloc before the list grows, so if either throws the list is
// unchanged. Checking for a frozen list and noting the store are left to the caller, as M_append
// does.
void ListAppend(Thread& t, ListObj* l, Value v) {
  if (l->elems.size() >= kMaxSequenceLen) Throw("list too large");
  t.Alloc(sizeof(Value));
  l->elems.push_back(std::move(v));
}

namespace {
// The universe as a table, for slots fixed at resolve time.
struct UniverseTable {
  // values[index[name]] is the value of a name, so the two members must be filled together.
  std::vector<Value> values;
  std::unordered_map<std::string, int> index;
};
const UniverseTable& Table() {
  static const UniverseTable* t = [] {
    auto* u = new UniverseTable;
    for (auto& [name, v] : UniverseDict()) {
      // The slot is the current size, taken before the push. Slots follow the iteration order of
      // UniverseDict and not the order of kUniverse, and stay fixed once the table is built.
      u->index[name] = static_cast<int>(u->values.size());
      u->values.push_back(v);
    }
    return u;
  }();
  return *t;
}
}  // namespace

// Returns -1 for an unknown name, which must not be passed on to UniversalAt.
int UniversalIndex(const std::string& name) {
  auto& t = Table();
  auto it = t.index.find(name);
  return it == t.index.end() ? -1 : it->second;
}

// There is no range check: index has to come from a successful UniversalIndex call.
const Value& UniversalAt(int index) { return Table().values[index]; }

bool IsUniversal(const std::string& name) { return UniversalIndex(name) >= 0; }

std::vector<std::string> UniversalNames() {
  std::vector<std::string> out;
  for (auto& [n, _] : UniverseDict()) out.push_back(n);
  return out;
}

const Value& Universal(const std::string& name) {
  // Static so that a reference to it can be returned. An unknown name gives None, the same as the
  // name "None" itself; IsUniversal tells them apart.
  static const Value none;
  auto& u = UniverseDict();
  auto it = u.find(name);
  return it == u.end() ? none : it->second;
}

MethodFn FindMethod(const Value& recv, const std::string& name) {
  // The tables are built once and kept for the life of the process, so a lookup costs one hash
  // probe.
  static const MethodTable* strings = new MethodTable(MakeTable(kStringMethods));
  static const MethodTable* lists = new MethodTable(MakeTable(kListMethods));
  static const MethodTable* dicts = new MethodTable(MakeTable(kDictMethods));
  // Values that are not objects have no kind to switch on, and no methods.
  if (recv.kind() != Value::Kind::kObject) return nullptr;
  switch (recv.object()->kind) {
    case ObjKind::kString: return Find(*strings, name);
    case ObjKind::kList: return Find(*lists, name);
    case ObjKind::kDict: return Find(*dicts, name);
    default: return nullptr;
  }
}

Value MethodOf(const Value& recv, const std::string& name) {
  Method m = FindMethod(recv, name);
  // None signals that there is no such method; GetAttr relies on it.
  if (!m) return Value();
  // Makes a new object per lookup that carries the receiver and the name. The name matters beyond
  // messages, because shared functions such as M_find choose their behavior by it.
  auto b = std::make_shared<BuiltinObj>(name, nullptr, recv);
  b->method = m;
  return Value::Obj(b);
}

// Reads the arrays and not the hash tables, so names come in the order they are listed there.
// Other types give an empty list.
std::vector<std::string> MethodNames(const Value& recv) {
  std::vector<std::string> out;
  auto add = [&](auto& table) {
    for (auto& e : table) out.push_back(e.name);
  };
  if (recv.IsString())
    add(kStringMethods);
  else if (recv.IsList())
    add(kListMethods);
  else if (recv.IsDict())
    add(kDictMethods);
  return out;
}

std::vector<std::string> AttrNames(const Value& x) {
  if (x.Is(ObjKind::kHost)) return x.As<HostObject>()->AttrNames();
  return MethodNames(x);
}

// Host objects answer for themselves; other values go through the method tables. Both paths meet
// at the error below when nothing was found.
Value GetAttr(Thread& t, const Value& x, const std::string& name) {
  (void)t;
  if (x.Is(ObjKind::kHost)) {
    auto r = x.As<HostObject>()->Attr(name);
    // Two layers to undo: an error result is passed on as an exception, while a successful but
    // empty one means that the attribute does not exist and falls through.
    if (!r) Throw(r.error().Message());
    if (*r) return **r;
  } else {
    Value m = MethodOf(x, name);
    if (!m.IsNone()) return m;
  }
  std::string hint;
  // NearestName gives an empty string when it has no suggestion, and the hint is then left out.
  if (std::string n = NearestName(name, AttrNames(x)); !n.empty())
    hint = " (did you mean ." + n + "?)";
  Throw(x.Type() + " has no ." + name + " field or method" + hint);
}

// ---- % formatting ----

std::string Percent(Thread& t, const std::string& f, const Value& argv) {
  // The operands, without copying a tuple's.
  std::span<const Value> args = argv.IsTuple() ? std::span<const Value>(argv.As<TupleObj>()->elems)
                                               : std::span<const Value>(&argv, 1);
  // Position of the next operand. A right side that is not a tuple counts as a single operand, so
  // "%s" % [1, 2] formats the whole list.
  size_t ai = 0;
  bool used_mapping = false;
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) Throw("incomplete format");
    // The character after '%' is taken as the conversion itself, so flags, widths and precisions
    // are not understood: "%5d" ends in an unknown conversion error.
    char k = f[++i];
    if (k == '%') {
      out += '%';
      continue;
    }
    Value arg;
    if (k == '(') {
      // "%(x)s" looks up "x" in the dict and moves on to the letter after ')'. This path leaves ai
      // alone.
      size_t j = f.find(')', i);
      if (j == std::string::npos) Throw("incomplete format key");
      std::string key = f.substr(i + 1, j - i - 1);
      if (!argv.IsDict()) Throw("format requires a mapping");
      Value* v = DictLookup(argv.As<DictObj>(), MakeString(key));
      if (!v) Throw("key " + Quote(key) + " not in dict");
      arg = *v;
      used_mapping = true;
      i = j + 1;
      if (i >= f.size()) Throw("incomplete format");
      k = f[i];
    } else {
      if (ai >= args.size()) Throw("not enough arguments for format string");
      arg = args[ai++];
    }
    switch (k) {
      case 's': out += arg.Str(); break;
      case 'r': out += arg.Repr(); break;
      case 'd':
      case 'i':
      case 'o':
      case 'x':
      case 'X':
      case 'c': {
        if (k == 'c') {
          if (arg.IsString()) {
            uint32_t r;
            const std::string& s = arg.As<StringObj>()->text;
            // One decoded sequence must span the whole string. The original text is appended and
            // not the decoded rune, so an invalid byte passes through unchanged.
            if (s.empty() || static_cast<size_t>(DecodeUTF8(s, 0, r)) != s.size())
              Throw("%c format requires a single-character string");
            out += s;
          } else if (arg.IsInt()) {
            auto r = arg.ToInt64();
            // The first test catches ints beyond 64 bits, for which ToInt64 is empty.
            if (!r || *r < 0 || *r > 0x10FFFF)
              Throw("%c format requires a valid Unicode code point, got " + arg.Repr());
            AppendUTF8(out, static_cast<uint32_t>(*r));
          } else {
            Throw("%c format requires int or single-character string, not " + arg.Type());
          }
          break;
        }
        // Shortcut that needs no GMP value. 'X' is left out because the path below already yields
        // upper-case digits. Negative numbers keep a sign: "%x" % -255 is "-ff".
        if (arg.IsSmallInt() && k != 'X') {
          int64_t v = arg.SmallInt();
          if (k == 'o')
            fmt::format_to(std::back_inserter(out), "{:o}", v);
          else if (k == 'x')
            fmt::format_to(std::back_inserter(out), "{:x}", v);
          else
            fmt::format_to(std::back_inserter(out), "{}", v);
          break;
        }
        Value iv = arg;
        // Floats are cut toward zero, so "%d" % 3.9 gives 3. NaN and infinity must be caught
        // before mpz_set_d.
        if (arg.IsFloat()) {
          mpz_t z;
          mpz_init(z);
          if (!std::isfinite(arg.FloatValue())) {
            // z is released by hand before the throw, since mpz_t has no destructor.
            mpz_clear(z);
            Throw(std::string("%") + k + " format requires integer: cannot convert float " +
                  (std::isnan(arg.FloatValue()) ? "NaN" : "infinity") + " to integer");
          }
          mpz_set_d(z, std::trunc(arg.FloatValue()));
          iv = IntFromMpz(z);
          mpz_clear(z);
        } else if (!arg.IsInt()) {
          Throw(std::string("%") + k + " format requires integer: cannot convert " + arg.Type() +
                " to int");
        }
        mpz_t z;
        mpz_init(z);
        IntToMpz(iv, z);
        int base = k == 'o' ? 8 : (k == 'x' || k == 'X') ? 16 : 10;
        // GMP takes a negative base to mean upper-case digits, so -16 serves 'X'. The text it
        // returns is allocated and freed below.
        char* s = mpz_get_str(nullptr, k == 'X' ? -16 : base, z);
        out += s;
        free(s);
        mpz_clear(z);
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'F':
      case 'G': {
        double d;
        // The three number forms need different conversions: a float as it is, a small int by
        // cast, a big int through GMP.
        if (arg.IsFloat())
          d = arg.FloatValue();
        else if (arg.IsSmallInt())
          d = static_cast<double>(arg.SmallInt());
        else if (arg.IsInt())
          d = mpz_get_d(arg.As<BigIntObj>()->z);
        else
          Throw(std::string("%") + k + " format requires float, not " + arg.Type());
        out += (k == 'g' || k == 'G') ? FloatText(d, k) : FormatFloat(d, k, 6);
        break;
      }
      default: Throw(fmt::format("unknown conversion %{}", k));
    }
  }
  // Leftover operands are an error, except after a keyed conversion, where the dict is looked up
  // by name and ai stays at 0. "abc" % () passes, while "abc" % 1 fails here.
  if (!used_mapping && ai < args.size()) Throw("too many arguments for format string");
  (void)t;
  return out;
}

}  // namespace kestrova::lib::starlark::internal
