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
/* Path-only descriptors refused. */
struct fd __fdget(unsigned int fd);
/* Path-only descriptors accepted. */
struct fd __fdget_raw(unsigned int fd);
/* As __fdget, holding the file's position lock when others share the file. */
struct fd __fdget_pos(unsigned int fd);
/* Reserving a descriptor number, publishing a file at it, or giving it back unused. */
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
#ifdef __cplusplus
}
#endif

static inline void fdput(struct fd f)
{
	if (f.flags & FDPUT_FPUT)
		fput(f.file);
}

static inline struct fd fdget(unsigned int fd) { return __fdget(fd); }
static inline struct fd fdget_raw(unsigned int fd) { return __fdget_raw(fd); }
static inline struct fd fdget_pos(unsigned int fd) { return __fdget_pos(fd); }

static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		mutex_unlock(&f.file->f_pos_lock);
	fdput(f);
}
