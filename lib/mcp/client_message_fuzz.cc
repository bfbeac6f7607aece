// Lines a server sends the stdio client while calls wait for answers:
// whatever they hold, each call ends (answered, failed, or failed when the
// input ends) and the client never aborts.
#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "lib/mcp/client.h"
#include "lib/mcp/fd_io.h"

namespace mcp = ::kestrova::lib::mcp;
namespace base = ::kestrova::lib::base;

namespace {

// Waits until the client has written `n` requests to the file.
void AwaitSent(int fd, int n) {
  for (;;) {
    struct stat st;
    if (fstat(fd, &st) != 0) __builtin_trap();
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (pread(fd, text.data(), text.size(), 0) != st.st_size) __builtin_trap();
    int lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines >= n) return;
    std::this_thread::yield();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int s2c[2];
  if (pipe2(s2c, O_CLOEXEC) != 0) __builtin_trap();
  int sent = memfd_create("sent", MFD_CLOEXEC);
  if (sent < 0) __builtin_trap();
  auto client = mcp::NewStdioClient(s2c[0], sent,
                                    {.on_notification = [](const mcp::Json&) {},
                                     .on_elicit =
                                         [](const base::Context&, const mcp::Json& params) {
                                           return base::Result<mcp::ElicitResult>(mcp::ElicitResult{
                                               .action = params.dump().substr(0, 8)});
                                         }});
  auto ctx = base::Context::Background();
  if (!client->Start(ctx)) __builtin_trap();
  // Ids 0, 1 and 2, in that order.
  auto call =
      std::async(std::launch::async, [&] { return client->CallTool(ctx, {.name = "echo"}); });
  AwaitSent(sent, 1);
  auto list = std::async(std::launch::async, [&] { return client->ListTools(ctx); });
  AwaitSent(sent, 2);
  auto init = std::async(std::launch::async, [&] {
    return client->Initialize(ctx, {.client_info = {"f", "1"}});
  });
  AwaitSent(sent, 3);
  std::thread feed([&] {
    (void)mcp::internal::WriteAll(s2c[1], {reinterpret_cast<const char*>(data), size});
    close(s2c[1]);
  });
  (void)call.get();
  (void)list.get();
  (void)init.get();
  feed.join();
  (void)client->Close();
  return 0;
}
