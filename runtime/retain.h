// The retain store's internals that the debugger, the rows and tests
// reach. The store is divided into modules:
//   retain_format.h   the file format: a pure encode/decode of an image
//   retain_file.h     the files, the store's lock and the durable write
//   retain_saves.h    the cycle's images and the writer thread
//   retain_rows.h     the retained variables: restored at start, copied
//                     into the cycle's image
//   retain.cpp        the exported calls, and the store's state
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/retain_file.h"
#include "runtime/retain_format.h"
#include "runtime/retain_saves.h"

namespace plc {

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

namespace retain {

// The start's load, under the store's lock from the check to the last
// value read: `visit` gets the checked data and how many of its bytes a
// value may be read from, and returns nothing; false (visit not called)
// when no valid file exists. True without a call when nothing is retained.
using LoadVisitor = void (*)(const std::uint8_t* data, std::uint32_t length, void* context);
bool load_newest(LoadVisitor visit, void* context);

}  // namespace retain

// Closes an open retain file, stops the writer, frees the identity, trusts
// the primary again and forgets the last save, as at load. For tests.
void reset_retain_store();

}  // namespace plc
