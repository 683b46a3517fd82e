#include "platform/linux/photos/LocalIdentifiers.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace kv {

namespace {

// The namespace of our name-based UUIDs (a fixed random UUID).
constexpr std::array<std::uint8_t, 16> kNamespace{0x8c, 0x1f, 0x5e, 0x2a, 0x47, 0x3b, 0x4d, 0x91,
                                                  0xa6, 0x0e, 0x72, 0xd4, 0x19, 0xc3, 0x55, 0xb8};

// SHA-1, fetched once: an implicit fetch per digest costs more than the
// digest of a short name.
const EVP_MD* sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

std::string nameBasedUUID(std::string_view name) {
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestInit_ex2(ctx.get(), sha1(), nullptr);
  EVP_DigestUpdate(ctx.get(), kNamespace.data(), kNamespace.size());
  EVP_DigestUpdate(ctx.get(), name.data(), name.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::string assetLocalIdentifier(std::string_view relativePath) {
  return nameBasedUUID(relativePath) + "/L0/001";
}

std::string albumLocalIdentifier(std::string_view relativeFolder) {
  return nameBasedUUID(std::string("album:") + std::string(relativeFolder)) + "/L0/040";
}

}  // namespace kv
