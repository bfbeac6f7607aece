// Waits, by the X server's events, for a top-level window of one process to
// be shown or hidden, for the companion's tray tests:
//
//   x_window_wait "$pid" Kestrova shown 30   # 0 once shown, 1 when 30 s pass first
//   x_window_wait "$pid" Kestrova hidden 0   # 0 when not shown now
//
// It listens for the root window's structure events before it looks, so a
// change between the look and the wait is never missed. A window counts
// when it is a child of the root (no window manager runs on the test's X
// server), its _NET_WM_PID is the process and its name is the title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long WindowPid(Display* d, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// Whether a viewable top-level window of `pid` is named `title`.
bool Shown(Display* d, long pid, const std::string& title, Atom pid_atom) {
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n) == 0) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) {
      continue;
    }
    if (WindowPid(d, children[i], pid_atom) != pid) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      found = title == name;
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }  // a window gone meanwhile

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[3], "shown") != 0 && std::strcmp(argv[3], "hidden") != 0)) {
    std::fprintf(stderr, "usage: x_window_wait <pid> <title> shown|hidden <seconds>\n");
    return 2;
  }
  const long pid = std::atol(argv[1]);
  const std::string title = argv[2];
  const bool want_shown = std::strcmp(argv[3], "shown") == 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_window_wait: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreErrors);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  for (;;) {
    if (Shown(d, pid, title, pid_atom) == want_shown) return 0;
    // Blocks until the next structure event of the root's children (a
    // window made, mapped, unmapped or destroyed), or the deadline.
    while (XPending(d) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return 1;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
      if ((fd.revents & (POLLHUP | POLLERR)) != 0) return 2;  // the X server went away
    }
    XEvent ev;
    XNextEvent(d, &ev);
  }
}
