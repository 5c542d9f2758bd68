/* Preloaded into this build's compilers (NoluCompilerHugepages.cmake): asks
 * the kernel for transparent huge pages for the large anonymous mappings a
 * compiler makes for its own heap. g++ maps its garbage-collected memory in
 * 2 MiB chunks itself, outside malloc (whose heap the glibc tunable set beside
 * this library covers), and one of our units makes it touch 0.5-2 GB: with 4
 * KiB pages, much of its time goes to page faults and TLB misses. Nothing
 * else changes: every mapping is made as asked, and a refused advice (huge
 * pages off, an old kernel) is ignored. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

static void *raw_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return (void *)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  /* Resolved on first use; a race between threads stores the same value. */
  static mmap_fn next;
  if (!next) {
    next = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
    if (!next) next = raw_mmap;
  }
  void *p = next(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE) && len >= ((size_t)2 << 20)) {
    (void)madvise(p, len, MADV_HUGEPAGE);
  }
  return p;
}
