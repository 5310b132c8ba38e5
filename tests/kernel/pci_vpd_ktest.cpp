/*
 * Vital Product Data on made-up functions whose VPD capability is backed
 * by a memory of our own: the flag handshake moves words in and out, the
 * size comes from the content's end tag, malformed contents and a memory
 * that never answers make every access fail instead of reading garbage,
 * the fix-up of listed devices keeps every access off their memory, a
 * preempted wait and a second reader during the size walk get the right
 * answer, and functions sharing function 0's memory reach it there.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>

namespace {

constexpr int VPD = 0x40; /* where the capability sits */

/* The serial memory behind one function's VPD capability. */
struct VpdMem {
	u8 mem[1024];
	int f;            /* the function it answers for */
	u32 addr_writes;  /* transactions started */
	int dead_from;    /* addresses from here on never answer; -1: all answer */
	/* Set: the next transaction is finished by this task, woken by the first poll, not at once. */
	struct task_struct *late;
	/* Set: transactions wait, polled, until gate_open. */
	bool gated, gate_open;
	bool pending;
};

/* The transaction the address register asks for, done. */
void vpd_finish(FakeTree *t, VpdMem *m)
{
	int f = m->f;
	u16 addr;
	memcpy(&addr, &t->fn[f].cfg[VPD + PCI_VPD_ADDR], 2);
	unsigned int a = (addr & PCI_VPD_ADDR_MASK) % sizeof(m->mem); /* a small memory: its address lines wrap */
	if (addr & PCI_VPD_ADDR_F) {
		memcpy(&m->mem[a], &t->fn[f].cfg[VPD + PCI_VPD_DATA], 4);
		addr &= static_cast<u16>(~PCI_VPD_ADDR_F);
	} else {
		memcpy(&t->fn[f].cfg[VPD + PCI_VPD_DATA], &m->mem[a], 4);
		addr |= PCI_VPD_ADDR_F;
	}
	memcpy(&t->fn[f].cfg[VPD + PCI_VPD_ADDR], &addr, 2);
}

void vpd_hw(FakeTree *t, int f, int where, int size, u32)
{
	auto *m = static_cast<VpdMem *>(t->hook_data);
	if (f != m->f || where != VPD + PCI_VPD_ADDR || size != 2)
		return;
	m->addr_writes++;
	u16 addr;
	memcpy(&addr, &t->fn[f].cfg[VPD + PCI_VPD_ADDR], 2);
	if (m->dead_from >= 0 && (addr & PCI_VPD_ADDR_MASK) >= static_cast<unsigned int>(m->dead_from))
		return; /* the flag never moves */
	if (m->late || (m->gated && !READ_ONCE(m->gate_open)))
		WRITE_ONCE(m->pending, true);
	else
		vpd_finish(t, m);
}

/* The first poll of a late transaction wakes the task that finishes it; a gated one finishes once open. */
void vpd_poll(FakeTree *t, int f, int where, int size)
{
	auto *m = static_cast<VpdMem *>(t->hook_data);
	if (f != m->f || where != VPD + PCI_VPD_ADDR || size != 2 || !m->pending)
		return;
	if (m->late) {
		wake_up_process(m->late);
		m->late = nullptr;
	} else if (m->gated && READ_ONCE(m->gate_open)) {
		m->pending = false;
		vpd_finish(t, m);
	}
}

/* A two-function device on a root bus, each with the VPD capability; function 0's memory answers. */
struct VpdDev {
	Scan s;
	VpdMem *m;
	int f0 = -1, f1 = -1;
	struct pci_dev *dev0 = nullptr, *dev1 = nullptr;

	VpdDev() : m(static_cast<VpdMem *>(kzalloc(sizeof(VpdMem), GFP_KERNEL))) {}
	~VpdDev()
	{
		if (s.t)
			s.t->on_write = nullptr;
		if (m)
			kfree(m);
	}
	VpdDev(const VpdDev &) = delete;
	VpdDev &operator=(const VpdDev &) = delete;

