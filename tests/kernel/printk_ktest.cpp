/*
 * The kernel log and the list as the kernel itself is built: records in the
 * live ring read back through the published layout, and the list operations
 * under the kernel's code model.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "../../kernel/printk/internal.h"

/* The newest record of the live ring, copied out under the ring's lock. */
static bool newest_record(struct printk_log *hdr, char *text, size_t size)
{
	unsigned long flags;
	bool found = false;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	if (log_first_seq < log_next_seq) {
		u64 seq = log_first_seq;
		u32 idx = log_first_idx;
		while (seq + 1 < log_next_seq) {
			idx = log_next(idx);
			seq++;
		}
		const struct printk_log *msg = log_from_idx(idx);
		memcpy(hdr, msg, sizeof(*hdr));
		size_t n = min_t(size_t, msg->text_len, size - 1);
		memcpy(text, log_text(msg), n);
		text[n] = '\0';
		found = true;
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return found;
}

static void record_in_live_ring(struct ktest *t)
{
	struct printk_log hdr;
	char text[64];
	u64 before = log_next_seq;

	printk(KERN_INFO "ktest record %d\n", 42);
	KTEST_ASSERT(t, newest_record(&hdr, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, log_next_seq, before + 1);
	KTEST_EXPECT_STREQ(t, text, "ktest record 42");
	KTEST_EXPECT_EQ(t, hdr.level, 6);
	KTEST_EXPECT_EQ(t, hdr.flags, LOG_PREFIX | LOG_NEWLINE);
	KTEST_EXPECT_EQ(t, hdr.len, 16 + 15 + 1);
	KTEST_EXPECT_EQ(t, hdr.facility, 0);
}

static void record_renderings(struct ktest *t)
{
	struct printk_log hdr;
	char text[64];
	char out[128];
	static const char dict[] = "SUBSYSTEM=ktest";

	printk_emit(0, 5, dict, sizeof(dict) - 1, "ktest\tdict");
	KTEST_ASSERT(t, newest_record(&hdr, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, hdr.dict_len, sizeof(dict) - 1);
	size_t n = msg_print_ext_body(out, sizeof(out), dict, sizeof(dict) - 1, text, hdr.text_len);
	out[n] = '\0';
	KTEST_EXPECT_STREQ(t, out, "ktest\\x09dict\n SUBSYSTEM=ktest\n");
}

struct kitem {
	int v;
	list_head node;
};

static void list_view_and_poison(struct ktest *t)
{
	LIST_HEAD(head);
	struct kitem items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
	ListView<kitem, &kitem::node> view(head);

	for (auto &it : items)
		view.push_back(it);
	for (kitem &it : view)
		if (it.v == 1 || it.v == 2)
			decltype(view)::erase(it);
	int sum = 0, count = 0;
	for (kitem &it : view) {
		sum += it.v;
		count++;
	}
	KTEST_EXPECT_EQ(t, count, 2);
	KTEST_EXPECT_EQ(t, sum, 3);
	KTEST_EXPECT_EQ(t, (unsigned long)items[1].node.next, 0xdead000000000100UL);
	KTEST_EXPECT_EQ(t, (unsigned long)items[1].node.prev, 0xdead000000000200UL);
	KTEST_EXPECT(t, view.last() == &items[3]);
}

KTEST_SUITE(printk,
	    KTEST_CASE(record_in_live_ring),
	    KTEST_CASE(record_renderings),
	    KTEST_CASE(list_view_and_poison));
