/*
 * Register maps on a fake bus: byte layouts of every format, creation
 * errors, access rules, bit updates, paging windows, fields, lookup by
 * device, raw, bulk and multi-register transfers, patches and asynchronous
 * writes.
 */
#include <varno/ktest.h>
#include <varno/regmap.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include "regmap_fake.h"
#include "../../drivers/base/regmap/internal.h"

namespace {

using regmap_fake::Dev;
using regmap_fake::DevGuard;
using regmap_fake::MapGuard;

bool bytes_are(const regmap_fake::Xfer &x, const u8 *want, size_t n)
{
	return x.len == n && memcmp(x.bytes, want, n) == 0;
}

/* One write of register and value: the bytes the device receives. */
void formats_on_the_wire(struct ktest *t)
{
	static const struct {
		int reg_bits, val_bits, pad_bits;
		enum regmap_endian reg_e, val_e;
		unsigned int reg, val;
		u8 bytes[12];
		size_t n;
	} CASES[] = {
		/* Defaults are big-endian; a one-byte register then two value bytes. */
		{ 8, 16, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x12, 0xabcd, { 0x12, 0xab, 0xcd }, 3 },
		{ 8, 16, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE, 0x12, 0xabcd, { 0x12, 0xcd, 0xab }, 3 },
		{ 8, 16, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_NATIVE, 0x12, 0xabcd, { 0x12, 0xcd, 0xab }, 3 },
		{ 16, 8, 0, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT, 0x1234, 0x56, { 0x34, 0x12, 0x56 }, 3 },
		{ 16, 32, 0, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_BIG, 0x1234, 0xdeadbeef, { 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef }, 6 },
		{ 32, 32, 0, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_LITTLE, 0x01020304, 0xdeadbeef,
		  { 0x04, 0x03, 0x02, 0x01, 0xef, 0xbe, 0xad, 0xde }, 8 },
		{ 24, 24, 0, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_BIG, 0x123456, 0x789abc, { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc }, 6 },
		{ 8, 64, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_BIG, 0x01, 0x11223344,
		  { 0x01, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44 }, 9 },
		/* Padding: 4 bits shift the address inside its byte; 8 bits add a byte. */
		{ 4, 8, 4, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x5, 0x99, { 0x50, 0x99 }, 2 },
		{ 8, 8, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x7, 0x99, { 0x07, 0x00, 0x99 }, 3 },
		/* Packed formats: register and value share bytes. */
		{ 2, 6, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x2, 0x15, { 0x95 }, 1 },
		{ 4, 12, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0xa, 0x123, { 0xa1, 0x23 }, 2 },
		{ 7, 9, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x11, 0x1ff, { 0x23, 0xff }, 2 },
		{ 10, 14, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x3ff, 0x3fff, { 0xff, 0xff, 0xff }, 3 },
		{ 10, 14, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x001, 0x0000, { 0x00, 0x40, 0x00 }, 3 },
	};
	DevGuard g("fmt0");
	KTEST_ASSERT(t, g.d);
	for (const auto &c : CASES) {
		struct regmap_config cfg = {};
		cfg.reg_bits = c.reg_bits;
		cfg.val_bits = c.val_bits;
		cfg.pad_bits = c.pad_bits;
		cfg.reg_format_endian = c.reg_e;
		cfg.val_format_endian = c.val_e;
		struct regmap *m = __regmap_init(nullptr, &regmap_fake::BUS, g.d, &cfg, nullptr, "fmt");
		KTEST_ASSERT(t, !IS_ERR(m));
		regmap_fake::reset_counts(g.d);
		KTEST_EXPECT_EQ(t, regmap_write(m, c.reg, c.val), 0);
		KTEST_EXPECT_EQ(t, g.d->writes, 1);
		if (!bytes_are(g.d->log[0], c.bytes, c.n))
			ktest_fail(t, __FILE__, __LINE__, "reg_bits %d val_bits %d pad %d: %zu bytes %02x %02x %02x",
				   c.reg_bits, c.val_bits, c.pad_bits, g.d->log[0].len, g.d->log[0].bytes[0],
				   g.d->log[0].bytes[1], g.d->log[0].bytes[2]);
		regmap_exit(m);
	}
}

/* Configurations the core cannot format are refused at creation. */
void unformattable_configs(struct ktest *t)
{
	static const struct {
		int reg_bits, val_bits;
		enum regmap_endian val_e;
	} CASES[] = {
		{ 7, 9, REGMAP_ENDIAN_LITTLE },  /* packed formats are big-endian only */
		{ 8, 24, REGMAP_ENDIAN_NATIVE }, /* 24-bit values only big-endian */
		{ 8, 12, REGMAP_ENDIAN_DEFAULT },
		{ 12, 8, REGMAP_ENDIAN_DEFAULT },
		{ 4, 8, REGMAP_ENDIAN_DEFAULT },  /* a packed width with the wrong value width */
	};
	DevGuard g("fmt1");
	KTEST_ASSERT(t, g.d);
	for (const auto &c : CASES) {
		struct regmap_config cfg = {};
		cfg.reg_bits = c.reg_bits;
		cfg.val_bits = c.val_bits;
		cfg.val_format_endian = c.val_e;
		struct regmap *m = __regmap_init(&g.d->dev, &regmap_fake::BUS, g.d, &cfg, nullptr, "x");
		KTEST_EXPECT_EQ(t, PTR_ERR(m), -EINVAL);
		if (!IS_ERR(m))
			regmap_exit(m);
	}
	KTEST_EXPECT_EQ(t, PTR_ERR(__regmap_init(nullptr, &regmap_fake::BUS, g.d, nullptr, nullptr, "x")), -EINVAL);
	/* A failed creation leaves no binding on the device. */
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, nullptr) == nullptr);
}

