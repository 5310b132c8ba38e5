/*
 * Sequential files, the write side: the output primitives and their
 * overflow rules, escaping and path names, hex dumps, the container
 * iterators; and the sequence-buffer calls that feed sequential files.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/seq_file.h>
#include <varno/seq_buf.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "kfile.h"
#include "common/mounted_root_host.h"

namespace {

/* A sequential file's buffer of a chosen size, as show() sees it. */
struct Buf {
	std::vector<char> mem;
	struct seq_file m = {};

	explicit Buf(size_t size, size_t count = 0) : mem(size + 1, '#')
	{
		m.buf = mem.data();
		m.size = size;
		m.count = count;
		std::memset(mem.data(), '.', count);
	}
	bool overflowed() { return seq_has_overflowed(&m); }
	std::string text() const { return std::string(m.buf, m.count); }
};

TEST(SeqOutput, StringPrimitivesRefuseWhatFillsTheBuffer)
{
	const struct {
		size_t size, count;
		const char *s;
		bool overflow;
	} cases[] = {
		{ 10, 0, "abcdefghi", false },
		{ 10, 0, "abcdefghij", true }, /* exactly the free space */
		{ 10, 6, "xyz", false },
		{ 10, 6, "wxyz", true },
		{ 10, 0, "", false },
		{ 10, 10, "", true },          /* already in the overflow state */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.s);
		for (int prim = 0; prim < 3; prim++) {
			Buf b(c.size, c.count);
			const size_t len = std::strlen(c.s);
			int wret = 0;

			if (prim == 0)
				seq_puts(&b.m, c.s);
			else if (prim == 1)
				seq_printf(&b.m, "%s", c.s);
			else
				wret = seq_write(&b.m, c.s, len);
			EXPECT_EQ(b.overflowed(), c.overflow) << prim;
			if (!c.overflow)
				EXPECT_EQ(b.text(), std::string(c.count, '.') + c.s) << prim;
			if (prim == 2)
				EXPECT_EQ(wret, c.overflow ? -1 : 0);
			/* Nothing is ever written past the buffer. */
			EXPECT_EQ(b.mem[c.size], '#');
		}
	}
}

TEST(SeqOutput, PutcMayTakeTheLastByte)
{
	Buf b(3);
	seq_putc(&b.m, 'a');
	seq_putc(&b.m, 'b');
	EXPECT_FALSE(b.overflowed());
	/* The last free byte is taken, which is itself the overflow state. */
	seq_putc(&b.m, 'c');
	EXPECT_EQ(b.m.count, 3u);
	EXPECT_TRUE(b.overflowed());
	seq_putc(&b.m, 'd');
	EXPECT_EQ(b.m.count, 3u);
	EXPECT_EQ(b.mem[3], '#');
}

