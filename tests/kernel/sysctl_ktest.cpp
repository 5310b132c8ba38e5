/*
 * The sysctl handlers (text in and out of variables, bounds, time units,
 * bitmaps, positions), the registration engine (table checks,
 * directories, duplicates, mount points, split tables, links of
 * namespace sets, unregistration waiting for readers) and the core rows
 * whose handlers act on their subsystems (real-time bandwidth, lockup
 * detectors, helper capabilities, commit limits, dropping caches, the
 * low-mapping limit), driven through their files.
 */
#include <varno/ktest.h>
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/jiffies.h>
#include <varno/bitops.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/rw.h>
#include <varno/binfmts.h>
#include <varno/pid_namespace.h>
#include <varno/pid.h>
#include <varno/reboot.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/mman.h>
#include <varno/umh.h>
#include <varno/nmi.h>
#include <varno/hrtimer.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/vmstat.h>
#include <varno/swap.h>
#include <varno/sprintf.h>
#include "ktest_log.h"
#include "ktest_procfs.h"
#include <varno/mount.h>
#include <varno/fs_name_calls.h>
#include <varno/sched/policy.h>
#include <varno/kthread.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/rt.h"
#include "../../kernel/sched/dl.h"
#include "../../kernel/sched/topology.h"
#include "../../kernel/watchdog.h"
#include "ktest_threads.h"

extern "C" {
DECLARE_PER_CPU(struct hrtimer, watchdog_hrtimer);
}

namespace {

/* Runs the row's handler on kernel text as a read or write of its file would. */
struct call_result {
	int ret;
	size_t len;
	loff_t pos;
	char out[64];
};

call_result call_handler(struct ctl_table *row, int write, const char *text, loff_t pos = 0,
			 size_t room = 63)
{
	call_result r = {};
	char buf[64] = {};
	mm_segment_t old_fs = get_fs();

	if (write) {
		r.len = strlen(text);
		memcpy(buf, text, r.len);
	} else {
		r.len = room;
	}
	r.pos = pos;
	set_fs(KERNEL_DS);
	r.ret = row->proc_handler(row, write, buf, &r.len, &r.pos);
	set_fs(old_fs);
	if (!write)
		memcpy(r.out, buf, r.len < sizeof(r.out) - 1 ? r.len : sizeof(r.out) - 1);
	return r;
}

int ival[3];
unsigned long ulval;
int zero = 0, hundred = 100;
unsigned long ul_min = 100;

enum row_kind { INT, UINT, MINMAX, JIFFIES, USERHZ, MS_JIFFIES, ULONG_MIN, ULONG_MS };

struct ctl_table make_row(row_kind kind)
{
	struct ctl_table row = { .procname = "row", .data = ival, .maxlen = sizeof(int), .mode = 0644 };

	switch (kind) {
	case INT: row.proc_handler = proc_dointvec; break;
	case UINT: row.proc_handler = proc_douintvec; break;
	case MINMAX:
		row.proc_handler = proc_dointvec_minmax;
		row.extra1 = &zero;
		row.extra2 = &hundred;
		break;
	case JIFFIES: row.proc_handler = proc_dointvec_jiffies; break;
	case USERHZ: row.proc_handler = proc_dointvec_userhz_jiffies; break;
	case MS_JIFFIES: row.proc_handler = proc_dointvec_ms_jiffies; break;
	case ULONG_MIN:
		row.data = &ulval;
		row.maxlen = sizeof(long);
		row.proc_handler = proc_doulongvec_minmax;
		row.extra1 = &ul_min;
		break;
	case ULONG_MS:
		row.data = &ulval;
		row.maxlen = sizeof(long);
		row.proc_handler = proc_doulongvec_ms_jiffies_minmax;
		break;
	}
	return row;
}

/* Writes to one-element rows: result, bytes consumed and the stored value. */
void handler_writes(struct ktest *t)
{
	static const struct {
		row_kind kind;
		const char *text;
		int ret;
		size_t consumed;  /* when ret is 0 */
		long stored;      /* the element after the call (it starts at 77) */
	} cases[] = {
		{ INT, "5\n", 0, 2, 5 },
		{ INT, "  \t\n", -EINVAL, 0, 77 },
		{ INT, "2147483648", -EINVAL, 0, 77 },
		{ INT, "-2147483648", 0, 11, INT_MIN },
		{ INT, "0x10", 0, 4, 16 },
		{ INT, "010", 0, 3, 8 },
		{ INT, "12abc", -EINVAL, 0, 77 },
		{ INT, "000000000000000000001", -EINVAL, 0, 77 },
		{ INT, "-", -EINVAL, 0, 77 },
		{ INT, "1 2 3", 0, 2, 1 },
		{ UINT, "-1", -EINVAL, 0, 77 },
		{ UINT, "4294967295", 0, 10, (int)4294967295U },
		{ UINT, "4294967296", -EINVAL, 0, 77 },
		{ MINMAX, "101", -EINVAL, 0, 77 },
		{ MINMAX, "-1", -EINVAL, 0, 77 },
		{ MINMAX, "100", 0, 3, 100 },
		/* Cut to the low 32 bits before the bounds see it. */
		{ MINMAX, "4294967297", 0, 10, 1 },
		{ JIFFIES, "3", 0, 1, 3 * HZ },
		{ JIFFIES, "-2", 0, 2, -2 * HZ },
		{ JIFFIES, "36893488147419104", -EINVAL, 0, 77 },
		/* More ticks than an int holds, either way: refused rather than wrapped. */
		{ JIFFIES, "8589935", -EINVAL, 0, 77 },
		{ JIFFIES, "-8589935", -EINVAL, 0, 77 },
		{ JIFFIES, "-8589934", 0, 8, -8589934 * HZ },
		{ USERHZ, "100", 0, 3, HZ },
		/* Ticks whose jiffies an int cannot hold, and negative ticks: refused, not wrapped. */
		{ USERHZ, "858993459", 0, 9, 2147483647 },
		{ USERHZ, "858993460", -EINVAL, 0, 77 },
		{ USERHZ, "1000000000", -EINVAL, 0, 77 },
		{ USERHZ, "-5", -EINVAL, 0, 77 },
		{ MS_JIFFIES, "10", 0, 2, 3 },
		{ MS_JIFFIES, "-1", -EINVAL, 0, 77 },
		/* Below the minimum: passed over, the write still succeeds. */
		{ ULONG_MIN, "99", 0, 2, 77 },
		{ ULONG_MIN, "-5", 0, 2, 77 },
		{ ULONG_MIN, "150", 0, 3, 150 },
		{ ULONG_MS, "1000", 0, 4, HZ },
		/* The largest count of ms whose jiffies fit; one more would wrap the product: passed over. */
		{ ULONG_MS, "73786976294838206", 0, 17, 18446744073709551L },
		{ ULONG_MS, "73786976294838207", 0, 17, 77 },
	};

	for (const auto &c : cases) {
		struct ctl_table row = make_row(c.kind);
		bool is_long = c.kind == ULONG_MIN || c.kind == ULONG_MS;

		ival[0] = 77;
		ulval = 77;
		call_result r = call_handler(&row, 1, c.text);
		long stored = is_long ? (long)ulval : ival[0];

		if (r.ret != c.ret || stored != c.stored || (!c.ret && r.len != c.consumed))
			ktest_fail(t, __FILE__, __LINE__, "kind %d \"%s\": ret %d len %zu stored %ld", c.kind,
				   c.text, r.ret, r.len, stored);
	}

	/* A write of length 0 changes nothing. */
	struct ctl_table row = make_row(INT);
	ival[0] = 77;
	call_result r = call_handler(&row, 1, "");
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, ival[0], 77);
}

