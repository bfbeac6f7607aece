// A small coverage-guided mutation engine for fuzz targets, for g++ builds
// where libFuzzer is not available: every basic block of the instrumented
// code (-fsanitize-coverage=trace-pc) marks an edge in a map, and an input
// that reaches a new edge (or a new hit-count bucket of one) joins the
// corpus. ASan and UBSan find the faults; when the process dies, the input
// that killed it is written to the crash folder first.
//
//   fuzz_target -seconds=60 -crashes=build/fuzz/crashes/x -out=build/fuzz/corpus/x seeds/
//
// Single-threaded: the coverage map is shared without locks, so a target's
// own threads only blur coverage, they do not break the run.
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

constexpr size_t kMapSize = 1 << 16;
uint8_t g_map[kMapSize];
uintptr_t g_prev = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 16)) & (kMapSize - 1);
  g_map[cur ^ g_prev]++;
  g_prev = cur >> 1;
}

extern "C" const char* __asan_default_options() {
  // An allocation beyond 2 GiB is a finding (an unbounded input-driven size),
  // as is an abort; leaks are left to the replay runs.
  return "handle_abort=1:handle_sigill=1:detect_leaks=0:allocator_may_return_null=0:max_allocation_"
         "size_mb=2048";
}

namespace {

struct Options {
  double seconds = 60;
  size_t max_len = 64 * 1024;
  int timeout = 10;
  size_t rss_limit_mb = 2048;
  uint64_t seed = 0;
  std::string out;
  std::string crashes = ".";
  std::vector<std::string> dirs;
};

// The input being run, for the death callback and the watchdogs.
const uint8_t* g_cur = nullptr;
size_t g_cur_size = 0;
std::string g_crash_dir = ".";

uint64_t Fnv(const uint8_t* d, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ull;
  return h;
}

// Async-signal-safe: only open/write/close and a fixed buffer.
void WriteCurrent(const char* kind) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s-%016llx", g_crash_dir.c_str(), kind,
           static_cast<unsigned long long>(Fnv(g_cur, g_cur_size)));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < g_cur_size) {
      ssize_t w = write(fd, g_cur + off, g_cur_size - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(fd);
  }
  char msg[4200];
  int len = snprintf(msg, sizeof msg, "\n[fuzz] %s input written to %s\n", kind, path);
  if (len > 0) (void)!write(2, msg, static_cast<size_t>(len));
}

void OnDeath() { WriteCurrent("crash"); }

void OnAlarm(int) {
  WriteCurrent("timeout");
  _exit(70);
}

bool ParseFlag(const char* arg, const char* name, std::string* value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "-seconds", &v))
      o.seconds = atof(v.c_str());
    else if (ParseFlag(argv[i], "-max_len", &v))
      o.max_len = strtoull(v.c_str(), nullptr, 10);
    else if (ParseFlag(argv[i], "-timeout", &v))
      o.timeout = atoi(v.c_str());
    else if (ParseFlag(argv[i], "-rss_limit_mb", &v))
      o.rss_limit_mb = strtoull(v.c_str(), nullptr, 10);
    else if (ParseFlag(argv[i], "-seed", &v))
      o.seed = strtoull(v.c_str(), nullptr, 10);
    else if (ParseFlag(argv[i], "-out", &v))
      o.out = v;
    else if (ParseFlag(argv[i], "-crashes", &v))
      o.crashes = v;
    else if (argv[i][0] == '-') {
      fprintf(stderr, "[fuzz] unknown option %s\n", argv[i]);
      exit(2);
    } else {
      o.dirs.push_back(argv[i]);
    }
  }
  return o;
}

using Input = std::vector<uint8_t>;

class Engine {
 public:
  explicit Engine(const Options& o) : o_(o), rng_(o.seed ? o.seed : std::random_device{}()) {}

