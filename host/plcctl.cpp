// plcctl: the reference host. Loads the PLC library by path, starts it,
// lets it run a number of cycles, stops it and prints the 31 globals.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/library_loader.h"
#include "include/plc_types.h"

namespace {

const char* const kGlobals[] = {
    "IN0",  "IN1",  "IN2",  "IN3",  "IN4",  "IN5",  "IN6",   "IN7",   "IN8",   "IN9",   "IN10",
    "IN11", "IN12", "IN13", "IN14", "IN15", "OUT0", "OUT1",  "OUT2",  "OUT3",  "OUT4",  "OUT5",
    "OUT6", "OUT7", "OUT8", "OUT9", "OUT10", "OUT11", "OUT12", "OUT13", "OUT14",
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: plcctl [--library PATH] [--cycles N] [--ticktime-ms MS]\n"
               "\n"
               "Loads the PLC library, starts it, waits for N cycles, stops it and\n"
               "prints the configuration's globals.\n"
               "\n"
               "  --library PATH     library to load (default: %s)\n"
               "  --cycles N         cycles to run before stopping, 1..1000000 (default 10)\n"
               "  --ticktime-ms MS   tick period in milliseconds, 1..60000 (default 20)\n"
               "  --help             show this text\n",
               host::default_library_path().c_str());
}

bool parse_count(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

struct Options {
  std::string library = host::default_library_path();
  long cycles = 10;
  long ticktime_ms = 20;
};

// 0 ok, 1 bad usage (message printed), 2 help shown.
int parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "plcctl: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 2;
    } else if (arg == "--library") {
      const char* v = value("--library");
      if (v == nullptr) return 1;
      options->library = v;
    } else if (arg == "--cycles") {
      const char* v = value("--cycles");
      if (v == nullptr) return 1;
      if (!parse_count(v, 1, 1000000, &options->cycles)) {
        std::fprintf(stderr, "plcctl: --cycles takes a whole number from 1 to 1000000, not '%s'\n", v);
        return 1;
      }
    } else if (arg == "--ticktime-ms") {
      const char* v = value("--ticktime-ms");
      if (v == nullptr) return 1;
      if (!parse_count(v, 1, 60000, &options->ticktime_ms)) {
        std::fprintf(stderr, "plcctl: --ticktime-ms takes a whole number from 1 to 60000, not '%s'\n", v);
        return 1;
      }
    } else {
      std::fprintf(stderr, "plcctl: unknown argument '%s' (try --help)\n", arg.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (parse(argc, argv, &options)) {
    case 1: return 2;
    case 2: return 0;
    default: break;
  }

  std::string error;
  auto library = host::Library::open(options.library, &error);
  if (!library) {
    std::fprintf(stderr, "plcctl: cannot load the PLC library '%s': %s\n", options.library.c_str(),
                 error.c_str());
    return 1;
  }

  bool missing = false;
  auto need = [&](const char* name) {
    void* address = library->symbol(name);
    if (address == nullptr) {
      std::fprintf(stderr, "plcctl: the library '%s' has no symbol '%s'\n", options.library.c_str(),
                   name);
      missing = true;
    }
    return address;
  };
  auto start = reinterpret_cast<int32_t (*)(int32_t, char**)>(need("startPLC"));
  auto stop = reinterpret_cast<int32_t (*)()>(need("stopPLC"));
  auto* ticktime = static_cast<uint64_t*>(need("common_ticktime__"));
  auto* tick = static_cast<uint32_t*>(need("__tick"));
  PLC_BOOL_CELL* globals[std::size(kGlobals)] = {};
  for (std::size_t i = 0; i < std::size(kGlobals); ++i) {
    globals[i] = static_cast<PLC_BOOL_CELL*>(need(("CONFIG0__" + std::string(kGlobals[i])).c_str()));
  }
  if (missing) return 1;

  *ticktime = static_cast<uint64_t>(options.ticktime_ms) * 1000000u;
  const uint32_t first = std::atomic_ref<uint32_t>(*tick).load();
  if (start(argc, argv) != 0) {
    std::fprintf(stderr, "plcctl: startPLC failed\n");
    stop();
    return 1;
  }

  // Wait for the cycles, with room for a slow machine; give up after that.
  const long budget_ms = options.cycles * options.ticktime_ms * 4 + 5000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  while (std::atomic_ref<uint32_t>(*tick).load() - first < static_cast<uint32_t>(options.cycles) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint32_t ran = std::atomic_ref<uint32_t>(*tick).load() - first;
  stop();
  if (ran < static_cast<uint32_t>(options.cycles)) {
    std::fprintf(stderr, "plcctl: only %u of %ld cycles ran within %ld ms\n", ran, options.cycles,
                 budget_ms);
    return 1;
  }

  // Stopping runs one more cycle, the final one, so this counts it too.
  std::printf("stopped after %u cycles, the last the final one (tick %u):\n",
              std::atomic_ref<uint32_t>(*tick).load() - first, std::atomic_ref<uint32_t>(*tick).load());
  for (std::size_t i = 0; i < std::size(kGlobals); ++i) {
    std::printf("  %-6s %s\n", kGlobals[i], globals[i]->value ? "TRUE" : "FALSE");
  }
  return 0;
}
