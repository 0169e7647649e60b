// The two sampling threads.
#include "host/sampler.h"

#include <chrono>

#include "host/errors.h"

namespace host {

// Turns PLC cycles into calls of deliver on one thread per Sampler. Both factories create the
// object first and give the thread a raw pointer to it for watching stopping_; the join in the
// destructor keeps that pointer valid. The client or binding is captured by reference and must
// outlive the thread. One path waits in next() for the debugger, the other polls the tick and
// reads the cells itself.
std::unique_ptr<Sampler> Sampler::from_debugger(DebugClient& client, Deliver deliver, Fail fail) {
  std::unique_ptr<Sampler> sampler(new Sampler);
  Sampler* self = sampler.get();
  sampler->thread_ = std::thread([self, &client, deliver = std::move(deliver), fail = std::move(fail)] {
    Sample s;
    std::string mismatch;
    for (;;) {
      bool fresh = false;
      if (!client.next(&s, &fresh, &mismatch) || self->stopping_) break;
      if (!mismatch.empty()) {
        fail(mismatch);
        break;
      }
      if (fresh) deliver(s);
    }
  });
  return sampler;
}

bool Sampler::readable_without_debugger(const Variable& v) {
  return v.is_global() && v.type == "BOOL";
}

std::unique_ptr<Sampler> Sampler::from_cells(const PlcBinding& plc, const VariableTable& vars,
                                             const std::vector<const Variable*>& traces,
                                             Deliver deliver, std::string* error) {
  std::vector<std::pair<uint32_t, const PLC_BOOL_CELL*>> cells;
  for (const Variable* v : traces) {
    const auto* cell = plc.symbol_as<const PLC_BOOL_CELL>(v->cell_symbol());
    if (!readable_without_debugger(*v) || cell == nullptr) {
      fail(error, "tracing " + v->name + " needs the library's debugger: " +
                      plc.no_symbol(plc.missing(SymbolGroup::debugger)));
      return nullptr;
    }
    cells.emplace_back(v->index, cell);
  }
  std::unique_ptr<Sampler> sampler(new Sampler);
  Sampler* self = sampler.get();
  const std::size_t count = vars.rows().size();
  sampler->thread_ = std::thread([self, &plc, cells, count, deliver = std::move(deliver)] {
    // The tick current at the start counts as seen, so the first sample comes with the next
    // change.
    uint32_t seen = plc.current_tick();
    while (!self->stopping_) {
      const uint32_t now = plc.current_tick();
      // Testing for a difference, not an order, survives a tick wraparound. If the tick moves from
      // 41 to 44 between two polls, one sample carries 44, and 42 and 43 are skipped.
      if (now != seen) {
        seen = now;
        Sample s;
        s.tick = now;
        // Sized by the whole table because values are looked up by debug index; untraced variables
        // stay nullopt.
        s.values.assign(count, std::nullopt);
        for (const auto& [index, cell] : cells) {
          s.values[index] = std::atomic_ref<const uint8_t>(cell->value).load() ? 1 : 0;
        }
        deliver(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  return sampler;
}

void Sampler::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace host
