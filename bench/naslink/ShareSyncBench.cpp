// share_sync_bench: the first sync of a sample library by the archive engine
// (the application's options: 6 copy workers, read-back, rename without
// replacing, sidecars) through molerun and an SMB session into a local smbd,
// against `smbclient` put + get of the same files into the same folders
// through the same molerun, in one run:
//   1. into empty month folders;
//   2. when every month folder already holds 5,000 files;
//   3. through a proxy that holds every byte 10 ms in each direction
//      (molerun forwards to the proxy, the proxy to smbd; a subset of the
//      files), with the round trips per copied file.
// Prints each ratio as smbclient's time over ours (>= 1: ours is faster).
//
//   share_sync_bench [files=320] [far-files=60] [rows=3] [pairs=3]     (as root: smbd and its user)
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveEngine.h"
#include "archive/Catalog.h"
#include "bench/support/FileBackedPhotoSource.h"
#include "core/async/Task.h"
#include "naslink/Subprocess.h"
#include "platform/linux/core/AllocatorTuning.h"
#include "platform/linux/naslink/SMBShareFileSystem.h"
#include "tests/naslink/peer/SambaPeer.h"
#include "tests/support/naslink/DelayProxy.h"
#include "tests/support/naslink/PrivateMolerun.h"

namespace fs = std::filesystem;
using namespace kv;
using Steady = std::chrono::steady_clock;

namespace {

struct Sample {
  AssetRecord asset;
  fs::path file;
  std::int64_t bytes = 0;
};

// The share's calls the engine makes, counted by kind (files' own calls
// are not counted), to show where the round trips go.
class CountingShare final : public DestinationFileSystemWrapper {
 public:
  using DestinationFileSystemWrapper::DestinationFileSystemWrapper;

  std::unique_ptr<DestinationWritableFile> createExclusive(const std::string& path) override {
    count("create");
    return DestinationFileSystemWrapper::createExclusive(path);
  }
  std::unique_ptr<DestinationReadableFile> openForReading(const std::string& path) override {
    count("open");
    return DestinationFileSystemWrapper::openForReading(path);
  }
  std::optional<DestinationEntryInfo> stat(const std::string& path) override {
    count("stat");
    return DestinationFileSystemWrapper::stat(path);
  }
  std::vector<DestinationFolderEntry> list(const std::string& path) override {
    count("list");
    return DestinationFileSystemWrapper::list(path);
  }
  void makeFolders(const std::string& path) override {
    count("makeFolders");
    DestinationFileSystemWrapper::makeFolders(path);
  }
  void rename(const std::string& from, const std::string& to) override {
    count("rename");
    DestinationFileSystemWrapper::rename(from, to);
  }
  void renameNoReplace(const std::string& from, const std::string& to) override {
    count("renameNoReplace");
    DestinationFileSystemWrapper::renameNoReplace(from, to);
  }
  void remove(const std::string& path) override {
    count("remove");
    DestinationFileSystemWrapper::remove(path);
  }
  // The share's own way for its files (read through the open file, renamed
  // open), as the engine gets it without this counter.
  std::unique_ptr<DestinationReadableFile> readWritten(DestinationWritableFile& file, const std::string& path,
                                                       std::int64_t bytes) override {
    count("readWritten");
    return target()->readWritten(file, path, bytes);
  }
  void moveWritten(DestinationWritableFile& file, const std::string& from, const std::string& to,
                   bool replace) override {
    count(replace ? "moveWritten (replace)" : "moveWritten");
    target()->moveWritten(file, from, to, replace);
  }
  std::optional<std::int64_t> freeSpace() override {
    count("freeSpace");
    return DestinationFileSystemWrapper::freeSpace();
  }
  std::optional<std::string> volumeIdentity() override {
    count("volumeIdentity");
    return DestinationFileSystemWrapper::volumeIdentity();
  }

