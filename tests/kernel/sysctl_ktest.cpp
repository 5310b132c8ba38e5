/*
 * The sysctl handlers (text in and out of variables, bounds, time units,
 * bitmaps, positions) and the registration engine (table checks,
 * directories, duplicates, mount points, split tables, links of
 * namespace sets, unregistration waiting for readers).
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
		{ USERHZ, "100", 0, 3, HZ },
		{ MS_JIFFIES, "10", 0, 2, 3 },
		{ MS_JIFFIES, "-1", -EINVAL, 0, 77 },
		/* Below the minimum: passed over, the write still succeeds. */
		{ ULONG_MIN, "99", 0, 2, 77 },
		{ ULONG_MIN, "-5", 0, 2, 77 },
		{ ULONG_MIN, "150", 0, 3, 150 },
		{ ULONG_MS, "1000", 0, 4, HZ },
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
	WRITE_ONCE(p->finished, true);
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
	KTEST_EXPECT(t, !READ_ONCE(p.finished));
	/* A new reader is refused once unregistration has begun. */
	KTEST_EXPECT_EQ(t, PTR_ERR(sysctl_head_grab(p.head)), -ENOENT);
	sysctl_head_finish(in);
	wait_for_completion(&p.done);
	KTEST_EXPECT(t, READ_ONCE(p.finished));
}

} // namespace

KTEST_SUITE(sysctl, KTEST_CASE(handler_writes), KTEST_CASE(handler_reads),
	    KTEST_CASE(handler_positions), KTEST_CASE(handler_strings), KTEST_CASE(handler_bitmaps),
	    KTEST_CASE(registration_checks), KTEST_CASE(registration_tree),
	    KTEST_CASE(registration_split), KTEST_CASE(registration_links),
	    KTEST_CASE(registration_waits_for_readers));
