/*
 * Pipe internals: how writes fill and merge into the ring's buffers, the
 * ring keeping its order across a wrap and a resize, the buffers charged to
 * the user and the soft and hard limits, the file->file copy through the
 * task's internal pipe, and no buffer, file or page left behind. The user
 * program tests/user/fd_pipes.c runs as suite uprog_fd_pipes.
 */
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/dcache.h>
#include <varno/stat.h>
#include <varno/kernel.h>
#include <varno/delay.h>
#include <varno/time64.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

/* Both ends of a new anonymous pipe; closed when it goes. */
struct Pipe {
	struct file *f[2] = { nullptr, nullptr };
	int err;

	explicit Pipe(int flags = 0) { err = create_pipe_files(f, flags); }
	~Pipe()
	{
		for (struct file *file : f)
			if (file)
				fput(file);
		flush_delayed_fput();
	}
	struct pipe_inode_info *pipe() const { return get_pipe_info(f[0]); }

	ssize_t write(const void *buf, size_t n)
	{
		loff_t pos = 0;
		return __kernel_write(f[1], static_cast<const char *>(buf), n, &pos);
	}
	ssize_t read(void *buf, size_t n)
	{
		struct kvec v = { buf, n };
		struct iov_iter it;
		struct kiocb kiocb;
		iov_iter_kvec(&it, ITER_KVEC | READ, &v, 1, n);
		init_sync_kiocb(&kiocb, f[0]);
		return f[0]->f_op->read_iter(&kiocb, &it);
	}
	/* Lengths of the occupied buffers in ring order. */
	unsigned int lens(unsigned int *out, unsigned int max) const
	{
		struct pipe_inode_info *p = pipe();
		unsigned int n = 0;
		for (; n < p->nrbufs && n < max; n++)
			out[n] = p->bufs[(p->curbuf + n) & (p->buffers - 1)].len;
		return n;
	}
};

char page_buf[2 * PAGE_SIZE];

void pipe_files_and_inode(struct ktest *t)
{
	struct {
		int flags;
		unsigned int rflags, wflags;
	} cases[] = {
		{ 0, O_RDONLY, O_WRONLY },
		{ O_NONBLOCK, O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK },
		{ O_DIRECT | O_CLOEXEC, O_RDONLY, O_WRONLY | O_DIRECT },
	};
	for (auto &c : cases) {
		Pipe p(c.flags);
		KTEST_ASSERT(t, p.err == 0);
		KTEST_EXPECT_EQ(t, p.f[0]->f_flags, c.rflags);
		KTEST_EXPECT_EQ(t, p.f[1]->f_flags, c.wflags);
		KTEST_EXPECT_EQ(t, p.f[0]->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
		KTEST_EXPECT_EQ(t, p.f[1]->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
		struct pipe_inode_info *pipe = p.pipe();
		KTEST_ASSERT(t, pipe != nullptr && pipe == get_pipe_info(p.f[1]));
		KTEST_EXPECT_EQ(t, pipe->readers, 1u);
		KTEST_EXPECT_EQ(t, pipe->writers, 1u);
		KTEST_EXPECT_EQ(t, pipe->files, 2u);
		struct inode *inode = file_inode(p.f[0]);
		KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFIFO | 0600));
		KTEST_EXPECT(t, inode->i_pipe == pipe);
		KTEST_EXPECT(t, p.f[0]->f_path.dentry == p.f[1]->f_path.dentry);

		char buf[64], want[64];
		char *name = d_path(&p.f[0]->f_path, buf, sizeof(buf));
		KTEST_ASSERT(t, !IS_ERR(name));
		snprintf(want, sizeof(want), "pipe:[%lu]", inode->i_ino);
		KTEST_EXPECT_STREQ(t, name, want);
	}
	/* Only the pipe table makes a pipe. */
	struct file *f = filp_open("/", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, get_pipe_info(f) == nullptr);
	KTEST_EXPECT_EQ(t, pipe_fcntl(f, F_GETPIPE_SZ, 0), (long)-EBADF);
	filp_close(f, nullptr);
}

