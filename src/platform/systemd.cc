/*
 * Talks to systemd over unix datagram sockets, one datagram per message. Notify looks up its
 * address and opens a socket on each call, while NativeJournal opens one socket at construction
 * and reuses it for each Send, which encodes the fields first. Neither reports a failure to the
 * caller.
 */
#include "platform/systemd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace mw {

bool StartedAsSystemdUnit() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

// systemd's notification protocol (sd_notify(3)) spoken directly, so that the binary needs
// no libsystemd: one datagram to $NOTIFY_SOCKET, a path or, after '@', an abstract name.
void SystemdServiceManager::Notify(std::string_view state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return;
  const std::string_view name(socket_name);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A lone "/" or "@" names nothing, and the name must leave a byte over so that the zeroed buffer
  // ends a path.
  if (name.size() < 2 || name.size() >= sizeof addr.sun_path) return;
  if (name[0] != '/' && name[0] != '@') return;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // Counts only the bytes of the name, because in an abstract address trailing zeros would be part
  // of the name: "@ab" gives the offset plus 3.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr*>(&addr), len);
  ::close(fd);
}

NativeJournal::NativeJournal(std::string socket_path) : socket_path_(std::move(socket_path)) {
  struct stat st;
  // An early return leaves fd_ at -1, which turns Send into a no-op; the length limit also keeps
  // the memcpy there within sun_path.
  if (socket_path_.size() >= sizeof(sockaddr_un::sun_path)) return;
  if (::stat(socket_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

NativeJournal::~NativeJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void NativeJournal::Send(const JournalFields& fields) {
  if (fd_ < 0) return;
  const std::string entry = EncodeJournalEntry(fields);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  // Not connected: journald may be restarted, and a fresh socket file must be found.
  (void)::sendto(fd_, entry.data(), entry.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
}

std::string EncodeJournalEntry(const JournalFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    out.append(key);
    if (value.find('\n') == std::string::npos) {
      out.push_back('=');
      out.append(value);
    } else {
      out.push_back('\n');
      uint64_t n = value.size();
      // Lowest byte first whatever the host's order: the value "a\nb" has size 3 and gives a byte
      // 3, then seven zeros.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      out.append(value);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace mw
