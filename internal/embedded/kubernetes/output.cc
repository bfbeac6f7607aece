// List arguments and the shapes of list results: server-paged and locally
// cut lists with their notes, and the summary and full projections.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {

namespace json = lib::json;

// Takes the properties by value and returns them, so calls can be nested around a tool's own
// arguments.
Json WithListArgs(Json props) {
  props["label_selector"] = Prop("string", "Label selector, e.g. app=api,tier!=batch (optional)");
  props["field_selector"] = Prop("string", "Field selector, e.g. status.phase=Running (optional)");
  props["limit"] = Prop(
      "integer",
      fmt::format("Maximum number of items to return (optional, default {})", kDefaultListLimit));
  props["output"] =
      Prop("string",
           "\"summary\" (default) for a trimmed projection, or \"full\" for the whole "
           "object minus managedFields");
  return props;
}

// Kept apart from WithListArgs because not every list can be continued: TruncatedLocally hands out
// no token.
Json WithContinueArg(Json props) {
  props["continue"] = Prop("string", "Continue token from a previous truncated result (optional)");
  return props;
}

// An absent or unreadable limit, zero and negative numbers all become the default. There is no
// upper bound, so 5000 is passed on as 5000.
int64_t ListLimitFromArgs(const Json& a) {
  int64_t n = Integer(a, "limit").value_or(kDefaultListLimit);
  return n <= 0 ? kDefaultListLimit : n;
}

// Selectors are not parsed here; a malformed one goes out as given. A value that does not read as
// a string becomes empty, the same as an absent one.
lib::kube::ListOptions ListOptionsFromArgs(const Json& a) {
  return {.label_selector = OptionalString(a, "label_selector").value_or(""),
          .field_selector = OptionalString(a, "field_selector").value_or(""),
          .limit = ListLimitFromArgs(a),
          .continue_token = OptionalString(a, "continue").value_or("")};
}

// Any value but "full", in whatever letter case, means the summary, so a misspelt one raises no
// error. The length test comes first to keep the indexing below within bounds.
bool WantFullOutput(const Json& a) {
  std::string out = OptionalString(a, "output").value_or("summary");
  if (out.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes outside ASCII.
    if (std::tolower(static_cast<unsigned char>(out[i])) != "full"[i]) return false;
  }
  return true;
}

// A comma means "and" in Kubernetes selectors, so the result matches what all the parts match.
// Empty parts are skipped to avoid stray commas.
std::string JoinSelectors(const std::vector<std::string>& selectors) {
  std::string out;
  for (const std::string& s : selectors) {
    if (s.empty()) continue;
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Works on its own copy. Values that are not objects, and metadata that is not an object, pass
// through unchanged.
json::Value TrimObject(json::Value obj) {
  if (obj.is_object()) {
    auto m = obj.find("metadata");
    if (m != obj.end() && m->is_object()) m->erase("managedFields");
  }
  return obj;
}

// Copies only keys that are present and adds no nulls. A value that is not an object gives an
// empty object.
json::Value Summarize(const json::Value& obj) {
  json::Value out = json::Value::object();
  if (!obj.is_object()) return out;
  for (const char* k : {"apiVersion", "kind"}) {
    if (obj.contains(k)) out[k] = obj[k];
  }
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    json::Value meta = json::Value::object();
    for (const char* k : {"name", "namespace", "creationTimestamp", "labels"}) {
      if (m->contains(k)) meta[k] = (*m)[k];
    }
    out["metadata"] = std::move(meta);
  }
  if (auto s = obj.find("status"); s != obj.end() && s->is_object()) {
    json::Value st = json::Value::object();
    for (const char* k : {"phase", "conditions"}) {
      if (s->contains(k)) st[k] = (*s)[k];
    }
    // A status with neither phase nor conditions is left out, whereas metadata stays even when it
    // ends up empty.
    if (!st.empty()) out["status"] = std::move(st);
  }
  return out;
}

json::Value ProjectObject(json::Value obj, bool full) {
  json::Value trimmed = TrimObject(std::move(obj));
  return full ? trimmed : Summarize(trimmed);
}

// Also drops the top-level apiVersion and kind, which ProjectObject keeps in its full form.
json::Value FullObject(json::Value obj) {
  if (obj.is_object()) {
    obj.erase("apiVersion");
    obj.erase("kind");
  }
  return TrimObject(std::move(obj));
}

// The token alone decides whether the list counts as truncated. A page of exactly limit items with
// no token is reported as complete.
json::Value Truncated(std::vector<json::Value> items, int64_t limit,
                      const std::string& continue_token) {
  const size_t n = items.size();
  json::Value out = json::Value::object();
  out["items"] = json::Value::array();
  for (json::Value& i : items) out["items"].push_back(std::move(i));
  out["returned"] = n;
  out["limit"] = limit;
  out["truncated"] = !continue_token.empty();
  if (!continue_token.empty()) {
    out["continue"] = continue_token;
    // The note quotes the token so that its ends are clear, while the continue field holds it
    // unquoted.
    out["note"] = fmt::format(
        "Returned {} items, capped by limit={}. More items match: re-run with continue={} to fetch "
        "the next page, or narrow label_selector/field_selector.",
        n, limit, base::Quote(continue_token));
  } else {
    out["note"] = fmt::format(
        "Returned {} items with limit={} and no continue token from the server, so this is the "
        "complete matching set.",
        n, limit);
  }
  return out;
}

// Neither sorts nor cuts: the caller passes the items already cut, newest first, with matched as
// the count before the cut. With 200 items and 350 matched, 200 < 350 marks the list truncated.
json::Value TruncatedLocally(std::vector<json::Value> items, int64_t limit, int64_t matched) {
  const int64_t n = static_cast<int64_t>(items.size());
  json::Value out = json::Value::object();
  out["items"] = json::Value::array();
  for (json::Value& i : items) out["items"].push_back(std::move(i));
  out["returned"] = n;
  out["limit"] = limit;
  out["matched"] = matched;
  out["truncated"] = n < matched;
  out["note"] = n < matched ? fmt::format(
                                  "Returned the {} most recent of {} matching items (limit={}). "
                                  "Raise limit or narrow the selectors to see the rest.",
                                  n, matched, limit)
                            : fmt::format(
                                  "Returned all {} matching items (limit={}), so this is the "
                                  "complete matching set.",
                                  matched, limit);
  return out;
}

}  // namespace kestrova::embedded::kubernetes
