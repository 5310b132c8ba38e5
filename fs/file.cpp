/*
 * Descriptor tables: allocation of descriptor numbers over a two-level
 * bitmap, growth of the table under RCU, installation, lookup with and
 * without a reference, duplication, close-on-exec, and the copy, sharing
 * and release of whole tables.
 */
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/vmalloc.h>
#include <uapi/varno/resource.h>
#include "internal.h"
#include "fget_inline.h"

/* The largest table, and so the highest open-files limit a process may set. */
extern "C" {
unsigned int sysctl_nr_open = 1024 * 1024;
}

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.full_fds_bits = init_files.full_fds_bits_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

namespace {

struct kmem_cache *files_cachep;

constexpr unsigned int BITS_PER_WORD = 64;

/* Slot arrays and bitmaps: small ones from the object allocator, large or failed ones virtually mapped. */
void *alloc_fdmem(size_t size)
{
	if (size <= 32768) {
		void *data = kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
		if (data)
			return data;
	}
	return vmalloc(size);
}

void free_fdmem(void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

void __free_fdtable(struct fdtable *fdt)
{
	free_fdmem(fdt->fd);
	free_fdmem(fdt->open_fds);
	kfree(fdt);
}

void free_fdtable_rcu(struct callback_head *rcu)
{
	__free_fdtable(container_of(rcu, struct fdtable, rcu));
}

unsigned int bitbit_words(unsigned int nr)
{
	return (nr / BITS_PER_WORD + BITS_PER_WORD - 1) / BITS_PER_WORD;
}

/* A table for descriptor nr: 128 << k slots, capped by nr_open rounded up to a word. */
struct fdtable *alloc_fdtable(unsigned int nr)
{
	unsigned int size = 128;

	while (size <= nr && size < (1U << 31))
		size <<= 1;
	if (size > sysctl_nr_open)
		size = ((sysctl_nr_open - 1) | (BITS_PER_WORD - 1)) + 1;

	struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
	if (!fdt)
		return nullptr;
	fdt->max_fds = size;
	fdt->fd = (struct file **)alloc_fdmem((size_t)size * sizeof(struct file *));
	if (!fdt->fd)
		goto free_fdt;
	{
		size_t bytes = 2 * (size_t)size / 8 + (size_t)bitbit_words(size) * sizeof(long);
		if (bytes < 64)
			bytes = 64;
		char *data = (char *)alloc_fdmem(bytes);
		if (!data)
			goto free_arr;
		fdt->open_fds = (unsigned long *)data;
		data += size / 8;
		fdt->close_on_exec = (unsigned long *)data;
		data += size / 8;
		fdt->full_fds_bits = (unsigned long *)data;
	}
	return fdt;

free_arr:
	free_fdmem(fdt->fd);
free_fdt:
	kfree(fdt);
	return nullptr;
}

/* Copies count slots' worth of the three bitmaps and zeroes the rest of nfdt's. */
void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
	unsigned int cpy = count / 8, set = (nfdt->max_fds - count) / 8;

	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);

	cpy = bitbit_words(count) * sizeof(long);
	set = bitbit_words(nfdt->max_fds) * sizeof(long) - cpy;
	memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
	memset((char *)nfdt->full_fds_bits + cpy, 0, set);
}

void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	size_t cpy = (size_t)ofdt->max_fds * sizeof(struct file *);
	size_t set = (size_t)(nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

/*
 * Grows the table to hold nr; file_lock held, dropped and retaken inside.
 * -12 without memory, -24 when the limit was lowered meanwhile, else 1.
 */
int expand_fdtable(struct files_struct *files, unsigned int nr)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr);

	/* Installers that started before the flag was set store into the old array: let them finish. */
	if (atomic_read(&files->count) > 1)
		synchronize_sched();

	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	if (unlikely(new_fdt->max_fds <= nr)) {
		__free_fdtable(new_fdt);
		return -EMFILE;
	}
	struct fdtable *cur_fdt = files_fdtable(files);
	BUG_ON(nr < cur_fdt->max_fds);
	copy_fdtable(new_fdt, cur_fdt);
	smp_wmb();
	WRITE_ONCE(files->fdt, new_fdt);
	if (cur_fdt != &files->fdtab)
		call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
	smp_wmb();
	return 1;
}

/*
 * Makes the table hold nr; file_lock held. 0: nothing to do, 1: the lock
 * was dropped (grown or waited for another grower), or -12/-24.
 */
