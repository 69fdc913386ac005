/*
 * Opens a log file and picks its reader by content: a file that begins with the two gzip magic
 * bytes is read through zlib, any other through plain read(). OpenLogFile does all the checks and
 * then hands the descriptor to the reader, whose destructor closes it. Both readers keep the path
 * only to name it in errors.
 */
#include "platform/log_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <string_view>

namespace mw {
namespace {

class PlainReader final : public LogFileReader {
 public:
  PlainReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PlainReader() override { ::close(fd_); }

  Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError("read " + path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

class GzipReader final : public LogFileReader {
 public:
  GzipReader(gzFile file, std::string path) : file_(file), path_(std::move(path)) {}
  ~GzipReader() override { gzclose_r(file_); }

  Result<size_t> Read(char* buf, size_t size) override {
    // gzread takes an unsigned size but returns an int, so a request is capped at UINT_MAX / 2
    // (2147483647) to keep the count positive.
    const auto want = static_cast<unsigned>(size < UINT_MAX / 2 ? size : UINT_MAX / 2);
    const int n = gzread(file_, buf, want);
    int code = Z_OK;
    const char* text = gzerror(file_, &code);
    // zlib reports a stream cut short only through gzerror (Z_BUF_ERROR), after it
    // handed over what it could decompress.
    if (n < 0 || (code != Z_OK && code != Z_STREAM_END)) {
      if (code == Z_ERRNO) return SystemError("read " + path_, errno);
      std::string_view why = text != nullptr ? text : "gzip error";
      // zlib names a stream opened from a descriptor "<fd:N>" at the start of its texts.
      if (why.starts_with("<fd:")) {
        // With "<fd:7>: unexpected end of file", end is 5 and 8 characters go, leaving the cause
        // alone.
        if (const size_t end = why.find(">: "); end != std::string_view::npos) {
          why.remove_prefix(end + 3);
        }
      }
      return Error("read " + path_ + ": " + std::string(why));
    }
    return static_cast<size_t>(n);
  }

 private:
  gzFile file_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<LogFileReader>> OpenLogFile(const std::string& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer, which the regular-file check
  // below then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return SystemError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file" +
                 (S_ISDIR(st.st_mode) ? std::string(" (directory)") : std::string()));
  }
  unsigned char magic[2] = {};
  // pread leaves the file offset at 0, so either reader starts at the first byte. An empty or
  // one-byte file counts as plain.
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    // On success the gzFile owns fd and gzclose_r closes it; on failure fd is still ours to close.
    gzFile file = gzdopen(fd, "rb");
    if (file == nullptr) {
      ::close(fd);
      return Error("open " + path + ": cannot set up gzip decompression");
    }
    gzbuffer(file, 256 * 1024);
    return std::unique_ptr<LogFileReader>(std::make_unique<GzipReader>(file, path));
  }
  return std::unique_ptr<LogFileReader>(std::make_unique<PlainReader>(fd, path));
}

}  // namespace mw
