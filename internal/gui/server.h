// LocalServer serves the companion's page and JSON interface on
// 127.0.0.1 behind a per-run token: the Bearer header for API calls, or the
// "t" query parameter for the first page load. That load sets the "kv_gui"
// cookie to a second secret of the run, which admits only the page's own
// files (GET and HEAD of anything outside /api/), never an API route, and
// is no Bearer token: browsers send it to every port of 127.0.0.1. Unsafe
// requests must carry the Bearer header and may not come from another site
// (Sec-Fetch-Site); a request only the cookie admits is refused when
// another site made it. Every request is judged at the end of its head, a
// refused one answered and closed before its body is read.
//
//   ASSIGN_OR_RETURN(auto srv, gui::LocalServer::New(state));   // listening and serving
//   open(srv->OpenURL());                    // holds the token: never log it
//   srv->Shutdown();                         // at most 3 s
#ifndef KESTROVA_INTERNAL_GUI_SERVER_H_
#define KESTROVA_INTERNAL_GUI_SERVER_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/gui/server_list.h"
#include "internal/gui/state.h"
#include "lib/base/result.h"
#include "lib/net/http_server.h"

namespace kestrova::gui {

// 64 lowercase hexadecimal digits from 32 random bytes.
Result<std::string> RandomToken();
// Equal length and equal bytes, compared without stopping early.
bool SubtleEqual(std::string_view a, std::string_view b);

class LocalServer {
 public:
  // Binds 127.0.0.1 on a free port and serves from then on: the listener
  // and the serving loop start together.
  static Result<std::unique_ptr<LocalServer>> New(std::shared_ptr<State> state);

  void Shutdown();

  // "http://127.0.0.1:<port>", without the token.
  const std::string& URL() const { return url_; }
  std::string OpenURL() const { return url_ + "/?t=" + token_; }
  std::string LicensesURL() const { return url_ + "/licenses.txt?t=" + token_; }
  const std::string& TokenForTesting() const { return token_; }
  const std::string& PageSecretForTesting() const { return page_secret_; }
  ServerLister& ListerForTesting() { return lister_; }

 private:
  // What admits a request, or why it is refused.
  enum class Admission { kBearer, kQueryToken, kPageCookie, kForbidden, kUnauthorized };

  LocalServer(std::shared_ptr<State> state, std::string token, std::string page_secret);
  void Serve(const lib::net::ServerRequest& req, lib::net::ResponseWriter& w);
  // The authentication rules; the server asks them at the end of the head
  // and the middleware again for the whole request.
  Admission Admit(const lib::net::ServerRequest& req) const;
  // The authentication stage in front of every route.
  void AuthMiddleware(const lib::net::ServerRequest& req, lib::net::ResponseWriter& w);

  std::shared_ptr<State> state_;
  std::string token_;
  std::string page_secret_;  // the cookie's value
  std::string url_;
  ServerLister lister_;
  std::unique_ptr<lib::net::Server> srv_;
};

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_SERVER_H_
