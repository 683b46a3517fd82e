#include "app/log/RollingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/log/LogTexts.h"
#include "app/log/SingleLine.h"
#include "core/Redaction.h"
#include "identity/TextEncoding.h"
#include "scheduler/LaunchCatchUp.h"

namespace kv {

namespace {

std::string errnoText(int code) { return std::generic_category().message(code); }

// Writes every byte; false (with errno set) when a write fails.
bool writeAll(int fd, const std::string& bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RollingLog::RollingLog(std::filesystem::path folder, std::int64_t maxBytes, int memoryLines, Logger systemLog,
                       std::shared_ptr<Clock> clock)
    : fileURL_(folder / kFileName),
      rotatedURL_(folder / kRotatedFileName),
      maxBytes_(maxBytes),
      memoryLines_(static_cast<std::size_t>(memoryLines < 1 ? 1 : memoryLines)),
      logger_(std::move(systemLog)),
      clock_(std::move(clock)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // The log names files and people's folders: for this user's eyes only,
  // also when an earlier version left it readable to others.
  ::chmod(folder.c_str(), 0700);
  ::chmod(fileURL_.c_str(), 0600);
  ::chmod(rotatedURL_.c_str(), 0600);

  std::string contents;
  {
    std::ifstream in(fileURL_, std::ios::binary);
    if (in) contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) contents.clear();
  }
  fileBytes_ = static_cast<std::int64_t>(contents.size());
  const std::string text = lossyUTF8(contents);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      lines_.emplace_back(text, start, end - start);
      if (lines_.size() > memoryLines_) lines_.pop_front();
    }
    start = end + 1;
  }
}

void RollingLog::append(std::string_view message) {
  std::string line = iso8601(clock_->now());
  line += ' ';
  // One entry, one line: line breaks and control characters in the message
  // (tunnel output, a server's error text) are escaped.
  line += singleLine(redact(message));
  logger_.info("{}", pub(line));

  std::lock_guard lk(mu_);
  lines_.push_back(line);
  while (lines_.size() > memoryLines_) lines_.pop_front();

  line += '\n';
  const auto length = static_cast<std::int64_t>(line.size());
  if (fileBytes_ > 0 && fileBytes_ + length > maxBytes_) {
    // Failures are ignored: a file that could not be renamed keeps growing
    // from a count of 0, and the next rotation is tried once it passes the
    // limit again.
    ::unlink(rotatedURL_.c_str());
    ::rename(fileURL_.c_str(), rotatedURL_.c_str());
    fileBytes_ = 0;
  }
  writeToFile(line);
}

void RollingLog::writeToFile(const std::string& bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  int fd = ::open(fileURL_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    const off_t start = ::lseek(fd, 0, SEEK_END);
    std::size_t written = 0;
    if (start < 0 || !writeAll(fd, bytes, written)) {
      const int code = errno;
      // A line cut short (a full disk) would run into the next one: take it
      // back out, so the file holds whole lines only.
      if (written > 0 && start >= 0) (void)::ftruncate(fd, start);
      logger_.error(LogTexts::logWriteFailed, pub(errnoText(code)));
    } else {
      fileBytes_ += length;
    }
    ::close(fd);
    return;
  }

  // No file to append to (the first line, a rotation, a file deleted from
  // outside). Never truncate: a file that exists but could not be opened for
  // another reason keeps its lines.
  fd = ::open(fileURL_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::size_t written = 0;
  if (fd < 0 || !writeAll(fd, bytes, written)) {
    const int code = errno;
    if (fd >= 0) {
      ::close(fd);
      // Leave no partial line behind; the next append creates the file anew.
      ::unlink(fileURL_.c_str());
    }
    logger_.error(LogTexts::logCreateFailed, pub(errnoText(code)));
    return;
  }
  ::close(fd);
  fileBytes_ = length;
}

std::vector<std::string> RollingLog::recentLines(std::size_t count) const {
  std::lock_guard lk(mu_);
  const std::size_t n = std::min(count, lines_.size());
  return std::vector<std::string>(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
}

std::int64_t RollingLog::fileBytes() const {
  std::lock_guard lk(mu_);
  return fileBytes_;
}

}  // namespace kv