	void fn(int f)
	{
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, VPD, 1);
		s.t->put(f, VPD, PCI_CAP_ID_VPD, 2);
		s.t->set_wmask(f, VPD + PCI_VPD_ADDR - 2, 0xffff0000);
		s.t->set_wmask(f, VPD + PCI_VPD_DATA, 0xffffffff);
	}
	/* The content, then the device is scanned. */
	bool build(const u8 *content, size_t len, u16 vendor = 0x1b36, u16 device = 0x0030)
	{
		if (!s.t || !m)
			return false;
		f0 = s.t->add(-1, PCI_DEVFN(6, 0), vendor, device, 0x020000 << 8, 0x80);
		f1 = s.t->add(-1, PCI_DEVFN(6, 1), 0x1b36, 0x0031, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		fn(f0);
		fn(f1);
		memcpy(m->mem, content, len);
		m->f = f0;
		m->dead_from = -1;
		s.t->hook_data = m;
		s.t->on_write = vpd_hw;
		if (!s.scan())
			return false;
		dev0 = s.dev(0, PCI_DEVFN(6, 0));
		dev1 = s.dev(0, PCI_DEVFN(6, 1));
		return dev0 && dev1 && dev0->vpd && dev1->vpd;
	}
};

/* An identifier string of 10 bytes, read-only data of 20 (with "PN" and "SN" fields), the end tag. */
const u8 good_vpd[] = {
	0x82, 10, 0, 'V', 'a', 'r', 'n', 'o', ' ', 'N', 'I', 'C', '!',
	0x90, 20, 0, 'P', 'N', 3, '1', '2', '3', 'S', 'N', 4, 'A', 'B', 'C', 'D', 'R', 'V', 4, 0, 0, 0, 0,
	0x78,
};

void reads_by_words(struct ktest *t)
{
	VpdDev v;
	KTEST_ASSERT(t, v.build(good_vpd, sizeof(good_vpd)));
	u8 buf[64];
	memset(buf, 0xee, sizeof(buf));
	u32 before = v.m->addr_writes;
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 6, 3, buf), 3);
	/* The size is settled by the first access: just past the end tag. */
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 0, sizeof(buf), buf), 37);
	KTEST_EXPECT_EQ(t, memcmp(buf, good_vpd, 37), 0);
	memset(buf, 0xee, sizeof(buf));
	before = v.m->addr_writes;
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 6, 3, buf), 3);
	KTEST_EXPECT_EQ(t, v.m->addr_writes - before, 2u); /* words at 4 and 8 */
	KTEST_EXPECT_EQ(t, memcmp(buf, good_vpd + 6, 3), 0);
	KTEST_EXPECT_EQ(t, buf[3], 0xee);
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 40, 4, buf), 0);
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, -1, 4, buf), -EINVAL);
	/* A function sharing function 0's memory reads it there. */
	pci_vpd_release(v.dev1);
	v.dev1->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
	KTEST_ASSERT(t, pci_vpd_init(v.dev1) == 0);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev1, 0, 13, buf), 13);
	KTEST_EXPECT_EQ(t, memcmp(buf, good_vpd, 13), 0);
	KTEST_EXPECT_EQ(t, pci_set_vpd_size(v.dev1, 20), 0);
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 0, sizeof(buf), buf), 20);
}

void writes_by_words(struct ktest *t)
{
	VpdDev v;
	KTEST_ASSERT(t, v.build(good_vpd, sizeof(good_vpd)));
	struct Case {
		const char *name;
		loff_t pos;
		size_t count;
		ssize_t want;
	};
	static const Case cases[] = {
		{"one word", 28, 4, 4},
		{"two words", 16, 8, 8},
		{"six bytes", 16, 6, -EINVAL},
		{"unaligned", 18, 4, -EINVAL},
		{"past the end", 36, 4, -EINVAL},
		{"negative", -4, 4, -EINVAL},
	};
	const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (const Case &c : cases) {
		u8 before[sizeof(v.m->mem)];
		memcpy(before, v.m->mem, sizeof(before));
		KTEST_CASE_EQ(t, c.name, pci_write_vpd(v.dev0, c.pos, c.count, data), c.want);
		if (c.want > 0)
			KTEST_CASE_EQ(t, c.name, memcmp(&v.m->mem[c.pos], data, c.count), 0);
		else
			KTEST_CASE_EQ(t, c.name, memcmp(before, v.m->mem, sizeof(before)), 0);
	}
	struct Size {
		const char *name;
		size_t len;
		int want;
	};
	static const Size sizes[] = {{"size 0", 0, -EIO}, {"size past the address range", 40000, -EIO},
				     {"size 256", 256, 0}};
	for (const Size &c : sizes)
		KTEST_CASE_EQ(t, c.name, pci_set_vpd_size(v.dev0, c.len), c.want);
	u8 buf[8];
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 200, 8, buf), 8);
}