void writes_fill_and_merge(struct ktest *t)
{
	struct {
		const char *what;
		int flags;
		unsigned int writes[4];
		unsigned int lens[4];
	} cases[] = {
		{ "a sub-page tail merges into the last page", 0, { 10, 4097 }, { 11, 4096 } },
		{ "a whole page never merges", 0, { 10, 4096 }, { 10, 4096 } },
		{ "a tail that does not fit all of it starts a page", 0, { 4000, 200 }, { 4000, 200 } },
		{ "a tail that fills the page exactly", 0, { 4000, 96, 1 }, { 4096, 1 } },
		{ "small writes share one page", 0, { 1, 2, 3 }, { 6 } },
		{ "packets never merge", O_DIRECT, { 10, 20, 4097 }, { 10, 20, 4096, 1 } },
	};
	memset(page_buf, 'm', sizeof(page_buf));
	for (auto &c : cases) {
		Pipe p(c.flags);
		KTEST_ASSERT(t, p.err == 0);
		for (unsigned int w : c.writes)
			if (w)
				KTEST_EXPECT_EQ(t, p.write(page_buf, w), (ssize_t)w);
		unsigned int got[8] = {}, want_n = 0;
		while (want_n < 4 && c.lens[want_n])
			want_n++;
		unsigned int n = p.lens(got, 8);
		if (n != want_n)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u buffers, want %u", c.what, n, want_n);
		for (unsigned int i = 0; i < n && i < want_n; i++)
			if (got[i] != c.lens[i])
				ktest_fail(t, __FILE__, __LINE__, "%s: buffer %u holds %u, want %u", c.what, i,
					   got[i], c.lens[i]);
	}
}

