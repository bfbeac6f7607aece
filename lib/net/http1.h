// Http1Client: a small HTTP/1.1 client for requests that go straight to an
// http or https origin and read the whole reply. Connections are kept alive
// and pooled per origin; TLS goes through OpenSSL; a short exchange on a kept
// connection costs one send, two polls (the kept connection's check and the
// wait for the reply) and one receive. Client hands it the
// requests of clients that ask for it (ClientOptions::direct_http1), since
// for the platform's short per-call requests libcurl's own work per transfer
// was most of what a request cost. Do() and Stream() both go through it.
#ifndef KESTROVA_LIB_NET_HTTP1_H_
#define KESTROVA_LIB_NET_HTTP1_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/seam.h"
#include "lib/net/http_client.h"

struct addrinfo;

namespace kestrova::lib::net {

// The name lookup Http1Client makes, getaddrinfo's own: a seam for tests. A
// replacement that returns 0 fills `res` as getaddrinfo does (it is freed
// with freeaddrinfo); one that blocks shows how a lookup that hangs is met.
using NameLookupFunc = std::function<int(const char* host, const char* service,
                                         const addrinfo* hints, addrinfo** res)>;
base::Replaceable<NameLookupFunc>& NameLookupSeam();

// Where a URL sends its request. Nullopt for what Http1Client leaves to
// libcurl: another scheme, user info, or bytes a request line cannot carry.
struct Http1Origin {
  bool tls = false;
  std::string host;  // brackets of an IPv6 literal removed
  uint16_t port = 0;
  std::string authority;  // host[:port] as the URL gives it, for Host
  std::string target;     // path and query as given ("/" when empty)
};
std::optional<Http1Origin> ParseHttp1Origin(std::string_view url);

class Http1Client {
 public:
  // `options` must outlive the client. `default_ca_file` and
  // `default_ca_path` are the roots used when neither the options nor
  // SSL_CERT_FILE name any (libcurl's own, so both paths trust the same).
  Http1Client(const ClientOptions& options, std::string default_ca_file,
              std::string default_ca_path);
  ~Http1Client();
  Http1Client(const Http1Client&) = delete;
  Http1Client& operator=(const Http1Client&) = delete;

  // What becomes of a reply once its head is in.
  enum class Verdict {
    kRead,    // read the body
    kFollow,  // a redirect to follow: the body is left unread
    kStop,    // the caller is done: the body is left unread
  };

  // One exchange: `out` gets status and headers, and the body unless
  // `on_chunk` takes it piece by piece (returning false stops, no error).
  // `verdict`, if set, is asked once the head is in; kFollow sets
  // *following. A body left unread closes the connection. `ca_file` is the
  // roots file of the moment ("" for the defaults); ignored with
  // ClientOptions::ca_pem.
  Status Exchange(const Context& ctx, const Request& req, const Http1Origin& origin,
                  const std::string& ca_file,
                  const std::function<Verdict(const Response&)>& verdict,
                  const std::function<bool(std::string_view)>* on_chunk, Response& out,
                  bool& following) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_HTTP1_H_
