/* Built with nothing but pkg-config's flags and linked to the library
 * directly (-lplcapp): the other way a C program can use it. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <plcapp.h>
#include <plcapp_app.h>

int main(void) {
  if (strcmp(PLC_GetVersion(), PLCAPP_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, headers %s\n", PLC_GetVersion(), PLCAPP_VERSION_STRING);
    return 1;
  }
  common_ticktime__ = 2000000;
  _Atomic uint32_t* tick = (_Atomic uint32_t*)&__tick;
  const uint32_t first = atomic_load(tick);
  if (startPLC(0, NULL) != 0) return 1;
  const struct timespec pause = {0, 2000000};
  for (int i = 0; i < 2500 && atomic_load(tick) - first < 5; ++i) nanosleep(&pause, NULL);
  const uint32_t ran = atomic_load(tick) - first;
  stopPLC();
  printf("pkg-config consumer: %s, %u cycles, OUT14 = %d\n", PLC_GetVersion(), (unsigned)ran,
         CONFIG0__OUT14.value);
  return ran >= 5 && CONFIG0__OUT14.value == 0 ? 0 : 1;
}
