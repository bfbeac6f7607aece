// One companion per user: the first start listens on "gui.sock" in the
// configuration folder; a later start asks it to show its window and ends.
//
//   auto guard = gui::InstanceGuard::Acquire(gui::InstanceSocketPath());
//   if (!guard && guard.error().Is(gui::kErrAnotherInstance))
//     auto url = gui::NotifyRunningInstance(path, /*show=*/true);
//   (*guard)->Serve([&] { return url; }, show_window);
//
// Line protocol, one exchange per connection: the client sends "show" or
// "ping" and a line feed; the server replies with its page address.
#ifndef KESTROVA_INTERNAL_GUI_INSTANCE_H_
#define KESTROVA_INTERNAL_GUI_INSTANCE_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::gui {

inline const lib::base::Error kErrAnotherInstance =
    lib::base::Error("another kestrova-gui instance is already running");

// "gui.sock" in the configuration folder.
std::string InstanceSocketPath();

class InstanceGuard {
 public:
  // Listens at `path`, taking over a socket file no live instance answers
  // on. kErrAnotherInstance when one does.
  static lib::base::Result<std::unique_ptr<InstanceGuard>> Acquire(const std::string& path);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Answers every connection with reply(); a "show" also calls show with
  // that text, on the connection's thread. Call once.
  void Serve(std::function<std::string()> reply, std::function<void(const std::string&)> show);

  // Stops serving, waits for open exchanges and removes the socket file.
  // A second call does nothing.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  InstanceGuard(std::string path, int fd, dev_t dev, ino_t ino);
  void AcceptLoop();

  const std::string path_;
  int fd_;
  int wake_[2] = {-1, -1};
  dev_t dev_;
  ino_t ino_;
  std::function<std::string()> reply_;
  std::function<void(const std::string&)> show_;
  std::thread accept_;
  std::mutex mu_;
  std::list<Conn> conns_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

// Sends "show" (or "ping" when show is false) to the instance at `path` and
// returns its reply, white space trimmed.
lib::base::Result<std::string> NotifyRunningInstance(const std::string& path, bool show);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_INSTANCE_H_
