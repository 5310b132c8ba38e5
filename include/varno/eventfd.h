/*
 * eventfd: a file holding one 64-bit counter. Writes add to it, reads take
 * it (all of it, or one unit in semaphore mode). Kernel users (asynchronous
 * I/O completions, memory-pressure notifications) take a reference on the
 * counter object from a descriptor the program passes in and signal it.
 */
#pragma once
#include <varno/fs.h>
#include <varno/kref.h>
#include <varno/wait.h>

/* Creation flags: semaphore mode, and the open flags of the same values. */
#define EFD_SEMAPHORE   (1 << 0)
#define EFD_CLOEXEC     O_CLOEXEC
#define EFD_NONBLOCK    O_NONBLOCK
#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET   (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

/* The overflow mark: only kernel signalling can bring the counter here. */
#define EVENTFD_OVERFLOW_MARK (~0ULL)

struct eventfd_ctx {
	struct kref kref;
	/* Readers, writers and pollers; its lock also guards count. */
	wait_queue_head_t wqh;
	u64 count;
	unsigned int flags;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct file_operations eventfd_fops;

struct file *eventfd_file_create(unsigned int count, int flags);
/* A reference on the descriptor's file: -EBADF, or -EINVAL when it is not an eventfd. */
struct file *eventfd_fget(int fd);
/* A new reference on the counter object of a descriptor or a file; error pointers as eventfd_fget. */
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
/* Adds n (at most the room left, saturating at the overflow mark); the amount added. Never sleeps for room. */
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
/* A read without the user copy: 0 and *cnt, -EAGAIN (no_wait and nothing there) or -ERESTARTSYS. */
ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
/* For a kernel user with its own entry on wqh: removes it, taking what is there; 0, or -EAGAIN if nothing was. */
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt);

long sys_eventfd2(unsigned int count, int flags);
long sys_eventfd(unsigned int count);
#ifdef __cplusplus
}
#endif
