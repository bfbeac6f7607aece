/*
 * Retries a model request once at another effort level when the gateway answers 400 and names the
 * levels it supports. The wrapper holds the 400 back, reads the asked and supported levels out of
 * its text, lets ClampEffort choose a level and RewriteEffort put it into the body, and sends the
 * result through the same base transport. If a step yields nothing, the held 400 goes to the
 * caller instead. The state of an exchange lives in locals of the call, so none is carried from
 * one request to the next.
 */
#include "internal/broker/effort_clamp.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::broker {
namespace {

using lib::base::Result;
using lib::net::Header;
using lib::net::Request;
using lib::net::Response;

// In ascending order, since a level's index is its rank: low is 0 and max is 4. A new level must
// be inserted at its place.
constexpr std::string_view kLevels[] = {"low", "medium", "high", "xhigh", "max"};

// Header names ignore case. Only the given name is folded, so kName must stay in lower case; the
// cast is there because tolower is undefined for negative values.
bool IsContentLength(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  }
  return true;
}

// Keeps spaces and empty pieces: "low, high" gives "low" and " high", and an empty text gives one
// empty piece. ClampEffort trims them and skips what is no level.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t comma = s.find(',', at);
    out.emplace_back(s.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

int Rank(std::string_view level) {
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (kLevels[i] == level) return static_cast<int>(i);
  }
  return -1;
}

bool IsText(std::string_view raw, std::string_view want) {
  if (lib::json::KindOf(raw) != lib::json::RawKind::kString) return false;
  Result<lib::json::Value> v = lib::json::ParseValue(raw);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// `req` with `body`, its own Content-Length (when it names one) agreeing.
Request WithBody(const Request& req, std::string body) {
  // Works on a copy: the caller's request stays as it was.
  Request out = req;
  for (Header& h : out.headers) {
    if (IsContentLength(h.name)) h.value = std::to_string(body.size());
  }
  out.body = std::move(body);
  return out;
}

}  // namespace

// One pass keeps the highest rank below the asked one and the lowest above it. For xhigh (3) with
// low, max and high, below goes from 0 to 2 and above becomes 4, so the pick is 2, high.
std::optional<std::string> ClampEffort(std::string_view requested,
                                       const std::vector<std::string>& supported) {
  int want = Rank(requested);
  if (want < 0) return std::nullopt;
  int below = -1;
  int above = -1;
  for (const std::string& s : supported) {
    int r = Rank(lib::base::TrimSpace(s));
    // The asked level is skipped even when listed, because it has just been refused.
    if (r < 0 || r == want) continue;
    if (r < want && r > below) below = r;
    if (r > want && (above < 0 || r < above)) above = r;
  }
  int pick = below >= 0 ? below : above;
  if (pick < 0) return std::nullopt;
  return std::string(kLevels[pick]);
}

std::optional<std::string> RewriteEffort(std::string_view body, std::string_view from,
                                         std::string_view to) {
  Result<lib::json::RawObject> obj = lib::json::ParseRawObject(body);
  // A body of plain null parses without error but has no members to change.
  if (!obj || obj->null) return std::nullopt;
  // Members hold raw JSON text, so the new level has to be put in with its quotes.
  std::string quoted = lib::json::Quote(to);
  bool done = false;
  if (auto oc = obj->members.find("output_config");
      oc != obj->members.end() && lib::json::KindOf(oc->second) == lib::json::RawKind::kObject) {
    Result<lib::json::RawObject> inner = lib::json::ParseRawObject(oc->second);
    if (inner) {
      if (auto e = inner->members.find("effort");
          e != inner->members.end() && IsText(e->second, from)) {
        e->second = quoted;
        Result<std::string> encoded = lib::json::EncodeRawObject(*inner);
        if (!encoded) return std::nullopt;
        // The inner object is stored back as text; the outer encoding below then writes it like
        // any other member.
        oc->second = std::move(*encoded);
        done = true;
      }
    }
  }
  // Reached with done unset when output_config is absent, is no object or holds another level.
  if (!done) {
    auto e = obj->members.find("effort");
    if (e == obj->members.end() || !IsText(e->second, from)) return std::nullopt;
    e->second = quoted;
  }
  Result<std::string> out = lib::json::EncodeRawObject(*obj);
  if (!out) return std::nullopt;
  return std::move(*out);
}