/* Reads and writes reach the device; update_bits writes only a change unless forced. */
void read_write_update(struct ktest *t)
{
	DevGuard g("rw0");
	KTEST_ASSERT(t, g.d);
	g.d->val_bytes = 2;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 16;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	unsigned int v = 0;
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x10, 0x1234), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 0x1234u);
	g.d->regs[0x11] = 0xbeef;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x11, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xbeefu);
	KTEST_EXPECT_EQ(t, regmap_get_val_bytes(m), 2);
	KTEST_EXPECT_EQ(t, regmap_get_max_register(m), -EINVAL);

	bool change = true;
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_update_bits_base(m, 0x10, 0x00f0, 0x0030, &change, false, false), 0);
	KTEST_EXPECT(t, !change);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);
	KTEST_EXPECT_EQ(t, regmap_update_bits_base(m, 0x10, 0x00f0, 0x0030, &change, false, true), 0);
	KTEST_EXPECT(t, change);
	KTEST_EXPECT_EQ(t, g.d->writes, 1);
	KTEST_EXPECT_EQ(t, regmap_update_bits_base(m, 0x10, 0x00f0, 0x00a0, &change, false, false), 0);
	KTEST_EXPECT(t, change);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 0x12a4u);

	/* Bus errors come back unchanged. */
	g.d->fail_writes = -ENXIO;
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x10, 1), -ENXIO);
	g.d->fail_writes = 0;
	g.d->fail_reads = -ETIMEDOUT;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x10, &v), -ETIMEDOUT);
}

bool odd_reg(struct device *dev, unsigned int reg)
{
	return reg & 1;
}

/* Access tables, predicates, the register limit and stride alignment. */
void access_rules(struct ktest *t)
{
	static const struct regmap_range wr_yes[] = { regmap_reg_range(0x00, 0x1f) };
	static const struct regmap_range wr_no[] = { regmap_reg_range(0x08, 0x0b) };
	static const struct regmap_access_table wr = { wr_yes, 1, wr_no, 1 };
	static const struct regmap_range rd_no[] = { regmap_reg_range(0x18, 0x1f) };
	static const struct regmap_access_table rd = { nullptr, 0, rd_no, 1 };
	static const struct regmap_range vol_yes[] = { regmap_reg_range(0x04, 0x05) };
	static const struct regmap_access_table vol = { vol_yes, 1, nullptr, 0 };

	DevGuard g("acc0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x30;
	cfg.wr_table = &wr;
	cfg.rd_table = &rd;
	cfg.volatile_table = &vol;
	cfg.precious_reg = odd_reg;
	cfg.cache_type = REGCACHE_RBTREE;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	static const struct {
		unsigned int reg;
		bool w, r, v, p;
	} CASES[] = {
		{ 0x00, true, true, false, false },
		{ 0x04, true, true, true, false },
		{ 0x05, true, true, true, true },
		{ 0x09, false, true, false, true },
		{ 0x18, true, false, false, false }, /* unreadable: neither volatile nor precious */
		{ 0x25, false, true, false, true },
		{ 0x31, false, false, false, false }, /* above max_register */
	};
	for (const auto &c : CASES) {
		if (regmap_writeable(m, c.reg) != c.w || regmap_readable(m, c.reg) != c.r ||
		    regmap_volatile(m, c.reg) != c.v || regmap_precious(m, c.reg) != c.p)
			ktest_fail(t, __FILE__, __LINE__, "register %#x: w%d r%d v%d p%d", c.reg,
				   regmap_writeable(m, c.reg), regmap_readable(m, c.reg),
				   regmap_volatile(m, c.reg), regmap_precious(m, c.reg));
	}
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x09, 1), -EIO);
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x18, &v), -EIO);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x31, 1), -EIO);
	KTEST_EXPECT_EQ(t, regmap_get_max_register(m), 0x30);

	/* A map without cache: every readable register is volatile. */
	struct regmap_config plain = {};
	plain.reg_bits = 8;
	plain.val_bits = 8;
	MapGuard pg(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &plain, nullptr, "p"));
	KTEST_ASSERT(t, !IS_ERR(pg.m));
	KTEST_EXPECT(t, regmap_volatile(pg.m, 0x42));
	KTEST_EXPECT(t, !regmap_cached(pg.m, 0x42));
}

