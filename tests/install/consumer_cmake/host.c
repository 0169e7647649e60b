/* Loads the library the CMake package names, checks that the headers, the
 * package and the library agree on the version, and runs a few cycles. */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <plcapp.h>
#include <plcapp_app.h>

/* Finds every function and variable by name in the loaded library, compares the three version
   strings, then sets a 2 ms cycle, starts the program and watches its tick counter. The exit code
   is 0 only if at least five cycles ran and OUT1 ended at 1, and each earlier failure returns 1. */
int main(void) {
  void* lib = dlopen(PLCAPP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", PLCAPP_LIBRARY, dlerror());
    return 1;
  }
  const char* (*get_version)(void) = (const char* (*)(void))dlsym(lib, "PLC_GetVersion");
  int32_t (*start)(int32_t, char**) = (int32_t (*)(int32_t, char**))dlsym(lib, "startPLC");
  int32_t (*stop)(void) = (int32_t (*)(void))dlsym(lib, "stopPLC");
  uint64_t* ticktime = dlsym(lib, "common_ticktime__");
  _Atomic uint32_t* tick = dlsym(lib, "__tick");
  PLC_BOOL_CELL* out1 = dlsym(lib, "CONFIG0__OUT1");
  if (!get_version || !start || !stop || !ticktime || !tick || !out1) {
    fprintf(stderr, "a symbol is missing from %s\n", PLCAPP_LIBRARY);
    return 1;
  }
  if (strcmp(get_version(), PLCAPP_VERSION_STRING) != 0 ||
      strcmp(get_version(), PLCAPP_PACKAGE_VERSION) != 0) {
    fprintf(stderr, "versions differ: library %s, headers %s, package %s\n", get_version(),
            PLCAPP_VERSION_STRING, PLCAPP_PACKAGE_VERSION);
    return 1;
  }
  *ticktime = 2000000;
  /* Progress is measured from this reading, so the counter need not start at zero. */
  const uint32_t first = atomic_load(tick);
  if (start(0, NULL) != 0) return 1;
  const struct timespec pause = {0, 2000000};
  /* Gives up after 2500 pauses of 2 ms, about five seconds. The unsigned difference stays right if
     the counter wraps. */
  for (int i = 0; i < 2500 && atomic_load(tick) - first < 5; ++i) nanosleep(&pause, NULL);
  const uint32_t ran = atomic_load(tick) - first;
  stop();
  printf("cmake consumer: %s from %s, %u cycles, OUT1 = %d\n", get_version(), PLCAPP_LIBRARY,
         (unsigned)ran, out1->value);
  return ran >= 5 && out1->value == 1 ? 0 : 1;
}