/* Reads: the text produced, one piece from position 0. */
void handler_reads(struct ktest *t)
{
	static const struct {
		row_kind kind;
		long value;
		const char *text;
	} cases[] = {
		{ INT, -42, "-42\n" },
		{ JIFFIES, 3 * HZ + 1, "3\n" },
		{ USERHZ, HZ, "100\n" },
		{ MS_JIFFIES, 3, "12\n" },
		{ ULONG_MS, HZ, "1000\n" },
	};

	for (const auto &c : cases) {
		struct ctl_table row = make_row(c.kind);

		ival[0] = (int)c.value;
		ulval = (unsigned long)c.value;
		call_result r = call_handler(&row, 0, nullptr);
		if (r.ret || strcmp(r.out, c.text) || r.pos != (loff_t)strlen(c.text))
			ktest_fail(t, __FILE__, __LINE__, "kind %d: ret %d \"%s\"", c.kind, r.ret, r.out);
	}

	/* A vector: tab-separated, a newline at the end; nothing at the position after it. */
	struct ctl_table row = make_row(INT);
	row.maxlen = 3 * sizeof(int);
	ival[0] = 1;
	ival[1] = 2;
	ival[2] = 3;
	call_result r = call_handler(&row, 0, nullptr);
	KTEST_EXPECT_STREQ(t, r.out, "1\t2\t3\n");
	r = call_handler(&row, 0, nullptr, r.pos);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, r.len, 0u);

	/* Room for part of the text only: the text is cut, no newline. */
	ival[0] = 12345;
	row.maxlen = sizeof(int);
	r = call_handler(&row, 0, nullptr, 0, 3);
	KTEST_EXPECT_EQ(t, r.len, 3u);
	KTEST_EXPECT_STREQ(t, r.out, "123");
}

/* A write at a non-zero position, as sysctl_writes_strict says. */
void handler_positions(struct ktest *t)
{
	int saved = sysctl_writes_strict;
	struct ctl_table row = make_row(INT);

	ival[0] = 7;
	sysctl_writes_strict = 1;
	call_result r = call_handler(&row, 1, "2", 1);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, r.len, 1u);
	KTEST_EXPECT_EQ(t, r.pos, 2);
	KTEST_EXPECT_EQ(t, ival[0], 7);

	sysctl_writes_strict = -1;
	r = call_handler(&row, 1, "2", 1);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, ival[0], 2);

	/* Strings continue at the position when strict; beyond the end nothing is written. */
	char str[16] = "abcdef";
	struct ctl_table srow = { .procname = "s", .data = str, .maxlen = sizeof(str), .mode = 0644,
				  .proc_handler = proc_dostring };
	sysctl_writes_strict = 1;
	r = call_handler(&srow, 1, "XY", 3);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_STREQ(t, str, "abcXY");
	r = call_handler(&srow, 1, "Z", 9);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_STREQ(t, str, "abcXY");
	sysctl_writes_strict = saved;
}

void handler_strings(struct ktest *t)
{
	char str[16] = "";
	struct ctl_table row = { .procname = "s", .data = str, .maxlen = sizeof(str), .mode = 0644,
				 .proc_handler = proc_dostring };

	call_result r = call_handler(&row, 1, "abcdefghijklmnopqrst");
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, r.len, 20u);
	KTEST_EXPECT_STREQ(t, str, "abcdefghijklmno");

	r = call_handler(&row, 1, "abc\ndef");
	KTEST_EXPECT_STREQ(t, str, "abc");

	r = call_handler(&row, 0, nullptr);
	KTEST_EXPECT_STREQ(t, r.out, "abc\n");
	/* A position beyond the string reads nothing. */
	r = call_handler(&row, 0, nullptr, 5);
	KTEST_EXPECT_EQ(t, r.len, 0u);
}

void handler_bitmaps(struct ktest *t)
{
	static unsigned long bits[2];
	unsigned long *bitmap = bits;
	struct ctl_table row = { .procname = "b", .data = &bitmap, .maxlen = 100, .mode = 0644,
				 .proc_handler = proc_do_large_bitmap };

	call_result r = call_handler(&row, 1, "0-3,8\n");
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, bits[0], 0x10fUL);
	r = call_handler(&row, 0, nullptr);
	KTEST_EXPECT_STREQ(t, r.out, "0-3,8\n");

	/* Bad ranges and out-of-range bits leave the bitmap as it was. */
	static const char *const bad[] = { "3-1", "100", "5,-2", "1-100", "7x" };
	for (const char *text : bad) {
		r = call_handler(&row, 1, text);
		if (r.ret != -EINVAL || bits[0] != 0x10fUL)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": ret %d bits %lx", text, r.ret, bits[0]);
	}

	/* A write at a non-zero position adds; at 0 it replaces. */
	r = call_handler(&row, 1, "70", 1);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, bits[0], 0x10fUL);
	KTEST_EXPECT_EQ(t, bits[1], 1UL << 6);
	r = call_handler(&row, 1, "64");
	KTEST_EXPECT_EQ(t, bits[0], 0UL);
	KTEST_EXPECT_EQ(t, bits[1], 1UL);
}

/*
 * kernel/cad_pid holds a reference of its own on the pid it names: moving it
 * away from process 1 must not take the reference process 1's own task holds.
 */
void cad_pid_row(struct ktest *t)
{
	struct pid *init_pid = find_get_pid(1);

	KTEST_ASSERT(t, init_pid);
	if (cad_pid != init_pid) {
		put_pid(init_pid);
		KTEST_SKIP(t, "cad_pid was moved earlier in this boot");
	}
	struct ctl_table row = { .procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600,
				 .proc_handler = proc_do_cad_pid };
	call_result r = call_handler(&row, 1, "2");
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, pid_nr(cad_pid), 2);
	/* Process 1's task and this test hold it still. */
	KTEST_EXPECT(t, atomic_read(&init_pid->count) >= 2);
	r = call_handler(&row, 1, "1");
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT(t, cad_pid == init_pid);
	KTEST_EXPECT(t, atomic_read(&init_pid->count) >= 3);
	/* A number no task has. */
	r = call_handler(&row, 1, "99999");
	KTEST_EXPECT_EQ(t, r.ret, -ESRCH);
	KTEST_EXPECT(t, cad_pid == init_pid);
	put_pid(init_pid);
}

