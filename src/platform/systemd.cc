#include "platform/systemd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mw {

bool StartedAsSystemdUnit() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

void SystemdServiceManager::Notify(std::string_view state) {
  const std::string text(state);
  (void)sd_notify(0, text.c_str());
}

NativeJournal::NativeJournal(std::string socket_path) : socket_path_(std::move(socket_path)) {
  struct stat st;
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
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      out.append(value);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace mw