TEST(SeqOutput, Decimals)
{
	const struct {
		const char *delim;
		long long num;
		bool is_signed;
		const char *want;
	} cases[] = {
		{ "", 7, false, "7" },
		{ " ", 0, false, " 0" },
		{ ", ", 1234567890123ULL, false, ", 1234567890123" },
		{ "", (long long)ULLONG_MAX, false, "18446744073709551615" },
		{ nullptr, 42, false, "42" },
		{ " ", -5, true, " -5" },
		{ "", 9, true, "9" },
		{ "", -10, true, "-10" },
		{ "=", LLONG_MIN, true, "=-9223372036854775808" },
		{ "", LLONG_MAX, true, "9223372036854775807" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		Buf b(64);
		if (c.is_signed)
			seq_put_decimal_ll(&b.m, c.delim, c.num);
		else
			seq_put_decimal_ull(&b.m, c.delim, (unsigned long long)c.num);
		EXPECT_FALSE(b.overflowed());
		EXPECT_EQ(b.text(), c.want);
	}
}

TEST(SeqOutput, DecimalsOverflow)
{
	const struct {
		size_t size, count;
		const char *delim;
		long long num;
		bool is_signed, overflow;
	} cases[] = {
		{ 3, 0, "", 7, false, false },
		{ 3, 1, "", 7, false, true },  /* count + 2 >= size before anything */
		{ 4, 1, "", 7, true, true },   /* signed needs one more */
		{ 5, 1, "", 7, true, false },
		{ 5, 0, "abcd", 1, false, true },  /* no room for a digit after the delimiter */
		{ 6, 0, "abcd", 1, false, false },
		{ 6, 0, "abcd", 1, true, true },
		{ 7, 0, "abcd", 1, true, false },
		{ 6, 0, "", 123456, false, true }, /* the number does not fit */
		{ 7, 0, "", 123456, false, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size * 100 + c.count);
		Buf b(c.size, c.count);
		if (c.is_signed)
			seq_put_decimal_ll(&b.m, c.delim, c.num);
		else
			seq_put_decimal_ull(&b.m, c.delim, (unsigned long long)c.num);
		EXPECT_EQ(b.overflowed(), c.overflow);
		EXPECT_EQ(b.mem[c.size], '#');
	}
}

TEST(SeqOutput, PadFillsToTheWidth)
{
	const struct {
		size_t width;
		const char *text;
		char c;
		const char *want;
	} cases[] = {
		{ 8, "abc", '\n', "abc     \n" },
		{ 8, "abcdefgh", '|', "abcdefgh|" },
		{ 4, "abcdefgh", '|', "abcdefgh|" }, /* already past the width */
		{ 6, "ab", '\0', "ab    " },
	};
	for (const auto &c : cases) {
		Buf b(64);
		seq_setwidth(&b.m, c.width);
		seq_puts(&b.m, c.text);
		seq_pad(&b.m, c.c);
		EXPECT_EQ(b.text(), c.want);
	}
}

TEST(SeqOutput, EscapeWritesOctal)
{
	const struct {
		const char *s, *esc;
		size_t size;
		const char *want; /* nullptr: overflow */
	} cases[] = {
		{ "a b\tc", " \t", 64, "a\\040b\\011c" },
		{ "tab\there\n\"q\"", "\t\r\n\"", 64, "tab\\011here\\012\\042q\\042" },
		{ "plain", "\n", 64, "plain" },
		{ "ab", "", 64, "\\141\\142" }, /* an empty set escapes everything */
		{ "a b", " ", 7, "a\\040b" },
		{ "a b", " ", 6, nullptr },     /* the escaped text must be shorter than the room */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.s);
		Buf b(c.size);
		seq_escape(&b.m, c.s, c.esc);
		if (c.want) {
			EXPECT_FALSE(b.overflowed());
			EXPECT_EQ(b.text(), c.want);
		} else {
			EXPECT_TRUE(b.overflowed());
		}
		EXPECT_EQ(b.mem[c.size], '#');
	}
}

