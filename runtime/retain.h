// The retain store's internals that the debugger and tests reach: its file
// names, the cycle's save, and a way back to load state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plc {

inline constexpr char kRetainFile[] = "retain_buffer_file";
inline constexpr char kRetainBackupFile[] = "retain_buffer_file.bak";

// The CRC-32 over a whole file that ends with its own little-endian CRC-32.
inline constexpr std::uint32_t kCrcResidue = 0x2144DF1Cu;

// ---- The cycle's save ------------------------------------------------------
//
// The cycle never touches a file: it copies the retained values into an
// image in memory and hands it to the store's writer thread, which writes,
// flushes and rotates the files. A save due while the writer is still busy
// replaces the image it has not taken yet, so only the newest is written.

// At start, on the starting thread, after the start-up check: closes that
// check's reading handle, sizes the images for the current retained size
// and starts the writer (nothing when nothing is retained).
void start_cycle_saves();
// At stop, after the cycle thread has ended: the last image handed over is
// written and durable when this returns; the writer has ended.
void stop_cycle_saves();

// The cycle's three steps. begin decides, by the save timing, whether this
// cycle saves; copy puts retained bytes at their offset of the data; commit
// hands the image over. copy and commit do nothing in a cycle that does not
// save. No allocation, lock, wait or file call.
bool begin_cycle_save();
void copy_into_cycle_save(std::uint32_t offset, std::uint32_t count, const void* bytes);
void commit_cycle_save();

// For tests: whether every image handed over so far has been written (or
// its write has failed and been reported).
bool cycle_saves_written();

// Called on the writer thread after each save of an image, with the image
// and whether it reached the disk; null for none. For tests.
using SaveObserver = void (*)(const std::uint8_t* image, std::size_t size, bool durable);
void set_save_observer(SaveObserver observer);

// Closes an open retain file, stops the writer, frees the identity and
// forgets the last save, as at load. For tests.
void reset_retain_store();

}  // namespace plc
