/*
 * Descriptor tables: number allocation and growth, installation and
 * lookup, duplication, close-on-exec, fork's copy, and a table shared by
 * threads that allocate, duplicate and close at once.
 */
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <uapi/varno/resource.h>
#include "ktest_fd_files.h"

namespace {

using ktest_fd::Files;

/* Runs the case on a fresh table of its own, put back afterwards. */
class OwnTable {
public:
	explicit OwnTable(struct ktest *t)
	{
		int err = 0;
		old_ = current->files;
		files_ = dup_fd(&empty_, &err);
		KTEST_EXPECT_EQ(t, err == 0 || files_, true);
		if (files_) {
			task_lock(current);
			current->files = files_;
			task_unlock(current);
		}
	}
	~OwnTable()
	{
		if (!files_)
			return;
		task_lock(current);
		current->files = old_;
		task_unlock(current);
		put_files_struct(files_);
	}
	OwnTable(const OwnTable &) = delete;
	OwnTable &operator=(const OwnTable &) = delete;

	bool ok() const { return files_ != nullptr; }
	struct files_struct *files() const { return files_; }
	unsigned int max_fds() const { return files_fdtable(files_)->max_fds; }

private:
	static struct files_struct empty_;
	struct files_struct *old_ = nullptr;
	struct files_struct *files_ = nullptr;
};

struct files_struct OwnTable::empty_ = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(OwnTable::empty_.resize_wait),
	.fdt = &OwnTable::empty_.fdtab,
	.fdtab = { NR_OPEN_DEFAULT, &OwnTable::empty_.fd_array[0], OwnTable::empty_.close_on_exec_init,
		   OwnTable::empty_.open_fds_init, OwnTable::empty_.full_fds_bits_init, {} },
	.file_lock = __SPIN_LOCK_UNLOCKED(OwnTable::empty_.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

/* The current task's open-files limit, restored at the end of the scope. */
class NofileLimit {
public:
	explicit NofileLimit(unsigned long cur) : saved_(current->signal->rlim[RLIMIT_NOFILE].rlim_cur)
	{
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = cur;
	}
	~NofileLimit() { current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved_; }

private:
	unsigned long saved_;
};

/* Installs a new test file at the lowest free number. */
int open_one(Files &files, unsigned flags = 0)
{
	struct file *f = files.make();
	if (!f)
		return -ENOMEM;
	int fd = get_unused_fd_flags(flags);
	if (fd < 0) {
		files.drop(f);
		return fd;
	}
	fd_install((unsigned)fd, f);
	return fd;
}

void lowest_number_and_growth(struct ktest *t)
{
	Files files(t);
	{
		OwnTable table(t);
		KTEST_ASSERT(t, table.ok());
		NofileLimit limit(4096);

		for (int i = 0; i < 64; i++)
			KTEST_EXPECT_EQ(t, open_one(files), i);
		KTEST_EXPECT_EQ(t, table.max_fds(), 64u);

		/* Descriptor 64 grows the table to 128 slots, 128 to 256. */
		KTEST_EXPECT_EQ(t, open_one(files), 64);
		KTEST_EXPECT_EQ(t, table.max_fds(), 128u);
		for (int i = 65; i < 128; i++)
			KTEST_EXPECT_EQ(t, open_one(files), i);
		KTEST_EXPECT_EQ(t, open_one(files), 128);
		KTEST_EXPECT_EQ(t, table.max_fds(), 256u);

		/* A closed number is handed out again first. */
		KTEST_EXPECT_EQ(t, sys_close(3), 0);
		KTEST_EXPECT_EQ(t, sys_close(70), 0);
		KTEST_EXPECT_EQ(t, open_one(files), 3);
		KTEST_EXPECT_EQ(t, open_one(files), 70);
		KTEST_EXPECT_EQ(t, open_one(files), 129);
		KTEST_EXPECT_EQ(t, sys_close(3), 0);
		KTEST_EXPECT_EQ(t, sys_close(3), -EBADF);
		KTEST_EXPECT_EQ(t, sys_close(100000), -EBADF);

		/* Three closes released three files; the table releases the rest with it. */
		KTEST_EXPECT_EQ(t, files.released(), 3);
	}
	KTEST_EXPECT_EQ(t, files.released(), files.made());
}

void limits(struct ktest *t)
{
	Files files(t);
	OwnTable table(t);
	KTEST_ASSERT(t, table.ok());
	unsigned int saved_nr_open = sysctl_nr_open;

	{
		/* The open-files limit bounds allocation and duplication. */
		NofileLimit limit(3);
		KTEST_EXPECT_EQ(t, open_one(files), 0);
		KTEST_EXPECT_EQ(t, open_one(files), 1);
		KTEST_EXPECT_EQ(t, open_one(files), 2);
		KTEST_EXPECT_EQ(t, open_one(files), -EMFILE);
		KTEST_EXPECT_EQ(t, sys_dup2(0, 3), -EBADF);
		KTEST_EXPECT_EQ(t, sys_dup3(0, 3, 0), -EBADF);
		struct file *f = fget_raw(0);
		KTEST_ASSERT(t, f != nullptr);
		KTEST_EXPECT_EQ(t, f_dupfd(3, f, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, f_dupfd(1, f, 0), -EMFILE);
		fput(f);
	}
	{
		/* nr_open 1000: growth for 512 gives 1024 slots, for 1024 it fails. */
		NofileLimit limit(1u << 20);
		sysctl_nr_open = 1000;
		KTEST_EXPECT_EQ(t, sys_dup2(0, 512), 512);
		KTEST_EXPECT_EQ(t, table.max_fds(), 1024u);
		KTEST_EXPECT_EQ(t, sys_dup2(0, 1023), 1023);
		KTEST_EXPECT_EQ(t, sys_dup2(0, 1024), -EBADF);
		struct file *f = fget_raw(0);
		KTEST_ASSERT(t, f != nullptr);
		KTEST_EXPECT_EQ(t, f_dupfd(1024, f, 0), -EMFILE);
		fput(f);
		KTEST_EXPECT_EQ(t, table.max_fds(), 1024u);
		sysctl_nr_open = saved_nr_open;
	}
}

void dup_rules(struct ktest *t)
{
	Files files(t);
	OwnTable table(t);
	KTEST_ASSERT(t, table.ok());
	NofileLimit limit(1024);

	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, open_one(files), i);

	struct {
		const char *what;
		long (*call)();
		long expect;
	} cases[] = {
		{ "dup2 onto itself, open", [] { return sys_dup2(5, 5); }, 5 },
		{ "dup2 onto itself, closed", [] { return sys_dup2(9, 9); }, -EBADF },
		{ "dup3 onto itself", [] { return sys_dup3(5, 5, 0); }, -EINVAL },
		{ "dup3 with a flag other than close-on-exec", [] { return sys_dup3(5, 6, 1); }, -EINVAL },
		{ "dup3 from a closed descriptor", [] { return sys_dup3(9, 6, 0); }, -EBADF },
		{ "dup of a closed descriptor", [] { return sys_dup(9); }, -EBADF },
		{ "dup takes the lowest free number", [] { return sys_dup(2); }, 6 },
		{ "dup3 with close-on-exec", [] { return sys_dup3(1, 20, 0x80000); }, 20 },
		{ "dup2 replaces an open descriptor", [] { return sys_dup2(1, 4); }, 4 },
	};
	for (auto &c : cases) {
		long got = c.call();
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, c.expect);
	}
	KTEST_EXPECT(t, get_close_on_exec(20));
	KTEST_EXPECT(t, !get_close_on_exec(4));
	/* dup2 onto 4 closed the file that was there; 1, 4 and 20 now name one file. */
	KTEST_EXPECT_EQ(t, files.released(), 1);
	struct file *a = fget(1), *b = fget(4), *c = fget(20);
	KTEST_EXPECT(t, a && a == b && b == c);
	fput(a);
	fput(b);
	fput(c);

	/* A number reserved by an open still in progress is busy for dup2. */
	int reserved = get_unused_fd_flags(0);
	KTEST_EXPECT_EQ(t, reserved, 7);
	KTEST_EXPECT_EQ(t, sys_dup2(0, reserved), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_close(reserved), -EBADF);
	put_unused_fd(reserved);
	KTEST_EXPECT_EQ(t, sys_dup2(0, reserved), reserved);
}

void path_only_files(struct ktest *t)
{
	Files files(t);
	OwnTable table(t);
	KTEST_ASSERT(t, table.ok());

	struct file *f = files.make(FM_PATH);
	KTEST_ASSERT(t, f != nullptr);
	int fd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd >= 0);
	fd_install((unsigned)fd, f);