TEST(SeqOutput, HexDumpLines)
{
	unsigned char data[40];
	for (int i = 0; i < 40; i++)
		data[i] = (unsigned char)(0x41 + i);

	const struct {
		int prefix_type, rowsize, groupsize;
		size_t len;
		bool ascii;
		std::string want;
	} cases[] = {
		{ 0, 16, 1, 4, false, "> 41 42 43 44\n" },
		/* The printable column starts where a full row's would. */
		{ 2, 16, 1, 3, true, "> 00000000: 41 42 43" + std::string(41, ' ') + "ABC\n" },
		/* Any row size but 16 and 32 means 16. */
		{ 2, 20, 4, 20, false,
		  "> 00000000: 44434241 48474645 4c4b4a49 504f4e4d\n"
		  "> 00000010: 54535251\n" },
		{ 2, 32, 8, 40, false,
		  "> 00000000: 4847464544434241 504f4e4d4c4b4a49 5857565554535251 605f5e5d5c5b5a59\n"
		  "> 00000020: 6867666564636261\n" },
		{ 0, 16, 1, 0, false, "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		Buf b(4096);
		seq_hex_dump(&b.m, "> ", c.prefix_type, c.rowsize, c.groupsize, data, c.len, c.ascii);
		EXPECT_FALSE(b.overflowed());
		EXPECT_EQ(b.text(), c.want);
	}

	/* Address prefixes carry the address of each row. */
	Buf a(4096);
	seq_hex_dump(&a.m, "", 1, 16, 1, data, 17, false);
	const std::string lines = a.text();
	EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

	/* A row that does not fit stops the dump in the overflow state. */
	Buf small(30);
	seq_hex_dump(&small.m, "", 0, 16, 1, data, 40, false);
	EXPECT_TRUE(small.overflowed());
	EXPECT_EQ(small.mem[30], '#');
}

/* A small tree of dentries: "/", "/usr", "/usr/my dir". */
struct Tree {
	struct hlist_bl_node *hash = nullptr;
	struct dentry root = {}, usr = {}, dir = {};

	static void name(struct dentry *d, const char *n, struct dentry *parent)
	{
		d->d_name.name = reinterpret_cast<const unsigned char *>(n);
		d->d_name.len = (unsigned)std::strlen(n);
		d->d_parent = parent;
	}
	Tree()
	{
		name(&root, "/", &root);
		name(&usr, "usr", &root);
		name(&dir, "my dir", &usr);
		usr.d_hash.pprev = &hash;
		dir.d_hash.pprev = &hash;
	}
	/* The root is mounted as the running task's root, so paths end there. */
	MountedRoot mounted{ &root };
};

TEST(SeqOutput, MangleEscapesInPlace)
{
	const struct {
		size_t gap; /* bytes between output and input */
		const char *in, *esc, *want;
	} cases[] = {
		{ 0, "abc", " ", "abc" },
		{ 6, "a b", " ", "a\\040b" },
		{ 3, "a b", " ", "a\\040b" },
		{ 2, "a b", " ", nullptr }, /* the escape would overrun the unread text */
		{ 9, "t\tn\n\\", " \t\n\\", "t\\011n\\012\\134" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		std::vector<char> buf(c.gap + std::strlen(c.in) + 1);
		std::strcpy(buf.data() + c.gap, c.in);
		char *end = mangle_path(buf.data(), buf.data() + c.gap, c.esc);
		if (!c.want) {
			EXPECT_EQ(end, nullptr);
			continue;
		}
		ASSERT_NE(end, nullptr);
		EXPECT_EQ(std::string(buf.data(), end), c.want);
	}
}

TEST(SeqOutput, PathsAreEscapedAndBounded)
{
	Tree t;
	struct path p = { t.mounted.mnt(), &t.dir };
	const struct {
		struct dentry *d;
		size_t size, count;
		const char *esc;
		const char *want; /* nullptr: overflow */
	} cases[] = {
		{ &t.dir, 64, 0, " ", "/usr/my\\040dir" },
		{ &t.dir, 64, 0, "", "/usr/my dir" },
		{ &t.root, 64, 0, " ", "/" },
		{ &t.usr, 64, 60, " ", nullptr },  /* the name does not fit */
		{ &t.dir, 15, 0, " ", "/usr/my\\040dir" },
		{ &t.dir, 14, 0, " ", nullptr },   /* the name fits, its escaped form does not */
		{ &t.dir, 64, 64, " ", nullptr },  /* no free space at all */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want ? c.want : "overflow");
		Buf b(c.size, c.count);
		p.dentry = c.d;
		int r = seq_path(&b.m, &p, c.esc);
		if (c.want) {
			EXPECT_EQ(r, (int)std::strlen(c.want));
			EXPECT_EQ(b.text().substr(c.count), c.want);
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_TRUE(b.overflowed());
		}
	}

	KFile f;
	kfile_set_path(f.f(), t.mounted.mnt(), &t.usr);
	Buf b(64);
	EXPECT_EQ(seq_file_path(&b.m, f.f(), "\n"), 4);
	EXPECT_EQ(b.text(), "/usr");
}

/*
 * Names relative to a root or to the file system's root: a name that does
 * not fit marks the overflow (0 from seq_path_root, so that the record is
 * formatted again), a path outside the root is a skipped record.
 */
TEST(SeqOutput, RootRelativeAndDentryPaths)
{
	Tree t;
	struct path usr = { t.mounted.mnt(), &t.usr };
	struct path dir = { t.mounted.mnt(), &t.dir };
	const struct {
		const struct path *p, *root;
		size_t size, count;
		int ret;
		const char *want; /* nullptr: overflow */
	} cases[] = {
		{ &dir, &usr, 64, 0, 0, "/my\\040dir" },
		{ &dir, &dir, 64, 0, 0, "/" },
		{ &usr, &dir, 64, 3, 1, "" },      /* outside the root: nothing written */
		{ &dir, &usr, 11, 0, 0, "/my\\040dir" },
		{ &dir, &usr, 10, 0, 0, nullptr }, /* the escaped form does not fit */
		{ &dir, &usr, 64, 60, 0, nullptr }, /* the name does not fit */
		{ &dir, &usr, 64, 64, 0, nullptr }, /* no free space at all */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want ? c.want : "overflow");
		Buf b(c.size, c.count);
		EXPECT_EQ(seq_path_root(&b.m, c.p, c.root, " "), c.ret);
		if (c.want)
			EXPECT_EQ(b.text().substr(c.count), c.want);
		else
			EXPECT_TRUE(b.overflowed());
	}

	const struct {
		struct dentry *d;
		size_t size, count;
		const char *want;
	} dentries[] = {
		{ &t.dir, 64, 0, "/usr/my\\040dir" },
		{ &t.root, 64, 0, "/" },
		{ &t.dir, 14, 0, nullptr },
		{ &t.dir, 64, 60, nullptr },
		{ &t.dir, 64, 64, nullptr },
	};
	for (const auto &c : dentries) {
		SCOPED_TRACE(c.want ? c.want : "overflow");
		Buf b(c.size, c.count);
		int r = seq_dentry(&b.m, c.d, " ");
		if (c.want) {
			EXPECT_EQ(r, (int)std::strlen(c.want));
			EXPECT_EQ(b.text().substr(c.count), c.want);
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_TRUE(b.overflowed());
		}
	}
}

