// plc-modbus-load: Modbus TCP clients on libmodbus polling every table of
// plcctl's map as fast as they can, for the load test and its figures.
//
//   plc-modbus-load HOST PORT SECONDS CLIENTS
//
// Each client connects once and goes round: the discrete inputs (globals),
// the coils, the input registers, the holding register, the discrete
// inputs by debug index. One more client toggles coil 5 (BIT5) all along,
// so the values change while they are read. Every response is checked:
// it must come, and a response of the globals must be one cycle's (the
// application copies IN0..IN13 to OUT0..OUT13 and sets OUT14 to IN14 OR
// IN15 in the same cycle), and the tick must never go back. Prints one
// line of figures; exits 1 when any request failed or any check broke.
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<uint64_t> requests{0}, failed{0}, torn{0};
  std::atomic<uint64_t> writes{0};
};

bool one_cycle(const uint8_t* globals) {  // IN0..IN15, OUT0..OUT14
  for (int n = 0; n < 14; ++n) {
    if (globals[16 + n] != globals[n]) return false;
  }
  return globals[30] == (globals[14] | globals[15]);
}

modbus_t* connect(const char* host, int port) {
  modbus_t* ctx = modbus_new_tcp(host, port);
  if (ctx == nullptr) return nullptr;
  modbus_set_response_timeout(ctx, 5, 0);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "plc-modbus-load: cannot connect: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    return nullptr;
  }
  return ctx;
}

void poll_all(const char* host, int port, Clock::time_point until, Tally& t) {
  modbus_t* ctx = connect(host, port);
  if (ctx == nullptr) {
    ++t.failed;
    return;
  }
  uint8_t bits[128];
  uint16_t regs[32];
  uint32_t last_tick = 0;
  for (unsigned round = 0; Clock::now() < until; ++round) {
    int rc = 0;
    switch (round % 5) {
      case 0:
        rc = modbus_read_input_bits(ctx, 0, 31, bits);
        if (rc == 31 && !one_cycle(bits)) ++t.torn;
        break;
      case 1:
        rc = modbus_read_bits(ctx, 0, 17, bits);
        break;
      case 2:
        rc = modbus_read_input_registers(ctx, 0, 17, regs);
        if (rc == 17) {
          const uint32_t tick = regs[0] | uint32_t{regs[1]} << 16;
          if (tick < last_tick) ++t.torn;
          last_tick = tick;
        }
        break;
      case 3:
        rc = modbus_read_registers(ctx, 0, 1, regs);
        break;
      case 4:
        rc = modbus_read_input_bits(ctx, 1000, 96, bits);
        if (rc == 96 && !one_cycle(bits)) ++t.torn;  // debug indexes 0..30 are the globals
        break;
    }
    ++t.requests;
    if (rc < 0) {
      ++t.failed;
      break;  // the connection is no longer in step
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

void toggle(const char* host, int port, Clock::time_point until, Tally& t) {
  modbus_t* ctx = connect(host, port);
  if (ctx == nullptr) {
    ++t.failed;
    return;
  }
  for (int value = 1; Clock::now() < until; value = !value) {
    ++t.writes;
    if (modbus_write_bit(ctx, 5, value) != 1) {
      ++t.failed;
      break;
    }
  }
  modbus_write_bit(ctx, 105, 0);  // release the force
  modbus_close(ctx);
  modbus_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: plc-modbus-load HOST PORT SECONDS CLIENTS\n");
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const int clients = std::atoi(argv[4]);
  if (port <= 0 || port > 65535 || seconds <= 0 || seconds > 3600 || clients < 1 || clients > 64) {
    std::fprintf(stderr, "plc-modbus-load: PORT 1..65535, SECONDS up to 3600, CLIENTS 1..64\n");
    return 2;
  }
  Tally t;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) threads.emplace_back(poll_all, host, port, until, std::ref(t));
  threads.emplace_back(toggle, host, port, until, std::ref(t));
  for (std::thread& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("plc-modbus-load: %d clients for %.1f s: %llu requests, %.0f requests/s, %llu coil writes, "
              "%llu failed, %llu not of one cycle\n",
              clients, took, static_cast<unsigned long long>(t.requests.load()), t.requests / took,
              static_cast<unsigned long long>(t.writes.load()), static_cast<unsigned long long>(t.failed.load()),
              static_cast<unsigned long long>(t.torn.load()));
  return t.failed == 0 && t.torn == 0 ? 0 : 1;
}
