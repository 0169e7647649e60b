// The cycle's saves: three images of the whole retain file in memory and
// the writer thread that puts them on the disk (retain_file.h).
//
// The cycle never touches a file or the store's lock: it copies the
// retained values into an image and hands it to the writer, which seals
// it and writes it with write_image under the store's lock. A save due
// while the writer is still busy replaces the image it has not taken yet,
// so only the newest is written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plc {

// Called on the writer thread after each save of an image, with the image
// and whether it reached the disk; null for none. For tests.
using SaveObserver = void (*)(const std::uint8_t* image, std::size_t size, bool durable);
void set_save_observer(SaveObserver observer);

// For tests: whether every image handed over so far has been written (or
// its write has failed and been reported).
bool cycle_saves_written();

namespace retain {

// On the starting thread, with no cycle running: sizes the images for
// `header` (its data length and identity, as encode_header wrote it) and
// starts the writer. A start without a stop stops first.
void start_saves(const std::uint8_t* header, std::size_t header_size, std::uint32_t data_length);
// After the cycle thread has ended: the last image handed over is written
// (and durable, unless a call failed) when this returns; the writer has
// ended and the images are freed. Nothing when not started.
void stop_saves();

// The cycle's steps; no allocation, lock, wait or file call.
// Whether images are sized (a save can be taken in this run).
bool saves_running();
// Marks this cycle as saving and gives the data part of its image (the
// data length bytes at the image's data offset), or null when not running.
std::uint8_t* begin_fill();
// The data part of the image being filled, null when this cycle does not save.
std::uint8_t* filling();
std::uint32_t fill_length();
// Hands the filled image to the writer (or writes it, when the writer
// could not start). Nothing when this cycle does not save.
void commit_fill();

}  // namespace retain
}  // namespace plc
