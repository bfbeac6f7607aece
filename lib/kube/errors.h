// Errors of the Kubernetes API as kubectl reports them. A failed answer
// becomes an Error whose text is the server's Status message (`pods "web"
// not found`), or a generic text for the code when an answer has no Status;
// the Status itself rides along as a payload, and the reason is an identity
// that Is() finds:
//
//   Result<json::Value> obj = client.Get(ctx, target);
//   if (!obj && obj.error().Is(kube::kErrNotFound)) ...
//   const kube::StatusError* st = obj.error().As<kube::StatusError>();
//
// The discovery and mapping errors (no match, partial discovery) are here
// too, so callers tell every failure apart the same way. No error text ever
// carries a request header or a credential.
#ifndef KESTROVA_LIB_KUBE_ERRORS_H_
#define KESTROVA_LIB_KUBE_ERRORS_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kestrova::lib::kube {

using base::Error;

// metav1.StatusReason, as the wire spells it.
enum class Reason {
  kUnknown,
  kUnauthorized,
  kForbidden,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kGone,
  kInvalid,
  kServerTimeout,
  kTimeout,
  kTooManyRequests,
  kBadRequest,
  kMethodNotAllowed,
  kNotAcceptable,
  kRequestEntityTooLarge,
  kUnsupportedMediaType,
  kInternalError,
  kExpired,
  kServiceUnavailable,
};
std::string_view ReasonText(Reason r);  // "NotFound"; "" for kUnknown
Reason ParseReason(std::string_view text);

// The identity of each reason (Is). kUnknown has none.
extern const Error kErrUnauthorized;
extern const Error kErrForbidden;
extern const Error kErrNotFound;
extern const Error kErrAlreadyExists;
extern const Error kErrConflict;
extern const Error kErrGone;
extern const Error kErrInvalid;
extern const Error kErrServerTimeout;
extern const Error kErrTimeout;
extern const Error kErrTooManyRequests;
extern const Error kErrBadRequest;
extern const Error kErrMethodNotAllowed;
extern const Error kErrNotAcceptable;
extern const Error kErrRequestEntityTooLarge;
extern const Error kErrUnsupportedMediaType;
extern const Error kErrInternalError;
extern const Error kErrExpired;
extern const Error kErrServiceUnavailable;
// Mapping and discovery.
extern const Error kErrNoMatch;           // no kind or resource matches
extern const Error kErrPartialDiscovery;  // some API groups failed discovery
extern const Error kErrAmbiguous;         // several resources match a short form

// The Status an answer carried (or one made up from the code when it had none).
struct StatusError {
  int code = 0;
  Reason reason = Reason::kUnknown;
  std::string message;
  std::string body;  // the Status JSON as the server sent it, if any
};

// What the request was, for the generic texts ("(get pods web)").
struct RequestInfo {
  std::string verb;      // "get", "list", "patch", ...
  std::string resource;  // "pods" or "deployments.apps"
  std::string name;
};

// The error for an answer with a status of 400 or more. A body that is a
// metav1.Status gives its message and reason; anything else gives
// the generic text for the code.
Error FromResponse(int code, std::string_view body, const RequestInfo& info);

// The reason of `err`, if it came from FromResponse.
Reason ReasonOf(const Error& err);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_ERRORS_H_