	KTEST_EXPECT(t, fget((unsigned)fd) == nullptr);
	struct fd light = fdget((unsigned)fd);
	KTEST_EXPECT(t, light.file == nullptr);
	struct file *raw = fget_raw((unsigned)fd);
	KTEST_EXPECT(t, raw == f);
	if (raw)
		fput(raw);
	struct fd light_raw = fdget_raw((unsigned)fd);
	KTEST_EXPECT(t, light_raw.file == f);
	/* Nobody shares the table: no reference was taken. */
	KTEST_EXPECT_EQ(t, light_raw.flags, 0u);
	fdput(light_raw);
	KTEST_EXPECT_EQ(t, (int)sys_dup((unsigned)fd), fd + 1);
}

void close_on_exec(struct ktest *t)
{
	Files files(t);
	OwnTable table(t);
	KTEST_ASSERT(t, table.ok());
	NofileLimit limit(1024);

	KTEST_EXPECT_EQ(t, open_one(files), 0);
	KTEST_EXPECT_EQ(t, open_one(files, 0x80000), 1);
	KTEST_EXPECT_EQ(t, open_one(files), 2);
	KTEST_EXPECT_EQ(t, sys_dup3(0, 200, 0x80000), 200);
	set_close_on_exec(2, 1);
	set_close_on_exec(0, 0);
	/* A reserved number with its bit set is not closed, but loses the bit. */
	int reserved = __alloc_fd(table.files(), 3, 1024, 0x80000);
	KTEST_EXPECT_EQ(t, reserved, 3);

	do_close_on_exec(table.files());
	KTEST_EXPECT_EQ(t, files.released(), 2);	/* 1 and 2; 200 shares 0's file */
	struct file *f;
	KTEST_EXPECT(t, (f = fget(0)) != nullptr);
	if (f)
		fput(f);
	KTEST_EXPECT(t, fget(1) == nullptr);
	KTEST_EXPECT(t, fget(2) == nullptr);
	KTEST_EXPECT(t, fget(200) == nullptr);
	KTEST_EXPECT(t, !get_close_on_exec(3));
	KTEST_EXPECT_EQ(t, sys_dup2(0, 3), -EBUSY);
	put_unused_fd(3);
	/* The freed numbers are handed out again, lowest first. */
	KTEST_EXPECT_EQ(t, open_one(files), 1);
}

