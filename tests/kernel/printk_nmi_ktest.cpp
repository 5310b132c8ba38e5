/*
 * NMI-safe printing as the kernel is built: the buffers are real per-CPU
 * data reached through the processor's own per-CPU segment, and their flush
 * goes into the live ring.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "../../kernel/printk/internal.h"

/* Texts of the records stored since `from`, joined with '|'. */
static void records_since(u64 from, char *out, size_t size)
{
	unsigned long flags;
	size_t used = 0;

	out[0] = '\0';
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	u64 seq = log_first_seq;
	u32 idx = log_first_idx;
	for (; seq < log_next_seq; seq++, idx = log_next(idx)) {
		if (seq < from)
			continue;
		const struct printk_log *msg = log_from_idx(idx);
		used += scnprintf(out + used, size - used, "%.*s|", (int)msg->text_len,
				  log_text(msg));
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

static void nmi_printk_waits_for_flush(struct ktest *t)
{
	char got[256];
	u64 before = log_next_seq;
	unsigned long flags;

	/*
	 * The interrupt work the NMI queues would flush on its own as soon as
	 * interrupts allow: keep them off until the flush here.
	 */
	local_irq_save(flags);
	printk_nmi_enter();
	printk("ktest nmi %d\n", 42);
	printk("ktest nmi tail");
	printk_nmi_exit();
	records_since(before, got, sizeof(got));
	KTEST_EXPECT(t, !strstr(got, "ktest nmi"));

	printk_nmi_flush();
	local_irq_restore(flags);
	records_since(before, got, sizeof(got));
	KTEST_EXPECT(t, strstr(got, "ktest nmi 42|ktest nmi tail|") != nullptr);
	/* emptied by the flush */
	before = log_next_seq;
	printk_nmi_flush();
	KTEST_EXPECT_EQ(t, log_next_seq, before);
}

/* Continuation pieces printed in NMI context join their line without their markers. */
static void nmi_continuation_joins_line(struct ktest *t)
{
	char got[256];
	u64 before = log_next_seq;
	unsigned long flags;

	local_irq_save(flags);
	printk_nmi_enter();
	printk("ktest nmi cont");
	pr_cont(" %d", 1);
	pr_cont(" %d\n", 2);
	pr_cont("ktest nmi next\n");
	printk_nmi_exit();
	printk_nmi_flush();
	local_irq_restore(flags);

	records_since(before, got, sizeof(got));
	KTEST_EXPECT(t, strstr(got, "ktest nmi cont 1 2|ktest nmi next|") != nullptr);
	KTEST_EXPECT(t, !strchr(got, KERN_SOH_ASCII));
}

KTEST_SUITE(printk_nmi, KTEST_CASE(nmi_printk_waits_for_flush), KTEST_CASE(nmi_continuation_joins_line));
