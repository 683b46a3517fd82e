#include "platform/linux/naslink/SMBLowLevel.h"

#include <dlfcn.h>
#include <iconv.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <algorithm>

namespace kv::smb {
namespace {

template <class F>
F find(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// The write flag that asks the server to have the data on its disk before
// it answers (SMB2_WRITEFLAG_WRITE_THROUGH).
constexpr std::uint16_t kWriteThrough = 0x1;

// The library's "client signing" setting that insists on signatures.
constexpr int kSigningRequired = 3;

// What a copy's file is opened with: the rights to read and write its data,
// read its attributes and rename it; others may share it only for reading
// (and, since it may be renamed, nobody who does not allow that can open it);
// it must be new and must not be a folder.
constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2, kReadAttributes = 0x80, kDelete = 0x10000;
constexpr std::uint32_t kShareRead = 0x1;
constexpr std::uint32_t kCreateNew = 2;  // FILE_CREATE: fails when the name is taken
constexpr std::uint32_t kNonDirectoryFile = 0x40;

// A rename of an open file: info type "file", class FileRenameInformation.
constexpr std::uint8_t kInfoFile = 1, kRenameInformation = 10;

// The library's byte buffer (DATA_BLOB).
struct Blob {
  std::uint8_t* data;
  std::size_t length;
};

// `text` (UTF-8) as UTF-16LE, or nothing when it is not valid UTF-8.
std::optional<std::string> utf16le(const std::string& text) {
  iconv_t cd = ::iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* at = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = ::iconv(cd, &in, &inLeft, &at, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

const LowLevel& LowLevel::instance() {
  static const LowLevel lowLevel;
  return lowLevel;
}

LowLevel::LowLevel() {
  rename_ = find<decltype(rename_)>("cli_rename");
  writeAll_ = find<decltype(writeAll_)>("cli_writeall");
  setTimeout_ = find<decltype(setTimeout_)>("cli_set_timeout");
  errnoOf_ = find<decltype(errnoOf_)>("map_errno_from_nt_status");
  ntCreate_ = find<decltype(ntCreate_)>("cli_ntcreate");
  read_ = find<decltype(read_)>("cli_read");
  setInfo_ = find<decltype(setInfo_)>("cli_smb2_set_info_fnum");
  close_ = find<decltype(close_)>("cli_close");
  available_ = rename_ && writeAll_ && setTimeout_ && errnoOf_ && ntCreate_ && read_ && setInfo_ && close_;
}

int LowLevel::rename(void* cli, const std::string& from, const std::string& to, bool replace) const {
  if (!available_ || cli == nullptr) return ENOTSUP;
  const std::uint32_t status = rename_(cli, from.c_str(), to.c_str(), replace);
  if (status == 0) return 0;
  const int err = errnoOf_(status);
  return err != 0 ? err : EIO;
}

int LowLevel::write(void* cli, std::uint16_t fnum, bool writeThrough, const std::uint8_t* data, std::uint64_t offset,
                    std::size_t size) const {
  if (!available_ || cli == nullptr) return ENOTSUP;
  std::size_t written = 0;
  const std::uint32_t status =
      writeAll_(cli, fnum, writeThrough ? kWriteThrough : 0, data, static_cast<std::int64_t>(offset), size, &written);
  if (status != 0) {
    const int err = errnoOf_(status);
    return err != 0 ? err : EIO;
  }
  return written == size ? 0 : EIO;
}

int LowLevel::createExclusive(void* cli, const std::string& path, std::uint16_t* fnum) const {
  if (!available_ || cli == nullptr) return ENOTSUP;
  const std::uint32_t status = ntCreate_(cli, path.c_str(), 0, kReadData | kWriteData | kReadAttributes | kDelete, 0,
                                         kShareRead, kCreateNew, kNonDirectoryFile, 0, fnum, nullptr);
  return errnoOf(status);
}

int LowLevel::read(void* cli, std::uint16_t fnum, std::uint8_t* data, std::uint64_t offset, std::size_t size,
                   std::size_t* got) const {
  if (!available_ || cli == nullptr) return ENOTSUP;
  *got = 0;
  const std::uint32_t status =
      read_(cli, fnum, reinterpret_cast<char*>(data), static_cast<off_t>(offset), size, got);
  return errnoOf(status);
}

int LowLevel::renameOpen(void* cli, std::uint16_t fnum, const std::string& to, bool replace) const {
  if (!available_ || cli == nullptr) return ENOTSUP;
  const auto name = utf16le(to);
  if (!name || name->empty()) return EINVAL;
  // ReplaceIfExists, seven reserved bytes, the root folder's handle (none),
  // the name's length in bytes, then the name without a terminator; servers
  // want at least 24 bytes.
  std::string info(std::max<std::size_t>(20 + name->size(), 24), '\0');
  info[0] = replace ? 1 : 0;
  const auto length = static_cast<std::uint32_t>(name->size());
  for (int i = 0; i < 4; ++i) info[16 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::memcpy(info.data() + 20, name->data(), name->size());
  const Blob blob{reinterpret_cast<std::uint8_t*>(info.data()), info.size()};
  return errnoOf(setInfo_(cli, fnum, kInfoFile, kRenameInformation, &blob, 0));
}

int LowLevel::close(void* cli, std::uint16_t fnum) const {
  if (!available_ || cli == nullptr) return ENOTSUP;
  return errnoOf(close_(cli, fnum));
}

int LowLevel::errnoOf(std::uint32_t status) const {
  if (status == 0) return 0;
  const int err = errnoOf_(status);
  return err != 0 ? err : EIO;
}

unsigned LowLevel::setTimeout(void* cli, unsigned milliseconds) const {
  if (!available_ || cli == nullptr) return 0;
  return setTimeout_(cli, milliseconds);
}

void* clientOf(SMBCSRV* server) {
  if (server == nullptr) return nullptr;
  void* cli = nullptr;
  std::memcpy(&cli, static_cast<const void*>(server), sizeof cli);
  return cli;
}

bool requireSigning() {
  auto* set = find<bool (*)(const char*, const char*)>("lp_set_cmdline");
  auto* current = find<int (*)()>("lp_client_signing");
  if (set == nullptr || current == nullptr) return false;
  return set("client signing", "required") && current() == kSigningRequired;
}

}  // namespace kv::smb
