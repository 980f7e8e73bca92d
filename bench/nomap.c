/* Preloaded into send to weigh its mapped input against plain reads in one
 * run, with the program as built: built with -DNOMAP, every mapping of a
 * file fails (ENODEV, as for a file that cannot be mapped), so the text is
 * read; built without, it passes each call on, so both variants pay the same
 * for the preload. Anonymous mappings always pass: malloc and the SIGBUS
 * handler's zero page need them. The dynamic loader maps libraries by its
 * own calls, which never come here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmapfn)(void *, size_t, int, int, int, off_t);
static mmapfn real;

/* Looked up at load, not in a call: the SIGBUS handler calls mmap. */
__attribute__((constructor)) static void init(void) { real = (mmapfn)dlsym(RTLD_NEXT, "mmap"); }

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
#ifdef NOMAP
    if (!(flags & MAP_ANONYMOUS)) {
        errno = ENODEV;
        return MAP_FAILED;
    }
#endif
    if (!real) {
        errno = ENOSYS;
        return MAP_FAILED;
    }
    return real(addr, len, prot, flags, fd, off);
}

/* The same function under its other name (off_t is 64 bits here). */
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
    __attribute__((alias("mmap")));
