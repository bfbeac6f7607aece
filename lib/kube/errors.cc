/*
 * Turns a failed Kubernetes API answer into an Error, and maps between reasons, their wire text
 * and their identity errors. One table, rows(), ties these three together, and the small lookups
 * each search it by a different column. FromResponse takes what it can from a v1 Status in the
 * body and asks generic() for what is lacking. The Error it builds has two causes: the identity,
 * which Is() finds, and the StatusError, which As() finds and ReasonOf reads back.
 */
#include "lib/json/json.h"
#include "lib/kube/errors.h"

#include <array>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kestrova::lib::kube {

const Error kErrUnauthorized = Error("Unauthorized");
const Error kErrForbidden = Error("Forbidden");
const Error kErrNotFound = Error("NotFound");
const Error kErrAlreadyExists = Error("AlreadyExists");
const Error kErrConflict = Error("Conflict");
const Error kErrGone = Error("Gone");
const Error kErrInvalid = Error("Invalid");
const Error kErrServerTimeout = Error("ServerTimeout");
const Error kErrTimeout = Error("Timeout");
const Error kErrTooManyRequests = Error("TooManyRequests");
const Error kErrBadRequest = Error("BadRequest");
const Error kErrMethodNotAllowed = Error("MethodNotAllowed");
const Error kErrNotAcceptable = Error("NotAcceptable");
const Error kErrRequestEntityTooLarge = Error("RequestEntityTooLarge");
const Error kErrUnsupportedMediaType = Error("UnsupportedMediaType");
const Error kErrInternalError = Error("InternalError");
const Error kErrExpired = Error("Expired");
const Error kErrServiceUnavailable = Error("ServiceUnavailable");
// This one and the two after it have no row in rows(), so FromResponse never produces them.
const Error kErrNoMatch = Error("no match");
const Error kErrPartialDiscovery = Error("partial discovery");
const Error kErrAmbiguous = Error("ambiguous resource");

namespace {

// A row owns nothing: `text` views a string literal and `identity` points at one of the
// namespace-scope constants above.
struct ReasonRow {
  Reason reason;
  std::string_view text;
  const Error* identity;
};

// A new Reason needs its constant, a row here and a larger array size. kUnknown has no row, so a
// search for it runs off the end and each lookup returns its own default.
const std::array<ReasonRow, 18>& rows() {
  // Built on the first call. It stores only the addresses of the constants, so it does not depend
  // on their having been constructed yet.
  static const std::array<ReasonRow, 18> kRows = {{
      {Reason::kUnauthorized, "Unauthorized", &kErrUnauthorized},
      {Reason::kForbidden, "Forbidden", &kErrForbidden},
      {Reason::kNotFound, "NotFound", &kErrNotFound},
      {Reason::kAlreadyExists, "AlreadyExists", &kErrAlreadyExists},
      {Reason::kConflict, "Conflict", &kErrConflict},
      {Reason::kGone, "Gone", &kErrGone},
      {Reason::kInvalid, "Invalid", &kErrInvalid},
      {Reason::kServerTimeout, "ServerTimeout", &kErrServerTimeout},
      {Reason::kTimeout, "Timeout", &kErrTimeout},
      {Reason::kTooManyRequests, "TooManyRequests", &kErrTooManyRequests},
      {Reason::kBadRequest, "BadRequest", &kErrBadRequest},
      {Reason::kMethodNotAllowed, "MethodNotAllowed", &kErrMethodNotAllowed},
      {Reason::kNotAcceptable, "NotAcceptable", &kErrNotAcceptable},
      {Reason::kRequestEntityTooLarge, "RequestEntityTooLarge", &kErrRequestEntityTooLarge},
      {Reason::kUnsupportedMediaType, "UnsupportedMediaType", &kErrUnsupportedMediaType},
      {Reason::kInternalError, "InternalError", &kErrInternalError},
      {Reason::kExpired, "Expired", &kErrExpired},
      {Reason::kServiceUnavailable, "ServiceUnavailable", &kErrServiceUnavailable},
  }};
  return kRows;
}

const Error* identityOf(Reason r) {
  for (const ReasonRow& row : rows())
    if (row.reason == r) return row.identity;
  return nullptr;
}

// The reason and generic text for a code when the body is no Status, as
// kubectl words them ("the server could not find the requested resource").
std::pair<Reason, std::string> generic(int code, std::string_view body) {
  // Not every reason can come out of this switch. AlreadyExists shares 409 with Conflict, and 410
  // has no case and ends as kUnknown, so AlreadyExists, Gone and Expired are reported only when a
  // Status names them.
  switch (code) {
    case 409: return {Reason::kConflict, "the server reported a conflict"};
    case 404: return {Reason::kNotFound, "the server could not find the requested resource"};
    case 400: return {Reason::kBadRequest, "the server rejected our request for an unknown reason"};
    case 401:
      return {Reason::kUnauthorized, "the server has asked for the client to provide credentials"};
    // The one code whose text is the body as it stands.
    case 403: return {Reason::kForbidden, std::string(body)};
    case 405:
      return {Reason::kMethodNotAllowed,
              "the server does not allow this method on the requested resource"};
    case 406:
      return {Reason::kNotAcceptable,
              "the server was unable to respond with a content type that the client supports"};
    case 413:
      return {Reason::kRequestEntityTooLarge,
              "the server has rejected the request because it was too large"};
    case 415:
      return {Reason::kUnsupportedMediaType,
              "the server does not support the requested media type"};
    case 422:
      return {Reason::kInvalid, "the server rejected our request due to an error in our request"};
    case 429:
      return {Reason::kTooManyRequests,
              "the server has received too many requests and has asked us to try again later"};
    case 503:
      return {Reason::kServiceUnavailable, "the server is currently unable to handle the request"};
    case 504:
      return {Reason::kTimeout,
              "the server was unable to return a response in the time allotted, but may still "
              "be processing the request"};
    default: break;
  }
  // Reached by server errors without a case of their own, such as 500 and 502; 503 and 504 have
  // already returned.
  if (code >= 500)
    return {Reason::kInternalError,
            fmt::format("an error on the server ({}) has prevented the request from succeeding",
                        json::Value(std::string(body)).dump())};
  return {Reason::kUnknown,
          fmt::format("the server responded with the status code {} but did not return more "
                      "information",
                      code)};
}

// Bodies beyond this are not worth quoting in an error.
constexpr size_t kMaxQuotedBody = 1024;

}  // namespace