/* Contents a broken card may hold: every access fails afterwards, nothing reads past them. */
void malformed_contents(struct ktest *t)
{
	struct Case {
		const char *name;
		u8 content[8];
		size_t len;
		int dead_from;
	};
	static const Case cases[] = {
		{"no end tag", {0x82, 2, 0, 'a', 'b'}, 5, -1},
		{"unexpected short tag", {0x82, 1, 0, 'a', 0x08, 0x78}, 6, -1},
		{"unexpected large tag", {0x82, 1, 0, 'a', 0x85, 1, 0, 'b'}, 8, -1},
		{"large tag size unreadable", {0x82, 0, 0, 0x90}, 4, 4},
		{"no answer at all", {0x78}, 1, 0},
	};
	for (const Case &c : cases) {
		VpdDev v;
		KTEST_ASSERT(t, v.build(c.content, c.len));
		v.m->dead_from = c.dead_from;
		u8 buf[16];
		KTEST_CASE_EQ(t, c.name, pci_read_vpd(v.dev0, 0, sizeof(buf), buf), -EIO);
		KTEST_CASE_EQ(t, c.name, pci_write_vpd(v.dev0, 0, 4, buf), -EIO);
		/* No further transactions once the size is known to be 0. */
		u32 before = v.m->addr_writes;
		KTEST_CASE_EQ(t, c.name, pci_read_vpd(v.dev0, 0, 4, buf), -EIO);
		KTEST_CASE_EQ(t, c.name, v.m->addr_writes, before);
	}
	/* A function without the capability. */
	VpdDev v;
	KTEST_ASSERT(t, v.build(good_vpd, sizeof(good_vpd)));
	pci_vpd_release(v.dev1);
	u8 buf[4];
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev1, 0, 4, buf), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_write_vpd(v.dev1, 0, 4, buf), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_set_vpd_size(v.dev1, 4), -ENODEV);
}

/*
 * An end tag in the last byte of the address range whose length bits
 * claim 7 more bytes: the size stops at the range, so no access reaches
 * an address with bit 15 set, which would start a write.
 */
void end_tag_at_the_address_limit(struct ktest *t)
{
	VpdDev v;
	/* An identifier string running to the last byte, 32767: the end tag with length 7. */
	const u8 head[] = {0x82, 0xfc, 0x7f};
	KTEST_ASSERT(t, v.build(head, sizeof(head)));
	v.m->mem[sizeof(v.m->mem) - 1] = 0x7f;
	u8 before[sizeof(v.m->mem)];
	memcpy(before, v.m->mem, sizeof(before));
	u8 buf[64];
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 32760, sizeof(buf), buf), 8);
	KTEST_EXPECT_EQ(t, buf[7], 0x7f);
	u32 writes = v.m->addr_writes;
	KTEST_EXPECT_EQ(t, pci_read_vpd(v.dev0, 32768, 4, buf), 0);
	KTEST_EXPECT_EQ(t, pci_write_vpd(v.dev0, 32768, 4, buf), -EINVAL);
	KTEST_EXPECT_EQ(t, v.m->addr_writes, writes);
	KTEST_EXPECT_EQ(t, memcmp(before, v.m->mem, sizeof(before)), 0);
}