/*
 * Writes longer than the page a handler copies: a number the page's end cuts
 * is left for the next write instead of stored short, and only the bytes
 * taken are reported.
 */
char long_text[PAGE_SIZE + 64];

call_result call_long(struct ctl_table *row, size_t len, loff_t pos = 0)
{
	call_result r = {};
	mm_segment_t old_fs = get_fs();

	r.len = len;
	r.pos = pos;
	set_fs(KERNEL_DS);
	r.ret = row->proc_handler(row, 1, long_text, &r.len, &r.pos);
	set_fs(old_fs);
	return r;
}

/* long_text: `fill` repeated over its first `at` bytes, then `tail`; returns the length. */
size_t make_long_text(const char *fill, size_t at, const char *tail)
{
	size_t n = strlen(fill);

	for (size_t i = 0; i < at; i++)
		long_text[i] = fill[i % n];
	strcpy(long_text + at, tail);
	return at + strlen(tail);
}

void handler_long_writes(struct ktest *t)
{
	const size_t page_end = PAGE_SIZE - 1;

	/* One int: the only number is cut at the page's end, so nothing is stored. */
	struct ctl_table row = make_row(INT);
	ival[0] = 77;
	size_t len = make_long_text(" ", page_end - 2, "12345");
	call_result r = call_long(&row, len);
	KTEST_EXPECT_EQ(t, r.ret, -EINVAL);
	KTEST_EXPECT_EQ(t, ival[0], 77);

	/* Three ints: the two whole ones are stored, the cut one is left and not counted. */
	row.maxlen = 3 * sizeof(int);
	ival[2] = 77;
	memcpy(long_text, "7 8", 3);
	r = call_long(&row, len);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, ival[0], 7);
	KTEST_EXPECT_EQ(t, ival[1], 8);
	KTEST_EXPECT_EQ(t, ival[2], 77);
	KTEST_EXPECT_EQ(t, r.len, page_end - 2);

	/* Unsigned longs the same way. */
	struct ctl_table lrow = make_row(ULONG_MS);
	ulval = 77;
	r = call_long(&lrow, make_long_text(" ", page_end - 2, "12345"));
	KTEST_EXPECT_EQ(t, r.ret, -EINVAL);
	KTEST_EXPECT_EQ(t, ulval, 77UL);

	/* A bitmap: the cut item comes in the next write, at the position reached, which adds. */
	static unsigned long bits[BITS_TO_LONGS(2000)];
	unsigned long *bitmap = bits;
	struct ctl_table brow = { .procname = "b", .data = &bitmap, .maxlen = 2000, .mode = 0644,
				  .proc_handler = proc_do_large_bitmap };
	static const struct {
		const char *tail;  /* starts 3 bytes before the page's end */
		unsigned long first, last;  /* the item's range */
	} items[] = {
		{ "1234\n", 1234, 1234 },  /* a number cut */
		{ "10-20\n", 10, 20 },      /* a range whose end starts after the page */
		{ "1-1500\n", 1, 1500 },    /* a range's end cut */
	};
	for (const auto &c : items) {
		memset(bits, 0, sizeof(bits));
		len = make_long_text("5,", page_end - 3, c.tail);
		r = call_long(&brow, len);
		if (r.ret || r.len != page_end - 3 || !test_bit(5, bits) ||
		    find_next_bit(bits, 2000, 6) != 2000)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": ret %d len %zu", c.tail, r.ret, r.len);
		/* The rest, written where the first write stopped. */
		memmove(long_text, long_text + r.len, len - r.len + 1);
		r = call_long(&brow, len - r.len, r.pos);
		bool right = !r.ret;
		for (unsigned long b = 0; b < 2000; b++)
			right &= test_bit(b, bits) == (b == 5 || (b >= c.first && b <= c.last));
		if (!right)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" rest: ret %d", c.tail, r.ret);
	}

	/* Nothing but newlines before a cut item: nothing can be taken. */
	memset(bits, 0, sizeof(bits));
	bits[0] = 1;
	r = call_long(&brow, make_long_text("\n", page_end - 3, "1234"));
	KTEST_EXPECT_EQ(t, r.ret, -EINVAL);
	KTEST_EXPECT_EQ(t, bits[0], 1UL);
}

/* ---- registration ---- */

int reg_a, reg_b;

struct ctl_table one_row(const char *name, int *data)
{
	return { .procname = name, .data = data, .maxlen = sizeof(int), .mode = 0644,
		 .proc_handler = proc_dointvec };
}

/* Whether name can be registered at path now: false when an entry of that name is there. */
bool name_free(const char *path, const char *name)
{
	struct ctl_table probe[] = { one_row(name, &reg_b), {} };
	struct ctl_table_header *h = register_sysctl(path, probe);

	if (!h)
		return false;
	unregister_sysctl_table(h);
	return true;
}

void registration_checks(struct ktest *t)
{
	static const struct {
		u16 mode;
		proc_handler *handler;
		void *data;
		int maxlen;
		bool ok;
	} cases[] = {
		{ 0644, proc_dointvec, &reg_a, sizeof(int), true },
		{ 0755, proc_dointvec, &reg_a, sizeof(int), false },
		{ 0100644, proc_dointvec, &reg_a, sizeof(int), false },
		{ 0644, proc_dointvec, nullptr, 0, false },
		{ 0644, nullptr, &reg_a, sizeof(int), false },
	};

	for (const auto &c : cases) {
		struct ctl_table tbl[] = {
			{ .procname = "checked", .data = c.data, .maxlen = c.maxlen, .mode = c.mode,
			  .proc_handler = c.handler },
			{},
		};
		struct ctl_table_header *h = register_sysctl("ktest_sysctl", tbl);

		if (!!h != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "mode %o: registered %d", c.mode, !!h);
		unregister_sysctl_table(h);
	}

	/* A row with a child is not a file for the flat form. */
	struct ctl_table child[] = { one_row("x", &reg_a), {} };
	struct ctl_table dir[] = { { .procname = "d", .mode = 0555, .child = child }, {} };
	KTEST_EXPECT(t, register_sysctl("ktest_sysctl", dir) == nullptr);
}

