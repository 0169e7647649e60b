// The program phase: the part of a cycle in which config_run__ runs the
// programs, which read flags bytes and bound-cell pointers without a lock.
//
// A host thread that changes how a variable is forced must not have its
// change overwritten by a program write that was already under way (one
// that tested the flags byte before the change). The cycle marks the
// phase; the host, after changing flags and pointers, calls
// await_program_phase_end() and only then stores the forced value. The
// cycle thread never waits: marking the phase is one atomic increment at
// each end.
#pragma once

namespace plc {

// Cycle thread only: around config_run__.
void program_phase_begin();
void program_phase_end();

// Any other thread: returns once every program phase that may have started
// before this call has ended. Every phase that starts after it sees the
// caller's earlier changes to flags bytes and pointers. Returns at once
// when no phase is running. Never call it from the cycle thread.
void await_program_phase_end();

}  // namespace plc
