// An interposer over the file entries of the platform table (every entry
// whose name starts with "file_" or "dir_", found through
// PLAT_SYSCALL_ENTRIES, so a new file entry is covered without a line
// here). It records every call in order with its name and file name or
// mode, keeps the set of files opened through it and not closed, and can
//   - fail call number N (from 1) as the C library would: null, 0 bytes
//     or -1, with errno set to a chosen code, the call itself not made;
//   - die at call N: from then on no call has any effect, as if the
//     process had been killed there; bury() later closes what the dead
//     process held open (the kernel's part of a crash);
//   - fail every write from call N on with ENOSPC: a full disk.
// Each record also keeps the stream a call used (or an open gave), the
// bytes a write was given, and whether the call was made and succeeded,
// so a test can replay what reached the file system and what a power cut
// could have lost. Calls may come from any thread (the store's writer); a spin lock keeps
// the record, and never makes a kernel object. Installed for one scope.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/fault_injection.h"

namespace plctest {

struct FileCall {
  std::string name;  // the table entry: "file_open", "file_sync", ...
  std::string what;  // the file name and mode of an open, the names of a rename
  std::uintptr_t file = 0;          // the stream an open gave or a call used; 0 none
  std::vector<std::uint8_t> bytes;  // what a write was given
  bool done = false;                // the call was made and succeeded
};

class FileFaults {
 public:
  enum class Mode { kCount, kFailOne, kDie, kDiskFull };

  FileFaults() : saved_(plat::syscalls()) {
    real() = saved_;
    {
      std::lock_guard<SpinLock> lock(state().lock);
      state() = State{};
    }
    install();
  }
  ~FileFaults() {
    plat::syscalls() = saved_;
    bury();
  }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // Starts counting again from call 1 with the given mode and call number.
  void arm(Mode mode, int nth, int code = EIO) {
    std::lock_guard<SpinLock> lock(state().lock);
    State& s = state();
    s.mode = mode;
    s.nth = nth;
    s.code = code;
    s.count = 0;
    s.dead = false;
    s.injected.clear();
    s.calls.clear();
  }
  void disarm() { arm(Mode::kCount, 0); }
  // Sync calls are recorded and succeed without reaching the disk: for
  // sweeps that only look at what a crash leaves, thousands of times.
  void skip_syncs_to_disk(bool skip) {
    std::lock_guard<SpinLock> lock(state().lock);
    state().skip_syncs = skip;
  }

  int calls() const { return snapshot().count; }
  std::vector<FileCall> log() const { return snapshot().calls; }
  // The entry that failed (kFailOne), the one at which the process died
  // (kDie) or the first write refused (kDiskFull); "" if none.
  std::string injected() const { return snapshot().injected; }
  std::size_t open_files() const { return snapshot().open.size(); }

  // Closes, for real, every file still open through the interposer.
  void bury() {
    std::set<plat::File> open;
    {
      std::lock_guard<SpinLock> lock(state().lock);
      open.swap(state().open);
    }
    for (plat::File f : open) real().file_close(f);
  }

 private:
  struct State {
    SpinLock lock;
    Mode mode = Mode::kCount;
    int nth = 0;
    int code = EIO;
    int count = 0;
    bool dead = false;
    bool skip_syncs = false;
    std::string injected;
    std::vector<FileCall> calls;
    std::set<plat::File> open;
    State& operator=(const State& other) {
      mode = other.mode;
      nth = other.nth;
      code = other.code;
      count = other.count;
      dead = other.dead;
      skip_syncs = other.skip_syncs;
      injected = other.injected;
      calls = other.calls;
      open = other.open;
      return *this;
    }
  };
  static State& state() {
    static State s;
    return s;
  }
  static plat::Syscalls& real() {
    static plat::Syscalls table;
    return table;
  }
  struct Snapshot {
    int count;
    std::string injected;
    std::vector<FileCall> calls;
    std::set<plat::File> open;
  };
  Snapshot snapshot() const {
    std::lock_guard<SpinLock> lock(state().lock);
    return {state().count, state().injected, state().calls, state().open};
  }

  enum class Verdict { kCall, kFail, kNothing };

  // The names and modes among a call's arguments, joined by spaces.
  template <class... A>
  static std::string describe_args(A... args) {
    std::string out;
    auto add = [&out](auto arg) {
      if constexpr (std::is_same_v<decltype(arg), const char*>) {
        if (!out.empty()) out += ' ';
        out += arg != nullptr ? arg : "(null)";
      }
    };
    (add(args), ...);
    return out;
  }