int expand_files(struct files_struct *files, unsigned int nr)
{
	int expanded = 0;

repeat:
	struct fdtable *fdt = files_fdtable(files);
	if (nr < fdt->max_fds)
		return expanded;
	if (nr >= sysctl_nr_open)
		return -EMFILE;

	if (unlikely(files->resize_in_progress)) {
		spin_unlock(&files->file_lock);
		expanded = 1;
		wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
		spin_lock(&files->file_lock);
		goto repeat;
	}

	files->resize_in_progress = true;
	expanded = expand_fdtable(files, nr);
	files->resize_in_progress = false;
	wake_up_all(&files->resize_wait);
	return expanded;
}

void __set_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->close_on_exec);
}

void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->open_fds);
	fd /= BITS_PER_WORD;
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	__clear_bit(fd / BITS_PER_WORD, fdt->full_fds_bits);
}

/* Slots in use: up to the last non-empty bitmap word; one word at least. */
unsigned int count_open_files(struct fdtable *fdt)
{
	unsigned int size = fdt->max_fds;
	unsigned int i;

	for (i = size / BITS_PER_WORD; i > 0;) {
		if (fdt->open_fds[--i])
			break;
	}
	i = (i + 1) * BITS_PER_WORD;
	return i;
}

unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->max_fds;
	unsigned int maxbit = maxfd / BITS_PER_WORD;
	unsigned int bitbit = start / BITS_PER_WORD;

	bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_WORD;
	if (bitbit > maxfd)
		return maxfd;
	if (bitbit > start)
		start = bitbit;
	return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_open_fd(fd, fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

unsigned long nofile_limit(void)
{
	return task_rlimit_cur(current, RLIMIT_NOFILE);
}

/* Installs file at fd, closing what was there; file_lock held and the table large enough. */
int do_dup2(struct files_struct *files, struct file *file, unsigned fd, unsigned flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];

	/* A concurrent open reserved the number but has not installed its file yet. */
	if (!tofree && test_bit(fd, fdt->open_fds)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	WRITE_ONCE(fdt->fd[fd], file);
	__set_open_fd(fd, fdt);
	if (flags & FD_CLOEXEC_FLAG)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	spin_unlock(&files->file_lock);

	if (tofree)
		filp_close(tofree, files);
	return (int)fd;
}

void close_files(struct files_struct *files)
{
	/* Nobody else can reach the table any more. */
	struct fdtable *fdt = files->fdt;
	unsigned int i, j = 0;

	for (;;) {
		i = j * BITS_PER_WORD;
		if (i >= fdt->max_fds)
			break;
		unsigned long set = fdt->open_fds[j++];
		while (set) {
			if (set & 1) {
				struct file *file = __atomic_exchange_n(&fdt->fd[i], (struct file *)nullptr, __ATOMIC_SEQ_CST);
				if (file) {
					filp_close(file, files);
				}
			}
			i++;
			set >>= 1;
		}
	}
}

/* Out of line: __fget_light's shared-table case, kept off its in-line fast path. */
noinline struct file *__fget(unsigned int fd, fmode_t mask)
{
	return fget_counted(fd, mask);
}

/*
 * Without a reference when no other task shares the table: nobody can
 * close the descriptor under us then.
 */
unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;

	if (atomic_read(&files->count) == 1)
		return (unsigned long)fcheck_unshared(files, fd, mask);
	struct file *file = __fget(fd, mask);
	if (!file)
		return 0;
	return FDPUT_FPUT | (unsigned long)file;
}

} // namespace

extern "C" {

int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags)
{
	unsigned int fd;
	int error;
	struct fdtable *fdt;

	/* Explicit: expand_files drops and retakes it. */
	spin_lock(&files->file_lock);
repeat:
	fdt = files_fdtable(files);
	fd = start;
	if (fd < files->next_fd)
		fd = files->next_fd;
	if (fd < fdt->max_fds)
		fd = find_next_fd(fdt, fd);

	error = -EMFILE;
	if (fd >= end)
		goto out;

	error = expand_files(files, fd);
	if (error < 0)
		goto out;
	if (error)
		goto repeat;

	if (start <= files->next_fd)
		files->next_fd = fd + 1;

	__set_open_fd(fd, fdt);
	if (flags & FD_CLOEXEC_FLAG)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	error = (int)fd;
	if (fdt->fd[fd] != nullptr) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		fdt->fd[fd] = nullptr;
	}
out:
	spin_unlock(&files->file_lock);
	return error;
}

int get_unused_fd_flags(unsigned flags)
{
	return __alloc_fd(current->files, 0, (unsigned)min(nofile_limit(), (unsigned long)UINT_MAX), flags);
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	SpinLock guard(files->file_lock);
	__put_unused_fd(files, fd);
}