/* A stride of 3: only multiples are accepted; blocks step by 3. */
void non_power_of_two_stride(struct ktest *t)
{
	DevGuard g("str0");
	KTEST_ASSERT(t, g.d);
	g.d->stride = 3;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.reg_stride = 3;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_write(m, 3, 1), 0);
	KTEST_EXPECT_EQ(t, regmap_write(m, 6, 2), 0);
	KTEST_EXPECT_EQ(t, regmap_write(m, 4, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_read(m, 4, &v), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_get_reg_stride(m), 3);
	u8 vals[3] = { 7, 8, 9 };
	KTEST_EXPECT_EQ(t, regmap_bulk_write(m, 9, vals, 3), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[9], 7u);
	KTEST_EXPECT_EQ(t, g.d->regs[12], 8u);
	KTEST_EXPECT_EQ(t, g.d->regs[15], 9u);
	u8 back[3] = {};
	KTEST_EXPECT_EQ(t, regmap_bulk_read(m, 9, back, 3), 0);
	KTEST_EXPECT_EQ(t, memcmp(vals, back, 3), 0);
}

/* Two pages of 0x10 virtual registers each behind the window 0x10..0x17 (selector 0x01). */
const struct regmap_range_cfg PAGED[] = { {
	"page", 0x100, 0x11f, 0x01, 0x0f, 0, 0x10, 0x10,
} };

struct regmap_config paged_config()
{
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x11f;
	cfg.ranges = PAGED;
	cfg.num_ranges = 1;
	return cfg;
}

/* Virtual registers select their page and go through the window. */
void paging_windows(struct ktest *t)
{
	DevGuard g("pg0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = paged_config();
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	KTEST_EXPECT_EQ(t, regmap_write(m, 0x113, 0xaa), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x01], 1u); /* page 1 */
	KTEST_EXPECT_EQ(t, g.d->regs[0x13], 0xaau);
	unsigned int v;
	g.d->regs[0x12] = 0x55;
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x102, &v), 0); /* page 0 */
	KTEST_EXPECT_EQ(t, g.d->regs[0x01], 0u);
	KTEST_EXPECT_EQ(t, v, 0x55u);

	/* Five values from two before the window's end: two on page 0, three on page 1. */
	u8 vals[5] = { 1, 2, 3, 4, 5 };
	KTEST_EXPECT_EQ(t, regmap_bulk_write(m, 0x10e, vals, 5), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x01], 1u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x1e], 1u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x1f], 2u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 3u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x12], 5u);

	/* A raw read may not run past its window. */
	u8 buf[4];
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0x10e, buf, 4), -EINVAL);

	/* Real registers outside the range are reached directly. */
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x20, 0x77), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 1);
}

/* A window address that is the selector itself needs no page change. */
void selector_inside_own_window(struct ktest *t)
{
	static const struct regmap_range_cfg r[] = { { "w", 0x80, 0xff, 0x10, 0x07, 0, 0x10, 0x08 } };
	DevGuard g("pg1");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0xff;
	cfg.ranges = r;
	cfg.num_ranges = 1;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	g.d->regs[0x10] = 3;
	regmap_fake::reset_counts(g.d);
	/* 0x88: page 1, offset 0 -> window address 0x10, the selector. */
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 0x88, 0x05), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 1);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 5u);
}

/* Invalid window descriptions refuse the map. */
void invalid_ranges(struct ktest *t)
{
	static const struct {
		struct regmap_range_cfg r[2];
		unsigned int n, max_register;
	} CASES[] = {
		{ { { "a", 0x20, 0x10, 0x1, 0xf, 0, 0x10, 0x10 } }, 1, 0xff },  /* max < min */
		{ { { "a", 0x100, 0x1ff, 0x1, 0xf, 0, 0x10, 0x10 } }, 1, 0 },   /* beyond max_register 0 */
		{ { { "a", 0x100, 0x11f, 0x200, 0xf, 0, 0x10, 0x10 } }, 1, 0x1ff }, /* selector out of map */
		{ { { "a", 0x100, 0x11f, 0x1, 0xf, 0, 0x10, 0 } }, 1, 0x1ff },  /* empty window */
		{ { { "a", 0x100, 0x11f, 0x1, 0xf, 0, 0x10, 0x10 },            /* overlapping spans */
		    { "b", 0x110, 0x13f, 0x2, 0xf, 0, 0x20, 0x10 } }, 2, 0x1ff },
		{ { { "a", 0x100, 0x11f, 0x1, 0xf, 0, 0x10, 0x10 },            /* b's selector in a's span */
		    { "b", 0x140, 0x15f, 0x105, 0xf, 0, 0x20, 0x10 } }, 2, 0x1ff },
		{ { { "a", 0x100, 0x11f, 0x1, 0xf, 0, 0x10, 0x10 },            /* b's window in a's span */
		    { "b", 0x140, 0x15f, 0x2, 0xf, 0, 0x118, 0x10 } }, 2, 0x1ff },
	};
	DevGuard g("pg2");
	KTEST_ASSERT(t, g.d);
	for (const auto &c : CASES) {
		struct regmap_config cfg = {};
		cfg.reg_bits = 16;
		cfg.val_bits = 8;
		cfg.max_register = c.max_register;
		cfg.ranges = c.r;
		cfg.num_ranges = c.n;
		struct regmap *m = __regmap_init(&g.d->dev, &regmap_fake::BUS, g.d, &cfg, nullptr, "r");
		KTEST_EXPECT_EQ(t, PTR_ERR(m), -EINVAL);
		if (!IS_ERR(m))
			regmap_exit(m);
	}
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, nullptr) == nullptr);
}