void registration_tree(struct ktest *t)
{
	struct ctl_table ta[] = { one_row("a", &reg_a), {} };
	struct ctl_table tb[] = { one_row("b", &reg_b), {} };
	struct ctl_table dup[] = { one_row("a", &reg_b), {} };

	/* Two tables in one directory; empty path components do not count. */
	struct ctl_table_header *ha = register_sysctl("ktest_sysctl/dir", ta);
	struct ctl_table_header *hb = register_sysctl("//ktest_sysctl///dir/", tb);
	KTEST_ASSERT(t, ha && hb);
	KTEST_EXPECT(t, register_sysctl("ktest_sysctl/dir", dup) == nullptr);
	KTEST_EXPECT(t, !name_free("ktest_sysctl/dir", "a"));
	KTEST_EXPECT(t, !name_free("ktest_sysctl/dir", "b"));
	/* A path through a file is not a directory. */
	KTEST_EXPECT(t, register_sysctl("ktest_sysctl/dir/a", tb) == nullptr);

	unregister_sysctl_table(ha);
	KTEST_EXPECT(t, name_free("ktest_sysctl/dir", "a"));
	KTEST_EXPECT(t, !name_free("ktest_sysctl/dir", "b"));
	unregister_sysctl_table(hb);
	/* The directory went with its last table: a file of its name fits now. */
	KTEST_EXPECT(t, name_free("ktest_sysctl", "dir"));

	/* A mount point takes nothing, and only goes on an empty directory. */
	struct ctl_table_header *mp = register_sysctl("ktest_sysctl/mnt", sysctl_mount_point);
	KTEST_ASSERT(t, mp);
	KTEST_EXPECT(t, register_sysctl("ktest_sysctl/mnt", ta) == nullptr);
	unregister_sysctl_table(mp);
	ha = register_sysctl("ktest_sysctl/mnt", ta);
	KTEST_ASSERT(t, ha);
	KTEST_EXPECT(t, register_sysctl("ktest_sysctl/mnt", sysctl_mount_point) == nullptr);
	unregister_sysctl_table(ha);
	KTEST_EXPECT(t, name_free("ktest_sysctl", "mnt"));
}

/* A table mixing files and a directory registers as two headers and goes as one. */
void registration_split(struct ktest *t)
{
	struct ctl_table child[] = { one_row("c1", &reg_a), one_row("c2", &reg_b), {} };
	struct ctl_table tbl[] = {
		{ .procname = "sub", .mode = 0555, .child = child },
		one_row("top", &reg_a),
		{},
	};
	struct ctl_table outer[] = { { .procname = "ktest_split", .mode = 0555, .child = tbl }, {} };

	struct ctl_table_header *h = register_sysctl_table(outer);
	KTEST_ASSERT(t, h);
	KTEST_EXPECT(t, !name_free("ktest_split", "top"));
	KTEST_EXPECT(t, !name_free("ktest_split/sub", "c1"));
	KTEST_EXPECT(t, !name_free("ktest_split/sub", "c2"));
	unregister_sysctl_table(h);
	KTEST_EXPECT(t, name_free("ktest_split", "top"));
	KTEST_EXPECT(t, name_free("ktest_split/sub", "c1"));

	/* A failure in a later part undoes the earlier ones. */
	struct ctl_table blocker[] = { one_row("c2", &reg_b), {} };
	struct ctl_table_header *hb = register_sysctl("ktest_split/sub", blocker);
	KTEST_ASSERT(t, hb);
	KTEST_EXPECT(t, register_sysctl_table(outer) == nullptr);
	KTEST_EXPECT(t, name_free("ktest_split", "top"));
	unregister_sysctl_table(hb);
}

/* Two namespace sets: each has its own rows, the initial tree one shared link per row. */
struct ctl_table_set ns_set_a, ns_set_b;

struct ctl_table_set *ns_lookup(struct ctl_table_root *root)
{
	return &ns_set_a;
}

struct ctl_table_root ns_root = {
	.default_set = {},
	.lookup = ns_lookup,
	.set_ownership = nullptr,
	.permissions = nullptr,
};

void registration_links(struct ktest *t)
{
	struct ctl_table ta[] = { one_row("nsrow", &reg_a), {} };
	struct ctl_table tb[] = { one_row("nsrow", &reg_b), {} };

	setup_sysctl_set(&ns_set_a, &ns_root, nullptr);
	setup_sysctl_set(&ns_set_b, &ns_root, nullptr);

	/* Links are made only where the initial tree has the directory. */
	struct ctl_table anchor[] = { one_row("anchor", &reg_a), {} };
	struct ctl_table_header *top = register_sysctl("ktest_ns", anchor);
	KTEST_ASSERT(t, top);

	struct ctl_table_header *ha = __register_sysctl_table(&ns_set_a, "ktest_ns", ta);
	struct ctl_table_header *hb = __register_sysctl_table(&ns_set_b, "ktest_ns", tb);
	KTEST_ASSERT(t, ha && hb);
	/* The link occupies the name in the initial tree. */
	KTEST_EXPECT(t, !name_free("ktest_ns", "nsrow"));
	unregister_sysctl_table(ha);
	/* Still held by the other set's registration. */
	KTEST_EXPECT(t, !name_free("ktest_ns", "nsrow"));
	unregister_sysctl_table(hb);
	KTEST_EXPECT(t, name_free("ktest_ns", "nsrow"));

	unregister_sysctl_table(top);
	retire_sysctl_set(&ns_set_a);
	retire_sysctl_set(&ns_set_b);
}

/* Unregistration waits for a reader inside the header. */
struct unreg_probe {
	struct ctl_table_header *head;
	struct completion done;
	bool finished;
};

int unregister_thread(void *arg)
{
	auto *p = static_cast<unreg_probe *>(arg);

	unregister_sysctl_table(p->head);
	ktest_threads::set_done(p->finished);
	complete(&p->done);
	return 0;
}

void registration_waits_for_readers(struct ktest *t)
{
	static struct ctl_table tbl[] = { one_row("busy", &reg_a), {} };
	static unreg_probe p;

	p.head = register_sysctl("ktest_sysctl", tbl);
	KTEST_ASSERT(t, p.head);
	p.finished = false;
	init_completion(&p.done);

	struct ctl_table_header *in = sysctl_head_grab(p.head);
	KTEST_ASSERT(t, !IS_ERR(in));
	struct task_struct *k = kthread_run(unregister_thread, &p, "ktest_unreg");
	KTEST_ASSERT(t, !IS_ERR(k));
	/* Wait (boundedly) until unregistration has begun and is waiting for this reader. */
	for (int i = 0; i < 1000 && !READ_ONCE(p.head->unregistering); i++)
		msleep(1);
	KTEST_ASSERT(t, READ_ONCE(p.head->unregistering));
	msleep(10);
	KTEST_EXPECT(t, !ktest_threads::is_done(p.finished));
	/* A new reader is refused once unregistration has begun. */
	KTEST_EXPECT_EQ(t, PTR_ERR(sysctl_head_grab(p.head)), -ENOENT);
	sysctl_head_finish(in);
	wait_for_completion(&p.done);
	KTEST_EXPECT(t, ktest_threads::is_done(p.finished));
}

/*
 * A directory whose last table is being unregistered while a reader is
 * inside it stays in the tree until the reader leaves. A registration at its
 * path meanwhile waits until it has gone and makes the directory again,
 * instead of landing in the dying one and vanishing with it.
 */
struct reg_probe {
	struct ctl_table_set *set; /* NULL: the default set */
	const char *path;
	struct ctl_table *table;
	struct ctl_table_header *head;
	struct completion done;
	bool finished;
};