void fork_copy(struct ktest *t)
{
	Files files(t);
	OwnTable table(t);
	KTEST_ASSERT(t, table.ok());
	NofileLimit limit(4096);

	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, open_one(files), i);
	KTEST_EXPECT_EQ(t, sys_dup2(1, 300), 300);
	int reserved = get_unused_fd_flags(0);
	KTEST_EXPECT_EQ(t, reserved, 3);

	int err = 0;
	struct files_struct *copy = dup_fd(table.files(), &err);
	KTEST_ASSERT(t, copy != nullptr);
	struct fdtable *fdt = files_fdtable(copy);
	KTEST_EXPECT_EQ(t, fdt->max_fds, 512u);
	KTEST_EXPECT(t, fdt->fd[0] && fdt->fd[1] && fdt->fd[2] && fdt->fd[300] == fdt->fd[1]);
	/* The number an open in another thread reserved is not inherited. */
	KTEST_EXPECT(t, !test_bit(3, fdt->open_fds));
	KTEST_EXPECT(t, test_bit(300, fdt->open_fds));
	/* The copy holds its own references: the originals outlive it and the reverse. */
	put_files_struct(copy);
	KTEST_EXPECT_EQ(t, files.released(), 0);
	put_unused_fd((unsigned)reserved);
}