  static Verdict decide(const char* entry, std::string what, std::size_t* index) {
    std::lock_guard<SpinLock> lock(state().lock);
    State& s = state();
    *index = s.calls.size();
    FileCall call;
    call.name = entry;
    call.what = std::move(what);
    s.calls.push_back(std::move(call));
    ++s.count;
    if (s.dead) return Verdict::kNothing;
    switch (s.mode) {
      case Mode::kCount:
        return Verdict::kCall;
      case Mode::kFailOne:
        if (s.count != s.nth) return Verdict::kCall;
        s.injected = entry;
        return Verdict::kFail;
      case Mode::kDie:
        if (s.count < s.nth) return Verdict::kCall;
        s.injected = entry;
        s.dead = true;
        return Verdict::kNothing;
      case Mode::kDiskFull:
        if (s.count < s.nth || std::strcmp(entry, "file_write") != 0) return Verdict::kCall;
        if (s.injected.empty()) s.injected = entry;
        return Verdict::kFail;
    }
    return Verdict::kCall;
  }
  // What the call at `index` used and gave; ignored once the record was
  // cleared by an arm() meanwhile.
  static void settle(std::size_t index, std::uintptr_t file, const void* bytes, std::size_t size, bool done) {
    std::lock_guard<SpinLock> lock(state().lock);
    if (index >= state().calls.size()) return;
    FileCall& c = state().calls[index];
    c.file = file;
    if (bytes != nullptr) c.bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
    c.done = done;
  }
  template <class... A>
  static std::uintptr_t stream_of(A... args) {
    std::uintptr_t file = 0;
    auto take = [&file](auto arg) {
      if constexpr (std::is_same_v<decltype(arg), plat::File>) file = reinterpret_cast<std::uintptr_t>(arg);
    };
    (take(args), ...);
    return file;
  }
  template <class R>
  static bool succeeded(const char* name, R result, std::size_t write_size) {
    if constexpr (std::is_pointer_v<R>) {
      return result != nullptr;
    } else if constexpr (std::is_unsigned_v<R>) {
      return std::strcmp(name, "file_write") == 0 ? result == write_size : result != 0;
    } else {
      return result == 0;
    }
  }
  // The bytes and size of a write's arguments (from, bytes, file).
  template <class... A>
  static std::pair<const void*, std::size_t> written(const char* name, A... args) {
    if constexpr (sizeof...(A) == 3) {
      if (std::strcmp(name, "file_write") == 0) {
        const auto tuple = std::make_tuple(args...);
        if constexpr (std::is_same_v<std::decay_t<decltype(std::get<0>(tuple))>, const void*>) {
          return {std::get<0>(tuple), static_cast<std::size_t>(std::get<1>(tuple))};
        }
      }
    }
    return {nullptr, 0};
  }

  static bool skip_syncs() {
    std::lock_guard<SpinLock> lock(state().lock);
    return state().skip_syncs;
  }
  static int code() {
    std::lock_guard<SpinLock> lock(state().lock);
    return state().mode == Mode::kDiskFull ? ENOSPC : state().code;
  }
  static void opened(plat::File f) {
    std::lock_guard<SpinLock> lock(state().lock);
    state().open.insert(f);
  }
  static void closed(plat::File f) {
    std::lock_guard<SpinLock> lock(state().lock);
    state().open.erase(f);
  }

  template <class R>
  static R failure() {
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else if constexpr (std::is_unsigned_v<R>) {
      return 0;
    } else {
      return -1;
    }
  }

  template <auto Member, const char* Name,
            typename F = std::remove_reference_t<decltype(std::declval<plat::Syscalls&>().*Member)>>
  struct Wrap;
  template <auto Member, const char* Name, typename R, typename... A>
  struct Wrap<Member, Name, R (*)(A...)> {
    static R call(A... args) {
      std::size_t index = 0;
      const Verdict v = decide(Name, describe_args(args...), &index);
      const std::uintptr_t file = stream_of(args...);
      const auto [bytes, size] = written(Name, args...);
      settle(index, file, bytes, size, false);
      if (v == Verdict::kFail) {
        // A failed fclose has still let go of the stream.
        if constexpr (sizeof...(A) == 1 && (std::is_same_v<A, plat::File> && ...)) {
          if (std::strcmp(Name, "file_close") == 0) {
            (real().*Member)(args...);
            (closed(args), ...);
          }
        }
        errno = code();
        return failure<R>();
      }
      if (skip_syncs() && starts_with(Name, "dir_sync")) {
        settle(index, file, bytes, size, v == Verdict::kCall);
        return 0;
      }
      if constexpr (sizeof...(A) == 1 && (std::is_same_v<A, plat::File> && ...)) {
        if (skip_syncs() && std::strcmp(Name, "file_sync") == 0) {
          settle(index, file, bytes, size, v == Verdict::kCall);
          return 0;
        }
      }
      if (v == Verdict::kNothing) {
        errno = EIO;
        return failure<R>();
      }
      const R result = (real().*Member)(args...);
      if constexpr (std::is_same_v<R, plat::File>) {
        if (result != nullptr) opened(result);
        settle(index, reinterpret_cast<std::uintptr_t>(result), nullptr, 0, result != nullptr);
      } else {
        settle(index, file, bytes, size, succeeded(Name, result, size));
      }
      if constexpr (sizeof...(A) == 1 && (std::is_same_v<A, plat::File> && ...)) {
        if (std::strcmp(Name, "file_close") == 0) (closed(args), ...);
      }
      return result;
    }
  };

#define PLC_FILE_ENTRY_NAME(name) static constexpr char name_##name[] = #name;
  PLAT_SYSCALL_ENTRIES(PLC_FILE_ENTRY_NAME)
#undef PLC_FILE_ENTRY_NAME

  static constexpr bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
      if (*text != *prefix) return false;
    }
    return true;
  }
  template <auto Member, const char* Name>
  static void wrap_if_file_entry(plat::Syscalls& live) {
    if constexpr (starts_with(Name, "file_") || starts_with(Name, "dir_")) {
      live.*Member = &Wrap<Member, Name>::call;
    }
  }

  void install() {
    plat::Syscalls& live = plat::syscalls();
#define PLC_WRAP_FILE_ENTRY(name) wrap_if_file_entry<&plat::Syscalls::name, name_##name>(live);
    PLAT_SYSCALL_ENTRIES(PLC_WRAP_FILE_ENTRY)
#undef PLC_WRAP_FILE_ENTRY
  }

  plat::Syscalls saved_;
};

}  // namespace plctest
