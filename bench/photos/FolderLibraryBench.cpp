// Folder library benchmark: enumeration of a generated photo folder of
// 100,000 files (about 50,000 assets: Live Photos, HEICs, edited photos with
// .AAE files, RAW + JPEG pairs, photos with darktable sidecars, in 500
// folders), against a bare `find -printf '%p %s %T@ %i'` over the same tree
// in the same run. Figures:
//   - first scan: an enumeration through the photo source with an empty
//     metadata cache (every file opened once), reading metadata in this
//     process, then the same with the metadata reader helpers (as the
//     application reads), and the ratio of the two;
//   - unchanged rescan in the same process (walk, stat, grouping);
//   - unchanged enumeration after a restart (cache loaded from its file,
//     walk, stat, grouping, records);
//   - the peak resident memory of the processes that did the first scan and
//     the restart (each phase runs in its own child process).
// Goals: the unchanged rescan within 1.5x of find, the restart within 3x; the first
// scan with the helpers within 1.3x of the first scan in this process.
// Run by hand: build/<dir>/bench/photos/folder_library_bench [files=100000] [folder]
// (a folder given is kept for inspection).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/async/Task.h"
#include "photos/PhotoKitSource.h"
#include "platform/linux/photos/FolderPhotoLibrary.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double childrenCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double peakRSSMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

std::string atom(const char* type, const std::string& payload) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(payload.size() + 8));
  out.append(type, 4);
  return out + payload;
}

