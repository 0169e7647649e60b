// Windows backend of the load generator: threads of this process, at normal
// priority, which compete with the cycle thread as other processes would.
#include <atomic>
#include <exception>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/load_generator.h"

namespace timing {

struct Load::Backend {
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> running{0};
  std::vector<std::thread> threads;
};

namespace {

void spin(const std::atomic<bool>& stopping) {
  volatile unsigned long turns = 0;
  while (!stopping.load(std::memory_order_relaxed)) turns = turns + 1;
}

void churn_memory(const std::atomic<bool>& stopping) {
  constexpr std::size_t kPage = 4096;
  while (!stopping.load(std::memory_order_relaxed)) {
    auto* block = static_cast<volatile unsigned char*>(std::malloc(kChurnBytes));
    if (block == nullptr) {
      spin(stopping);
      return;
    }
    for (std::size_t at = 0; at < kChurnBytes; at += kPage) block[at] = 1;
    std::free(const_cast<unsigned char*>(block));
  }
}

}  // namespace

Load::Load(const LoadSpec& spec) : backend_(new Backend) {
  const long parts = (spec.spinners > 0 ? spec.spinners : 0) + (spec.memory ? 1 : 0);
  for (long i = 0; i < parts; ++i) {
    const bool memory = spec.memory && i == parts - 1;
    Backend* b = backend_;
    b->running.fetch_add(1);  // before the thread runs, so running() counts it at once
    try {
      b->threads.emplace_back([b, memory] {
        memory ? churn_memory(b->stopping) : spin(b->stopping);
        b->running.fetch_sub(1);
      });
    } catch (const std::exception& e) {
      b->running.fetch_sub(1);
      error_ = std::string("cannot start the load: ") + e.what();
      return;
    }
  }
}

Load::~Load() {
  stop();
  delete backend_;
}

std::size_t Load::running() const { return backend_->running.load(); }

void Load::stop() {
  backend_->stopping.store(true);
  for (std::thread& t : backend_->threads) t.join();
  backend_->threads.clear();
}

}  // namespace timing
