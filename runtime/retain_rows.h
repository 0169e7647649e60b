// The retained variables: restored from the newest valid file at start,
// copied into the cycle's image when a save is due. The rows come from
// plc::retained_variables(), in ascending order of their offsets, which
// run contiguously from 0 (each takes its value's width).
#pragma once

namespace plc {

// At start, on the starting thread before the cycle runs: sizes the store
// for the current rows (InitRetain), restores every value the newest valid
// file holds whole, or logs "RETAIN memory invalid - defaults used" at
// level 1 and keeps the defaults, then starts the writer.
void start_retain();

// The cycle: whether this cycle saves. Called before the debugger's step.
bool begin_retain_save();
// The cycle: copies every retained value into this cycle's image and
// hands it to the writer. Nothing when this cycle does not save. Runs on
// the cycle thread after the programs, so no program writes a value while
// it is copied; each value of 2, 4 or 8 bytes is read with one load, and
// longer ones (STRING) word by word.
void finish_retain_save();

// At stop, after the cycle thread has ended: the final image is on the
// disk, the writer has ended and the identity is freed (CleanupRetain).
void stop_retain();

}  // namespace plc
