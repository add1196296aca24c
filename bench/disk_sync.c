/* The disk's raw durable-write rate: 4 KiB appended to a fresh file and
 * made durable with fdatasync, repeated, reported as syncs per second.
 * This is the ceiling for any engine's one-row durable transactions on
 * the same device (a rollback-journal commit needs three such syncs).
 *
 *   disk_sync FOLDER [COUNT]     prints "disk_sync: <rate> syncs/s ..."
 *
 * The file is made in FOLDER and removed at the end; a tmpfs folder
 * measures memory, not the disk. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: disk_sync FOLDER [COUNT]\n");
    return 1;
  }
  int count = argc > 2 ? atoi(argv[2]) : 2000;
  if (count <= 0) count = 2000;
  char path[4096];
  snprintf(path, sizeof path, "%s/disk_sync.%ld", argv[1], (long)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  static char block[4096];
  memset(block, 'x', sizeof block);
  /* One untimed sync first so that creating the file is not counted. */
  if (fdatasync(fd) != 0) {
    perror("fdatasync");
    return 1;
  }
  double start = now_seconds();
  for (int i = 0; i < count; i++) {
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block || fdatasync(fd) != 0) {
      perror("write/fdatasync");
      close(fd);
      unlink(path);
      return 1;
    }
  }
  double seconds = now_seconds() - start;
  close(fd);
  unlink(path);
  printf("disk_sync: %.0f syncs/s (%d appends of 4 KiB, each followed by fdatasync, in %.3f s)\n",
         count / seconds, count, seconds);
  return 0;
}
