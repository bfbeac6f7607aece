#include "lib/mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrova::lib::mcp {
namespace {

// A transport that hands the client one server request while it closes, as
// a reading thread does when the server's message arrives at that moment.
class RequestOnCloseTransport final : public Transport {
 public:
  explicit RequestOnCloseTransport(std::vector<Json>* sent) : sent_(sent) {}
  base::Status Start(const base::Context&, MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    return base::Ok();
  }
  base::Status Send(const base::Context&, const Json& msg) override {
    std::lock_guard lock(mu_);
    sent_->push_back(msg);
    return base::Ok();
  }
  base::Status Close() override {
    if (closes_++ == 0) {
      on_message_(Json{{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "elicitation/create"},
                       {"params", {{"mode", "url"}, {"url", "https://example.test/"}}}});
      on_close_(base::Error("closed"));
    }
    return base::Ok();
  }

 private:
  std::vector<Json>* sent_;
  std::mutex mu_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  int closes_ = 0;
};

TEST(ClientTest, ServerRequestArrivingDuringCloseIsAnsweredAndJoined) {
  std::vector<Json> sent;
  std::atomic<int> elicited = 0;
  {
    Client client(std::make_unique<RequestOnCloseTransport>(&sent),
                  {.on_elicit = [&](const base::Context&, const Json&) {
                    ++elicited;
                    return base::Result<ElicitResult>(ElicitResult{.action = "decline"});
                  }});
    ASSERT_TRUE(client.Start(base::Context::Background()));
  }  // closes; a helper thread left unjoined would abort the program here
  EXPECT_EQ(elicited.load(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 7);
  EXPECT_EQ(sent[0]["result"]["action"], "decline");
}

}  // namespace
}  // namespace kestrova::lib::mcp