int register_thread(void *arg)
{
	auto *p = static_cast<reg_probe *>(arg);

	p->head = p->set ? __register_sysctl_table(p->set, p->path, p->table)
			 : register_sysctl(p->path, p->table);
	ktest_threads::set_done(p->finished);
	complete(&p->done);
	return 0;
}

void start_register(reg_probe *r, struct ctl_table_set *set, const char *path, struct ctl_table *table)
{
	r->set = set;
	r->path = path;
	r->table = table;
	r->head = nullptr;
	r->finished = false;
	init_completion(&r->done);
}

void registration_into_dying_dir(struct ktest *t)
{
	static struct ctl_table ta[] = { one_row("a", &reg_a), {} };
	static struct ctl_table tb[] = { one_row("b", &reg_b), {} };
	static unreg_probe u;
	static reg_probe r;

	u.head = register_sysctl("ktest_dying", ta);
	KTEST_ASSERT(t, u.head);
	u.finished = false;
	init_completion(&u.done);
	/* A reader inside the directory itself, as a lookup or a listing of it is. */
	struct ctl_table_header *dir = &u.head->parent->header;
	struct ctl_table_header *in = sysctl_head_grab(dir);
	KTEST_ASSERT(t, !IS_ERR(in));
	struct task_struct *k = kthread_run(unregister_thread, &u, "ktest_unreg_dir");
	if (IS_ERR(k))
		sysctl_head_finish(in);
	KTEST_ASSERT(t, !IS_ERR(k));
	for (int i = 0; i < 1000 && !READ_ONCE(dir->unregistering); i++)
		msleep(1);
	KTEST_EXPECT(t, READ_ONCE(dir->unregistering));

	start_register(&r, nullptr, "ktest_dying", tb);
	k = kthread_run(register_thread, &r, "ktest_reg_dir");
	if (IS_ERR(k))
		sysctl_head_finish(in);
	KTEST_ASSERT(t, !IS_ERR(k));
	msleep(20);
	KTEST_EXPECT(t, !ktest_threads::is_done(r.finished));
	sysctl_head_finish(in);
	wait_for_completion(&u.done);
	wait_for_completion(&r.done);
	KTEST_ASSERT(t, r.head);
	/* b is in the directory the tree shows at that path; a went with the old one. */
	KTEST_EXPECT(t, !name_free("ktest_dying", "b"));
	KTEST_EXPECT(t, name_free("ktest_dying", "a"));
	unregister_sysctl_table(r.head);
	KTEST_EXPECT(t, name_free("", "ktest_dying"));
}

/*
 * Likewise for a link of the initial tree: a namespace set's registration
 * while the last other one's link is going (a reader inside it) waits and
 * makes its own link, instead of counting the dying one.
 */
void registration_links_while_link_goes(struct ktest *t)
{
	static struct ctl_table anchor[] = { one_row("anchor", &reg_a), {} };
	static struct ctl_table ta[] = { one_row("nsgo", &reg_a), {} };
	static struct ctl_table tb[] = { one_row("nsgo", &reg_b), {} };
	static unreg_probe u;
	static reg_probe r;

	setup_sysctl_set(&ns_set_a, &ns_root, nullptr);
	setup_sysctl_set(&ns_set_b, &ns_root, nullptr);
	struct ctl_table_header *top = register_sysctl("ktest_nsgo", anchor);
	KTEST_ASSERT(t, top);
	u.head = __register_sysctl_table(&ns_set_a, "ktest_nsgo", ta);
	KTEST_ASSERT(t, u.head);
	u.finished = false;
	init_completion(&u.done);

	/* The link the initial tree got for set a's row. */
	struct ctl_table_header *link = nullptr;
	for (struct rb_node *n = rb_first(&top->parent->root); n; n = rb_next(n)) {
		struct ctl_node *cn = rb_entry(n, struct ctl_node, node);
		struct ctl_table *entry = &cn->header->ctl_table[cn - cn->header->node];

		if (!strcmp(entry->procname, "nsgo") && S_ISLNK(entry->mode))
			link = cn->header;
	}
	KTEST_ASSERT(t, link);
	struct ctl_table_header *in = sysctl_head_grab(link);
	KTEST_ASSERT(t, !IS_ERR(in));
	struct task_struct *k = kthread_run(unregister_thread, &u, "ktest_unreg_ns");
	if (IS_ERR(k))
		sysctl_head_finish(in);
	KTEST_ASSERT(t, !IS_ERR(k));
	for (int i = 0; i < 1000 && !READ_ONCE(link->unregistering); i++)
		msleep(1);
	KTEST_EXPECT(t, READ_ONCE(link->unregistering));

	start_register(&r, &ns_set_b, "ktest_nsgo", tb);
	k = kthread_run(register_thread, &r, "ktest_reg_ns");
	if (IS_ERR(k))
		sysctl_head_finish(in);
	KTEST_ASSERT(t, !IS_ERR(k));
	msleep(20);
	KTEST_EXPECT(t, !ktest_threads::is_done(r.finished));
	sysctl_head_finish(in);
	wait_for_completion(&u.done);
	wait_for_completion(&r.done);
	KTEST_ASSERT(t, r.head);
	/* Set b's row has its link in the initial tree, and takes it away with it. */
	KTEST_EXPECT(t, !name_free("ktest_nsgo", "nsgo"));
	unregister_sysctl_table(r.head);
	KTEST_EXPECT(t, name_free("ktest_nsgo", "nsgo"));

	unregister_sysctl_table(top);
	retire_sysctl_set(&ns_set_a);
	retire_sysctl_set(&ns_set_b);
}

/* ---- The core rows, through their files under /proc/sys ---- */

/* A row's file: path is below /proc/sys. */
struct file *open_row(const char *path, int flags)
{
	char name[96];

	snprintf(name, sizeof(name), "sys/%s", path);
	return ktest_procfs::open(name, flags);
}

long write_row(const char *path, const char *text)
{
	char name[96];

	snprintf(name, sizeof(name), "sys/%s", path);
	return ktest_procfs::write(name, text);
}

/* The file's text without its last newline; "" when it cannot be read. */
const char *read_row(const char *path)
{
	static char text[128];
	char name[96];

	snprintf(name, sizeof(name), "sys/%s", path);
	return ktest_procfs::read(name, text, sizeof(text), true);
}

/* Credentials with one capability taken away. */
struct WithoutCap {
	struct cred *cred;
	const struct cred *old;

	explicit WithoutCap(int cap)
	{
		cred = prepare_creds();
		cap_lower(&cred->cap_effective, cap);
		old = override_creds(cred);
	}
	~WithoutCap()
	{
		revert_creds(old);
		put_cred(cred);
	}
};

/* One write: the row, the text, the result expected and what the file reads afterwards (NULL: not checked). */
struct row_write {
	const char *path;
	const char *text;
	long ret; /* 0: the whole text taken */
	const char *reads;
};