void ring_wraps_and_resizes(struct ktest *t)
{
	Pipe p(O_NONBLOCK);
	KTEST_ASSERT(t, p.err == 0);
	struct pipe_inode_info *pipe = p.pipe();
	KTEST_EXPECT_EQ(t, pipe->buffers, 16u);

	/* Fill 14, drain 12: the next 10 wrap round the end of the ring. */
	for (int i = 0; i < 24; i++) {
		memset(page_buf, 'A' + i, PAGE_SIZE);
		if (i == 14)
			for (int j = 0; j < 12; j++)
				KTEST_EXPECT_EQ(t, p.read(page_buf + PAGE_SIZE, PAGE_SIZE), (ssize_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, p.write(page_buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
	}
	KTEST_EXPECT_EQ(t, pipe->curbuf, 12u);
	KTEST_EXPECT_EQ(t, pipe->nrbufs, 12u);
	KTEST_EXPECT_EQ(t, p.write(page_buf, 1), (ssize_t)1);
	KTEST_EXPECT_EQ(t, pipe->nrbufs, 13u);

	/* Too small for what is held; then big enough: the ring starts at slot 0 in the same order. */
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[0], F_SETPIPE_SZ, 8 * PAGE_SIZE), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[0], F_SETPIPE_SZ, 13 * PAGE_SIZE), (long)(16 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[0], F_SETPIPE_SZ, 17 * PAGE_SIZE), (long)(32 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, pipe->curbuf, 0u);
	KTEST_EXPECT_EQ(t, pipe->buffers, 32u);
	for (int i = 12; i < 24; i++) {
		KTEST_EXPECT_EQ(t, p.read(page_buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, page_buf[0], (char)('A' + i));
		KTEST_EXPECT_EQ(t, page_buf[PAGE_SIZE - 1], (char)('A' + i));
	}
	KTEST_EXPECT_EQ(t, p.read(page_buf, PAGE_SIZE), (ssize_t)1);
	KTEST_EXPECT_EQ(t, p.read(page_buf, PAGE_SIZE), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[0], 1, 0), (long)-EINVAL);
}

/* Credentials without the resource-override and administration capabilities. */
struct Unprivileged {
	struct cred *cred;
	const struct cred *old;

	Unprivileged()
	{
		cred = prepare_creds();
		cap_lower(&cred->cap_effective, CAP_SYS_RESOURCE);
		cap_lower(&cred->cap_effective, CAP_SYS_ADMIN);
		old = override_creds(cred);
	}
	~Unprivileged()
	{
		revert_creds(old);
		put_cred(cred);
	}
};

void user_accounting_and_limits(struct ktest *t)
{
	struct user_struct *user = current_user();
	long base = atomic_long_read(&user->pipe_bufs);
	unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;

	{
		Pipe p;
		KTEST_ASSERT(t, p.err == 0);
		KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base + 16);
		KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[1], F_SETPIPE_SZ, 2 * PAGE_SIZE), (long)(2 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base + 2);
		KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[1], F_GETPIPE_SZ, 0), (long)(2 * PAGE_SIZE));

		/* Over the soft limit: unprivileged pipes get one page, a privileged one all 16. */
		pipe_user_pages_soft = (unsigned long)(base + 2);
		{
			Unprivileged u;
			Pipe small;
			KTEST_ASSERT(t, small.err == 0);
			KTEST_EXPECT_EQ(t, small.pipe()->buffers, 1u);
			KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base + 3);
			/* Growing is refused over the limit; shrinking is not. */
			KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[1], F_SETPIPE_SZ, 4 * PAGE_SIZE), (long)-EPERM);
			KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base + 3);
			KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[1], F_SETPIPE_SZ, PAGE_SIZE), (long)PAGE_SIZE);
			KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base + 2);
		}
		{
			Pipe big;
			KTEST_ASSERT(t, big.err == 0);
			KTEST_EXPECT_EQ(t, big.pipe()->buffers, 16u);
		}
		pipe_user_pages_soft = soft;

		/* Over the hard limit no unprivileged pipe is made at all. */
		pipe_user_pages_hard = (unsigned long)(base + 1);
		{
			Unprivileged u;
			Pipe none;
			KTEST_EXPECT_EQ(t, none.err, -ENFILE);
			KTEST_EXPECT(t, alloc_pipe_info() == nullptr);
			KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base + 1);
		}
		pipe_user_pages_hard = hard;

		/* Limits past the largest signed total still bound nothing: full-size pipes, growing allowed. */
		pipe_user_pages_soft = pipe_user_pages_hard = ~0UL;
		{
			Unprivileged u;
			Pipe full;
			/* Checked without an early return: the limits are put back below. */
			KTEST_EXPECT_EQ(t, full.err, 0);
			if (!full.err) {
				KTEST_EXPECT_EQ(t, full.pipe()->buffers, 16u);
				KTEST_EXPECT_EQ(t, pipe_fcntl(full.f[1], F_SETPIPE_SZ, 32 * PAGE_SIZE),
						(long)(32 * PAGE_SIZE));
			}
		}
		pipe_user_pages_soft = soft;
		pipe_user_pages_hard = hard;
	}
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), base);
}

void max_size_rounding(struct ktest *t)
{
	unsigned int saved = pipe_max_size;
	struct {
		unsigned long value;
		int ret;
		unsigned int stored;
	} cases[] = {
		{ 4095, -EINVAL, 0 },	    { 4096, 0, 4096 },	     { 4097, 0, 8192 },
		{ 65537, 0, 131072 },	    { 1048576, 0, 1048576 }, { 0x80000000UL, -EINVAL, 0 },
	};
	for (auto &c : cases) {
		pipe_max_size = 12345;
		KTEST_EXPECT_EQ(t, pipe_max_size_store(c.value), c.ret);
		KTEST_EXPECT_EQ(t, pipe_max_size, c.ret ? 12345u : c.stored);
	}
	/* A new pipe is no bigger than the maximum for an unprivileged user. */
	pipe_max_size = 8192;
	{
		Unprivileged u;
		Pipe p;
		KTEST_ASSERT(t, p.err == 0);
		KTEST_EXPECT_EQ(t, p.pipe()->buffers, 2u);
		KTEST_EXPECT_EQ(t, pipe_fcntl(p.f[1], F_SETPIPE_SZ, 4 * PAGE_SIZE), (long)-EPERM);
	}
	pipe_max_size = saved;
}