void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
	struct fdtable *fdt;

	rcu_read_lock_sched();
	/*
	 * Tested again inside each new read section: a grower that set the flag
	 * after our wait ended but before the section began does not wait for
	 * us, and would copy the old array without our store.
	 */
	while (unlikely(READ_ONCE(files->resize_in_progress))) {
		rcu_read_unlock_sched();
		wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
		rcu_read_lock_sched();
	}
	/* The grower published the table before clearing the flag. */
	smp_rmb();
	fdt = files_fdtable(files);
	BUG_ON(fdt->fd[fd] != nullptr);
	WRITE_ONCE(fdt->fd[fd], file);
	rcu_read_unlock_sched();
}

void fd_install(unsigned int fd, struct file *file)
{
	__fd_install(current->files, fd, file);
}

int __close_fd(struct files_struct *files, unsigned int fd)
{
	struct file *file;
	struct fdtable *fdt;

	SpinLock guard(files->file_lock);
	fdt = files_fdtable(files);
	if (fd >= fdt->max_fds)
		return -EBADF;
	file = fdt->fd[fd];
	if (!file)
		return -EBADF;
	WRITE_ONCE(fdt->fd[fd], nullptr);
	__clear_close_on_exec(fd, fdt);
	__put_unused_fd(files, fd);
	guard.unlock();
	return filp_close(file, files);
}

void do_close_on_exec(struct files_struct *files)
{
	unsigned i;
	struct fdtable *fdt;

	/* Explicit: dropped around each filp_close. */
	spin_lock(&files->file_lock);
	for (i = 0;; i++) {
		unsigned long set;
		unsigned fd = i * BITS_PER_WORD;
		fdt = files_fdtable(files);
		if (fd >= fdt->max_fds)
			break;
		set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			WRITE_ONCE(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			spin_lock(&files->file_lock);
			/* The table may have grown meanwhile. */
			fdt = files_fdtable(files);
		}
	}
	spin_unlock(&files->file_lock);
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	SpinLock guard(files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (flag)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
}

bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock();
	bool res = test_bit(fd, files_fdtable(files)->close_on_exec);
	rcu_read_unlock();
	return res;
}

int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
	unsigned long limit = nofile_limit();
	if (from >= limit)
		return -EINVAL;
	int err = __alloc_fd(current->files, from, (unsigned)min(limit, (unsigned long)UINT_MAX), flags);
	if (err >= 0) {
		get_file(file);
		fd_install((unsigned)err, file);
	}
	return err;
}

