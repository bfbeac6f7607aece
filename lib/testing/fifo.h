// Runs a read with a FIFO in place of the file it reads, for the tests that
// a state file which is not a regular file is refused without blocking.
//
//   auto got = ReadWithFIFOAt(path, [&] { return store.Load(); });
//   EXPECT_FALSE(got.has_value());
#ifndef KESTROVA_LIB_TESTING_FIFO_H_
#define KESTROVA_LIB_TESTING_FIFO_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::lib::testing {

// Runs `read` with a FIFO at `path` (made here unless the test already put
// one there). A read that waits for a writer is ended by opening the FIFO's
// other end and fails the test instead of hanging it.
template <typename F>
auto ReadWithFIFOAt(const std::string& path, F read) {
  std::error_code ec;
  if (!std::filesystem::is_fifo(path, ec)) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  auto pending = std::async(std::launch::async, read);
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the read of " << path << " waited for a writer";
  }
  return pending.get();
}

}  // namespace kestrova::lib::testing

#endif  // KESTROVA_LIB_TESTING_FIFO_H_