TEST(SeqBuf, PrintSeqWritesTheUsedBytes)
{
	const struct {
		size_t sb_size, sb_len; /* sb_len size + 1: overflowed */
		size_t seq_size;
		int ret;
		size_t count;
	} cases[] = {
		{ 16, 5, 64, 0, 5 },
		{ 16, 17, 64, 0, 16 }, /* an overflowed buffer hands over what it holds */
		{ 16, 16, 16, -1, 16 }, /* the sequential file's own overflow rule */
		{ 16, 0, 8, 0, 0 },
	};
	for (const auto &c : cases) {
		char store[16];
		std::memset(store, 'q', sizeof(store));
		struct seq_buf s = { store, c.sb_size, c.sb_len, 0 };
		Buf b(c.seq_size);
		EXPECT_EQ(seq_buf_print_seq(&b.m, &s), c.ret);
		EXPECT_EQ(b.m.count, c.count);
		if (c.ret == 0)
			EXPECT_EQ(b.text(), std::string(c.count, 'q'));
	}
}

TEST(SeqBuf, PathAppendsOrOverflows)
{
	Tree t;
	struct path p = { t.mounted.mnt(), &t.dir };
	const struct {
		size_t size, len;
		const char *esc;
		int ret;
		const char *want;
	} cases[] = {
		{ 64, 0, " ", 14, "/usr/my\\040dir" },
		{ 64, 3, "", 11, "...\x2fusr/my dir" },
		{ 15, 0, " ", 14, "/usr/my\\040dir" },
		{ 14, 0, " ", -1, nullptr },          /* the escape would overrun the name */
		{ 11, 0, "", -1, nullptr },           /* d_path needs room for its NUL */
		{ 64, 64, " ", -1, nullptr },
		{ 64, 65, " ", -1, nullptr },         /* already overflowed */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size * 100 + c.len);
		std::vector<char> store(c.size + 1, '#');
		std::memset(store.data(), '.', std::min(c.len, c.size));
		struct seq_buf s = { store.data(), c.size, c.len, 0 };
		EXPECT_EQ(seq_buf_path(&s, &p, c.esc), c.ret);
		if (c.want) {
			EXPECT_EQ(std::string(store.data(), s.len), c.want);
		} else {
			EXPECT_EQ(s.len, c.size + 1);
		}
		EXPECT_EQ(store[c.size], '#');
	}
}

struct Item {
	struct list_head l;
	struct hlist_node h;
	int v;
};

