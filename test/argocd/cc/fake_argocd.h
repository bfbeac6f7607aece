// A fake Argo CD API server on 127.0.0.1 for tests: the REST paths and
// answer shapes of /api/v1 for applications (list, get, create, sync,
// rollback, manifests), projects and repositories, behind a bearer token.
// The real client argocd-mcp reads it too (test/argocd/check_client.mjs).
//
//   ASSERT_OK_AND_ASSIGN(auto argo, FakeArgoCD::Start("t0ken"));
//   // ARGOCD_BASE_URL=<argo->URL()> ARGOCD_API_TOKEN=t0ken
//
// The store starts with the applications "guestbook" (project default,
// Synced and Healthy, two history entries) and "payments" (project
// payments, OutOfSync and Degraded, made by the ApplicationSet "shop"),
// the projects "default" and "payments", and one git repository. A request
// without the token is answered 401 and counted like any other.
// Thread-safe: handlers run on the server's threads under one lock.
#ifndef KESTROVA_TEST_ARGOCD_CC_FAKE_ARGOCD_H_
#define KESTROVA_TEST_ARGOCD_CC_FAKE_ARGOCD_H_

#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::net {
class Server;
}  // namespace kestrova::lib::net

namespace kestrova::test::argocd {

class FakeArgoCD {
 public:
  static lib::base::Result<std::unique_ptr<FakeArgoCD>> Start(std::string token);
  ~FakeArgoCD();
  FakeArgoCD(const FakeArgoCD&) = delete;
  FakeArgoCD& operator=(const FakeArgoCD&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // "METHOD path?query body" of every request, in arrival order.
  std::vector<std::string> Requests() const;

 private:
  struct State;
  FakeArgoCD() = default;
  std::unique_ptr<State> state_;
  std::unique_ptr<lib::net::Server> server_;
};

}  // namespace kestrova::test::argocd

#endif  // KESTROVA_TEST_ARGOCD_CC_FAKE_ARGOCD_H_
