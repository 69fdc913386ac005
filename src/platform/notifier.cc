/*
 * Delivers inotify events through a blocking Read that another thread can interrupt. Read polls
 * the inotify descriptor together with an eventfd; Wake writes to the eventfd, so the poll ends
 * even when no file changes. The raw bytes are then unpacked into NotifyEvent values in kernel
 * order. Both descriptors are created non-blocking by NewInotify and belong to the notifier, which
 * closes them.
 */
#include "platform/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mw {
namespace {

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~InotifyNotifier() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  Result<int> AddWatch(const std::string& path, uint32_t mask) override {
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return SystemError("inotify_add_watch " + path, errno);
    return wd;
  }

  void RemoveWatch(int wd) override { ::inotify_rm_watch(fd_, wd); }

  Result<std::vector<NotifyEvent>> Read(int timeout_ms) override {
    std::vector<NotifyEvent> events;
    while (true) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(p, 2, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return SystemError("poll", errno);
      }
      if (r == 0) return events;
      if (p[1].revents & POLLIN) {
        // Reading resets the eventfd counter to 0, so several Wakes before this point end just one
        // wait. Without the read, each later poll would return at once.
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        // When events are ready as well, fall through and return them with this wake.
        if ((p[0].revents & POLLIN) == 0) return events;
      }
      break;
    }
    // Large enough for many events at once; events are never split across reads.
    alignas(struct inotify_event) char buf[64 * 1024];
    ssize_t n;
    do {
      n = ::read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Nothing was queued after all; an empty result is no error.
      if (errno == EAGAIN) return events;
      return SystemError("read inotify", errno);
    }
    if (n == 0) return Error("read inotify: end of stream");
    // Records vary in length: a 16-byte header, then ev.len bytes of name. With ev.len 16 the next
    // record starts 32 bytes on.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      NotifyEvent out;
      out.wd = ev.wd;
      out.mask = ev.mask;
      if (ev.len > 0) {
        const char* name = buf + off + sizeof ev;
        // ev.len counts the NUL padding too, so "a.log" in a 16-byte field must be cut to 5
        // characters.
        out.name.assign(name, ::strnlen(name, ev.len));
      }
      events.push_back(std::move(out));
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
    return events;
  }

  void Wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_fd_;  // eventfd: written by Wake, polled beside the inotify descriptor
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewInotify() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return SystemError("inotify_init1", errno);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return SystemError("eventfd", err);
  }
  return std::unique_ptr<Notifier>(std::make_unique<InotifyNotifier>(fd, wake_fd));
}

std::string NotifyKindText(uint32_t mask) {
  // Table order, not bit order, decides the order of the names. Bits without an entry are left
  // out, and a mask of 0 gives an empty text.
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {IN_CREATE, "CREATE"},           {IN_MODIFY, "MODIFY"},
      {IN_DELETE, "DELETE"},           {IN_DELETE_SELF, "DELETE_SELF"},
      {IN_MOVE_SELF, "RENAME"},        {IN_MOVED_FROM, "MOVED_FROM"},
      {IN_MOVED_TO, "MOVED_TO"},       {IN_ATTRIB, "ATTRIB"},
      {IN_ACCESS, "ACCESS"},           {IN_OPEN, "OPEN"},
      {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_CLOSE_NOWRITE, "CLOSE_NOWRITE"},
      {IN_UNMOUNT, "UNMOUNT"},         {IN_Q_OVERFLOW, "Q_OVERFLOW"},
      {IN_IGNORED, "IGNORED"},         {IN_ISDIR, "ISDIR"},
  };
  std::string text;
  for (const auto& n : kNames) {
    if ((mask & n.bit) == 0) continue;
    if (!text.empty()) text.push_back('|');
    text.append(n.name);
  }
  return text;
}

}  // namespace mw