UpstreamStream EffortClampTransport(UpstreamStream base,
                                    std::function<void(std::string_view)> warn) {
  if (!warn) {
    warn = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  return [base = std::move(base), warn = std::move(warn)](
             const lib::base::Context& ctx, const Request& req,
             std::function<bool(const Response&)> on_head,
             std::function<bool(std::string_view)> on_chunk) -> Result<Response> {
    // Without a POST body there is no effort to change, so the exchange runs straight through.
    if (req.method != "POST" || req.body.empty()) return base(ctx, req, on_head, on_chunk);

    // A 400 is held back, its body read up to kMaxRefusalBody, until it is
    // known whether the caller sees it or the retry's answer.
    std::optional<Response> refused;
    std::string kept;
    bool passed = false;
    // Any head but a 400 goes to the caller at once, and passed then lets the chunks stream
    // through unheld. For a 400, true is returned so that its body is read.
    auto hold_head = [&](const Response& head) {
      if (head.status != 400) {
        passed = true;
        return on_head(head);
      }
      refused = head;
      return true;
    };
    auto hold_chunk = [&](std::string_view chunk) {
      if (passed) return on_chunk(chunk);
      // kept never grows beyond the limit, so this cannot wrap below zero.
      size_t room = kMaxRefusalBody - kept.size();
      kept.append(chunk.substr(0, room));
      return chunk.size() < room;  // full: stop reading, the rest is dropped
    };
    Result<Response> first = base(ctx, req, hold_head, hold_chunk);
    // Either the caller already has this answer, or no head came and there is nothing to hold.
    if (passed || !refused) return first;

    // Hands the caller the held 400 with the bytes kept as its body.
    auto deliver = [&]() -> Result<Response> {
      Response head = *refused;
      for (Header& h : head.headers) {
        if (IsContentLength(h.name)) h.value = std::to_string(kept.size());
      }
      // The length was set to the bytes kept, as the body may have been cut. If the exchange broke
      // off after its head, the caller gets the part received and then the error.
      if (on_head(head) && !kept.empty()) on_chunk(kept);
      if (!first) return first;
      return head;
    };
    if (!first) return deliver();

    // Compiled once, on first use, and shared by later calls. It is searched for in the raw body;
    // the list ends at the first character that is not a lower-case letter, comma or space, such
    // as the JSON string's closing quote.
    static const re2::RE2 kRefusal(
        R"(does not support effort level '([a-z]+)'\. Supported levels: ([a-z, ]+))");
    std::string asked, levels;
    if (!re2::RE2::PartialMatch(kept, kRefusal, &asked, &levels)) return deliver();
    std::optional<std::string> level = ClampEffort(asked, SplitComma(levels));
    if (!level) return deliver();
    std::optional<std::string> body = RewriteEffort(req.body, asked, *level);
    if (!body) return deliver();
    // Written before the retry is sent, so the notice appears even when the retry then fails.
    warn(fmt::format("Kestrova: model does not support effort {}; retrying with {}\n",
                     lib::base::Quote(asked), lib::base::Quote(*level)));

    bool retry_head = false;
    // Calls base and not this wrapper, and streams straight to the caller: a second 400 is passed
    // on, not retried.
    Result<Response> second = base(
        ctx, WithBody(req, std::move(*body)),
        [&](const Response& head) {
          retry_head = true;
          return on_head(head);
        },
        on_chunk);
    // Once the retry's head reached the caller, its outcome is the answer.
    if (second || retry_head) return second;
    first = *refused;
    return deliver();
  };
}

}  // namespace kestrova::broker