std::string_view ReasonText(Reason r) {
  for (const ReasonRow& row : rows())
    if (row.reason == r) return row.text;
  return "";
}

// The match is exact, case included: "NotFound" is known, "notfound" gives kUnknown.
Reason ParseReason(std::string_view text) {
  for (const ReasonRow& row : rows())
    if (row.text == text) return row.reason;
  return Reason::kUnknown;
}

// Example: a 409 whose Status has a message but no reason keeps the server's message, and only the
// reason is filled in, as kConflict. A 404 with a plain text body gets both its reason and its
// text from generic().
Error FromResponse(int code, std::string_view body, const RequestInfo& info) {
  StatusError st{.code = code};
  bool from_status = false;
  // With exceptions off, a body that is not JSON parses to a discarded value. That is no object,
  // so it takes the generic path below.
  json::Value j = json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object() && j.value("kind", "") == "Status" && j.value("apiVersion", "") == "v1") {
    from_status = true;
    st.body = std::string(body);
    if (j.contains("message") && j["message"].is_string()) st.message = j["message"];
    // A reason without a row parses as kUnknown and is treated below as if it were absent.
    if (j.contains("reason") && j["reason"].is_string())
      st.reason = ParseReason(j["reason"].get<std::string>());
    // The code inside the Status replaces the HTTP one in the payload.
    if (j.contains("code") && j["code"].is_number_integer()) st.code = j["code"];
  }
  // A Status with neither a known reason nor a message tells the user nothing, so it gets the
  // generic text too; st.body still keeps its JSON.
  if (!from_status || (st.reason == Reason::kUnknown && st.message.empty())) {
    std::string_view quoted = body.substr(0, kMaxQuotedBody);
    auto [reason, message] = generic(code, quoted);
    st.reason = reason;
    st.message = std::move(message);
    // The request is added to generic texts only; a server's own message stays word for word. With
    // a name the suffix is " (get pods web)", without one " (get nodes)".
    if (!info.resource.empty()) {
      st.message += info.name.empty()
                        ? fmt::format(" ({} {})", info.verb, info.resource)
                        : fmt::format(" ({} {} {})", info.verb, info.resource, info.name);
    }
  } else if (st.reason == Reason::kUnknown) {
    // A Status without a reason takes the one its code implies.
    st.reason = generic(st.code, "").first;
  }
  std::vector<Error> causes;
  // kUnknown adds no identity, so a 418 without a Status has the payload as its only cause.
  if (const Error* id = identityOf(st.reason)) causes.push_back(*id);
  // Copied, because the next line moves `st` away while the text is still needed for both Errors.
  std::string text = st.message;
  causes.push_back(Error::WithPayload(text, std::move(st)));
  return Error::WithCauses(std::move(text), std::move(causes));
}

// Also works on an error that base::Wrap has wrapped, since As() still finds the payload.
Reason ReasonOf(const Error& err) {
  const StatusError* st = err.As<StatusError>();
  return st ? st->reason : Reason::kUnknown;
}

}  // namespace kestrova::lib::kube