int replace_fd(unsigned fd, struct file *file, unsigned flags)
{
	struct files_struct *files = current->files;

	if (!file)
		return __close_fd(files, fd);
	if (fd >= nofile_limit())
		return -EBADF;

	/* Explicit: do_dup2 releases it. */
	spin_lock(&files->file_lock);
	int err = expand_files(files, fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
	       const void *p)
{
	int res = 0;

	if (!files)
		return 0;
	SpinLock guard(files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	return res;
}

struct file *fget(unsigned int fd)
{
	return fget_counted(fd, FM_PATH);
}

struct file *fget_raw(unsigned int fd)
{
	return fget_counted(fd, 0);
}

unsigned long __fdget(unsigned int fd)
{
	return __fget_light(fd, FM_PATH);
}

unsigned long __fdget_raw(unsigned int fd)
{
	return __fget_light(fd, 0);
}

unsigned long __fdget_pos(unsigned int fd)
{
	unsigned long v = __fdget(fd);
	struct file *file = (struct file *)(v & ~3UL);

	if (file && (file->f_mode & FM_ATOMIC_POS)) {
		if (atomic_long_read(&file->f_count) > 1) {
			v |= FDPUT_POS_UNLOCK;
			mutex_lock(&file->f_pos_lock);
		}
	}
	return v;
}

void __f_unlock_pos(struct file *f)
{
	mutex_unlock(&f->f_pos_lock);
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	struct files_struct *newf;
	struct file **old_fds, **new_fds;
	unsigned int open_files, i;
	struct fdtable *old_fdt, *new_fdt;

	*errorp = -ENOMEM;
	newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		goto out;

	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->full_fds_bits = newf->full_fds_bits_init;
	new_fdt->fd = &newf->fd_array[0];

	/* Explicit: dropped while a larger table is allocated. */
	spin_lock(&oldf->file_lock);
	old_fdt = files_fdtable(oldf);
	open_files = count_open_files(old_fdt);

	/* The span may outgrow the embedded table: grow, and count again after the lock was dropped. */
	while (unlikely(open_files > new_fdt->max_fds)) {
		spin_unlock(&oldf->file_lock);

		if (new_fdt != &newf->fdtab)
			__free_fdtable(new_fdt);

		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		if (unlikely(new_fdt->max_fds < open_files)) {
			__free_fdtable(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}

		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = count_open_files(old_fdt);
	}

	copy_fd_bitmaps(new_fdt, old_fdt, open_files);

	old_fds = old_fdt->fd;
	new_fds = new_fdt->fd;

	for (i = open_files; i != 0; i--) {
		struct file *f = *old_fds++;
		if (f) {
			get_file(f);
		} else {
			/* Reserved by an open in another thread: the copy does not inherit it. */
			__clear_open_fd(open_files - i, new_fdt);
		}
		*new_fds++ = f;
	}
	spin_unlock(&oldf->file_lock);

	memset(new_fds, 0, (size_t)(new_fdt->max_fds - open_files) * sizeof(struct file *));
	WRITE_ONCE(newf->fdt, new_fdt);
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
out:
	return nullptr;
}

struct files_struct *get_files_struct(struct task_struct *task)
{
	task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(task);
	return files;
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		close_files(files);
		struct fdtable *fdt = files->fdt;
		if (fdt != &files->fdtab)
			__free_fdtable(fdt);
		kmem_cache_free(files_cachep, files);
	}
}

void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct files_struct *old = tsk->files;
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;

	if (files) {
		/* task_lock(), at every exit: its uncontended turns in line. */
		rt_spin_lock_inline(&tsk->alloc_lock);
		tsk->files = nullptr;
		rt_spin_unlock_inline(&tsk->alloc_lock);
		put_files_struct(files);
	}
}

/* Fork: CLONE_FILES shares the table, anything else copies it. */
int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	int error = 0;

	if (!oldf)
		return 0;
	if (clone_flags & 0x00000400 /* CLONE_FILES */) {
		atomic_inc(&oldf->count);
		return 0;
	}
	struct files_struct *newf = dup_fd(oldf, &error);
	if (!newf)
		return error;
	tsk->files = newf;
	return 0;
}

int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = current->files;
	int error = 0;

	if ((unshare_flags & 0x00000400 /* CLONE_FILES */) && fd && atomic_read(&fd->count) > 1) {
		*new_fdp = dup_fd(fd, &error);
		if (!*new_fdp)
			return error;
	}
	return 0;
}

int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;
	struct files_struct *copy = nullptr;
	int error = unshare_fd(0x00000400 /* CLONE_FILES */, &copy);

	if (error || !copy) {
		*displaced = nullptr;
		return error;
	}
	*displaced = task->files;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	return 0;
}

struct files_struct *install_files_struct(struct files_struct *new_fd)
{
	task_lock(current);
	struct files_struct *old = current->files;
	current->files = new_fd;
	task_unlock(current);
	return old;
}

void __init files_cache_init(void)
{
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
{
	int err = -EBADF;
	struct file *file;
	struct files_struct *files = current->files;

	if ((flags & ~FD_CLOEXEC_FLAG) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= nofile_limit())
		return -EBADF;

	/* Explicit: do_dup2 releases it. */
	spin_lock(&files->file_lock);
	err = expand_files(files, newfd);
	file = fcheck_files(files, oldfd);
	if (unlikely(!file))
		goto Ebadf;
	if (unlikely(err < 0)) {
		if (err == -EMFILE)
			goto Ebadf;
		goto out_unlock;
	}
	return do_dup2(files, file, newfd, (unsigned)flags);

Ebadf:
	err = -EBADF;
out_unlock:
	spin_unlock(&files->file_lock);
	return err;
}

SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd)
{
	if (unlikely(newfd == oldfd)) {
		struct files_struct *files = current->files;
		long retval = oldfd;

		rcu_read_lock();
		if (!fcheck_files(files, oldfd))
			retval = -EBADF;
		rcu_read_unlock();
		return retval;
	}
	return sys_dup3(oldfd, newfd, 0);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes)
{
	int ret = -EBADF;
	struct file *file = fget_raw(fildes);

	if (file) {
		ret = get_unused_fd_flags(0);
		if (ret >= 0)
			fd_install((unsigned)ret, file);
		else
			fput(file);
	}
	return ret;
}

/* The descriptor is gone whatever the flush said: a close is never restarted. */
SYSCALL_DEFINE1(close, unsigned int, fd)
{
	int retval = __close_fd(current->files, fd);

	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
		     retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}