/* Fields read and update their bits; indexed fields refuse ids past their count. */
void fields(struct ktest *t)
{
	DevGuard g("fld0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	struct reg_field rf = REG_FIELD(0x20, 2, 5);
	rf.id_size = 3;
	rf.id_offset = 4;
	struct regmap_field *f = regmap_field_alloc(mg.m, rf);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->mask, 0x3cu);

	g.d->regs[0x20] = 0xff;
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_field_read(f, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xfu);
	KTEST_EXPECT_EQ(t, regmap_field_write(f, 0x5), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x20], 0xd7u);
	/* Bits beyond the field are not touched. */
	KTEST_EXPECT_EQ(t, regmap_field_write(f, 0x3f), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x20], 0xffu);

	KTEST_EXPECT_EQ(t, regmap_fields_write(f, 2, 0x2), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x28], 0x08u);
	KTEST_EXPECT_EQ(t, regmap_fields_read(f, 2, &v), 0);
	KTEST_EXPECT_EQ(t, v, 2u);
	KTEST_EXPECT_EQ(t, regmap_fields_read(f, 3, &v), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_fields_write(f, 3, 1), -EINVAL);
	regmap_field_free(f);

	/* A managed field goes with the device's resources. */
	struct regmap_field *mf = devm_regmap_field_alloc(&g.d->dev, mg.m, REG_FIELD(0x21, 0, 31));
	KTEST_ASSERT(t, !IS_ERR(mf));
	KTEST_EXPECT_EQ(t, mf->mask, 0xffffffffu);
	devm_regmap_field_free(&g.d->dev, mf);
}

/* Lookup compares the name pointer; managed maps end with the device's resources. */
void lookup_and_managed(struct ktest *t)
{
	static const char NAME[] = "abc";
	char same_text[] = "abc";
	DevGuard g("lk0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.name = NAME;
	struct regmap *m = __devm_regmap_init(&g.d->dev, &regmap_fake::BUS, g.d, &cfg, nullptr, "lk");
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, NAME) == m);
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, nullptr) == m);
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, same_text) == nullptr);
	KTEST_EXPECT(t, regmap_get_device(m) == &g.d->dev);

	/* A map destroyed by hand is no longer found. */
	struct regmap_config other = cfg;
	other.name = nullptr;
	struct regmap *m2 = __regmap_init(&g.d->dev, &regmap_fake::BUS, g.d, &other, nullptr, "lk2");
	KTEST_ASSERT(t, !IS_ERR(m2));
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, nullptr) == m2);
	regmap_exit(m2);
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, nullptr) == m);

	/* Unbinding releases the managed map and its lookup binding. */
	devres_release_all(&g.d->dev);
	KTEST_EXPECT(t, dev_get_regmap(&g.d->dev, nullptr) == nullptr);
}

/* Raw blocks: length rules, size limits, gathering and linearising. */
void raw_blocks(struct ktest *t)
{
	DevGuard g("raw0");
	KTEST_ASSERT(t, g.d);
	g.d->val_bytes = 2;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 16;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	u8 three[3] = { 1, 2, 3 };
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0x10, three, 3), -EINVAL);

	/* Device order in and out: one gather write, one read. */
	u8 block[4] = { 0x12, 0x34, 0x56, 0x78 };
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0x10, block, 4), 0);
	KTEST_EXPECT_EQ(t, g.d->gathers, 1);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 0x1234u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x11], 0x5678u);
	u8 back[4] = {};
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0x10, back, 4), 0);
	KTEST_EXPECT_EQ(t, memcmp(block, back, 4), 0);
	KTEST_EXPECT_EQ(t, g.d->reads, 1);
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0x10, back, 0), -EINVAL);

	/* Bulk values are in processor order. */
	u16 vals[3] = { 0xa1a2, 0xb1b2, 0xc1c2 };
	KTEST_EXPECT_EQ(t, regmap_bulk_write(m, 0x20, vals, 3), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x22], 0xc1c2u);
	u16 got[3] = {};
	KTEST_EXPECT_EQ(t, regmap_bulk_read(m, 0x20, got, 3), 0);
	KTEST_EXPECT_EQ(t, got[0], 0xa1a2);
	KTEST_EXPECT_EQ(t, got[2], 0xc1c2);

	/* Without gather support the core sends one linear buffer. */
	MapGuard lg(__regmap_init(nullptr, &regmap_fake::BUS_NO_GATHER, g.d, &cfg, nullptr, "lin"));
	KTEST_ASSERT(t, !IS_ERR(lg.m));
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_raw_write(lg.m, 0x30, block, 4), 0);
	KTEST_EXPECT_EQ(t, g.d->gathers, 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 1);
	static const u8 LINEAR[] = { 0x30, 0x12, 0x34, 0x56, 0x78 };
	KTEST_EXPECT(t, bytes_are(g.d->log[0], LINEAR, sizeof(LINEAR)));
}

