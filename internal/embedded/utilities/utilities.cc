/*
 * Implements seven text tools as one table that the constructor hands to RegisterTools. A call
 * reaches a handler, which first takes its required string argument and then passes it to a helper
 * or library function. Bad input comes back as an error result with readable text, not as a failed
 * Result. Most of the logic serves jwt_decode, which decodes two token parts and describes their
 * time claims relative to a clock. That clock function is the one thing the constructor passes on
 * to a handler; the rest work from their arguments alone.
 */
#include "internal/embedded/utilities/utilities.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/toolkit.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/percent.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::embedded::utilities {
namespace {

namespace json = ::kestrova::lib::json;
namespace crypto = ::kestrova::lib::crypto;
using Clock = std::chrono::system_clock;

// The error for a JSON value that is not an object, naming its kind.
std::string notAnObject(const json::Value& v) {
  // Null needs no case here because decodeJWTPart accepts it before asking for a kind, so what is
  // left at the end is a number.
  const char* kind = v.is_array()     ? "array"
                     : v.is_string()  ? "string"
                     : v.is_boolean() ? "bool"
                                      : "number";
  return std::string("json: cannot unmarshal ") + kind +
         " into Go value of type map[string]interface {}";
}

// Decodes one dot-separated part of a token into a JSON object or null; any other JSON kind is
// refused. The part is taken by value because padding is appended to it.
base::Result<json::Value> decodeJWTPart(std::string part) {
  // Token parts come without "=" padding, so it is restored to reach a multiple of four: "e30"
  // becomes "e30=", which decodes to {}. A remainder of one cannot occur in valid base64, since a
  // single character carries only 6 bits of an 8-bit byte.
  switch (part.size() % 4) {
    case 1: return base::Fail("invalid base64url length");
    case 2: part += "=="; break;
    case 3: part += "="; break;
  }
  base::Result<std::string> raw = base::Base64Decode(part, base::kBase64URL);
  if (!raw) return base::Fail("base64 decode failed: " + raw.error().Message());
  base::Result<json::Value> v = json::Parse(*raw);
  if (!v) return base::Fail("JSON parse failed: " + v.error().Message());
  // A null part is let through, so jwtDecode must check for an object before it looks up claims.
  if (!v->is_object() && !v->is_null()) return base::Fail("JSON parse failed: " + notAnObject(*v));
  return std::move(*v);
}

// A JWT time claim ("exp", "iat"): whole seconds since the Unix epoch, the
// fraction dropped toward zero. Kept in seconds, never in the clock's
// nanoseconds, which end in the year 2262.
struct ClaimTime {
  // Which side of the writable years the claim lies on. Outside them the side alone decides both
  // the text and the expiry.
  enum class Range { kBefore, kWithin, kAfter };
  Range range;
  int64_t seconds;  // only within range
};

// The years RFC 3339 can write: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kFirstRFC3339Second = -62167219200;
// Both bounds are far below 2^53, so converting them to double for the comparison is exact.
constexpr int64_t kLastRFC3339Second = 253402300799;

// The range is tested while the value is still a double, because converting a double beyond
// int64_t, such as 1e300, is undefined behaviour. Truncation comes first: 1699999999.9 becomes
// 1699999999, and -0.5 becomes 0, the epoch itself.
ClaimTime claimTime(double value) {
  double secs = std::trunc(value);
  if (secs < double(kFirstRFC3339Second)) return {ClaimTime::Range::kBefore, 0};
  if (secs > double(kLastRFC3339Second)) return {ClaimTime::Range::kAfter, 0};
  return {ClaimTime::Range::kWithin, int64_t(secs)};
}

std::string claimText(const ClaimTime& t) {
  using namespace std::chrono;
  switch (t.range) {
    case ClaimTime::Range::kBefore: return "before 0000-01-01T00:00:00Z (out of RFC 3339 range)";
    case ClaimTime::Range::kAfter: return "after 9999-12-31T23:59:59Z (out of RFC 3339 range)";
    case ClaimTime::Range::kWithin: break;
  }
  // Rounding down to the day keeps the time of day non-negative before 1970: second -1 falls on
  // 1969-12-31 with 23:59:59 left over. The range check has already limited the year to 0 through
  // 9999, so four digits suffice.
  sys_seconds at{std::chrono::seconds(t.seconds)};
  sys_days day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> tod{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

// Whether `now` is later than the claim's instant (at the instant: not yet).
bool isPast(const ClaimTime& t, Clock::time_point now) {
  // A claim before the writable years is past and one after them is not, whatever the clock says.
  if (t.range != ClaimTime::Range::kWithin) return t.range == ClaimTime::Range::kBefore;
  auto since = now.time_since_epoch();
  // The claim is compared in whole seconds because year 9999 in nanoseconds would overflow 64
  // bits. The clock's fraction only matters on a tie: for claim 1700000000, a clock at
  // 1700000000.5 is past it, and one at exactly 1700000000 is not. Converting whole back is fine,
  // as it came from the clock's own range.
  int64_t whole = std::chrono::floor<std::chrono::seconds>(since).count();
  return whole > t.seconds || (whole == t.seconds && since != std::chrono::seconds(whole));
}

// A tool over one required string argument "input".
ExecuteFn onInput(std::function<mcp::CallToolResult(const std::string&)> fn) {
  // The closure owns fn, so the handler can outlive the constructor that built it. fn runs only
  // with a non-empty string; otherwise the refusal is returned first.
  return [fn = std::move(fn)](const base::Context&,
                              const Json& args) -> base::Result<mcp::CallToolResult> {
    ASSIGN_OR_REFUSE(std::string input, RequireString(args, "input"));
    return fn(input);
  };
}

// Shared by the hash handler and its preview so that both use the same default. An absent, empty
// or non-string value gives sha256; other text is passed on as written, without changing case.
std::string algorithm(const Json& args) {
  return OptionalString(args, "algorithm").value_or("sha256");
}

// Splits the token, decodes header and payload, and adds readable times for the numeric claims.
// The third part is only counted: it is neither decoded nor checked against the other two.
base::Result<mcp::CallToolResult> jwtDecode(const Json& args, const NowFunc& now) {
  ASSIGN_OR_REFUSE(std::string token, RequireString(args, "token"));
  std::vector<std::string> parts;
  size_t from = 0;
  // Empty parts are kept, so "a..b" counts as three parts and "a.b" as two. The text after the
  // last dot is added once the loop ends.
  for (size_t at; (at = token.find('.', from)) != std::string::npos; from = at + 1) {
    parts.push_back(token.substr(from, at - from));
  }
  parts.push_back(token.substr(from));
  if (parts.size() != 3) return ErrorResult("invalid JWT: expected 3 dot-separated parts");
  base::Result<json::Value> header = decodeJWTPart(parts[0]);
  if (!header) return ErrorResult("failed to decode header: " + header.error().Message());
  base::Result<json::Value> payload = decodeJWTPart(parts[1]);
  if (!payload) return ErrorResult("failed to decode payload: " + payload.error().Message());

  // This JSON type sorts its keys, so the output order is expired, expires_at, header, issued_at,
  // payload, whatever the order of assignment.
  json::Value out = json::Value::object();
  out["header"] = *header;
  out["payload"] = *payload;
  if (payload->is_object()) {
    auto exp = payload->find("exp");
    // A claim of another type, such as the text "1700000000", adds no time fields but still
    // appears in the payload. Reading integers as double loses nothing that matters, since the
    // writable range is exact in a double.
    if (exp != payload->end() && exp->is_number()) {
      ClaimTime at = claimTime(exp->get<double>());
      out["expires_at"] = claimText(at);
      out["expired"] = isPast(at, now());
    }
    auto iat = payload->find("iat");
    if (iat != payload->end() && iat->is_number()) {
      out["issued_at"] = claimText(claimTime(iat->get<double>()));
    }
  }
  // Numbers are printed as doubles, so a large integer in the payload is rounded:
  // 12345678901234567890 shows as 12345678901234567000.
  return JsonResult(out, {.float64_numbers = true});
}

// Works on the text and never on a parsed value, which is how key order, duplicate keys and number
// spellings such as 1.50 survive. The check runs first so that malformed input is reported as
// invalid JSON in both modes.
mcp::CallToolResult jsonFormat(const std::string& input, bool compact) {
  if (base::Status st = json::Check(input); !st) {
    return ErrorResult("invalid JSON: " + st.error().Message());
  }
  if (compact) {
    base::Result<std::string> out = json::Compact(input);
    if (!out) return ErrorResult("failed to compact JSON: " + out.error().Message());
    return TextResult(*out);
  }
  base::Result<std::string> out = json::Indent(input, "", "  ");
  if (!out) return ErrorResult("failed to format JSON: " + out.error().Message());
  return TextResult(*out);
}

// Names are matched exactly, so "SHA256" is refused. The digest holds raw bytes until the end,
// where hex doubles its length: 32 bytes of sha256 become 64 characters. Inside this function the
// parameter hides the helper of the same name.
mcp::CallToolResult hash(const std::string& input, const std::string& algorithm) {
  std::string digest;
  if (algorithm == "md5") {
    digest = crypto::Md5(input);
  } else if (algorithm == "sha1") {
    digest = crypto::Sha1(input);
  } else if (algorithm == "sha256") {
    digest = crypto::Sha256(input);
  } else if (algorithm == "sha512") {
    digest = crypto::Sha512(input);
  } else {
    return ErrorResult("unsupported algorithm: " + algorithm +
                       " (supported: md5, sha1, sha256, sha512)");
  }
  return TextResult(base::HexEncode(digest));
}

}  // namespace

Provider::Provider(std::shared_ptr<ConfirmationStore> confirm, NowFunc now)
    : BaseProvider("utilities", "Utilities", std::move(confirm)) {
  // The default must be in place before the table is built, because the jwt_decode handler copies
  // the function; calling an empty std::function throws.
  if (!now) now = [] { return Clock::now(); };
  // Listing puts this text in front of a tool's own description, so an edit here changes what
  // clients read there.
  SetInstructions(
      "Utilities provides stateless transformation tools \u2014 JWT decoding, base64\n"
      "encoding/decoding, URL encoding/decoding, JSON formatting, and hashing. These tools have "
      "no\n"
      "side effects and require no authentication. Use them for inspecting tokens, encoding "
      "data,\n"
      "or formatting output.");

  // Tools are listed in the order of this table. No entry sets ReadOnly or Destructive, so both
  // keep their defaults.
  std::vector<ToolSpec> tools = {
      {.Name = "jwt_decode",
       .Description = "Decode a JWT token and return the header and payload. Does not "
                      "verify the signature.",
       .InputSchema =
           ObjectSchema({{"token", Prop("string", "The JWT token to decode")}}, {"token"}),
       .Execute = [now](const base::Context&, const Json& args) { return jwtDecode(args, now); },
       .Preview = FixedPreview("Will decode a JWT token and return header and payload")},
      {.Name = "base64_encode",
       .Description = "Encode a string to base64.",
       .InputSchema = ObjectSchema({{"input", Prop("string", "The string to encode")}}, {"input"}),
       .Execute = onInput([](const std::string& in) { return TextResult(base::Base64Encode(in)); }),
       .Preview = FixedPreview("Will base64-encode the input string")},
      {.Name = "base64_decode",
       .Description = "Decode a base64 string back to its original value.",
       .InputSchema = ObjectSchema(
           {{"input", Prop("string", "The base64-encoded string to decode")}}, {"input"}),
       .Execute = onInput([](const std::string& in) {
         // Padding is required here, unlike in token parts: "YQ" is refused, while line breaks
         // inside the input are skipped.
         base::Result<std::string> out = base::Base64Decode(in, base::kBase64Std);
         if (!out) return ErrorResult("failed to decode base64: " + out.error().Message());
         return TextResult(*out);
       }),
       .Preview = FixedPreview("Will decode a base64 string")},
      {.Name = "url_encode",
       .Description = "URL-encode a string using query escaping.",
       .InputSchema =
           ObjectSchema({{"input", Prop("string", "The string to URL-encode")}}, {"input"}),
       .Execute = onInput([](const std::string& in) { return TextResult(base::QueryEscape(in)); }),
       .Preview = FixedPreview("Will URL-encode the input string")},
      {.Name = "url_decode",
       .Description = "URL-decode a string using query unescaping.",
       .InputSchema =
           ObjectSchema({{"input", Prop("string", "The URL-encoded string to decode")}}, {"input"}),
       .Execute = onInput([](const std::string& in) {
         // A plus sign decodes to a space, and a malformed escape such as %zz is refused rather
         // than copied through.
         base::Result<std::string> out = base::QueryUnescape(in);
         if (!out) return ErrorResult("failed to URL-decode: " + out.error().Message());
         return TextResult(*out);
       }),
       .Preview = FixedPreview("Will URL-decode the input string")},
      {.Name = "json_format",
       .Description = "Pretty-print or compact JSON input.",
       .InputSchema = ObjectSchema(
           {{"input", Prop("string", "The JSON string to format")},
            {"compact", Prop("boolean", "If true, compact the JSON instead of pretty-printing")}},
           {"input"}),
       .Execute = [](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
         // Written out instead of using onInput, which would hand over only the input and lose the
         // compact flag.
         ASSIGN_OR_REFUSE(std::string input, RequireString(args, "input"));
         return jsonFormat(input, Flag(args, "compact"));
       },
       .Preview =
           [](const Json& args) {
             // Reads the flag the same way as the handler, so the preview names the mode the call
             // will use.
             return Flag(args, "compact") ? std::string("Will compact JSON input")
                                          : std::string("Will pretty-print JSON input");
           }},
      {.Name = "hash",
       .Description =
           "Generate a hash of the input string. Supports md5, sha1, sha256, and sha512.",
       .InputSchema = ObjectSchema(
           {{"input", Prop("string", "The string to hash")},
            {"algorithm",
             Prop("string", "Hash algorithm: md5, sha1, sha256, sha512 (default: sha256)")}},
           {"input"}),
       .Execute = [](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
         ASSIGN_OR_REFUSE(std::string input, RequireString(args, "input"));
         return hash(input, algorithm(args));
       },
       .Preview =
           [](const Json& args) {
             // The name is not checked here, so the preview repeats an unsupported one that the
             // call then refuses.
             return "Will generate a " + algorithm(args) + " hash of the input";
           }},
  };
  RegisterTools(*this, std::move(tools));
}

// There is nothing to open or connect, so starting and stopping only change the reported status.
base::Status Provider::Start(const base::Context&) { return MarkRunning(*this); }

base::Status Provider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest Provider::Manifest() const {
  return StandardManifest(
      "Stateless transformation tools \u2014 JWT decode, base64, URL encode/decode, JSON format, "
      "hashing.",
      "custom", false);
}

// Passes no clock, so the constructor falls back to the system clock.
std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<Provider>(std::move(confirm));
}

}  // namespace kestrova::embedded::utilities
