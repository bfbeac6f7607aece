#include "lib/net/http_client.h"

#include <strings.h>

namespace kestrova::lib::net {

const Error kErrConnectionRefused("connection refused");
const Error kErrConnectionReset("connection reset or closed early");
const Error kErrTimeout("timeout");
const Error kErrBodyTooLarge("response body too large");
const Error kErrTLS("tls handshake or verification failed");
const Error kErrResolve("no such host");
const Error kErrTooManyRedirects("too many redirects");

std::optional<std::string> FindHeader(const std::vector<Header>& headers,
                                      std::string_view name) {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() &&
        strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> FindHeaders(const std::vector<Header>& headers,
                                     std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (h.name.size() == name.size() &&
        strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      out.push_back(h.value);
    }
  }
  return out;
}

struct Client::Impl {
  ClientOptions options;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
Client::~Client() = default;
const ClientOptions& Client::Options() const { return impl_->options; }

// Transfer code lands in the next change.
Result<Response> Client::Do(const Context&, const Request&) const {
  return base::Fail("http client: not built yet");
}
Result<Response> Client::Stream(const Context&, const Request&,
                                std::function<bool(const Response&)>,
                                std::function<bool(std::string_view)>) const {
  return base::Fail("http client: not built yet");
}

}  // namespace kestrova::lib::net