/* Raw size limits of the bus: refused raw, chunked bulk. */
void raw_limits_and_chunks(struct ktest *t)
{
	static const struct regmap_bus LIMITED = {
		.write = regmap_fake::bus_write,
		.gather_write = regmap_fake::bus_gather_write,
		.read = regmap_fake::bus_read,
		.max_raw_read = 4,
		.max_raw_write = 4,
	};
	DevGuard g("raw1");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	MapGuard mg(regmap_fake::map(g.d, &cfg, &LIMITED));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, regmap_get_raw_read_max(m), 4u);

	u8 buf[10];
	for (unsigned int i = 0; i < 10; i++)
		g.d->regs[0x40 + i] = 0x80 + i;
	KTEST_EXPECT_EQ(t, regmap_raw_read(m, 0x40, buf, 10), -E2BIG);
	KTEST_EXPECT_EQ(t, regmap_raw_write(m, 0x40, buf, 10), -E2BIG);

	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_bulk_read(m, 0x40, buf, 10), 0);
	KTEST_EXPECT_EQ(t, g.d->reads, 3); /* 4 + 4 + 2 */
	bool all = true;
	for (unsigned int i = 0; i < 10; i++)
		all &= buf[i] == 0x80 + i;
	KTEST_EXPECT(t, all);

	for (unsigned int i = 0; i < 10; i++)
		buf[i] = (u8)(0x10 + i);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_bulk_write(m, 0x50, buf, 10), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 3);
	KTEST_EXPECT_EQ(t, g.d->regs[0x59], 0x19u);
}

/*
 * Bulk counts whose byte size can't exist are refused before anything is
 * allocated or touched; a bus whose raw limit is below one value refuses
 * bulk blocks instead of cutting them into empty chunks.
 */
void bulk_count_and_chunk_limits(struct ktest *t)
{
	DevGuard g("blk1");
	KTEST_ASSERT(t, g.d);
	g.d->val_bytes = 2;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 16;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	u16 vals[4] = { 1, 2, 3, 4 };
	const size_t huge = ~(size_t)0 / 2 + 2; /* twice this wraps to 2 bytes */
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_bulk_write(mg.m, 0x10, vals, huge), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_bulk_read(mg.m, 0x10, vals, huge), -EINVAL);
	KTEST_EXPECT_EQ(t, g.d->writes + g.d->reads, 0);

	static const struct regmap_bus ONE_BYTE = {
		.write = regmap_fake::bus_write,
		.gather_write = regmap_fake::bus_gather_write,
		.read = regmap_fake::bus_read,
		.max_raw_read = 1,
		.max_raw_write = 1,
	};
	MapGuard og(regmap_fake::map(g.d, &cfg, &ONE_BYTE));
	KTEST_ASSERT(t, og.m);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_bulk_write(og.m, 0x20, vals, 3), -E2BIG);
	KTEST_EXPECT_EQ(t, regmap_bulk_read(og.m, 0x20, vals, 3), -E2BIG);
	KTEST_EXPECT_EQ(t, g.d->writes + g.d->reads, 0);
	/* Single registers still work. */
	KTEST_EXPECT_EQ(t, regmap_write(og.m, 0x20, 0x1234), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x20], 0x1234u);
}

/* Sequences: one transfer of pairs, split at a delay; plain writes without multi-write. */
void multi_register_writes(struct ktest *t)
{
	DevGuard g("mul0");
	KTEST_ASSERT(t, g.d);
	g.d->pairs = true;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.can_multi_write = true;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);

	static const struct reg_sequence SEQ[] = { { 0x01, 0xa1, 0 }, { 0x02, 0xa2, 0 }, { 0x03, 0xa3, 0 } };
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(mg.m, SEQ, 3), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 1);
	static const u8 PAIRS[] = { 0x01, 0xa1, 0x02, 0xa2, 0x03, 0xa3 };
	KTEST_EXPECT(t, bytes_are(g.d->log[0], PAIRS, sizeof(PAIRS)));

	/* A delay on the first entry: it goes alone, the rest follow together. */
	static const struct reg_sequence DELAYED[] = { { 0x04, 0xb4, 10 }, { 0x05, 0xb5, 0 }, { 0x06, 0xb6, 0 } };
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(mg.m, DELAYED, 3), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 2);
	KTEST_EXPECT_EQ(t, g.d->log[0].len, 2u);
	KTEST_EXPECT_EQ(t, g.d->log[1].len, 4u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x06], 0xb6u);

	/* A delay in the middle: the entries before it, then it and the rest. */
	static const struct reg_sequence MID[] = { { 0x07, 1, 0 }, { 0x08, 2, 5 }, { 0x09, 3, 0 } };
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(mg.m, MID, 3), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 2);
	KTEST_EXPECT_EQ(t, g.d->log[0].len, 2u);
	KTEST_EXPECT_EQ(t, g.d->log[1].len, 4u);

	/* Without multi-write support every entry is a write of its own. */
	DevGuard g2("mul1");
	KTEST_ASSERT(t, g2.d);
	cfg.can_multi_write = false;
	MapGuard sg(regmap_fake::map(g2.d, &cfg));
	KTEST_ASSERT(t, sg.m);
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(sg.m, SEQ, 3), 0);
	KTEST_EXPECT_EQ(t, g2.d->writes, 3);
	KTEST_EXPECT_EQ(t, g2.d->regs[0x03], 0xa3u);
}

/* A paged sequence selects the page before the first entry of each new page. */
void multi_register_paged(struct ktest *t)
{
	DevGuard g("mul2");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = paged_config();
	cfg.can_multi_write = true;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	g.d->pairs = true;
	static const struct reg_sequence SEQ[] = { { 0x20, 0x11, 0 }, { 0x112, 0x22, 0 } };
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(mg.m, SEQ, 2), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x20], 0x11u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x01], 1u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x12], 0x22u);
}

