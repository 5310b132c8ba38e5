/*
 * Open-file references and the lookup of a descriptor number for the length
 * of one system call (struct fd carries the file and what fdput undoes).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/fs.h>

struct path;
struct file_operations;

#ifdef __cplusplus
extern "C" {
#endif
/* Open-file objects. */
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop);
void fput(struct file *file);
void __fput_sync(struct file *file);
void put_filp(struct file *file);
void flush_delayed_fput(void);
long get_nr_files(void);
#ifdef __cplusplus
}
#endif

static inline struct file *get_file(struct file *f)
{
	atomic_long_add(1, &f->f_count);
	return f;
}

/* Descriptor lookups. */
struct fd {
	struct file *file;
	unsigned int flags;
};
#define FDPUT_FPUT		1	/* a reference was taken: fdput drops it */
#define FDPUT_POS_UNLOCK	2	/* the position lock is held: fdput_pos drops it */

#ifdef __cplusplus
extern "C" {
#endif
/* Descriptor numbers of open: reserve, give back unused, install a file in a reserved one. */
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
/* A referenced file, or NULL when the number names none (path-only files refused). */
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
/*
 * A packed lookup: the file with FDPUT_FPUT set when a reference was taken
 * and FDPUT_POS_UNLOCK when the position lock was; below 4, no file.
 * __fdget refuses path-only descriptors, __fdget_raw accepts them,
 * __fdget_pos also takes the position lock when others share the file.
 */
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
#ifdef __cplusplus
}
#endif

static inline void fdput(struct fd f)
{
	if (f.flags & FDPUT_FPUT)
		fput(f.file);
}

static inline struct fd __to_fd(unsigned long v)
{
	return (struct fd){ (struct file *)(v & ~3UL), (unsigned int)(v & 3) };
}

static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }

static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		__f_unlock_pos(f.file);
	fdput(f);
}