void check_writes(struct ktest *t, const struct row_write *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const struct row_write &c = cases[i];
		long want = c.ret ? c.ret : (long)strlen(c.text);
		long got = write_row(c.path, c.text);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s <- \"%s\": %ld, expected %ld", c.path, c.text, got, want);
		if (c.reads && strcmp(read_row(c.path), c.reads))
			ktest_fail(t, __FILE__, __LINE__, "%s after \"%s\" reads \"%s\", expected \"%s\"", c.path, c.text,
				   read_row(c.path), c.reads);
	}
}

void rt_bandwidth_rows(struct ktest *t)
{
	char rr_100ms[16];
	snprintf(rr_100ms, sizeof(rr_100ms), "%lu", msecs_to_jiffies(100));
	char rr_default[16];
	snprintf(rr_default, sizeof(rr_default), "%d", RR_TIMESLICE);
	const struct row_write cases[] = {
		{ "kernel/sched_rt_runtime_us", "1000001", -EINVAL, "950000" },
		{ "kernel/sched_rt_runtime_us", "-2", -EINVAL, "950000" },
		{ "kernel/sched_rt_period_us", "0", -EINVAL, "1000000" },
		{ "kernel/sched_rt_period_us", "900000", -EINVAL, "1000000" },
		{ "kernel/sched_rt_runtime_us", "abc", -EINVAL, "950000" },
		{ "kernel/sched_rt_runtime_us", "1000000", 0, "1000000" },
		{ "kernel/sched_rt_runtime_us", "-1", 0, "-1" },
		{ "kernel/sched_rt_period_us", "2000000", 0, "2000000" },
		{ "kernel/sched_rt_runtime_us", "500000", 0, "500000" },
		{ "kernel/sched_rr_timeslice_ms", "0", 0, rr_default },
		{ "kernel/sched_rr_timeslice_ms", "-5", 0, rr_default },
		{ "kernel/sched_rr_timeslice_ms", "100", 0, rr_100ms },
	};
	check_writes(t, cases, ARRAY_SIZE(cases));

	/* The last accepted pair is in force everywhere: run queues, defaults, deadline pools. */
	int cpu;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, cpu_rq(cpu)->rt.rt_runtime, 500000ULL * 1000);
		KTEST_EXPECT_EQ(t, dl_bw_of(cpu)->bw, to_ratio(2000000000ULL, 500000000ULL));
	}
	KTEST_EXPECT_EQ(t, (u64)def_rt_bandwidth.rt_period, 2000000000ULL);
	KTEST_EXPECT_EQ(t, def_rt_bandwidth.rt_runtime, 500000000ULL);
	KTEST_EXPECT_EQ(t, def_dl_bandwidth.dl_runtime, 500000000ULL);

	/* Unlimited: every pool takes any deadline bandwidth. */
	KTEST_EXPECT_EQ(t, write_row("kernel/sched_rt_runtime_us", "-1"), 2L);
	KTEST_EXPECT_EQ(t, dl_bw_of(0)->bw, DL_BW_UNLIMITED);
	KTEST_EXPECT_EQ(t, cpu_rq(0)->rt.rt_runtime, RUNTIME_INF);

	/* A share below the deadline bandwidth already admitted is refused. */
	struct dl_bw *dl_b = dl_bw_of(0);
	unsigned long flags;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	dl_b->total_bw += BW_UNIT / 2;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	long busy = write_row("kernel/sched_rt_runtime_us", "400000");
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	dl_b->total_bw -= BW_UNIT / 2;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	KTEST_EXPECT_EQ(t, busy, (long)-EBUSY);
	KTEST_EXPECT_STREQ(t, read_row("kernel/sched_rt_runtime_us"), "-1");

	KTEST_EXPECT_EQ(t, write_row("kernel/sched_rt_period_us", "1000000"), 7L);
	KTEST_EXPECT_EQ(t, write_row("kernel/sched_rt_runtime_us", "950000"), 6L);
	KTEST_EXPECT_EQ(t, dl_bw_of(0)->bw, to_ratio(1000000000ULL, 950000000ULL));
	sched_rr_timeslice = RR_TIMESLICE;
}

/*
 * The period the real-time average decays with: a zero period would make
 * the next tick's aging loop spin for ever with the run queue locked, and
 * the capacity estimate divide by zero, so the row takes 1 ms or more.
 */
void sched_time_avg_row(struct ktest *t)
{
	const struct row_write cases[] = {
		{ "kernel/sched_time_avg_ms", "0", -EINVAL, "1000" },
		{ "kernel/sched_time_avg_ms", "-1", -EINVAL, "1000" },
		{ "kernel/sched_time_avg_ms", "1", 0, "1" },
		{ "kernel/sched_time_avg_ms", "1000", 0, "1000" },
	};
	check_writes(t, cases, ARRAY_SIZE(cases));
	sysctl_sched_time_avg = 1000;
}

/*
 * pid_max keeps to the limits start-up set from the possible processors:
 * with 64 of them the floor is 512 (8 each), above the 301 of small machines.
 */
void pid_max_row(struct ktest *t)
{
	const int saved_max = pid_max, saved_min = pid_max_min;
	char saved_text[16];
	snprintf(saved_text, sizeof(saved_text), "%d", saved_max);

	pid_max_min = 512;
	const struct row_write cases[] = {
		{ "kernel/pid_max", "511", -EINVAL, saved_text },
		{ "kernel/pid_max", "4194305", -EINVAL, saved_text },
		{ "kernel/pid_max", "512", 0, "512" },
		{ "kernel/pid_max", "4194304", 0, "4194304" },
	};
	check_writes(t, cases, ARRAY_SIZE(cases));
	pid_max_min = saved_min;
	pid_max = saved_max;
}

bool thread_told_to_park(struct task_struct *k)
{
	return k && test_bit(KTHREAD_SHOULD_PARK, &to_kthread(k)->flags);
}

bool detectors_on(unsigned long bits)
{
	return READ_ONCE(watchdog_running) && (READ_ONCE(watchdog_enabled) & bits) == bits;
}

