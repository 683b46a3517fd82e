#include "platform/linux/naslink/SMBLowLevel.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace kv::smb {
namespace {

template <class F>
F find(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// The first members of libsmbclient's open-file record, in order.
struct FileRecord {
  int number;
  void* cli;
  char* name;
  off_t offset;
  SMBCSRV* server;
};

// The write flag that asks the server to have the data on its disk before
// it answers (SMB2_WRITEFLAG_WRITE_THROUGH).
constexpr std::uint16_t kWriteThrough = 0x1;

// The library's "client signing" setting that insists on signatures.
constexpr int kSigningRequired = 3;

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
  available_ = rename_ && writeAll_ && setTimeout_ && errnoOf_;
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

std::optional<OpenFile> openFileOf(SMBCFILE* file, SMBCSRV* server, void* cli) {
  if (file == nullptr || server == nullptr || cli == nullptr) return std::nullopt;
  FileRecord record{};
  std::memcpy(&record, static_cast<const void*>(file), sizeof record);
  if (record.server != server || record.cli != cli) return std::nullopt;
  if (record.number < 0 || record.number > 0xFFFF) return std::nullopt;
  return OpenFile{cli, static_cast<std::uint16_t>(record.number)};
}

bool requireSigning() {
  auto* set = find<bool (*)(const char*, const char*)>("lp_set_cmdline");
  auto* current = find<int (*)()>("lp_client_signing");
  if (set == nullptr || current == nullptr) return false;
  return set("client signing", "required") && current() == kSigningRequired;
}

}  // namespace kv::smb
