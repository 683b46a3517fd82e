// smb_share_bench: copying a sample set of photo- and video-sized files to a
// local smbd through the share's file system (SMBShareFileSystem: create,
// write, flush, read back through the open file with SHA-256, rename the open
// file without replacing and close it),
// against `smbclient` put + get of the same files, in one run:
//   1. into an empty folder;
//   2. into a folder that already holds 5,000 files;
//   3. through a proxy that holds every byte 10 ms in each direction
//      (a subset of the files), with the round trips per copied file.
// Prints each ratio as smbclient's time over ours (≥ 1: ours is faster).
//
//   smb_share_bench [files=300] [far-files=60]      (as root: smbd and its user)
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "naslink/Subprocess.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/naslink/DelayProxy.h"

namespace fs = std::filesystem;
using namespace kv;
using Steady = std::chrono::steady_clock;

namespace {

struct Sample {
  fs::path file;
  std::string name;
  std::string sha256;
  std::size_t bytes = 0;
};

std::string hex(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// Photos of 1-6 MB and a video of 10-40 MB every 25 files.
std::vector<Sample> makeSamples(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::mt19937_64 rng(2026);
  std::uniform_int_distribution<std::size_t> photo(1'000'000, 6'000'000), video(10'000'000, 40'000'000);
  std::vector<Sample> samples;
  std::vector<char> data;
  for (int i = 0; i < count; ++i) {
    Sample s;
    const bool isVideo = i % 25 == 24;
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.%s", i, isVideo ? "MOV" : "HEIC");
    s.name = name;
    s.file = folder / name;
    s.bytes = isVideo ? video(rng) : photo(rng);
    data.resize(s.bytes);
    for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
      const auto v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    std::ofstream(s.file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    s.sha256 = hex(md, len);
    samples.push_back(s);
  }
  return samples;
}

// Ours: one file after another, as one copy worker does.
double copyOurs(SMBShareFileSystem& share, const std::string& folder, const std::vector<Sample>& samples) {
  std::vector<std::uint8_t> chunk(1 << 20);
  const auto begin = Steady::now();
  for (const auto& s : samples) {
    const std::string partial = folder + "/" + s.name + ".partial";
    auto out = share.createExclusive(partial);
    std::int64_t written = 0;
    std::ifstream in(s.file, std::ios::binary);
    while (in) {
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      out->write(std::span(chunk.data(), n));
      written += static_cast<std::int64_t>(n);
    }
    out->flush();
    // As a copy does: read back through the open file, renamed open.
    auto back = share.readWritten(*out, partial, written);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
      const std::size_t n = back->read(chunk);
      if (n == 0) break;
      EVP_DigestUpdate(ctx, chunk.data(), n);
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    back.reset();
    if (hex(md, len) != s.sha256) throw std::runtime_error("read-back of " + s.name + " differs");
    share.moveWritten(*out, partial, folder + "/" + s.name, false);
  }
  return std::chrono::duration<double>(Steady::now() - begin).count();
}

// smbclient: one process, put then get of every file, the login from a file.
double copySmbclient(int port, const fs::path& authFile, const std::string& share, const std::string& folder,
                     const std::vector<Sample>& samples) {
  std::string script = "cd " + folder + "\n";
  for (const auto& s : samples) {
    script += "put " + s.file.string() + " " + s.name + ".b\n";
    script += "get " + s.name + ".b /dev/null\n";
  }
  SpawnOptions o;
  o.executable = "/usr/bin/smbclient";
  o.arguments = {"//127.0.0.1/" + share, "-p", std::to_string(port), "-A", authFile.string(), "-E"};
  o.stdinData = script;
  const auto begin = Steady::now();
  auto r = runToCompletion(o, std::chrono::minutes(30));
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  if (r.timedOut || r.termination != Termination{0, false}) throw std::runtime_error("smbclient failed: " + r.output);
  return seconds;
}

void report(const char* title, std::size_t files, std::size_t bytes, double ours, double theirs) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-34s %4zu files %8.1f MB | smbclient %7.2f s %7.1f MB/s | ours %7.2f s %7.1f MB/s | ratio %.2f\n",
              title, files, mb, theirs, mb / theirs, ours, mb / ours, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const int farCount = argc > 2 ? std::atoi(argv[2]) : 60;
  if (auto why = test::SambaPeer::missingPrerequisite(); !why.empty()) {
    std::cerr << "smb_share_bench: " << why << "\n";
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("kv-smb-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int status = 0;
  try {
    test::SambaPeer samba;
    const auto samples = makeSamples(work / "samples", count);
    std::size_t bytes = 0;
    for (auto& s : samples) bytes += s.bytes;
    const fs::path auth = work / "auth";
    std::ofstream(auth) << "username = " << samba.user() << "\npassword = " << samba.password() << "\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);

    auto direct = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(samba.port()), samba.share()},
                                   samba.user(), samba.password(), {});
    SMBShareFileSystem share(direct, "");
    for (const char* f : {"ours", "theirs", "big-ours", "big-theirs", "far-ours", "far-theirs"}) share.makeFolders(f);

    const double theirs1 = copySmbclient(samba.port(), auth, samba.share(), "theirs", samples);
    const double ours1 = copyOurs(share, "ours", samples);
    report("empty folder", samples.size(), bytes, ours1, theirs1);

    // 5,000 files already in the target folders (made on the server's disk).
    for (const char* f : {"big-ours", "big-theirs"}) {
      for (int i = 0; i < 5000; ++i) {
        std::ofstream(samba.shareFolder() / f / ("OLD_" + std::to_string(i) + ".JPG")) << i;
      }
    }
    const double theirs2 = copySmbclient(samba.port(), auth, samba.share(), "big-theirs", samples);
    const double ours2 = copyOurs(share, "big-ours", samples);
    report("folder with 5,000 files", samples.size(), bytes, ours2, theirs2);

    // Far away: every byte held 10 ms each way.
    const std::vector<Sample> few(samples.begin(), samples.begin() + std::min<std::size_t>(farCount, samples.size()));
    std::size_t fewBytes = 0;
    for (auto& s : few) fewBytes += s.bytes;
    double theirs3, ours3;
    std::uint64_t theirTrips, ourTrips;
    {
      test::DelayProxy proxy(static_cast<std::uint16_t>(samba.port()), std::chrono::milliseconds(10));
      theirs3 = copySmbclient(proxy.port(), auth, samba.share(), "far-theirs", few);
      theirTrips = proxy.roundTrips();
    }
    {
      test::DelayProxy proxy(static_cast<std::uint16_t>(samba.port()), std::chrono::milliseconds(10));
      auto far = SMBSession::make(SMBURL{"127.0.0.1", proxy.port(), samba.share()}, samba.user(), samba.password(), {});
      SMBShareFileSystem farShare(far, "");
      farShare.stat("far-ours");  // connect before the clock starts, as smbclient's time includes its own
      const auto before = proxy.roundTrips();
      ours3 = copyOurs(farShare, "far-ours", few);
      ourTrips = proxy.roundTrips() - before;
      far->close();
    }
    report("10 ms each way", few.size(), fewBytes, ours3, theirs3);
    std::printf("round trips per copied file through the proxy: smbclient %.1f (incl. its login), ours %.1f\n",
                static_cast<double>(theirTrips) / static_cast<double>(few.size()),
                static_cast<double>(ourTrips) / static_cast<double>(few.size()));
    direct->close();
  } catch (const std::exception& e) {
    std::cerr << "smb_share_bench: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