/* Threads sharing one table allocate, duplicate and close at once while it grows. */
struct Shared {
	Files *files;
	struct files_struct *table;
	atomic_t errors;
	atomic_t running;
	struct completion done;
	unsigned int seed;
};

int churn(void *arg)
{
	auto *s = static_cast<Shared *>(arg);
	unsigned int x = s->seed ^ (unsigned int)(unsigned long)current;

	task_lock(current);
	struct files_struct *own = current->files;
	atomic_inc(&s->table->count);
	current->files = s->table;
	task_unlock(current);

	int mine[32];
	int n = 0;
	for (int round = 0; round < 400; round++) {
		x = x * 1103515245 + 12345;
		if (n < 32 && (x >> 16) % 3) {
			int fd = open_one(*s->files);
			if (fd < 0) {
				atomic_inc(&s->errors);
				continue;
			}
			mine[n++] = fd;
			if ((x >> 20) % 4 == 0) {
				long d = sys_dup(fd);
				if (d < 0 || sys_close((unsigned)d) != 0)
					atomic_inc(&s->errors);
			}
		} else if (n) {
			int i = (int)((x >> 8) % (unsigned)n);
			struct file *f = fget((unsigned)mine[i]);
			/* Nobody else closes my numbers: each still names a file. */
			if (!f)
				atomic_inc(&s->errors);
			else
				fput(f);
			if (sys_close((unsigned)mine[i]) != 0)
				atomic_inc(&s->errors);
			mine[i] = mine[--n];
		}
	}
	while (n)
		if (sys_close((unsigned)mine[--n]) != 0)
			atomic_inc(&s->errors);

	task_lock(current);
	current->files = own;
	task_unlock(current);
	put_files_struct(s->table);
	if (atomic_dec_and_test(&s->running))
		complete(&s->done);
	return 0;
}

void shared_table_smp(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs 2 or more processors");
	Files files(t);
	OwnTable table(t);
	KTEST_ASSERT(t, table.ok());
	NofileLimit limit(4096);

	Shared s = { &files, table.files(), ATOMIC_INIT(0), ATOMIC_INIT(0), {}, 7 };
	init_completion(&s.done);
	constexpr int threads = 8;
	atomic_set(&s.running, threads);
	for (int i = 0; i < threads; i++) {
		s.seed = 7 + (unsigned)i * 977;
		struct task_struct *k = kthread_create(churn, &s, "fdchurn/%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
		kthread_bind(k, (unsigned)i % num_online_cpus());
		wake_up_process(k);
	}
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, atomic_read(&s.errors), 0);
	/* Every number came back: the table is empty again. */
	struct fdtable *fdt = files_fdtable(table.files());
	unsigned long used = 0;
	for (unsigned int i = 0; i < fdt->max_fds; i++)
		used += test_bit(i, fdt->open_fds) || fdt->fd[i];
	KTEST_EXPECT_EQ(t, used, 0ul);
	KTEST_EXPECT_EQ(t, files.released(), files.made());
}

} // namespace

KTEST_SUITE(fd_table,
	KTEST_CASE(lowest_number_and_growth),
	KTEST_CASE(limits),
	KTEST_CASE(dup_rules),
	KTEST_CASE(path_only_files),
	KTEST_CASE(close_on_exec),
	KTEST_CASE(fork_copy),
	KTEST_CASE(shared_table_smp));