bool volatile_from_0x30(struct device *dev, unsigned int reg)
{
	return reg >= 0x30;
}

/* A patch is written at once, around the cache, and again by every dirty sync. */
void register_patch(struct ktest *t)
{
	DevGuard g("pat0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.cache_type = REGCACHE_FLAT;
	cfg.max_register = 0x3f;
	cfg.volatile_reg = volatile_from_0x30;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);

	static const struct reg_sequence P[] = { { 0x30, 0x5a, 0 }, { 0x10, 0xa5, 0 } };
	KTEST_EXPECT_EQ(t, regmap_register_patch(mg.m, P, 2), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x30], 0x5au);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 0xa5u);
	/* Bypassed: the cache still holds its own (zero) value. */
	regcache_cache_only(mg.m, true);
	unsigned int v = 1;
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 0x10, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0u);
	regcache_cache_only(mg.m, false);

	/* A clean cache syncs nothing, not even the patch. */
	g.d->regs[0x30] = 0;
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regcache_sync(mg.m), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);
	/* A dirty one writes the patch first (the volatile register keeps it). */
	regcache_mark_dirty(mg.m);
	KTEST_EXPECT_EQ(t, regcache_sync(mg.m), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x30], 0x5au);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x30], 1u);
}

/*
 * The patch is the map's state like any other: while another task holds the
 * map lock (a cache sync replaying the patch), registering more waits.
 */
struct PatchRace {
	struct mutex lock;
	struct regmap *map;
	struct completion done;
	int ret;
};

void patch_race_lock(void *arg)
{
	mutex_lock(&static_cast<PatchRace *>(arg)->lock);
}

void patch_race_unlock(void *arg)
{
	mutex_unlock(&static_cast<PatchRace *>(arg)->lock);
}

int patch_race_register(void *data)
{
	PatchRace *r = static_cast<PatchRace *>(data);
	static const struct reg_sequence P[] = { { 0x11, 0x22, 0 } };
	r->ret = regmap_register_patch(r->map, P, 1);
	complete(&r->done);
	return 0;
}

void register_patch_under_map_lock(struct ktest *t)
{
	DevGuard g("pat1");
	KTEST_ASSERT(t, g.d);
	PatchRace r = {};
	mutex_init(&r.lock);
	init_completion(&r.done);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.lock = patch_race_lock;
	cfg.unlock = patch_race_unlock;
	cfg.lock_arg = &r;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	r.map = mg.m;

	mutex_lock(&r.lock);
	struct task_struct *tsk = kthread_run(patch_race_register, &r, "regmap_patch");
	if (IS_ERR(tsk)) {
		mutex_unlock(&r.lock);
		KTEST_ASSERT(t, !IS_ERR(tsk));
	}
	msleep(100);
	KTEST_EXPECT_EQ(t, mg.m->patch_regs, 0);
	KTEST_EXPECT(t, !mg.m->patch);
	mutex_unlock(&r.lock);
	wait_for_completion(&r.done);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, mg.m->patch_regs, 1);
	KTEST_EXPECT_EQ(t, g.d->regs[0x11], 0x22u);
}

/* An asynchronous bus: transfers queue, completions are collected later. */
struct AsyncDev {
	Dev *d;
	struct regmap_async *pending[8];
	int npending;
};

struct regmap_async *async_alloc(void)
{
	return static_cast<struct regmap_async *>(kzalloc(sizeof(struct regmap_async), GFP_KERNEL));
}

int async_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
		struct regmap_async *a)
{
	AsyncDev *ad = static_cast<AsyncDev *>(ctx);
	regmap_fake::bus_gather_write(ad->d, reg, reg_len, val, val_len);
	if (ad->npending >= 8)
		return -EBUSY;
	ad->pending[ad->npending++] = a;
	return 0;
}

/* The synchronous transfers of an asynchronous test bus whose context Ctx keeps its device in d. */
template <typename Ctx> int async_sync_write(void *ctx, const void *data, size_t count)
{
	return regmap_fake::bus_write(static_cast<Ctx *>(ctx)->d, data, count);
}

template <typename Ctx> int async_read(void *ctx, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	return regmap_fake::bus_read(static_cast<Ctx *>(ctx)->d, reg, reg_size, val, val_size);
}

