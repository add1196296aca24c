// Temporary: lets the rest of the library link until the OS layer lands.
// Delete this file when vfs.h's functions are implemented for real.
#include <cstring>

#include "os/vfs.h"

ResultCode os_initialize() { return VEXLOR_OK; }
ResultCode os_shutdown() { return VEXLOR_OK; }
Vfs* vfs_find(const char*) { return nullptr; }
int os_random_seed(int n, char* buf) {
  memset(buf, 0, n > 0 ? n : 0);
  return 0;
}
