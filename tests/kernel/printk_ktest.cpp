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
#include <varno/slab.h>
#include <varno/syslog.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/lsm_hooks.h>
#include "../../kernel/printk/internal.h"
#include "ktest_user_page.h"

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

/*
 * The syslog read-all action breaks the ring's lock every few records while
 * it counts. Records dropped in such a break must send it back to the start:
 * walking on from its old index reads newer records' bytes as headers. The
 * ring is filled first so that new records push the oldest out; records of
 * uneven lengths make an old index land inside a newer record. The flood
 * runs from a hard interrupt work item queued with interrupts off, so it
 * comes at the call's first lock break.
 */
namespace {
constexpr int flood_records = 64;
const char flood_pad[] = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
			 "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
bool flood_ran;

void flood_log(struct irq_work *)
{
	for (int i = 0; i < flood_records; i++)
		printk(KERN_DEBUG "syslog flood %02d %.*s\n", i, (i * 29) % 140, flood_pad);
	flood_ran = true;
}
} // namespace

static void read_all_restarts_when_records_vanish(struct ktest *t)
{
	constexpr int size = 8192;
	char *buf = (char *)kmalloc(size + 1, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);

	/* A full ring: the flood below must push the oldest records out. */
	u32 fill = log_buf_len / 60 + 64;
	for (u32 i = 0; i < fill; i++)
		printk(KERN_DEBUG "syslog fill %u %.*s\n", i, (int)((i * 37) % 120), flood_pad);

	struct irq_work flood;
	init_irq_work(&flood, flood_log);
	flood.flags = IRQ_WORK_HARD;
	flood_ran = false;

	int ret;
	{
		ktest_user::KernelAccess ka;
		unsigned long flags;

		/*
		 * The call's text buffer then comes from the free object this
		 * leaves: a slab refill would turn interrupts on too early.
		 */
		kfree(kmalloc(1024, GFP_KERNEL));
		local_irq_save(flags);
		KTEST_EXPECT(t, irq_work_queue(&flood));
		ret = do_syslog(SYSLOG_ACTION_READ_ALL, buf, size, SYSLOG_FROM_READER);
		local_irq_restore(flags);
	}
	irq_work_sync(&flood);
	KTEST_EXPECT(t, flood_ran);

	/* The newest records that fit: the buffer is nearly full and ends with the last one. */
	KTEST_EXPECT(t, ret > 0 && ret <= size);
	if (ret > 0 && ret <= size) {
		buf[ret] = '\0';
		KTEST_EXPECT(t, size - ret < 256);
		char *last = strstr(buf, "syslog flood 63 ");
		KTEST_EXPECT(t, last != nullptr);
		if (last)
			KTEST_EXPECT(t, strchr(last, '\n') == buf + ret - 1);
		/* Whole records only, each with its syslog prefix. */
		for (char *line = buf; line < buf + ret; line = strchr(line, '\n') + 1) {
			KTEST_EXPECT(t, line[0] == '<');
			if (!strchr(line, '\n') || line[0] != '<')
				break;
		}
	}
	kfree(buf);
}

/* A security module refuses syslog actions: its answer stands after the capability rules. */
namespace {
int refused_syslog_type = -1;
int syslog_hook_calls;

int refuse_syslog_type(int type)
{
	syslog_hook_calls++;
	return type == refused_syslog_type ? -EACCES : 0;
}

struct security_hook_list syslog_check_hooks[] = {
	LSM_HOOK_INIT(syslog, refuse_syslog_type),
};
} // namespace

static void syslog_asks_security_modules(struct ktest *t)
{
	static bool installed;
	if (!installed) {
		security_add_hooks(syslog_check_hooks, (int)ARRAY_SIZE(syslog_check_hooks));
		installed = true;
	}

	struct {
		const char *what;
		int type, source;
	} cases[] = {
		{ "size buffer", SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER },
		{ "console level", SYSLOG_ACTION_CONSOLE_LEVEL, SYSLOG_FROM_READER },
		{ "/proc/kmsg open", SYSLOG_ACTION_OPEN, SYSLOG_FROM_PROC },
		{ "/proc/kmsg size unread", SYSLOG_ACTION_SIZE_UNREAD, SYSLOG_FROM_PROC },
	};
	for (auto &c : cases) {
		refused_syslog_type = c.type;
		syslog_hook_calls = 0;
		KTEST_CASE_EQ(t, c.what, check_syslog_permissions(c.type, c.source), -EACCES);
		KTEST_CASE_EQ(t, c.what, do_syslog(c.type, nullptr, 0, c.source), -EACCES);
		KTEST_CASE_EQ(t, c.what, syslog_hook_calls, 2);
	}
	/* Other actions pass. */
	refused_syslog_type = SYSLOG_ACTION_CLEAR;
	KTEST_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER),
			(int)log_buf_len);
	refused_syslog_type = -1;
}

KTEST_SUITE(printk,
	    KTEST_CASE(record_in_live_ring),
	    KTEST_CASE(record_renderings),
	    KTEST_CASE(list_view_and_poison),
	    KTEST_CASE(read_all_restarts_when_records_vanish),
	    KTEST_CASE(syslog_asks_security_modules));
