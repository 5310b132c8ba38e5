/*
 * Kernel profiling as /proc/profile shows it (the boot has "profile=2":
 * tick profiling, one counter per 4 bytes of text): the step word, hits
 * coalesced per processor and flushed by a read, hits past the text in the
 * last counter, reads from an odd offset, and the two kinds of write.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/profile.h>
#include <varno/rw.h>
#include <varno/init.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/setup.h>

namespace {

struct file *open_profile(int flags)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	return file_open_root(mnt->mnt_root, mnt, "profile", flags, 0);
}

/* Bytes of the file at pos, read with the kernel as the user-space limit. */
ssize_t pread_kernel(struct file *f, void *buf, size_t n, loff_t pos)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	ssize_t r = f->f_op->read(f, (char __user *)buf, n, &pos);
	set_fs(old);
	return r;
}

ssize_t write_kernel(struct file *f, const void *buf, size_t n)
{
	mm_segment_t old = get_fs();
	loff_t pos = 0;
	set_fs(KERNEL_DS);
	ssize_t r = f->f_op->write(f, (const char __user *)buf, n, &pos);
	set_fs(old);
	return r;
}

u32 counter(struct file *f, unsigned long index)
{
	u32 v = 0;
	pread_kernel(f, &v, sizeof(v), (loff_t)(index + 1) * 4);
	return v;
}

void hits_reach_counters(struct ktest *t)
{
	if (prof_on != CPU_PROFILING || !strstr(saved_command_line, "profile=2 "))
		KTEST_SKIP(t, "needs profile=2");
	struct file *f = open_profile(O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	const unsigned long text_words = ((unsigned long)_etext - (unsigned long)_stext) >> 2;
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, (long long)(text_words + 1) * 4);

	u32 step = 0;
	KTEST_EXPECT_EQ(t, pread_kernel(f, &step, 4, 0), 4);
	KTEST_EXPECT_EQ(t, step, 4u);
	/* From offset 2: the step's upper half, then the first counter's lower half. */
	unsigned char b[4] = { 0xff, 0xff, 0xff, 0xff };
	KTEST_EXPECT_EQ(t, pread_kernel(f, b, 4, 2), 4);
	KTEST_EXPECT(t, b[0] == 0 && b[1] == 0);

	/* Hits are coalesced per processor and flushed by the read; more than the hash holds too. */
	static const struct {
		unsigned long index;
		unsigned int hits;
	} cases[] = { { 100, 1000 }, { 101, 1 }, { 5000, 7 } };
	u32 before[3];
	for (int i = 0; i < 3; i++)
		before[i] = counter(f, cases[i].index);
	for (int i = 0; i < 3; i++)
		for (unsigned int n = 0; n < cases[i].hits; n++)
			profile_hits(CPU_PROFILING, (void *)(_stext + cases[i].index * 4 + 1), 1);
	for (unsigned long i = 0; i < 600; i++)
		profile_hits(CPU_PROFILING, (void *)(_stext + (10000 + i) * 4), 1);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, counter(f, cases[i].index) - before[i] >= cases[i].hits);
	KTEST_EXPECT(t, counter(f, 10000) >= 1 && counter(f, 10599) >= 1);
	/* An address past the text counts in the last counter; other kinds of hit do not count. */
	const u32 last = counter(f, text_words - 1);
	profile_hits(CPU_PROFILING, (void *)(_etext + 4096), 3);
	profile_hits(SCHED_PROFILING, (void *)(_stext + 400), 50);
	KTEST_EXPECT(t, counter(f, text_words - 1) - last >= 3);
	KTEST_EXPECT(t, counter(f, 100) - before[0] < 1050);

	/* A 4-byte write asks for a timer multiplier: refused, nothing cleared. */
	u32 mult = 2;
	KTEST_EXPECT_EQ(t, write_kernel(f, &mult, 4), -EINVAL);
	KTEST_EXPECT(t, counter(f, 100) >= 1000);
	/* Any other write clears every counter. */
	KTEST_EXPECT_EQ(t, write_kernel(f, "x", 1), 1);
	KTEST_EXPECT_EQ(t, counter(f, 100), 0u);
	KTEST_EXPECT_EQ(t, counter(f, 5000), 0u);
	fput(f);
}

/*
 * The boot has "profile=40": a shift wider than the text (and than the
 * 32-bit step word) is taken as 31, which leaves one counter for every hit.
 */
void wide_shift_keeps_one_counter(struct ktest *t)
{
	if (prof_on != CPU_PROFILING || !strstr(saved_command_line, "profile=40 "))
		KTEST_SKIP(t, "needs profile=40");
	struct file *f = open_profile(O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 8LL);
	u32 step = 0;
	KTEST_EXPECT_EQ(t, pread_kernel(f, &step, 4, 0), 4);
	KTEST_EXPECT_EQ(t, step, 1u << 31);
	const u32 before = counter(f, 0);
	profile_hits(CPU_PROFILING, (void *)(_stext + 100), 5);
	profile_hits(CPU_PROFILING, (void *)(_etext + 4096), 2);
	KTEST_EXPECT(t, counter(f, 0) - before >= 7);
	/* Nothing past the one counter. */
	u32 past = 0xdead;
	KTEST_EXPECT_EQ(t, pread_kernel(f, &past, 4, 8), 0);
	KTEST_EXPECT_EQ(t, past, 0xdeadu);
	fput(f);
}

} // namespace

KTEST_SUITE(proc_profile, KTEST_CASE(hits_reach_counters), KTEST_CASE(wide_shift_keeps_one_counter));
