// The retain store's internals that tests reach: its file names and a way
// back to load state.
#pragma once

#include <cstdint>

namespace plc {

inline constexpr char kRetainFile[] = "retain_buffer_file";
inline constexpr char kRetainBackupFile[] = "retain_buffer_file.bak";

// The CRC-32 over a whole file that ends with its own little-endian CRC-32.
inline constexpr std::uint32_t kCrcResidue = 0x2144DF1Cu;

// Closes an open retain file, frees the identity and forgets the last
// save, as at load. For tests.
void reset_retain_store();

}  // namespace plc