void watchdog_rows(struct ktest *t)
{
	if (!watchdog_running)
		KTEST_SKIP(t, "the lockup detectors are off in this boot");
	unsigned long both = NMI_WATCHDOG_ENABLED | SOFT_WATCHDOG_ENABLED;
	const struct row_write refused[] = {
		{ "kernel/watchdog", "2", -EINVAL, "1" },
		{ "kernel/soft_watchdog", "-1", -EINVAL, nullptr },
		{ "kernel/watchdog_thresh", "61", -EINVAL, "10" },
		{ "kernel/watchdog_thresh", "-1", -EINVAL, "10" },
		{ "kernel/watchdog_cpumask", "512", -EINVAL, nullptr },
		{ "kernel/watchdog_cpumask", "3-1", -EINVAL, nullptr },
	};
	check_writes(t, refused, ARRAY_SIZE(refused));
	KTEST_EXPECT(t, detectors_on(SOFT_WATCHDOG_ENABLED));

	/* Off and on again: the threads go and come back. */
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog", "0"), 1L);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);
	KTEST_EXPECT_EQ(t, watchdog_enabled & both, 0UL);
	KTEST_EXPECT_STREQ(t, read_row("kernel/nmi_watchdog"), "0");
	KTEST_EXPECT_EQ(t, write_row("kernel/soft_watchdog", "1"), 1L);
	KTEST_EXPECT(t, detectors_on(SOFT_WATCHDOG_ENABLED));
	KTEST_EXPECT_STREQ(t, read_row("kernel/watchdog"), "1");
	/* The hard detector may switch itself off again where there are no counters. */
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog", "1"), 1L);
	KTEST_EXPECT(t, detectors_on(SOFT_WATCHDOG_ENABLED));

	/* A threshold of 0 stops the detectors; a new one restarts every timer with its period. */
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog_thresh", "0"), 1L);
	KTEST_EXPECT_EQ(t, watchdog_running, 0);
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog_thresh", "60"), 2L);
	KTEST_EXPECT(t, detectors_on(SOFT_WATCHDOG_ENABLED));
	KTEST_EXPECT_EQ(t, sample_period, 60ULL * 2 * NSEC_PER_SEC / 5);
	/*
	 * Each thread starts its timer when it is unparked, on its own CPU. The
	 * old period was 4 s: more left than that means the timer was started anew.
	 * The thread sets its timer up afresh (cleared first) and only then
	 * takes its real-time priority: the timer is read once the priority
	 * shows, never while it is being set up.
	 */
	int cpu;
	for_each_cpu_and(cpu, cpu_online_mask, &watchdog_cpumask) {
		struct hrtimer *timer = &per_cpu(watchdog_hrtimer, cpu);
		struct task_struct *thread = per_cpu(softlockup_watchdog, cpu);
		s64 left = 0;
		for (int tries = 0; tries < 200; tries++) {
			if (!thread || READ_ONCE(thread->policy) != SCHED_FIFO) {
				msleep(10);
				continue;
			}
			left = ktime_to_ns(hrtimer_get_remaining(timer));
			if (hrtimer_active(timer) && left > 4LL * NSEC_PER_SEC)
				break;
			msleep(10);
		}
		if (left <= 4LL * NSEC_PER_SEC)
			ktest_fail(t, __FILE__, __LINE__, "CPU %d's timer has %lld ns left after the threshold change",
				   cpu, (long long)left);
	}
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog_thresh", "10"), 2L);
	KTEST_EXPECT_EQ(t, sample_period, 10ULL * 2 * NSEC_PER_SEC / 5);

	/* The mask: only the processors listed keep a running thread. */
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog_cpumask", "0\n"), 2L);
	KTEST_EXPECT_STREQ(t, read_row("kernel/watchdog_cpumask"), "0");
	KTEST_EXPECT_EQ(t, cpumask_weight(&watchdog_cpumask), 1U);
	for_each_online_cpu(cpu)
		if (cpu != 0 && !thread_told_to_park(per_cpu(softlockup_watchdog, cpu)))
			ktest_fail(t, __FILE__, __LINE__, "CPU %d's watchdog thread is not parked", cpu);
	char all[16];
	snprintf(all, sizeof(all), "0-%u", nr_cpu_ids - 1);
	KTEST_EXPECT_EQ(t, write_row("kernel/watchdog_cpumask", all), (long)strlen(all));
	KTEST_EXPECT(t, cpumask_equal(&watchdog_cpumask, cpu_possible_mask));
	for_each_online_cpu(cpu)
		KTEST_EXPECT(t, !thread_told_to_park(per_cpu(softlockup_watchdog, cpu)));
}

void helper_capability_rows(struct ktest *t)
{
	kernel_cap_t bset = usermodehelper_bset, inh = usermodehelper_inheritable;
	char full[32], no_module[32];
	snprintf(full, sizeof(full), "%u\t%u", usermodehelper_bset.cap[0], usermodehelper_bset.cap[1]);
	snprintf(no_module, sizeof(no_module), "%u\t%u", usermodehelper_bset.cap[0] & ~(1U << CAP_SYS_MODULE),
		 usermodehelper_bset.cap[1]);
	KTEST_EXPECT_STREQ(t, read_row("kernel/usermodehelper/bset"), full);
	const struct row_write cases[] = {
		{ "kernel/usermodehelper/bset", no_module, 0, no_module },
		/* A write can only remove: the capability does not come back. */
		{ "kernel/usermodehelper/bset", full, 0, no_module },
		{ "kernel/usermodehelper/inheritable", "0 0", 0, "0\t0" },
		{ "kernel/usermodehelper/inheritable", "x", -EINVAL, "0\t0" },
	};
	check_writes(t, cases, ARRAY_SIZE(cases));
	{
		WithoutCap user(CAP_SETPCAP);
		KTEST_EXPECT_EQ(t, write_row("kernel/usermodehelper/bset", "0 0"), (long)-EPERM);
	}
	KTEST_EXPECT_STREQ(t, read_row("kernel/usermodehelper/bset"), no_module);
	usermodehelper_bset = bset;
	usermodehelper_inheritable = inh;
}

void vm_rows(struct ktest *t)
{
	int ratio = sysctl_overcommit_ratio;
	unsigned long kbytes = sysctl_overcommit_kbytes;
	const struct row_write commit[] = {
		{ "vm/overcommit_kbytes", "4096", 0, "4096" },
		{ "vm/overcommit_ratio", "0", 0, "0" },
		{ "vm/overcommit_ratio", "40", 0, "40" },
		{ "vm/overcommit_kbytes", "x", -EINVAL, "0" },
	};
	check_writes(t, commit, ARRAY_SIZE(commit));
	/* The last written of the two is in force: 4 KiB more is one page more. */
	KTEST_EXPECT_EQ(t, write_row("vm/overcommit_kbytes", "8192"), 4L);
	KTEST_EXPECT_STREQ(t, read_row("vm/overcommit_ratio"), "0");
	unsigned long limit = vm_commit_limit();
	KTEST_EXPECT_EQ(t, write_row("vm/overcommit_kbytes", "8196"), 4L);
	KTEST_EXPECT_EQ(t, vm_commit_limit(), limit + 1);
	KTEST_EXPECT_EQ(t, write_row("vm/overcommit_ratio", "50"), 2L);
	KTEST_EXPECT_STREQ(t, read_row("vm/overcommit_kbytes"), "0");
	sysctl_overcommit_ratio = ratio;
	sysctl_overcommit_kbytes = kbytes;

	/* The swap-in window is 1U << page-cluster pages: a shift of 32 or more is refused. */
	const int cluster = page_cluster;
	const struct row_write swap_window[] = {
		{ "vm/page-cluster", "31", 0, "31" },
		{ "vm/page-cluster", "32", -EINVAL, "31" },
		{ "vm/page-cluster", "2147483647", -EINVAL, "31" },
		{ "vm/page-cluster", "-1", -EINVAL, "31" },
		{ "vm/page-cluster", "0", 0, "0" },
	};
	check_writes(t, swap_window, ARRAY_SIZE(swap_window));
	WRITE_ONCE(page_cluster, cluster);

	/* The low-mapping limit never goes below its floor; only CAP_SYS_RAWIO moves it. */
	unsigned long dac = dac_mmap_min_addr;
	const struct row_write low[] = {
		{ "vm/mmap_min_addr", "4096", 0, "4096" },
		{ "vm/mmap_min_addr", "-1x", -EINVAL, "4096" },
	};
	check_writes(t, low, ARRAY_SIZE(low));
	KTEST_EXPECT_EQ(t, mmap_min_addr, 65536UL);
	KTEST_EXPECT_EQ(t, write_row("vm/mmap_min_addr", "1048576"), 7L);
	KTEST_EXPECT_EQ(t, mmap_min_addr, 1048576UL);
	{
		WithoutCap user(CAP_SYS_RAWIO);
		KTEST_EXPECT_EQ(t, write_row("vm/mmap_min_addr", "0"), (long)-EPERM);
	}
	KTEST_EXPECT_EQ(t, dac_mmap_min_addr, 1048576UL);
	char old[24];
	snprintf(old, sizeof(old), "%lu", dac);
	KTEST_EXPECT_EQ(t, write_row("vm/mmap_min_addr", old), (long)strlen(old));
	KTEST_EXPECT_EQ(t, mmap_min_addr, dac > 65536 ? dac : 65536UL);
}

