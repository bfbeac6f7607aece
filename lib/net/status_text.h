// The standard reason phrases of HTTP status codes, for messages that print
// a reply's status ("audit report HTTP Unauthorized", "GET url: 404 Not Found").
//
//   net::StatusText(404)      // "Not Found"
//   net::StatusCodeText(404)  // "404 Not Found"; StatusCodeText(599) is "599"
#ifndef KESTROVA_LIB_NET_STATUS_TEXT_H_
#define KESTROVA_LIB_NET_STATUS_TEXT_H_

#include <string>
#include <string_view>

namespace kestrova::lib::net {

// The standard reason phrase of `code`, or "" for a code without one.
std::string_view StatusText(int code);
// "<code> <phrase>", or the code alone when it has no phrase.
std::string StatusCodeText(int code);

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_STATUS_TEXT_H_