TEST(SeqIterators, Lists)
{
	LIST_HEAD(head);
	Item items[3];
	for (int i = 0; i < 3; i++) {
		items[i].v = i;
		list_add_tail(&items[i].l, &head);
	}
	for (loff_t pos = 0; pos < 5; pos++) {
		SCOPED_TRACE(pos);
		struct list_head *want = pos < 3 ? &items[pos].l : nullptr;
		EXPECT_EQ(seq_list_start(&head, pos), want);
		struct list_head *want_h = pos == 0 ? &head : pos <= 3 ? &items[pos - 1].l : nullptr;
		EXPECT_EQ(seq_list_start_head(&head, pos), want_h);
	}
	loff_t pos = 0;
	EXPECT_EQ(seq_list_next(&head, &head, &pos), &items[0].l);
	EXPECT_EQ(seq_list_next(&items[1].l, &head, &pos), &items[2].l);
	EXPECT_EQ(seq_list_next(&items[2].l, &head, &pos), nullptr);
	EXPECT_EQ(pos, 3);

	LIST_HEAD(empty);
	EXPECT_EQ(seq_list_start(&empty, 0), nullptr);
	EXPECT_EQ(seq_list_start_head(&empty, 0), &empty);
}

TEST(SeqIterators, HashChains)
{
	struct hlist_head head = { nullptr };
	Item items[3];
	for (int i = 2; i >= 0; i--)
		hlist_add_head(&items[i].h, &head);

	using start_fn = struct hlist_node *(*)(struct hlist_head *, loff_t);
	using next_fn = struct hlist_node *(*)(void *, struct hlist_head *, loff_t *);
	const struct {
		start_fn start, start_head;
		next_fn next;
	} forms[] = {
		{ seq_hlist_start, seq_hlist_start_head, seq_hlist_next },
		{ seq_hlist_start_rcu, seq_hlist_start_head_rcu, seq_hlist_next_rcu },
	};
	rcu_read_lock();
	for (const auto &f : forms) {
		for (loff_t pos = 0; pos < 5; pos++) {
			SCOPED_TRACE(pos);
			EXPECT_EQ(f.start(&head, pos), pos < 3 ? &items[pos].h : nullptr);
			struct hlist_node *want = pos == 0 ? (struct hlist_node *)SEQ_START_TOKEN
						  : pos <= 3 ? &items[pos - 1].h : nullptr;
			EXPECT_EQ(f.start_head(&head, pos), want);
		}
		loff_t pos = 0;
		EXPECT_EQ(f.next(SEQ_START_TOKEN, &head, &pos), &items[0].h);
		EXPECT_EQ(f.next(&items[0].h, &head, &pos), &items[1].h);
		EXPECT_EQ(f.next(&items[2].h, &head, &pos), nullptr);
		EXPECT_EQ(pos, 3);
	}
	rcu_read_unlock();
}

TEST(SeqIterators, PerCpuChainsInProcessorOrder)
{
	host_cpus_reset(4);
	struct hlist_head *heads = alloc_percpu(struct hlist_head);
	ASSERT_NE(heads, nullptr);
	Item items[3];
	/* CPU 0: two nodes, CPU 1: none, CPU 2: one, CPU 3: none. */
	hlist_add_head(&items[1].h, per_cpu_ptr(heads, 0));
	hlist_add_head(&items[0].h, per_cpu_ptr(heads, 0));
	hlist_add_head(&items[2].h, per_cpu_ptr(heads, 2));

	const struct {
		loff_t pos;
		struct hlist_node *want;
		int cpu;
	} cases[] = { { 0, &items[0].h, 0 }, { 1, &items[1].h, 0 }, { 2, &items[2].h, 2 },
		      { 3, nullptr, -1 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pos);
		int cpu = -1;
		EXPECT_EQ(seq_hlist_start_percpu(heads, &cpu, c.pos), c.want);
		if (c.want)
			EXPECT_EQ(cpu, c.cpu);
	}

	int cpu = -1;
	loff_t pos = 0;
	struct hlist_node *n = seq_hlist_start_percpu(heads, &cpu, 0);
	std::vector<struct hlist_node *> walk;
	while (n) {
		walk.push_back(n);
		n = seq_hlist_next_percpu(n, heads, &cpu, &pos);
	}
	EXPECT_EQ(walk, (std::vector<struct hlist_node *>{ &items[0].h, &items[1].h, &items[2].h }));
	EXPECT_EQ(pos, 3);
	free_percpu(heads);
}

} // namespace
