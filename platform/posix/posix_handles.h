// What the POSIX backend's handle table shows of itself, for tests: how
// many handles are open, how many slots the table has grown to, and a
// limit a test may set to see creations refused. Nothing in the runtime
// calls these.
#pragma once

#include <cstddef>

namespace plat::posix {

std::size_t open_handles();  // created and not yet closed
std::size_t handle_slots();  // slots the table holds now (it only grows)
// Refuses creations (kErrorNoSystemResources) while `limit` handles are
// open; 0 restores the table's own bound.
void set_handle_limit(std::size_t limit);

}  // namespace plat::posix