void asynchronous_writes(struct ktest *t)
{
	static const struct regmap_bus ASYNC = {
		.write = async_sync_write<AsyncDev>,
		.async_write = async_write,
		.read = async_read<AsyncDev>,
		.async_alloc = async_alloc,
	};
	DevGuard g("asy0");
	KTEST_ASSERT(t, g.d);
	AsyncDev ad = { g.d, {}, 0 };
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	MapGuard mg(__regmap_init(nullptr, &ASYNC, &ad, &cfg, nullptr, "async"));
	KTEST_ASSERT(t, !IS_ERR(mg.m));

	KTEST_EXPECT_EQ(t, regmap_write_async(mg.m, 0x01, 0x11), 0);
	u8 blk[2] = { 0x22, 0x33 };
	KTEST_EXPECT_EQ(t, regmap_raw_write_async(mg.m, 0x02, blk, 2), 0);
	KTEST_EXPECT_EQ(t, ad.npending, 2);
	KTEST_EXPECT_EQ(t, g.d->regs[0x03], 0x33u);
	/* Plain writes stay synchronous. */
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 0x05, 0x55), 0);
	KTEST_EXPECT_EQ(t, ad.npending, 2);

	/* The last error of a finished transfer is reported once. */
	regmap_async_complete_cb(ad.pending[0], -EIO);
	regmap_async_complete_cb(ad.pending[1], 0);
	ad.npending = 0;
	KTEST_EXPECT_EQ(t, regmap_async_complete(mg.m), -EIO);
	KTEST_EXPECT_EQ(t, regmap_async_complete(mg.m), 0);

	/* Records are reused. */
	KTEST_EXPECT_EQ(t, regmap_write_async(mg.m, 0x06, 0x66), 0);
	KTEST_EXPECT_EQ(t, ad.npending, 1);
	regmap_async_complete_cb(ad.pending[0], 0);
	ad.npending = 0;
	KTEST_EXPECT_EQ(t, regmap_async_complete(mg.m), 0);

	/* A bus without asynchronous writes completes at once. */
	struct regmap_config c2 = cfg;
	MapGuard sg(regmap_fake::map(g.d, &c2));
	KTEST_ASSERT(t, sg.m);
	KTEST_EXPECT_EQ(t, regmap_write_async(sg.m, 0x07, 0x77), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x07], 0x77u);
	KTEST_EXPECT_EQ(t, regmap_async_complete(sg.m), 0);
}

/*
 * An asynchronous write whose scheduling fails while another task waits in
 * regmap_async_complete: the record leaves the in-flight list, and the
 * waiter, with nothing left in flight, returns.
 */
struct AsyncFail {
	Dev *d;
	struct regmap *map;
	bool fail;
	struct regmap_async *pending;
	struct completion waiter_started, waiter_done;
	int waiter_ret;
};

int async_fail_waiter(void *data)
{
	AsyncFail *a = static_cast<AsyncFail *>(data);
	complete(&a->waiter_started);
	a->waiter_ret = regmap_async_complete(a->map);
	complete(&a->waiter_done);
	return 0;
}

int async_fail_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
		     struct regmap_async *async)
{
	AsyncFail *a = static_cast<AsyncFail *>(ctx);
	if (!a->fail) {
		a->pending = async;
		return 0;
	}
	/* Fail only once a waiter sleeps on the record in flight. */
	if (IS_ERR(kthread_run(async_fail_waiter, a, "regmap_waiter")))
		return -ENOMEM;
	wait_for_completion(&a->waiter_started);
	for (int i = 0; i < 200 && !waitqueue_active(&a->map->async_waitq); i++)
		msleep(5);
	return -EIO;
}

void async_schedule_failure_wakes_waiter(struct ktest *t)
{
	static const struct regmap_bus BUS = {
		.write = async_sync_write<AsyncFail>,
		.async_write = async_fail_write,
		.read = async_read<AsyncFail>,
		.async_alloc = async_alloc,
	};
	DevGuard g("asy1");
	KTEST_ASSERT(t, g.d);
	AsyncFail a = {};
	a.d = g.d;
	init_completion(&a.waiter_started);
	init_completion(&a.waiter_done);
	a.waiter_ret = 1;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	MapGuard mg(__regmap_init(nullptr, &BUS, &a, &cfg, nullptr, "asyncfail"));
	KTEST_ASSERT(t, !IS_ERR(mg.m));
	a.map = mg.m;

	a.fail = true;
	KTEST_EXPECT_EQ(t, regmap_write_async(mg.m, 0x01, 0x11), -EIO);
	const bool woke = wait_for_completion_timeout(&a.waiter_done, 2 * HZ) != 0;
	KTEST_EXPECT(t, woke);

	/* A completed transfer wakes a waiter that was left asleep. */
	a.fail = false;
	KTEST_EXPECT_EQ(t, regmap_write_async(mg.m, 0x02, 0x22), 0);
	KTEST_ASSERT(t, a.pending);
	regmap_async_complete_cb(a.pending, 0);
	if (!woke)
		wait_for_completion(&a.waiter_done);
	KTEST_EXPECT_EQ(t, a.waiter_ret, 0);
	KTEST_EXPECT_EQ(t, regmap_async_complete(mg.m), 0);
}

/* A map without a bus uses the configuration's callbacks with bus_context. */
struct CbDev {
	u32 regs[16];
	int reads, writes;
};

int cb_read(void *ctx, unsigned int reg, unsigned int *val)
{
	CbDev *d = static_cast<CbDev *>(ctx);
	if (reg >= 16)
		return -EIO;
	d->reads++;
	*val = d->regs[reg];
	return 0;
}

int cb_write(void *ctx, unsigned int reg, unsigned int val)
{
	CbDev *d = static_cast<CbDev *>(ctx);
	if (reg >= 16)
		return -EIO;
	d->writes++;
	d->regs[reg] = val;
	return 0;
}

