/*
 * The ISA DMA channel registry and /proc/dma: the cascade channel taken from
 * start-up on, refusals, double frees, one winner when every processor asks
 * for the same channel at once, and the controllers put back by the resume
 * hook as the emulated 8237s report it.
 */
#include <varno/ktest.h>
#include <asm/dma.h>
#include <asm/io.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include "ktest_log.h"

namespace {

/* The text of /proc/dma, NUL-terminated. */
void read_proc_dma(char *buf, size_t len)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, "dma", O_RDONLY, 0);
	buf[0] = '\0';
	if (IS_ERR(f))
		return;
	int n = kernel_read(f, 0, buf, len - 1);
	buf[n > 0 ? n : 0] = '\0';
	fput(f);
}

bool logged_since(u64 seq, const char *line)
{
	static char text[2048], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, line) != nullptr;
}

void cascade_is_taken_from_start(struct ktest *t)
{
	char text[256];

	KTEST_EXPECT_EQ(t, request_dma(4, "kt-intruder"), -EBUSY);
	read_proc_dma(text, sizeof(text));
	KTEST_EXPECT(t, strstr(text, " 4: cascade\n") != nullptr);
	KTEST_EXPECT(t, !strstr(text, "kt-intruder"));
}

void request_and_free(struct ktest *t)
{
	char text[256];

	static const struct {
		unsigned int ch;
		int ret;
	} refused[] = { { 8, -EINVAL }, { 255, -EINVAL }, { ~0u, -EINVAL } };
	for (const auto &r : refused)
		KTEST_EXPECT_EQ(t, request_dma(r.ch, "kt-bad"), r.ret);

	KTEST_ASSERT(t, request_dma(3, "kt-first") == 0);
	KTEST_EXPECT_EQ(t, request_dma(3, "kt-second"), -EBUSY);
	KTEST_ASSERT(t, request_dma(0, "kt-zero") == 0);
	read_proc_dma(text, sizeof(text));
	/* Channel order, and the first owner stays. */
	KTEST_EXPECT(t, strstr(text, " 0: kt-zero\n 3: kt-first\n 4: cascade\n") != nullptr);
	KTEST_EXPECT(t, !strstr(text, "kt-second"));

	free_dma(3);
	free_dma(0);
	read_proc_dma(text, sizeof(text));
	KTEST_EXPECT_STREQ(t, text, " 4: cascade\n");

	/* A free channel freed again, or one that does not exist: a warning, nothing else. */
	u64 seq = ktest_log::seq_now();
	free_dma(3);
	KTEST_EXPECT(t, logged_since(seq, "Trying to free free DMA3\n"));
	seq = ktest_log::seq_now();
	free_dma(8);
	KTEST_EXPECT(t, logged_since(seq, "Trying to free DMA8\n"));
	KTEST_EXPECT_EQ(t, request_dma(3, "kt-again"), 0);
	free_dma(3);
}

atomic_t winners;

void race_for_channel(void *)
{
	if (!request_dma(5, "kt-race"))
		atomic_inc(&winners);
}

void one_winner_per_channel(struct ktest *t)
{
	atomic_set(&winners, 0);
	on_each_cpu(race_for_channel, nullptr, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&winners), 1);
	free_dma(5);
	KTEST_EXPECT_EQ(t, request_dma(5, "kt-after"), 0);
	free_dma(5);
}

/* The current address of a channel as the controller reports it. */
unsigned int read_address(unsigned int ch)
{
	unsigned int port = ch < 4 ? 2 * ch : 0xC0 + 4 * (ch - 4);
	/* Clear the byte flip-flop so the low byte comes first. */
	outb(0, ch < 4 ? 0x0C : 0xD8);
	unsigned int lo = inb(port);
	return lo | (unsigned int)inb(port) << 8;
}

void resume_resets_the_controllers(struct ktest *t)
{
	static const struct {
		unsigned int ch;
		unsigned int page_port;
	} chans[] = { { 1, 0x83 }, { 2, 0x81 }, { 6, 0x89 } };

	unsigned long flags;
	spin_lock_irqsave(&dma_spin_lock, flags);
	for (const auto &c : chans) {
		unsigned int port = c.ch < 4 ? 2 * c.ch : 0xC0 + 4 * (c.ch - 4);
		outb(0, c.ch < 4 ? 0x0C : 0xD8);
		outb(0x34, port);
		outb(0x12, port);
		outb(0x5a, c.page_port);
	}
	bool programmed = true;
	for (const auto &c : chans)
		programmed &= read_address(c.ch) == 0x1234 && inb(c.page_port) == 0x5a;
	spin_unlock_irqrestore(&dma_spin_lock, flags);
	KTEST_ASSERT(t, programmed);

	i8237A_resume();

	spin_lock_irqsave(&dma_spin_lock, flags);
	for (const auto &c : chans) {
		KTEST_EXPECT_EQ(t, read_address(c.ch), 0u);
		KTEST_EXPECT_EQ(t, inb(c.page_port), 0);
	}
	spin_unlock_irqrestore(&dma_spin_lock, flags);
}

} // namespace

KTEST_SUITE(isa_dma, KTEST_CASE(cascade_is_taken_from_start), KTEST_CASE(request_and_free),
	    KTEST_CASE(one_winner_per_channel), KTEST_CASE(resume_resets_the_controllers));