/*
 * Devices whose VPD is known to hang or to be unreadable: the fix-up
 * settles their size at 0 with a warning, and no access reaches the
 * hardware, not even the walk for the size.
 */
void blacklisted_devices(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		bool disabled;
	};
	static const Case cases[] = {
		{"LSI 002f", 0x1000, 0x002f, true},
		{"QLogic 2261", 0x1077, 0x2261, true},
		{"any Attansic", 0x1969, 0x1234, true},
		{"a device not listed", 0x1000, 0x0030, false},
	};
	for (const Case &c : cases) {
		VpdDev v;
		KTEST_ASSERT(t, v.build(good_vpd, sizeof(good_vpd), c.vendor, c.device));
		u64 seq = ktest_log::seq_now();
		pci_fixup_device(pci_fixup_final, v.dev0);
		static char text[2048], dict[64];
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, strstr(text, "[Firmware Bug]: disabling VPD access") != nullptr, c.disabled);
		u32 before = v.m->addr_writes;
		u8 buf[64];
		KTEST_CASE_EQ(t, c.name, pci_read_vpd(v.dev0, 0, sizeof(buf), buf), c.disabled ? -EIO : 37);
		KTEST_CASE_EQ(t, c.name, pci_write_vpd(v.dev0, 0, 4, buf), c.disabled ? -EIO : 4);
		KTEST_CASE_EQ(t, c.name, v.m->addr_writes == before, c.disabled);
	}
}

struct FirstReader {
	VpdDev *v;
	u8 buf[64];
	ssize_t ret;
	struct completion done;
};