  std::map<std::string, int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  void count(const char* call) {
    std::lock_guard lock(mu_);
    ++counts_[call];
  }
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

struct Done {};  // the rows asked for are measured

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Processor time the whole machine spent busy so far (every process: ours or
// smbclient, smbd, molerun, the kernel's write-back), in seconds.
double machineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor time of this process so far, in seconds.
double ownBusySeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Photos of 0.6-1.4 MB and a video of 5-15 MB every 25 files, one every 18
// hours from January 2023 (eight or so month folders for 320 files).
std::vector<Sample> makeSamples(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::mt19937_64 rng(2026);
  std::uniform_int_distribution<std::int64_t> photo(600'000, 1'400'000), video(5'000'000, 15'000'000);
  std::vector<Sample> samples;
  std::vector<char> data;
  for (int i = 0; i < count; ++i) {
    Sample s;
    const bool isVideo = i % 25 == 24;
    s.asset.id = AssetID{"bench-" + std::to_string(i) + "/L0/001"};
    s.asset.kind = isVideo ? AssetKind::video : AssetKind::photo;
    s.asset.createdAt = fromUnixSeconds(1'672'560'000.0 + 18 * 3600.0 * i);
    s.asset.modifiedAt = s.asset.createdAt;
    s.asset.originalFilename = "IMG_" + std::to_string(1000 + i) + (isVideo ? ".MOV" : ".HEIC");
    s.file = folder / s.asset.originalFilename;
    s.bytes = isVideo ? video(rng) : photo(rng);
    data.resize(static_cast<std::size_t>(s.bytes));
    for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
      const auto v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    std::ofstream(s.file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    samples.push_back(std::move(s));
  }
  return samples;
}

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool canConnect(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// molerun forwarding a free local port to `remotePort` on 127.0.0.1.
class Forward {
 public:
  explicit Forward(int remotePort) : port_(freePort()) {
    SpawnOptions o;
    o.executable = test::privateMolerun(KELVANE_MOLERUN_PATH);  // our own copy: see PrivateMolerun.h
    o.arguments = {"forward", "127.0.0.1", std::to_string(port_) + ":" + std::to_string(remotePort)};
    process_ = Subprocess::spawn(o);
    const auto deadline = Steady::now() + std::chrono::seconds(15);
    while (!canConnect(port_)) {
      if (Steady::now() > deadline) throw std::runtime_error("molerun did not open its local port");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Forward() { process_->terminate(std::chrono::seconds(2)); }
  int port() const { return port_; }

 private:
  int port_;
  std::shared_ptr<Subprocess> process_;
};

template <class T, class F>
T runOn(asio::thread_pool& pool, F body) {
  auto task = Task<T>::spawn(pool.get_executor(), std::move(body));
  while (!task.isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return task.get();
}

struct SyncResult {
  double seconds = 0;
  double copyPhaseStart = 0;  // when the copy phase was first reported
  double copyPhaseEnd = 0;    // when the first sidecar was reported (or the end)
  std::int64_t verified = 0;
  std::map<std::string, int> calls;
  double machineBusy = 0;  // processor seconds of the whole machine during the sync
  double ownBusy = 0;      // of this process (engine, libsmbclient, catalog)
};

struct SmbclientResult {
  double seconds = 0;
  double machineBusy = 0;
};

// Ours: a fresh catalog and engine, a session through `port`, a first sync
// into `root` (a folder of the share).
SyncResult syncOurs(const test::SambaPeer& samba, int port, const std::string& root, const std::vector<Sample>& samples,
                    const fs::path& work) {
  ArchiveEngineOptions options;  // the application's values
  asio::thread_pool pool(2);
  asio::thread_pool files(static_cast<std::size_t>(options.concurrency));
  auto source = std::make_shared<bench::FileBackedPhotoSource>(pool.get_executor());
  for (const auto& s : samples)
    source->add(s.asset, s.file, s.bytes, s.asset.kind == AssetKind::video ? "com.apple.quicktime-movie" : "public.heic");
  fs::remove(work / (root + ".sqlite"));
  auto catalog = runOn<std::shared_ptr<Catalog>>(pool, [&]() -> Async<std::shared_ptr<Catalog>> {
    co_return co_await Catalog::open(pool.get_executor(), work / (root + ".sqlite"));
  });
  auto session = SMBSession::make(SMBURL{"127.0.0.1", static_cast<std::uint16_t>(port), samba.share()}, samba.user(),
                                  samba.password(), SMBSession::Options{std::chrono::seconds(60)});
  auto share = std::make_shared<CountingShare>(std::make_shared<SMBShareFileSystem>(session, root));
  ArchiveEngineServices services;
  services.executor = pool.get_executor();
  services.fileExecutor = files.get_executor();
  services.clock = std::make_shared<SystemClock>();
  services.spoolDirectory = work / "spool";  // made by the engine, mode 0700
  auto engine = ArchiveEngine::make(source, nullptr, catalog, share, options, services);

  SyncResult result;
  std::mutex mu;
  const double machine0 = machineBusySeconds(), own0 = ownBusySeconds();
  const auto t0 = Steady::now();
  auto onProgress = [&](const ArchiveProgress& p) {
    std::lock_guard lock(mu);
    if (result.copyPhaseStart == 0 && p.phase == ArchivePhase::copying) result.copyPhaseStart = since(t0);
    if (result.copyPhaseEnd == 0 && p.currentFilename && p.currentFilename->ends_with(".xmp")) {
      result.copyPhaseEnd = since(t0);
    }
  };
  const RunSummary summary = runOn<RunSummary>(pool, [&]() -> Async<RunSummary> {
    co_return co_await engine->sync(RunTrigger::manual, onProgress);
  });
  result.seconds = since(t0);
  result.machineBusy = machineBusySeconds() - machine0;
  result.ownBusy = ownBusySeconds() - own0;
  if (result.copyPhaseEnd == 0) result.copyPhaseEnd = result.seconds;
  result.verified = summary.resourcesVerified;
  result.calls = share->counts();
  if (summary.outcome != RunOutcome::complete || summary.resourcesVerified != static_cast<std::int64_t>(samples.size())) {
    throw std::runtime_error("the sync ended " + std::string(storedString(summary.outcome)) + " with " +
                             std::to_string(summary.resourcesVerified) + " verified");
  }
  engine.reset();
  session->close();
  return result;
}

// Where ours put each file: name -> folder below the root.
std::map<std::string, std::string> layoutOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() != ".xmp") {
      out[e.path().filename().string()] = fs::relative(e.path().parent_path(), root).string();
    }
  }
  return out;
}

// smbclient: one process through `port`, put then get of every file into the
// same folders as ours, the login from a file.
SmbclientResult copySmbclient(int port, const fs::path& authFile, const std::string& share, const std::string& root,
                     const std::vector<Sample>& samples, const std::map<std::string, std::string>& layout) {
  std::string script;
  std::set<std::string> made;
  auto mkdirs = [&](const std::string& path) {
    std::string at;
    for (const auto& part : fs::path(path)) {
      at = at.empty() ? part.string() : at + "/" + part.string();
      if (made.insert(at).second) script += "mkdir \"" + at + "\"\n";
    }
  };
  mkdirs(root);
  for (const auto& s : samples) {
    const std::string folder = root + "/" + layout.at(s.asset.originalFilename);
    mkdirs(folder);
    const std::string target = folder + "/" + s.asset.originalFilename;
    script += "put \"" + s.file.string() + "\" \"" + target + "\"\n";
    script += "get \"" + target + "\" /dev/null\n";
  }
  SpawnOptions o;
  o.executable = "/usr/bin/smbclient";
  o.arguments = {"//127.0.0.1/" + share, "-p", std::to_string(port), "-A", authFile.string(), "-E"};
  o.stdinData = script;
  const double machine0 = machineBusySeconds();
  const auto t0 = Steady::now();
  auto r = runToCompletion(o, std::chrono::minutes(30));
  const SmbclientResult result{since(t0), machineBusySeconds() - machine0};
  if (r.timedOut || r.termination != Termination{0, false}) throw std::runtime_error("smbclient failed: " + r.output);
  // Folders that are there already (the big folders) are fine; any other
  // refusal is not.
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("NT_STATUS") != std::string::npos && line.find("making remote directory") == std::string::npos) {
      throw std::runtime_error("smbclient: " + line);
    }
  }
  return result;
}

void report(const char* title, const std::vector<Sample>& samples, const SyncResult& ours, const SmbclientResult& them) {
  const double theirs = them.seconds;
  double mb = 0;
  for (const auto& s : samples) mb += static_cast<double>(s.bytes) / 1e6;
  std::printf("%-26s %4zu files %7.1f MB | smbclient %7.2f s %6.1f MB/s | ours %7.2f s %6.1f MB/s "
              "(copy phase %.2f s) | ratio %.2f (copy phase alone %.2f)\n",
              title, samples.size(), mb, theirs, mb / theirs, ours.seconds, mb / ours.seconds, ours.copyPhaseEnd,
              theirs / ours.seconds, theirs / ours.copyPhaseEnd);
  std::printf("%-26s machine busy: smbclient %.2f s, ours %.2f s (this process %.2f s); ours: copy phase from %.2f s, "
              "sidecars from %.2f s\n",
              "", them.machineBusy, ours.machineBusy, ours.ownBusy, ours.copyPhaseStart, ours.copyPhaseEnd);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kv::tuneAllocatorForLargeBuffers();
  const int count = argc > 1 ? std::atoi(argv[1]) : 320;
  const int farCount = argc > 2 ? std::atoi(argv[2]) : 60;
  const int rows = argc > 3 ? std::atoi(argv[3]) : 3;  // 1: only the empty folders (for a profile)
  const int pairs = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);  // runs of each side in the first two rows
  if (auto why = test::SambaPeer::missingPrerequisite(); !why.empty()) {
    std::cerr << "share_sync_bench: " << why << "\n";
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("kv-share-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int status = 0;
  try {
    test::SambaPeer samba;
    const auto samples = makeSamples(work / "library", count);
    double mb = 0;
    for (const auto& s : samples) mb += static_cast<double>(s.bytes) / 1e6;
    std::printf("library: %d files (%d videos), %.1f MB\n", count, count / 25, mb);
    const fs::path auth = work / "auth";
    std::ofstream(auth) << "username = " << samba.user() << "\npassword = " << samba.password() << "\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
    auto makeRoot = [&](const std::string& root) {
      fs::create_directories(samba.shareFolder() / root);
      fs::permissions(samba.shareFolder() / root, fs::perms::all);
    };
    makeRoot("ours-far");
    const std::string chown = "chown -R " + samba.user() + " '" + samba.shareFolder().string() + "'";
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };

    Forward tunnel(samba.port());

    // 1. Empty folders, `pairs` times, ours and smbclient in turn, each into
    // a root of its own.
    std::map<std::string, std::string> layout;
    std::vector<double> ratios, copyRatios;
    for (int pair = 1; pair <= pairs; ++pair) {
      const std::string ours = "ours-" + std::to_string(pair), theirs = "theirs-" + std::to_string(pair);
      makeRoot(ours);
      const SyncResult ours1 = syncOurs(samba, tunnel.port(), ours, samples, work);
      if (layout.empty()) layout = layoutOf(samba.shareFolder() / ours);
      const auto theirs1 = copySmbclient(tunnel.port(), auth, samba.share(), theirs, samples, layout);
      report(("empty month folders, " + std::to_string(pair)).c_str(), samples, ours1, theirs1);
      ratios.push_back(theirs1.seconds / ours1.seconds);
      copyRatios.push_back(theirs1.seconds / ours1.copyPhaseEnd);
      std::error_code ec;
      fs::remove_all(samba.shareFolder() / ours, ec);
      fs::remove_all(samba.shareFolder() / theirs, ec);
    }
    const double emptyRatio = median(ratios);
    std::printf("empty month folders: median ratio of %d pairs %.2f (copy phase alone %.2f)\n", pairs, emptyRatio,
                median(copyRatios));
    if (rows < 2) throw Done{};

    // 2. Every month folder already holds 5,000 files (made on the server's
    // disk); after each pair only those are left.
    std::set<std::string> months;
    for (const auto& [name, folder] : layout) months.insert(folder);
    for (const char* root : {"ours-big", "theirs-big"}) {
      makeRoot(root);
      for (const auto& m : months) {
        const fs::path dir = samba.shareFolder() / root / m;
        fs::create_directories(dir);
        for (int i = 0; i < 5000; ++i) std::ofstream(dir / ("OLD_" + std::to_string(i) + ".JPG")) << i;
      }
    }
    if (std::system(chown.c_str()) != 0) throw std::runtime_error("chown failed");
    std::printf("%zu month folders of 5,000 files each\n", months.size());
    ratios.clear();
    copyRatios.clear();
    for (int pair = 1; pair <= pairs; ++pair) {
      const auto theirs2 = copySmbclient(tunnel.port(), auth, samba.share(), "theirs-big", samples, layout);
      const SyncResult ours2 = syncOurs(samba, tunnel.port(), "ours-big", samples, work);
      report(("5,000 files per folder, " + std::to_string(pair)).c_str(), samples, ours2, theirs2);
      ratios.push_back(theirs2.seconds / ours2.seconds);
      copyRatios.push_back(theirs2.seconds / ours2.copyPhaseEnd);
      for (const char* root : {"ours-big", "theirs-big"}) {
        for (const auto& m : months) {
          for (auto& e : fs::directory_iterator(samba.shareFolder() / root / m)) {
            if (!e.path().filename().string().starts_with("OLD_")) fs::remove(e.path());
          }
        }
      }
    }
    const double bigRatio = median(ratios);
    std::printf("5,000 files per folder: median ratio of %d pairs %.2f (copy phase alone %.2f), %.2f below the "
                "empty folders\n",
                pairs, bigRatio, median(copyRatios), emptyRatio - bigRatio);

    // 3. Far away: molerun -> proxy (10 ms each way) -> smbd.
    const std::vector<Sample> few(samples.begin(), samples.begin() + std::min<std::size_t>(farCount, samples.size()));
    test::DelayProxy proxy(static_cast<std::uint16_t>(samba.port()), std::chrono::milliseconds(10));
    Forward farTunnel(proxy.port());
    auto trips = proxy.roundTrips();
    const auto theirs3 = copySmbclient(farTunnel.port(), auth, samba.share(), "theirs-far", few, layout);
    const auto theirTrips = proxy.roundTrips() - trips;
    const auto theirRequests = proxy.requests();
    trips = proxy.roundTrips();
    const SyncResult ours3 = syncOurs(samba, farTunnel.port(), "ours-far", few, work);
    const auto ourTrips = proxy.roundTrips() - trips;
    auto ourRequests = proxy.requests();
    for (const auto& [command, n] : theirRequests) ourRequests[command] -= n;
    report("10 ms each way", few, ours3, theirs3);
    std::printf("the engine's calls on the share per copied file:");
    for (const auto& [call, n] : ours3.calls) std::printf(" %s %.1f", call.c_str(), n / static_cast<double>(few.size()));
    std::printf("\n");
    std::printf("round trips per copied file through the proxy: smbclient %.1f (with its login), ours %.1f "
                "(the whole sync: login, checks, copies, sidecars)\n",
                static_cast<double>(theirTrips) / static_cast<double>(few.size()),
                static_cast<double>(ourTrips) / static_cast<double>(few.size()));
    for (const auto& [who, counts] : {std::pair{"smbclient", theirRequests}, std::pair{"ours", ourRequests}}) {
      std::uint64_t total = 0;
      for (const auto& [command, n] : counts) total += n;
      std::printf("SMB2 requests per copied file, %s: %.1f (", who, static_cast<double>(total) / static_cast<double>(few.size()));
      for (const auto& [command, n] : counts) {
        if (n > 0) std::printf(" %s %.2f", command.c_str(), static_cast<double>(n) / static_cast<double>(few.size()));
      }
      std::printf(" )\n");
    }
  } catch (const Done&) {
  } catch (const std::exception& e) {
    std::cerr << "share_sync_bench: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
