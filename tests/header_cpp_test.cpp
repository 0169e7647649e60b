// The public headers as a C++ host sees them.
#include <cstddef>
#include <type_traits>

#include "plcapp.h"
#ifdef PLC_TEST_APP_HEADER /* the same application compiled from Structured Text */
#include PLC_TEST_APP_HEADER
#else
#include "plcapp_app.h"
#endif

static_assert(sizeof(PLC_BOOL_CELL) == 2);
static_assert(offsetof(PLC_STRING_CELL, flags) == 127);
static_assert(std::is_trivially_copyable_v<INOUTCHK>);
static_assert(std::is_standard_layout_v<PYTHON_GEAR>);
static_assert(offsetof(PYTHON_GEAR, PERIOD) == 4);
static_assert(std::is_same_v<decltype(&AtomicCompareExchange64),
                             int64_t (*)(int64_t*, int64_t, int64_t)>);

int main() {
  INBITINTERFACE instance{};  // a host can allocate an instance itself
  return instance.BIT0.value;
}