int first_reader_fn(void *arg)
{
	auto *r = static_cast<FirstReader *>(arg);
	r->ret = pci_read_vpd(r->v->dev0, 0, sizeof(r->buf), r->buf);
	complete(&r->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

struct LateFinish {
	VpdDev *v;
	struct completion done;
};

/*
 * Keeps the reader off its processor for longer than the wait's limit,
 * the transaction finishing meanwhile. Woken by the first poll, it first
 * waits for the next tick: the reader is then asleep between two polls,
 * past its look at the time (its short sleeps end on ticks too).
 */
int late_finish_fn(void *arg)
{
	auto *l = static_cast<LateFinish *>(arg);
	schedule_timeout_uninterruptible(1);
	mdelay(80);
	l->v->m->pending = false;
	vpd_finish(l->v->s.t, l->v->m);
	complete(&l->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/*
 * The waiting task is preempted past the wait's limit after a poll that
 * found the word not there yet; the hardware finished meanwhile, so the
 * next look at the flag finds it done: no time-out.
 */
void preempted_wait_finds_the_word(struct ktest *t)
{
	VpdDev v;
	KTEST_ASSERT(t, v.build(good_vpd, sizeof(good_vpd)));
	KTEST_ASSERT(t, pci_set_vpd_size(v.dev0, 64) == 0); /* no content walk first */
	LateFinish l;
	l.v = &v;
	init_completion(&l.done);
	FirstReader r;
	r.v = &v;
	r.ret = 1;
	init_completion(&r.done);
	struct task_struct *tsk = kthread_create(late_finish_fn, &l, "vpd_late");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	struct task_struct *reader = kthread_create(first_reader_fn, &r, "vpd_reader");
	KTEST_ASSERT(t, !IS_ERR(reader));
	/* Above the reader and on its processor: it runs as soon as the poll wakes it. */
	struct sched_param sp = {10};
	sched_setscheduler_nocheck(tsk, SCHED_FIFO, &sp);
	kthread_bind(tsk, 0);
	kthread_bind(reader, 0);
	v.m->late = tsk;
	v.s.t->on_read = vpd_poll;
	wake_up_process(reader);
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, r.ret, 64);
	KTEST_EXPECT_EQ(t, memcmp(r.buf, good_vpd, sizeof(good_vpd)), 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&l.done, 5 * HZ) != 0);
	v.s.t->on_read = nullptr;
	if (v.m->late) /* never woken */
		wake_up_process(tsk);
	kthread_stop(tsk);
	kthread_stop(reader);
}

/*
 * A second reader arrives while the first one is still walking the
 * content for its size: it waits for the size instead of reading with
 * the 32 KiB limit, and gets the content and nothing past its end. It
 * runs above the first, so it would take the lock between two of the
 * walk's reads.
 */
void second_reader_waits_for_the_size(struct ktest *t)
{
	VpdDev v;
	KTEST_ASSERT(t, v.build(good_vpd, sizeof(good_vpd)));
	v.m->gated = true;
	v.s.t->on_read = vpd_poll;
	FirstReader r[2];
	struct task_struct *tsk[2];
	for (int i = 0; i < 2; i++) {
		r[i].v = &v;
		r[i].ret = 1;
		init_completion(&r[i].done);
		tsk[i] = kthread_create(first_reader_fn, &r[i], "vpd_reader%d", i);
		KTEST_ASSERT(t, !IS_ERR(tsk[i]));
	}
	struct sched_param sp = {10};
	sched_setscheduler_nocheck(tsk[1], SCHED_FIFO, &sp);
	wake_up_process(tsk[0]);
	/* The walk's first word is asked for and held: well inside the wait's 50 ms. */
	for (int i = 0; i < 20 && !READ_ONCE(v.m->pending); i++)
		msleep(1);
	KTEST_EXPECT(t, READ_ONCE(v.m->pending));
	wake_up_process(tsk[1]);
	for (int i = 0; i < 20 && READ_ONCE(tsk[1]->state) == TASK_RUNNING; i++)
		msleep(1);
	WRITE_ONCE(v.m->gate_open, true);
	for (int i = 0; i < 2; i++) {
		KTEST_CASE_EQ(t, i ? "second" : "first", wait_for_completion_timeout(&r[i].done, 5 * HZ) != 0, true);
		KTEST_CASE_EQ(t, i ? "second" : "first", r[i].ret, static_cast<ssize_t>(sizeof(good_vpd)));
		KTEST_CASE_EQ(t, i ? "second" : "first", memcmp(r[i].buf, good_vpd, sizeof(good_vpd)), 0);
	}
	v.s.t->on_read = nullptr;
	for (int i = 0; i < 2; i++)
		kthread_stop(tsk[i]);
}

/* Finding tags and fields in an image a driver read. */
void tags_and_keywords(struct ktest *t)
{
	struct Case {
		const char *name;
		unsigned int off, len;
		u8 tag;
		int want;
	};
	static const Case cases[] = {
		{"identifier string", 0, sizeof(good_vpd), 0x82, 0},
		{"read-only data", 0, sizeof(good_vpd), 0x90, 13},
		{"the end tag itself", 0, sizeof(good_vpd), 0x78, 36},
		{"read-write data: none before the end", 0, sizeof(good_vpd), 0x91, -ENOENT},
		{"a large tag cut by the length", 0, 15, 0x90, -ENOENT},
		{"from an offset", 13, sizeof(good_vpd), 0x90, 13},
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name, pci_vpd_find_tag(good_vpd, c.off, c.len, c.tag), c.want);
	struct Kw {
		const char *name;
		unsigned int len;
		const char *kw;
		int want;
	};
	static const Kw kws[] = {
		{"part number", 20, "PN", 16},
		{"serial number", 20, "SN", 22},
		{"checksum field", 20, "RV", 29},
		{"absent keyword", 20, "EC", -ENOENT},
		{"field header cut by the length", 15, "RV", -ENOENT},
	};
	for (const Kw &c : kws)
		KTEST_CASE_EQ(t, c.name, pci_vpd_find_info_keyword(good_vpd, 16, c.len, c.kw), c.want);
}

} // namespace

KTEST_SUITE(pci_vpd,
	KTEST_CASE(reads_by_words),
	KTEST_CASE(writes_by_words),
	KTEST_CASE(malformed_contents),
	KTEST_CASE(end_tag_at_the_address_limit),
	KTEST_CASE(blacklisted_devices),
	KTEST_CASE(preempted_wait_finds_the_word),
	KTEST_CASE(second_reader_waits_for_the_size),
	KTEST_CASE(tags_and_keywords));
