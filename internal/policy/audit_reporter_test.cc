#include "internal/policy/audit_reporter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::policy {
namespace {

// Reports go out one per tool call; each must not cost a new connection.
TEST(AuditReporterTest, ReportsShareOneConnection) {
  struct Case {
    const char* name;
    size_t reply_bytes;
    bool reused;
  };
  const Case cases[] = {
      {"short reply", 40, true},
      {"empty reply", 0, true},
      // Not worth draining: the connection goes with it.
      {"oversized reply", (64 << 10) + 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> remotes;
    lib::net::Server server;
    server.Handle(
        "POST", "/audit/tool-call", lib::net::Reply([&](const lib::net::ServerRequest& req) {
          std::lock_guard lock(mu);
          remotes.push_back(req.remote);
          return lib::net::Response{.status = 200, .body = std::string(c.reply_bytes, 'x')};
        }));
    ASSERT_OK(server.Start());
    AuditReporter audit(server.URL(), nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_OK(audit.SendToolCall(Context::Background(),
                                   {.MCPServerID = "srv", .ToolName = "t", .Status = "success"}));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0] == remotes[1] && remotes[1] == remotes[2], c.reused)
        << remotes[0] << " " << remotes[1] << " " << remotes[2];
  }
}

}  // namespace
}  // namespace kestrova::policy
