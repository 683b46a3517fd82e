/*
 * Keeps string-keyed settings in one JSON file per suite: JSON values go under "values" and raw
 * bytes, base64-encoded, under "data". The constructor loads the file once into two maps. Each
 * setter changes the maps under mu_ and rewrites the whole file through save. set and setData each
 * erase the key from the other map. A file that cannot be read or parsed yields no settings, and
 * the next save renames it aside with a .damaged suffix before writing.
 */
#include "platform/linux/app/JSONFileUserDefaults.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kv {

namespace {

std::string base64(std::string_view bytes) {
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes.
  // For example, 5 bytes need 8 characters and a 9-byte buffer; the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Accepts only padded base64 in whole 4-character groups. The empty string decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Sized for the full 3 bytes per group; the padding checks below shrink it.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.back() == '=') --size;
  // For "QQ==" the decoder returns 3, and the two checks bring the size down to 1 byte.
  if (text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Reads errno at the throw, which is why callers restore errno after cleanup calls that may change
// it.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

JSONFileUserDefaults::JSONFileUserDefaults(std::filesystem::path folder, std::string suite)
    : folder_(std::move(folder)), file_(folder_ / (suite + ".json")) {
  load();
}

std::filesystem::path JSONFileUserDefaults::defaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored. Without HOME, the folder falls back to one under /.
  if (config && *config == '/') return std::filesystem::path(config) / "Kelvane";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config" / "Kelvane";
}

void JSONFileUserDefaults::load() {
  std::error_code ec;
  // A missing file is a first run with nothing to load. An error from exists falls through to the
  // open, which then reports the file as unreadable.
  if (!std::filesystem::exists(file_, ec) && !ec) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    // Unreadable is not the same as absent: keep it, and write no new file
    // over it without moving it aside first.
    loadProblem_ = "cannot read " + file_.filename().string();
    moveDamagedAside_ = true;
    return;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Parses without exceptions; an invalid document comes back discarded.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  // Any problem discards everything read so far, so a partly valid file yields no settings at all.
  const auto damaged = [this](std::string why) {
    values_.clear();
    data_.clear();
    loadProblem_ = std::move(why);
    moveDamagedAside_ = true;
  };
  if (document.is_discarded() || !document.is_object()) return damaged("not a JSON object");
  if (auto it = document.find("values"); it != document.end()) {
    if (!it->is_object()) return damaged("\"values\" is not an object");
    for (const auto& [key, value] : it->items()) values_.emplace(key, value);
  }
  if (auto it = document.find("data"); it != document.end()) {
    if (!it->is_object()) return damaged("\"data\" is not an object");
    for (const auto& [key, value] : it->items()) {
      // A data entry that is not a string, or not valid base64, marks the whole file as damaged.
      auto bytes = value.is_string() ? unbase64(value.get<std::string>()) : std::nullopt;
      if (!bytes) return damaged("the data of \"" + key + "\" is not base64");
      data_.emplace(key, std::move(*bytes));
    }
  }
}

std::optional<nlohmann::json> JSONFileUserDefaults::value(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> JSONFileUserDefaults::data(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void JSONFileUserDefaults::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lk(mu_);
  // Erasing from data_ keeps the key from being stored in both sections.
  data_.erase(std::string(key));
  values_.insert_or_assign(std::string(key), std::move(value));
  save();
}

void JSONFileUserDefaults::setData(std::string_view key, std::string bytes) {
  std::lock_guard lk(mu_);
  values_.erase(std::string(key));
  data_.insert_or_assign(std::string(key), std::move(bytes));
  save();
}

void JSONFileUserDefaults::remove(std::string_view key) {
  std::lock_guard lk(mu_);
  // Uses + rather than ||, so both maps are erased. The file is rewritten only when something was
  // removed.
  const bool had = values_.erase(std::string(key)) + data_.erase(std::string(key)) > 0;
  if (had) save();
}

void JSONFileUserDefaults::save() {
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [key, value] : values_) values[key] = value;
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [key, bytes] : data_) data[key] = base64(bytes);
  // Strings that are not UTF-8 are written with U+FFFD rather than failing
  // the whole save.
  const std::string text =
      nlohmann::json{{"values", values}, {"data", data}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";

  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // Happens at most once per loaded file: the damaged original is kept beside the new file rather
  // than overwritten.
  if (moveDamagedAside_) {
    std::filesystem::path aside = file_;
    aside += ".damaged";
    ::rename(file_.c_str(), aside.c_str());
    moveDamagedAside_ = false;
  }

  // The temporary file sits in the same folder, so the final rename stays on one file system and
  // replaces the file in one step.
  std::string temp = (folder_ / ("." + file_.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces XXXXXX with a unique suffix and creates the file exclusively. O_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a file beside " + file_.filename().string());
  std::size_t done = 0;
  // Loops over short writes and retries when interrupted. A write of zero bytes is reported as
  // EIO.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = code;
      fail("cannot write " + file_.filename().string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Mode 0600 limits the file to its owner, and fsync puts the data on disk before the rename can
  // expose it.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = code;
    fail("cannot write " + file_.filename().string());
  }
  ::close(fd);
  // On failure the temporary file is removed and the old file stays as it was.
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    errno = code;
    fail("cannot replace " + file_.filename().string());
  }
  // Syncing the folder makes the rename itself durable. If the folder cannot be opened, this step
  // is skipped, since the file is already in place.
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace kv