  void Load() {
    for (const auto& d : o_.dirs) {
      std::error_code ec;
      std::vector<std::filesystem::path> files;
      if (std::filesystem::is_directory(d, ec)) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(d, ec)) {
          if (e.is_regular_file()) files.push_back(e.path());
        }
      } else if (std::filesystem::is_regular_file(d, ec)) {
        files.push_back(d);
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        Input data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Harvest(data);
        seeds_.push_back(std::move(data));
      }
    }
    if (seeds_.empty()) seeds_.push_back({});
  }

  int Run() {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(o_.seconds);
    for (const auto& s : seeds_) {
      Execute(s);
      if (NewCoverage()) corpus_.push_back(s);
    }
    if (corpus_.empty()) corpus_.push_back(seeds_.front());
    fprintf(stderr, "[fuzz] %zu seeds, %zu kept, %zu edges\n", seeds_.size(), corpus_.size(),
            edges_);
    auto report = start;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int batch = 0; batch < 64; ++batch) {
        Input in = corpus_[Pick()];
        Mutate(in);
        Execute(in);
        if (NewCoverage()) {
          Save(in);
          corpus_.push_back(std::move(in));
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (now - report > std::chrono::seconds(10)) {
        report = now;
        fprintf(stderr, "[fuzz] %llu execs, corpus %zu, edges %zu\n",
                static_cast<unsigned long long>(execs_), corpus_.size(), edges_);
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "[fuzz] done: %llu execs in %.0fs (%.0f/s), corpus %zu, edges %zu, no crash\n",
            static_cast<unsigned long long>(execs_), secs, execs_ / std::max(secs, 1e-9),
            corpus_.size(), edges_);
    return 0;
  }

 private:
  void Execute(const Input& in) {
    // A copy of exactly the input's length, so an overread is reported.
    Input buf(in);
    g_cur = buf.data();
    g_cur_size = buf.size();
    memset(g_map, 0, sizeof g_map);
    g_prev = 0;
    struct itimerval t = {};
    t.it_value.tv_sec = o_.timeout;
    setitimer(ITIMER_REAL, &t, nullptr);
    LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
    t.it_value.tv_sec = 0;
    setitimer(ITIMER_REAL, &t, nullptr);
    ++execs_;
  }

  // AFL's hit-count buckets: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
  static uint8_t Bucket(uint8_t n) {
    if (n == 0) return 0;
    if (n <= 3) return static_cast<uint8_t>(1u << (n - 1));
    if (n <= 7) return 8;
    if (n <= 15) return 16;
    if (n <= 31) return 32;
    if (n <= 127) return 64;
    return 128;
  }

  bool NewCoverage() {
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (g_map[i] == 0) continue;
      uint8_t b = Bucket(g_map[i]);
      if ((seen_[i] & b) == 0) {
        if (seen_[i] == 0) ++edges_;
        seen_[i] |= b;
        fresh = true;
      }
    }
    return fresh;
  }

  size_t Pick() {
    // Newer entries are picked more often: they hold the latest finds.
    size_t n = corpus_.size();
    if (n > 8 && rng_() % 2 == 0) return n - 1 - rng_() % std::min<size_t>(n, 16);
    return rng_() % n;
  }

  // Words and punctuation runs of the seeds, spliced in by the mutator.
  void Harvest(const Input& in) {
    size_t i = 0;
    while (i < in.size() && tokens_.size() < 4096) {
      size_t j = i;
      bool word = isalnum(in[i]) || in[i] == '_';
      while (j < in.size() && j - i < 16 && (isalnum(in[j]) || in[j] == '_') == word &&
             !isspace(in[j])) {
        ++j;
      }
      if (j == i) j = i + 1;
      if (j - i >= 2) tokens_.insert(std::string(in.begin() + i, in.begin() + j));
      i = j;
    }
    token_list_.assign(tokens_.begin(), tokens_.end());
  }

  size_t Below(size_t n) { return n == 0 ? 0 : rng_() % n; }

  void Mutate(Input& in) {
    static const uint8_t kInteresting[] = {0,   1,   0x7f, 0x80, 0xff, '"', '\'', '\\', '{',
                                           '}', '[', ']',  '(',  ')',  '$', '`',  '\n', ' ',
                                           ':', ',', ';',  '|',  '&',  '<', '>',  '#',  0xc3};
    int rounds = 1 << Below(4);
    for (int r = 0; r < rounds; ++r) {
      switch (Below(10)) {
        case 0:
          if (!in.empty()) in[Below(in.size())] ^= static_cast<uint8_t>(1u << Below(8));
          break;
        case 1:
          if (!in.empty()) in[Below(in.size())] = static_cast<uint8_t>(rng_());
          break;
        case 2:
          if (!in.empty()) in[Below(in.size())] = kInteresting[Below(sizeof kInteresting)];
          break;
        case 3: {  // delete a range
          if (in.empty()) break;
          size_t at = Below(in.size());
          size_t n = 1 + Below(std::min<size_t>(in.size() - at, 32));
          in.erase(in.begin() + at, in.begin() + at + n);
          break;
        }
        case 4: {  // insert a few bytes
          size_t at = Below(in.size() + 1);
          size_t n = 1 + Below(8);
          for (size_t k = 0; k < n; ++k)
            in.insert(in.begin() + at, kInteresting[Below(sizeof kInteresting)]);
          break;
        }
        case 5: {  // duplicate a range, repeatedly: nesting and repetition
          if (in.empty()) break;
          size_t at = Below(in.size());
          size_t n = 1 + Below(std::min<size_t>(in.size() - at, 16));
          Input piece(in.begin() + at, in.begin() + at + n);
          size_t times = 1 + Below(Below(4) == 0 ? 256 : 4);
          for (size_t k = 0; k < times && in.size() + n <= o_.max_len; ++k) {
            in.insert(in.begin() + at, piece.begin(), piece.end());
          }
          break;
        }
        case 6: {  // splice from another input
          const Input& other = corpus_[Below(corpus_.size())];
          if (other.empty()) break;
          size_t from = Below(other.size());
          size_t n = 1 + Below(std::min<size_t>(other.size() - from, 64));
          size_t at = Below(in.size() + 1);
          in.insert(in.begin() + at, other.begin() + from, other.begin() + from + n);
          break;
        }
        case 7: {  // a token of the seeds
          if (token_list_.empty()) break;
          const std::string& t = token_list_[Below(token_list_.size())];
          size_t at = Below(in.size() + 1);
          in.insert(in.begin() + at, t.begin(), t.end());
          break;
        }
        case 8:  // truncate
          if (!in.empty()) in.resize(Below(in.size()));
          break;
        case 9: {  // swap two bytes
          if (in.size() < 2) break;
          std::swap(in[Below(in.size())], in[Below(in.size())]);
          break;
        }
      }
    }
    if (in.size() > o_.max_len) in.resize(o_.max_len);
  }

  void Save(const Input& in) {
    if (o_.out.empty()) return;
    char name[32];
    snprintf(name, sizeof name, "%016llx",
             static_cast<unsigned long long>(Fnv(in.data(), in.size())));
    std::ofstream f(std::filesystem::path(o_.out) / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  }

  Options o_;
  std::mt19937_64 rng_;
  std::vector<Input> seeds_;
  std::vector<Input> corpus_;
  std::set<std::string> tokens_;
  std::vector<std::string> token_list_;
  uint8_t seen_[kMapSize] = {};
  size_t edges_ = 0;
  uint64_t execs_ = 0;
};

size_t RssMb() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  g_crash_dir = o.crashes;
  std::error_code ec;
  std::filesystem::create_directories(o.crashes, ec);
  if (!o.out.empty()) std::filesystem::create_directories(o.out, ec);
  __sanitizer_set_death_callback(OnDeath);
  signal(SIGALRM, OnAlarm);

  // Memory that grows without bound is a finding too.
  std::atomic<bool> done{false};
  std::jthread watchdog([&] {
    while (!done.load()) {
      if (RssMb() > o.rss_limit_mb) {
        WriteCurrent("oom");
        _exit(71);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  Engine engine(o);
  engine.Load();
  int rc = engine.Run();
  done = true;
  return rc;
}
