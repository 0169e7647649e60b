// A load to measure the cycle timing under: processes that spin at normal
// priority, as a compiler or an HMI beside the controller would keep the
// cores busy, and optionally one that churns memory (maps a block, touches
// every page, unmaps it, again), which adds page faults, zeroing and memory
// traffic. One backend per platform: processes on POSIX, threads of this
// process on Windows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace timing {

struct LoadSpec {
  long spinners = 0;    // processes spinning at normal priority
  bool memory = false;  // plus one process churning memory
};

// "none", "14 spinning processes", "14 spinning processes + memory churn".
std::string describe(const LoadSpec& spec);

// Bytes the memory churn maps, touches and unmaps per pass.
inline constexpr std::size_t kChurnBytes = std::size_t{64} << 20;

// Runs the load from construction to destruction (or stop()). Each process
// is started at normal priority whatever the caller runs at, and dies with
// the caller if that ends without stopping it.
class Load {
 public:
  explicit Load(const LoadSpec& spec);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // False when not every part of the load could be started; error() says why.
  // What did start runs until stop().
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // How many parts of the load are running now (each one's still alive).
  std::size_t running() const;
  // Process ids of the parts (POSIX; empty on Windows).
  const std::vector<long>& ids() const { return ids_; }

  // Ends every part and waits for each to have ended. Idempotent.
  void stop();

 private:
  struct Backend;
  Backend* backend_ = nullptr;
  std::vector<long> ids_;
  std::string error_;
};

}  // namespace timing