void map_without_bus(struct ktest *t)
{
	CbDev d = {};
	struct regmap_config cfg = {};
	cfg.reg_bits = 32;
	cfg.val_bits = 32;
	cfg.reg_stride = 4;
	cfg.reg_read = cb_read;
	cfg.reg_write = cb_write;
	MapGuard mg(__regmap_init(nullptr, nullptr, &d, &cfg, nullptr, "nobus"));
	KTEST_ASSERT(t, !IS_ERR(mg.m));
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 8, 0xcafe), 0);
	KTEST_EXPECT_EQ(t, d.regs[8], 0xcafeu);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 8, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xcafeu);
	u32 vals[2] = { 1, 2 };
	KTEST_EXPECT_EQ(t, regmap_bulk_write(mg.m, 0, vals, 2), 0);
	KTEST_EXPECT_EQ(t, d.regs[4], 2u);
	u32 got[2] = {};
	KTEST_EXPECT_EQ(t, regmap_bulk_read(mg.m, 0, got, 2), 0);
	KTEST_EXPECT_EQ(t, got[1], 2u);
	/* No raw transfers without a formatting bus. */
	KTEST_EXPECT(t, !regmap_can_raw_write(mg.m));
	KTEST_EXPECT_EQ(t, regmap_raw_write(mg.m, 0, vals, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_raw_read(mg.m, 0, got, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_get_val_endian(nullptr, nullptr, &cfg), REGMAP_ENDIAN_BIG);
}

/* A patch of no entries warns (once) and writes nothing. */
void empty_patch_warns(struct ktest *t)
{
	if (!ktest_named("regmap_warnings"))
		KTEST_SKIP(t, "warns by design: run with ktest=regmap_warnings");
	DevGuard g("pat1");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_register_patch(mg.m, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);
}

struct ExtLock {
	int locks, unlocks;
};

void ext_lock(void *arg) { static_cast<ExtLock *>(arg)->locks++; }
void ext_unlock(void *arg) { static_cast<ExtLock *>(arg)->unlocks++; }

/* External lock routines replace the map's own; fast-I/O maps use the spinlock. */
void lock_variants(struct ktest *t)
{
	DevGuard g("lck0");
	KTEST_ASSERT(t, g.d);
	ExtLock l = {};
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.lock = ext_lock;
	cfg.unlock = ext_unlock;
	cfg.lock_arg = &l;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 1, 2), 0);
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 1, &v), 0);
	KTEST_EXPECT_EQ(t, l.locks, 2);
	KTEST_EXPECT_EQ(t, l.unlocks, 2);

	struct regmap_config fast = {};
	fast.reg_bits = 8;
	fast.val_bits = 8;
	fast.fast_io = true;
	fast.cache_type = REGCACHE_RBTREE;
	MapGuard fg(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &fast, nullptr, "fast"));
	KTEST_ASSERT(t, !IS_ERR(fg.m));
	for (unsigned int r = 0; r < 0x80; r += 5)
		KTEST_EXPECT_EQ(t, regmap_write(fg.m, r, r), 0);
	KTEST_EXPECT_EQ(t, regmap_read(fg.m, 0x50, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x50u);
	KTEST_EXPECT(t, regmap_cached(fg.m, 0x50));
}

/* Bypassed sequences leave the cache alone; a new cache configuration starts afresh. */
void bypassed_sequence_and_reinit(struct ktest *t)
{
	DevGuard g("byp0");
	KTEST_ASSERT(t, g.d);
	static const struct reg_default defs[] = { { 0x02, 0x22 } };
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.cache_type = REGCACHE_RBTREE;
	cfg.reg_defaults = defs;
	cfg.num_reg_defaults = 1;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	static const struct reg_sequence SEQ[] = { { 0x02, 0x99, 0 } };
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write_bypassed(mg.m, SEQ, 1), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x02], 0x99u);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 0x02, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x22u);
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(mg.m, SEQ, 1), 0);
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 0x02, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x99u);

	struct regmap_config flat = {};
	flat.reg_bits = 8;
	flat.val_bits = 8;
	flat.cache_type = REGCACHE_FLAT;
	flat.max_register = 0x0f;
	KTEST_EXPECT_EQ(t, regmap_reinit_cache(mg.m, &flat), 0);
	KTEST_EXPECT_EQ(t, regmap_get_max_register(mg.m), 0x0f);
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 0x02, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0u);
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 0x10, 1), -EIO);
}

} // namespace

KTEST_SUITE(regmap_warnings, KTEST_CASE(empty_patch_warns));

KTEST_SUITE(regmap,
	    KTEST_CASE(formats_on_the_wire),
	    KTEST_CASE(unformattable_configs),
	    KTEST_CASE(read_write_update),
	    KTEST_CASE(access_rules),
	    KTEST_CASE(non_power_of_two_stride),
	    KTEST_CASE(paging_windows),
	    KTEST_CASE(selector_inside_own_window),
	    KTEST_CASE(invalid_ranges),
	    KTEST_CASE(fields),
	    KTEST_CASE(lookup_and_managed),
	    KTEST_CASE(raw_blocks),
	    KTEST_CASE(raw_limits_and_chunks),
	    KTEST_CASE(bulk_count_and_chunk_limits),
	    KTEST_CASE(multi_register_writes),
	    KTEST_CASE(multi_register_paged),
	    KTEST_CASE(register_patch),
	    KTEST_CASE(register_patch_under_map_lock),
	    KTEST_CASE(asynchronous_writes),
	    KTEST_CASE(async_schedule_failure_wakes_waiter),
	    KTEST_CASE(map_without_bus),
	    KTEST_CASE(lock_variants),
	    KTEST_CASE(bypassed_sequence_and_reinit));