/* A regular file of the root tmpfs with len bytes of a pattern. */
struct file *pattern_file(const char *name, size_t len, char seed)
{
	struct file *f = filp_open(name, O_CREAT | O_RDWR | O_TRUNC, 0600);
	if (IS_ERR(f))
		return f;
	for (size_t done = 0; done < len;) {
		size_t n = min(len - done, sizeof(page_buf));
		for (size_t i = 0; i < n; i++)
			page_buf[i] = (char)(seed + (done + i) % 251);
		loff_t pos = (loff_t)done;
		if (__kernel_write(f, page_buf, n, &pos) != (ssize_t)n)
			break;
		done += n;
	}
	return f;
}

void direct_copy_through_task_pipe(struct ktest *t)
{
	const size_t len = 20 * PAGE_SIZE + 123;
	struct file *in = pattern_file("/fd_pipe_in", len, 5);
	KTEST_ASSERT(t, !IS_ERR(in));
	struct file *out = filp_open("/fd_pipe_out", O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(out));

	loff_t ipos = 100, opos = 7;
	KTEST_EXPECT_EQ(t, do_splice_direct(in, &ipos, out, &opos, len, 0), (long)(len - 100));
	KTEST_EXPECT_EQ(t, ipos, (loff_t)len);
	KTEST_EXPECT_EQ(t, opos, (loff_t)(len - 100 + 7));
	/* The task's pipe stays, empty, for the next copy. */
	KTEST_ASSERT(t, current->splice_pipe != nullptr);
	KTEST_EXPECT_EQ(t, current->splice_pipe->nrbufs, 0u);

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	bool same = true;
	for (size_t done = 100; done < len && same;) {
		char a[256], b[256];
		size_t n = min(len - done, sizeof(a));
		loff_t pa = (loff_t)done, pb = (loff_t)(done - 100 + 7);
		same = vfs_read(in, (char __user *)a, n, &pa) == (ssize_t)n &&
		       vfs_read(out, (char __user *)b, n, &pb) == (ssize_t)n && !memcmp(a, b, n);
		done += n;
	}
	set_fs(old_fs);
	KTEST_EXPECT(t, same);

	/* The errors of the output side and of the input's kind. */
	struct file *ro = filp_open("/fd_pipe_out", O_RDONLY, 0);
	struct file *app = filp_open("/fd_pipe_out", O_WRONLY | O_APPEND, 0);
	KTEST_ASSERT(t, !IS_ERR(ro) && !IS_ERR(app));
	ipos = 0;
	opos = 0;
	KTEST_EXPECT_EQ(t, do_splice_direct(in, &ipos, ro, &opos, 10, 0), (long)-EBADF);
	KTEST_EXPECT_EQ(t, do_splice_direct(in, &ipos, app, &opos, 10, 0), (long)-EINVAL);
	Pipe p;
	KTEST_ASSERT(t, p.err == 0);
	KTEST_EXPECT_EQ(t, do_splice_direct(p.f[0], &ipos, out, &opos, 10, 0), (long)-EINVAL);
	/* At the end of the input nothing moves. */
	ipos = (loff_t)len;
	KTEST_EXPECT_EQ(t, do_splice_direct(in, &ipos, out, &opos, 10, 0), 0L);

	filp_close(ro, nullptr);
	filp_close(app, nullptr);
	filp_close(in, nullptr);
	filp_close(out, nullptr);
	flush_delayed_fput();
}