// A small JPEG with EXIF (date, offset, GPS) and XMP, made once with exiv2
// from the tests' seed image (48 × 32 pixels).
std::string jpegTemplate(const fs::path& scratch) {
  const fs::path file = scratch / "template.jpg";
  fs::copy_file(fs::path(KELVANE_PHOTOS_TESTDATA) / "seed.jpg", file, fs::copy_options::overwrite_existing);
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  std::unique_ptr<Exiv2::Image> image(Exiv2::ImageFactory::open(file.string()).release());
  image->readMetadata();
  auto& exif = image->exifData();
  exif["Exif.Image.Make"] = "Apple";
  exif["Exif.Photo.DateTimeOriginal"] = "2024:05:01 12:34:56";
  exif["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  Exiv2::URationalValue latitude, longitude;
  latitude.read("48/1 51/1 30240/1000");
  longitude.read("2/1 17/1 40200/1000");
  exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
  exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &longitude);
  image->xmpData()["Xmp.xmp.Rating"] = "3";
  image->writeMetadata();
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string movieTemplate() {
  std::string mvhd;
  put32(mvhd, 0);
  put32(mvhd, 3797505296u);
  put32(mvhd, 3797505296u);
  put32(mvhd, 600);
  put32(mvhd, 1800);
  put32(mvhd, 0x00010000);
  mvhd += std::string(2 + 10 + 36 + 24, '\0');
  put32(mvhd, 2);
  return atom("ftyp", "qt  \0\0\0\0qt  ") + atom("mdat", std::string(2048, '\x5A')) + atom("moov", atom("mvhd", mvhd));
}

const char* kSidecar =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmp:Rating=\"5\"><dc:subject><rdf:Bag><rdf:li>bench</rdf:li></rdf:Bag></dc:subject></rdf:Description>"
    "</rdf:RDF></x:xmpmeta>\n";

// Ten files, five assets, per unit.
int generate(const fs::path& root, int files) {
  const fs::path scratch = root.parent_path() / "scratch";
  fs::create_directories(scratch);
  const std::string jpeg = jpegTemplate(scratch);
  const std::string movie = movieTemplate();
  fs::remove_all(scratch);
  auto write = [](const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  int written = 0;
  int unit = 0;
  while (written < files) {
    const int folderIndex = unit / 20;  // 200 files per folder
    const fs::path folder = root / std::to_string(2000 + folderIndex / 25) / ("Event " + std::to_string(folderIndex % 25));
    if (unit % 20 == 0) fs::create_directories(folder);
    const std::string n = std::to_string(1000 + unit * 4);
    const std::string e = std::to_string(1002 + unit * 4);
    const std::string x = std::to_string(1003 + unit * 4);
    write(folder / ("IMG_" + n + ".JPG"), jpeg);
    write(folder / ("IMG_" + n + ".MOV"), movie);
    write(folder / ("IMG_" + std::to_string(1001 + unit * 4) + ".HEIC"), jpeg);
    write(folder / ("IMG_" + e + ".JPG"), jpeg);
    write(folder / ("IMG_E" + e + ".JPG"), jpeg);
    write(folder / ("IMG_" + e + ".AAE"), "<plist/>\n");
    write(folder / ("DSC_" + n + ".JPG"), jpeg);
    write(folder / ("DSC_" + n + ".NEF"), jpeg);
    write(folder / ("IMG_" + x + ".JPG"), jpeg);
    write(folder / ("IMG_" + x + ".JPG.xmp"), kSidecar);
    written += 10;
    ++unit;
  }
  return written;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing timeFind(const fs::path& root) {
  const std::string command = "find '" + root.string() + "' -printf '%p %s %T@ %i\\n' > /dev/null";
  std::system(command.c_str());  // warm the caches
  const auto start = SteadyClock::now();
  const double cpu = childrenCPUSeconds();
  std::system(command.c_str());
  return Timing{secondsSince(start), childrenCPUSeconds() - cpu};
}

FolderLibraryOptions optionsFor(const fs::path& root, const fs::path& cache,
                                std::optional<fs::path> metadataReader = std::nullopt) {
  FolderLibraryOptions o;
  o.folder = std::make_shared<FixedLibraryFolder>(root);
  o.cacheFile = cache;
  o.settleTime = std::chrono::milliseconds(0);  // the files were all just written: no waiting for them
  o.metadataReader = std::move(metadataReader);
  return o;
}

std::size_t enumerate(const std::shared_ptr<PhotoKitSource>& source) {
  asio::io_context ctx;
  auto task = Task<std::size_t>::spawn(ctx.get_executor(), [source]() -> Async<std::size_t> {
    co_return (co_await source->assets()).size();
  });
  while (!task.isFinished()) ctx.run_one();
  return task.get();
}

struct Phase {
  FolderSnapshot::Statistics scan;  // the last scan's
  double seconds = 0;
  double cpu = 0;
  double rescanSeconds = 0;
  double rescanCPU = 0;
  double peakMegabytes = 0;
  double helpersCPU = 0;  // the metadata reader helpers' processor time
  std::size_t assets = 0;
  std::size_t filesRead = 0;
};

// Runs `body` in a child process and returns what it measured.
template <class F>
Phase inChild(F body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Phase p = body();
    p.peakMegabytes = peakRSSMegabytes();
    (void)!write(fds[1], &p, sizeof p);
    _exit(0);
  }
  close(fds[1]);
  Phase p;
  (void)!read(fds[0], &p, sizeof p);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const bool keep = argc > 2;
  const fs::path base = keep ? fs::path(argv[2]) : fs::temp_directory_path() / "kelvane-folder-library-bench";
  const fs::path root = base / "Pictures";
  const fs::path cache = base / "support" / "PhotoFolderMetadata.sqlite";
  // With "restart" after a folder kept by an earlier run: only the
  // enumeration after a restart, over and over (for a profiler).
  if (argc > 3 && std::string_view(argv[3]) == "restart") {
    for (int round = 0; round < 10; ++round) {
      const auto t = SteadyClock::now();
      auto library = std::make_shared<FolderPhotoLibrary>(optionsFor(root, cache));
      auto source = PhotoKitSource::make(library, Logger());
      const auto assets = enumerate(source);
      std::printf("restart %d: %.3f s, %zu assets\n", round, secondsSince(t), assets);
    }
    return 0;
  }
  // With "helpers": only the first scan with the helpers, into a fresh cache.
  if (argc > 3 && std::string_view(argv[3]) == "helpers") {
    const fs::path fresh = base / "support-profile" / "PhotoFolderMetadata.sqlite";
    fs::remove_all(fresh.parent_path());
    const auto t = SteadyClock::now();
    auto library = std::make_shared<FolderPhotoLibrary>(optionsFor(root, fresh, fs::path(KELVANE_METADATA_READER_PATH)));
    auto source = PhotoKitSource::make(library, Logger());
    const auto assets = enumerate(source);
    std::printf("helpers: %.3f s, %zu assets\n", secondsSince(t), assets);
    return 0;
  }
  fs::remove_all(base);
  fs::create_directories(root);

  auto start = SteadyClock::now();
  const int written = generate(root, files);
  std::printf("generated %d files in %.1f s under %s\n", written, secondsSince(start), root.c_str());

  const Timing findTiming = timeFind(root);
  const double find = findTiming.wall;
  std::printf("find -printf '%%p %%s %%T@ %%i' (warm):     %8.3f s  (CPU %.3f s)\n", find, findTiming.cpu);

  const Phase first = inChild([&] {
    Phase p;
    auto library = std::make_shared<FolderPhotoLibrary>(optionsFor(root, cache));
    auto source = PhotoKitSource::make(library, Logger());
    const auto t = SteadyClock::now();
    const double c = cpuSeconds();
    p.assets = enumerate(source);
    p.seconds = secondsSince(t);
    p.cpu = cpuSeconds() - c;
    p.filesRead = library->lastScan()->statistics.filesRead;
    const auto r = SteadyClock::now();
    const double rc = cpuSeconds();
    const auto again = library->rescan();
    p.rescanSeconds = secondsSince(r);
    p.rescanCPU = cpuSeconds() - rc;
    p.filesRead += again->statistics.filesRead;
    p.scan = again->statistics;
    return p;
  });
  std::printf("first scan and enumeration:               %8.3f s  (CPU %.3f s; %zu assets, %zu files read, peak RSS %.1f MB)\n",
              first.seconds, first.cpu, first.assets, first.filesRead, first.peakMegabytes);
  std::printf("unchanged rescan, same process:           %8.3f s  (%.2fx find; CPU %.3f s, %.2fx find's)\n",
              first.rescanSeconds, first.rescanSeconds / find, first.rescanCPU, first.rescanCPU / findTiming.cpu);
  std::printf("  of which walk and stat %.0f ms, grouping and records %.0f ms\n", first.scan.walkMilliseconds,
              first.scan.buildMilliseconds);

  // The same first scan with the metadata read by the helpers, into a cache
  // of its own.
  const fs::path helperCache = base / "support-helpers" / "PhotoFolderMetadata.sqlite";
  const Phase helpers = inChild([&] {
    Phase p;
    auto library =
        std::make_shared<FolderPhotoLibrary>(optionsFor(root, helperCache, fs::path(KELVANE_METADATA_READER_PATH)));
    auto source = PhotoKitSource::make(library, Logger());
    const auto t = SteadyClock::now();
    const double c = cpuSeconds();
    p.assets = enumerate(source);
    p.seconds = secondsSince(t);
    p.cpu = cpuSeconds() - c;
    p.filesRead = library->lastScan()->statistics.filesRead;
    source.reset();
    library.reset();  // stops and reaps the helpers, so that their time is counted
    p.helpersCPU = childrenCPUSeconds();
    return p;
  });
  const double ratio = helpers.seconds / first.seconds;
  std::printf("first scan, metadata read by the helpers: %8.3f s  (CPU %.3f s here + %.3f s in the helpers; %zu assets, "
              "%zu files read, peak RSS %.1f MB)\n",
              helpers.seconds, helpers.cpu, helpers.helpersCPU, helpers.assets, helpers.filesRead, helpers.peakMegabytes);
  std::printf("  files read per second: %.0f in this process, %.0f with the helpers (%.2fx the time; CPU %.2fx)\n",
              static_cast<double>(first.filesRead) / first.seconds,
              static_cast<double>(helpers.filesRead) / helpers.seconds, ratio,
              (helpers.cpu + helpers.helpersCPU) / first.cpu);

  const Phase restart = inChild([&] {
    Phase p;
    const auto t = SteadyClock::now();
    const double c = cpuSeconds();
    auto library = std::make_shared<FolderPhotoLibrary>(optionsFor(root, cache));
    auto source = PhotoKitSource::make(library, Logger());
    p.assets = enumerate(source);
    p.seconds = secondsSince(t);
    p.cpu = cpuSeconds() - c;
    p.filesRead = library->lastScan()->statistics.filesRead;
    p.scan = library->lastScan()->statistics;
    return p;
  });
  std::printf("unchanged enumeration after a restart:    %8.3f s  (%.2fx find; CPU %.3f s, %.2fx find's; %zu assets, "
              "%zu files read, peak RSS %.1f MB)\n",
              restart.seconds, restart.seconds / find, restart.cpu, restart.cpu / findTiming.cpu, restart.assets,
              restart.filesRead, restart.peakMegabytes);
  std::printf("  of which the scan %.0f ms, CPU %.0f ms (cache load %.0f ms, walk, stat and cache lookups %.0f ms, "
              "grouping and records %.0f ms); the rest is the photo source's records and resource lists\n",
              restart.scan.milliseconds, restart.scan.cpuMilliseconds, restart.scan.loadMilliseconds,
              restart.scan.walkMilliseconds, restart.scan.buildMilliseconds);
  std::printf("goal: unchanged rescan <= 1.5x find: %s; unchanged enumeration after a restart <= 3x find: %s; "
              "first scan with the helpers <= 1.3x in this process: %s\n",
              first.rescanSeconds <= 1.5 * find ? "met" : "NOT met", restart.seconds <= 3 * find ? "met" : "NOT met",
              ratio <= 1.3 ? "met" : "NOT met");

  if (!keep) fs::remove_all(base);
  return 0;
}