unsigned long vm_event(enum vm_event_item item)
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

void drop_caches_row(struct ktest *t)
{
	const struct row_write refused[] = {
		{ "vm/drop_caches", "0", -EINVAL, nullptr },
		{ "vm/drop_caches", "5", -EINVAL, nullptr },
	};
	check_writes(t, refused, ARRAY_SIZE(refused));

	/* A file of the root file system has only its cache: dropping must not lose it. */
	static const char data[] = "kept across drop_caches";
	struct file *f = filp_open("/ktest_drop_caches", O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
	filp_close(f, nullptr);

	unsigned long pagecache = vm_event(DROP_PAGECACHE), slab = vm_event(DROP_SLAB);

	KTEST_EXPECT_EQ(t, write_row("vm/drop_caches", "3"), 1L);
	KTEST_EXPECT_STREQ(t, read_row("vm/drop_caches"), "3");
	KTEST_EXPECT_EQ(t, vm_event(DROP_PAGECACHE), pagecache + 1);
	KTEST_EXPECT_EQ(t, vm_event(DROP_SLAB), slab + 1);
	KTEST_EXPECT_EQ(t, write_row("vm/drop_caches", "2"), 1L);
	KTEST_EXPECT_EQ(t, vm_event(DROP_PAGECACHE), pagecache + 1);

	char back[sizeof(data)] = {};
	f = filp_open("/ktest_drop_caches", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, kernel_read(f, 0, back, sizeof(back)), (int)sizeof(data));
	filp_close(f, nullptr);
	KTEST_EXPECT_STREQ(t, back, data);
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	sys_unlink((const char __user *)"/ktest_drop_caches");
	set_fs(old_fs);
}

/*
 * Every write of drop_caches is reported with the writer and the value
 * until one of 4 (bit 2), which is still reported; none after it. The
 * switch stays for the rest of the boot: the suite's last case.
 */
void drop_caches_report_silenced(struct ktest *t)
{
	static char log[4096], dict[256];
	char want[64];
	struct {
		const char *value;
		bool reported;
	} const writes[] = {
		{"2", true},
		{"4", true},
		{"2", false},
		{"4", false},
	};
	for (const auto &w : writes) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, w.value, write_row("vm/drop_caches", w.value), 1L);
		ktest_log::since(seq, log, sizeof(log), dict, sizeof(dict));
		snprintf(want, sizeof(want), "%s (%d): drop_caches: %s\n", current->comm, task_pid_nr(current), w.value);
		KTEST_CASE_EQ(t, w.value, strstr(log, want) != nullptr, w.reported);
		KTEST_CASE_EQ(t, w.value, strstr(log, "drop_caches:") != nullptr, w.reported);
	}
}

/* Every possible CPU has its directory; each domain of its chain one with the tunables. */
void sched_domain_rows(struct ktest *t)
{
	struct file *top = open_row("kernel/sched_domain", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(top));
	fput(top);
	int cpu;
	for_each_possible_cpu(cpu) {
		char name[48];
		snprintf(name, sizeof(name), "kernel/sched_domain/cpu%d", cpu);
		struct file *f = open_row(name, O_RDONLY | O_DIRECTORY);
		if (IS_ERR(f))
			ktest_fail(t, __FILE__, __LINE__, "no directory %s", name);
		else
			fput(f);
	}

	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(cpu_rq(0)->sd);
	rcu_read_unlock();
	if (!sd)
		KTEST_SKIP(t, "CPU 0 has no scheduling domain in this boot");
	KTEST_EXPECT_STREQ(t, read_row("kernel/sched_domain/cpu0/domain0/name"), sd->name);
	unsigned int busy_idx = sd->busy_idx;
	char old[16];
	snprintf(old, sizeof(old), "%u", busy_idx);
	KTEST_EXPECT_STREQ(t, read_row("kernel/sched_domain/cpu0/domain0/busy_idx"), old);
	const struct row_write cases[] = {
		{ "kernel/sched_domain/cpu0/domain0/busy_idx", "5", -EINVAL, old },
		{ "kernel/sched_domain/cpu0/domain0/busy_idx", "-1", -EINVAL, old },
		{ "kernel/sched_domain/cpu0/domain0/busy_idx", "4", 0, "4" },
		{ "kernel/sched_domain/cpu0/domain0/name", "x", -EACCES, nullptr },
	};
	check_writes(t, cases, ARRAY_SIZE(cases));
	KTEST_EXPECT_EQ(t, sd->busy_idx, 4u);
	KTEST_EXPECT_EQ(t, write_row("kernel/sched_domain/cpu0/domain0/busy_idx", old), (long)strlen(old));
}

} // namespace

KTEST_SUITE(sysctl, KTEST_CASE(handler_writes), KTEST_CASE(handler_reads),
	    KTEST_CASE(handler_positions), KTEST_CASE(handler_strings), KTEST_CASE(handler_bitmaps),
	    KTEST_CASE(handler_long_writes), KTEST_CASE(cad_pid_row),
	    KTEST_CASE(registration_checks), KTEST_CASE(registration_tree),
	    KTEST_CASE(registration_split), KTEST_CASE(registration_links),
	    KTEST_CASE(registration_waits_for_readers), KTEST_CASE(registration_into_dying_dir),
	    KTEST_CASE(registration_links_while_link_goes),
	    KTEST_CASE(rt_bandwidth_rows), KTEST_CASE(sched_time_avg_row), KTEST_CASE(pid_max_row),
	    KTEST_CASE(watchdog_rows), KTEST_CASE(helper_capability_rows), KTEST_CASE(vm_rows),
	    KTEST_CASE(drop_caches_row), KTEST_CASE(sched_domain_rows),
	    KTEST_CASE(drop_caches_report_silenced));