/* Pipes made, filled, spliced and closed: the buffers, files and pages all come back. */
void nothing_left_behind(struct ktest *t)
{
	struct file *in = pattern_file("/fd_pipe_leak", 5 * PAGE_SIZE, 1);
	KTEST_ASSERT(t, !IS_ERR(in));
	long slots = pipe_buffers_in_use();
	long files = ktest_vfs::settled_nr_files();

	auto body = [&] {
		Pipe a, b(O_NONBLOCK);
		if (a.err || b.err)
			return;
		memset(page_buf, 'x', sizeof(page_buf));
		a.write(page_buf, 3 * PAGE_SIZE + 10);
		loff_t pos = 0;
		do_splice_to(in, &pos, b.pipe(), 4 * PAGE_SIZE, 0);
		/* Half consumed, the rest released with the pipes. */
		b.read(page_buf, PAGE_SIZE + 1);
		a.read(page_buf, 5);
		pipe_fcntl(b.f[0], F_SETPIPE_SZ, 64 * PAGE_SIZE);
	};
	ktest_mm::without_leaks(t, body);
	KTEST_EXPECT_EQ(t, pipe_buffers_in_use(), slots);
	KTEST_EXPECT_EQ(t, ktest_vfs::nr_files_back_to(files), files);
	filp_close(in, nullptr);
	flush_delayed_fput();
}

const char *const pipes_lines[] = {
	"fd_pipes: pipe2 flags",
	"fd_pipes: atomic writes",
	"fd_pipes: packets and bytes available",
	"fd_pipes: non-blocking reads and a sleeping writer",
	"fd_pipes: pipe size",
	"fd_pipes: a grown ring wakes its writer",
	"fd_pipes: broken pipe",
	"fd_pipes: fifos",
	"fd_pipes: splice, tee and vmsplice",
	"fd_pipes: shared pages",
	"fd_pipes: reused slots",
	"fd_pipes: splice errors",
	"fd_pipes: 32-bit calls",
	"fd_pipes: passed",
	nullptr,
};

/*
 * A write stamps the pipe's modification and change times and a read its
 * access time with the file-time clock: a write or read in a later tick of
 * that clock than the stamps must store the new time, however many
 * transfers in the tick before found nothing to store.
 */
void times_follow_transfers(struct ktest *t)
{
	Pipe p;
	KTEST_ASSERT(t, !p.err);
	struct inode *inode = file_inode(p.f[0]);
	char c = 'x';

	for (int round = 0; round < 3; round++) {
		/* Several transfers within one tick, then on into the next. */
		for (int i = 0; i < 4; i++) {
			KTEST_EXPECT_EQ(t, p.write(&c, 1), 1);
			KTEST_EXPECT_EQ(t, p.read(&c, 1), 1);
		}
		const struct timespec64 before = current_time(inode);
		for (int wait = 0; wait < 1000; wait++) {
			struct timespec64 now = current_time(inode);
			if (!timespec64_equal(&now, &before))
				break;
			msleep(1);
		}
		KTEST_EXPECT_EQ(t, p.write(&c, 1), 1);
		KTEST_EXPECT(t, timespec64_compare(&inode->i_mtime, &before) > 0);
		KTEST_EXPECT(t, timespec64_compare(&inode->i_ctime, &before) > 0);
		KTEST_EXPECT_EQ(t, p.read(&c, 1), 1);
		KTEST_EXPECT(t, timespec64_compare(&inode->i_atime, &before) > 0);
	}
}

void fd_pipes_program(struct ktest *t)
{
	long files = ktest_vfs::settled_nr_files();
	long slots = pipe_buffers_in_use();
	ktest_uprog::check_run(t, { "fd_pipes", nullptr, pipes_lines });
	KTEST_EXPECT_EQ(t, ktest_vfs::nr_files_back_to(files), files);
	KTEST_EXPECT_EQ(t, pipe_buffers_in_use(), slots);
}

} // namespace

KTEST_SUITE(fd_pipe, KTEST_CASE(pipe_files_and_inode), KTEST_CASE(writes_fill_and_merge), KTEST_CASE(ring_wraps_and_resizes),
	    KTEST_CASE(user_accounting_and_limits), KTEST_CASE(max_size_rounding),
	    KTEST_CASE(direct_copy_through_task_pipe), KTEST_CASE(times_follow_transfers),
	    KTEST_CASE(nothing_left_behind));
KTEST_SUITE(uprog_fd_pipes, KTEST_CASE(fd_pipes_program));
