/*
 * Register caches on a fake bus: write-through and cache hits of the flat,
 * tree and compressed caches, cache-only and bypass modes, sync (whole map,
 * region, after a reset to defaults), dropping ranges, defaults read from
 * the device, the tree's node shapes (through its "rbtree" file); and the
 * debugfs files of a map.
 */
#include <varno/ktest.h>
#include <varno/regmap.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/rw.h>
#include "regmap_fake.h"
#include "ktest_debugfs.h"

namespace {

using regmap_fake::Dev;
using regmap_fake::DevGuard;
using regmap_fake::MapGuard;
using ktest_user::KernelAccess;

const struct reg_default DEFAULTS[] = { { 0x10, 0x01 }, { 0x11, 0x02 }, { 0x12, 0x03 } };

/* 64 registers of power-on values i ^ 0x5a, one byte each. */
u8 raw_image[64];

const u8 *image()
{
	for (unsigned int i = 0; i < sizeof(raw_image); i++)
		raw_image[i] = (u8)(i ^ 0x5a);
	return raw_image;
}

struct regmap_config cache_config(enum regcache_type type)
{
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.cache_type = type;
	if (type == REGCACHE_COMPRESSED) {
		cfg.reg_defaults_raw = image();
		cfg.num_reg_defaults_raw = sizeof(raw_image);
	} else {
		cfg.reg_defaults = DEFAULTS;
		cfg.num_reg_defaults = 3;
		cfg.max_register = 0x3f;
	}
	return cfg;
}

/* Every cache: writes go through, reads of cached registers stay off the bus. */
void write_through_and_hits(struct ktest *t)
{
	static const enum regcache_type TYPES[] = { REGCACHE_FLAT, REGCACHE_RBTREE, REGCACHE_COMPRESSED };
	for (enum regcache_type type : TYPES) {
		DevGuard g("wt0");
		KTEST_ASSERT(t, g.d);
		struct regmap_config cfg = cache_config(type);
		MapGuard mg(regmap_fake::map(g.d, &cfg));
		KTEST_ASSERT(t, mg.m);
		struct regmap *m = mg.m;
		unsigned int v = 0;

		/* Defaults answer without a transfer. */
		KTEST_EXPECT_EQ(t, regmap_read(m, 0x11, &v), 0);
		KTEST_EXPECT_EQ(t, v, type == REGCACHE_COMPRESSED ? (0x11u ^ 0x5a) : 0x02u);
		KTEST_EXPECT_EQ(t, regmap_write(m, 0x20, 0x77), 0);
		KTEST_EXPECT_EQ(t, g.d->regs[0x20], 0x77u);
		g.d->regs[0x20] = 0;
		KTEST_EXPECT_EQ(t, regmap_read(m, 0x20, &v), 0);
		KTEST_EXPECT_EQ(t, v, 0x77u);
		KTEST_EXPECT_EQ(t, g.d->reads, 0);
		KTEST_EXPECT(t, regmap_cached(m, 0x20));
		/* Bulk writes fill the cache too. */
		u8 vals[3] = { 0xa, 0xb, 0xc };
		KTEST_EXPECT_EQ(t, regmap_bulk_write(m, 0x30, vals, 3), 0);
		u8 back[3] = {};
		KTEST_EXPECT_EQ(t, regmap_bulk_read(m, 0x30, back, 3), 0);
		KTEST_EXPECT_EQ(t, memcmp(vals, back, 3), 0);
		KTEST_EXPECT_EQ(t, g.d->reads, 0);
		if (t->failures)
			ktest_fail(t, __FILE__, __LINE__, "cache type %d", type);
	}
}

/* Cache-only: writes stay in memory and mark the cache dirty; uncached reads fail. */
void cache_only_mode(struct ktest *t)
{
	DevGuard g("co0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = cache_config(REGCACHE_RBTREE);
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	regcache_cache_only(m, true);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x20, 0x44), 0);
	KTEST_EXPECT_EQ(t, regmap_update_bits(m, 0x10, 0xf0, 0x30), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x20, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x44u);
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x25, &v), -EBUSY);
	KTEST_EXPECT_EQ(t, g.d->reads, 0);

	/* Without a mark every cached register is written, defaults included. */
	regcache_cache_only(m, false);
	KTEST_EXPECT_EQ(t, regcache_sync(m), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x20], 0x44u);
	KTEST_EXPECT_EQ(t, g.d->regs[0x10], 0x31u);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x11], 1u);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x12], 1u);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x25], 0u);

	/* Synced: a second sync has nothing to do. */
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regcache_sync(m), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);
}

/* After a reset to defaults, a sync writes only the registers that differ from them. */
void sync_after_reset_skips_defaults(struct ktest *t)
{
	static const enum regcache_type TYPES[] = { REGCACHE_FLAT, REGCACHE_RBTREE };
	for (enum regcache_type type : TYPES) {
		DevGuard g("rs0");
		KTEST_ASSERT(t, g.d);
		struct regmap_config cfg = cache_config(type);
		MapGuard mg(regmap_fake::map(g.d, &cfg));
		struct regmap *m = mg.m;
		KTEST_ASSERT(t, m);

		KTEST_EXPECT_EQ(t, regmap_write(m, 0x10, 0x55), 0);
		KTEST_EXPECT_EQ(t, regmap_write(m, 0x11, 0x02), 0); /* equal to its default */
		/* Bypass: straight to the device, the cache keeps its value. */
		regcache_cache_bypass(m, true);
		KTEST_EXPECT_EQ(t, regmap_write(m, 0x12, 0x99), 0);
		regcache_cache_bypass(m, false);
		unsigned int v;
		KTEST_EXPECT_EQ(t, regmap_read(m, 0x12, &v), 0);
		KTEST_EXPECT_EQ(t, v, 0x03u);

		/* The device resets. */
		g.d->regs[0x10] = 0x01;
		g.d->regs[0x11] = 0x02;
		g.d->regs[0x12] = 0x03;
		regmap_fake::reset_counts(g.d);
		regcache_mark_dirty(m);
		KTEST_EXPECT_EQ(t, regcache_sync(m), 0);
		KTEST_EXPECT_EQ(t, g.d->regs[0x10], 0x55u);
		KTEST_EXPECT_EQ(t, g.d->writes_to[0x10], 1u);
		KTEST_EXPECT_EQ(t, g.d->writes_to[0x11], 0u);
		KTEST_EXPECT_EQ(t, g.d->writes_to[0x12], 0u);
		if (t->failures)
			ktest_fail(t, __FILE__, __LINE__, "cache type %d", type);
	}
}

/* A region sync writes only its registers and leaves the cache dirty. */
void sync_region(struct ktest *t)
{
	DevGuard g("sr0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = cache_config(REGCACHE_RBTREE);
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);
	regcache_cache_only(m, true);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x18, 0x18), 0);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x38, 0x38), 0);
	regcache_cache_only(m, false);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regcache_sync_region(m, 0x00, 0x1f), 0);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x18], 1u);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x38], 0u);
	KTEST_EXPECT_EQ(t, regcache_sync(m), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x38], 0x38u);
}

/* Dropped registers are read from the device again; a failed write drops its register. */
void drop_region(struct ktest *t)
{
	DevGuard g("dr0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = cache_config(REGCACHE_RBTREE);
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);
	unsigned int v;

	g.d->regs[0x11] = 0x66;
	KTEST_EXPECT_EQ(t, regcache_drop_region(m, 0x11, 0x12), 0);
	KTEST_EXPECT(t, !regmap_cached(m, 0x11));
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x11, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x66u);
	KTEST_EXPECT_EQ(t, g.d->reads_of[0x11], 1u);
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x10, &v), 0);
	KTEST_EXPECT_EQ(t, g.d->reads_of[0x10], 0u);

	KTEST_EXPECT_EQ(t, regmap_write(m, 0x20, 5), 0);
	g.d->fail_writes = -EIO;
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x20, 6), -EIO);
	g.d->fail_writes = 0;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x20, &v), 0);
	KTEST_EXPECT_EQ(t, v, 5u);
	KTEST_EXPECT_EQ(t, g.d->reads_of[0x20], 1u);

	/* The flat cache cannot drop. */
	struct regmap_config fc = cache_config(REGCACHE_FLAT);
	MapGuard fg(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &fc, nullptr, "flat"));
	KTEST_ASSERT(t, !IS_ERR(fg.m));
	KTEST_EXPECT_EQ(t, regcache_drop_region(fg.m, 0, 1), -EINVAL);
}

/* Creation rules of the caches. */
void cache_creation(struct ktest *t)
{
	DevGuard g("cc0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;

	/* Flat without a register limit or raw defaults. */
	cfg.cache_type = REGCACHE_FLAT;
	struct regmap *r = __regmap_init(nullptr, &regmap_fake::BUS, g.d, &cfg, nullptr, "f");
	KTEST_EXPECT_EQ(t, PTR_ERR(r), -EINVAL);
	if (!IS_ERR(r))
		regmap_exit(r);
	/* With raw defaults the limit becomes their count. */
	cfg.reg_defaults_raw = image();
	cfg.num_reg_defaults_raw = 8;
	MapGuard fm(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &cfg, nullptr, "f"));
	KTEST_ASSERT(t, !IS_ERR(fm.m));
	KTEST_EXPECT_EQ(t, regmap_get_max_register(fm.m), 8);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(fm.m, 3, &v), 0);
	KTEST_EXPECT_EQ(t, v, 3u ^ 0x5a);

	/* Defaults without their count, and defaults off the stride. */
	struct regmap_config bad = {};
	bad.reg_bits = 8;
	bad.val_bits = 8;
	bad.cache_type = REGCACHE_RBTREE;
	bad.reg_defaults = DEFAULTS;
	KTEST_EXPECT_EQ(t, PTR_ERR(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &bad, nullptr, "b")), -EINVAL);
	bad.num_reg_defaults = 3;
	bad.reg_stride = 2; /* 0x11 is not a multiple */
	KTEST_EXPECT_EQ(t, PTR_ERR(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &bad, nullptr, "b")), -EINVAL);
	bad.reg_stride = 1;
	bad.cache_type = static_cast<enum regcache_type>(9);
	KTEST_EXPECT_EQ(t, PTR_ERR(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &bad, nullptr, "b")), -EINVAL);

	/* No cache type with defaults: a warning, and the map works uncached. */
	bad.cache_type = REGCACHE_NONE;
	MapGuard nm(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &bad, nullptr, "n"));
	KTEST_ASSERT(t, !IS_ERR(nm.m));
	g.d->regs[0x10] = 0x42;
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_read(nm.m, 0x10, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x42u);
	KTEST_EXPECT_EQ(t, g.d->reads, 1);

	/* A cache without defaults starts empty and fills from the device. */
	struct regmap_config empty = {};
	empty.reg_bits = 8;
	empty.val_bits = 8;
	empty.cache_type = REGCACHE_RBTREE;
	MapGuard em(__regmap_init(nullptr, &regmap_fake::BUS, g.d, &empty, nullptr, "e"));
	KTEST_ASSERT(t, !IS_ERR(em.m));
	g.d->regs[0x33] = 0x33;
	KTEST_EXPECT_EQ(t, regmap_read(em.m, 0x33, &v), 0);
	KTEST_EXPECT_EQ(t, regmap_read(em.m, 0x33, &v), 0);
	KTEST_EXPECT_EQ(t, g.d->reads_of[0x33], 1u);
}

/* Defaults read back from the device: one raw read of the whole image. */
void defaults_from_device(struct ktest *t)
{
	DevGuard g("hw0");
	KTEST_ASSERT(t, g.d);
	for (unsigned int i = 0; i < 16; i++)
		g.d->regs[i] = 0xe0 + i;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.cache_type = REGCACHE_RBTREE;
	cfg.num_reg_defaults_raw = 16;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	KTEST_EXPECT_EQ(t, g.d->reads, 1);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(mg.m, 0x0c, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xecu);
	KTEST_EXPECT_EQ(t, g.d->reads, 1);
	/* The values it read are the defaults a reset sync compares with. */
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 0x02, 0x11), 0);
	regmap_fake::reset_counts(g.d);
	regcache_mark_dirty(mg.m);
	KTEST_EXPECT_EQ(t, regcache_sync(mg.m), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 1);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x02], 1u);
}

bool every_reg_volatile(struct device *, unsigned int)
{
	return true;
}

/*
 * Raw defaults of which no register can be cached: the map works uncached.
 * Reads go to the device; a later sync, bypass switch or cached query must
 * not reach the tree, which was never built.
 */
void defaults_from_device_none_cacheable(struct ktest *t)
{
	DevGuard g("hw1");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.cache_type = REGCACHE_RBTREE;
	cfg.num_reg_defaults_raw = 8;
	cfg.volatile_reg = every_reg_volatile;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	struct regmap *m = mg.m;

	g.d->regs[0x03] = 0x33;
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x03, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x33u);
	KTEST_EXPECT(t, !regmap_cached(m, 0x03));
	regcache_mark_dirty(m);
	KTEST_EXPECT_EQ(t, regcache_sync(m), -EINVAL);
	KTEST_EXPECT_EQ(t, regcache_sync_region(m, 0, 7), -EINVAL);
	regcache_cache_bypass(m, false);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x04, 0x44), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x04], 0x44u);
}

/*
 * A region sync of the flat cache (the default sync) with a region reaching
 * the top of the register space ends at the register limit.
 */
void flat_sync_region_to_the_top(struct ktest *t)
{
	DevGuard g("fs0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = cache_config(REGCACHE_FLAT);
	cfg.max_register = 0x0f;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);
	regcache_cache_only(m, true);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x0e, 0x7e), 0);
	regcache_cache_only(m, false);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regcache_sync_region(m, 0x08, ~0u), 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x0e], 0x7eu);
	KTEST_EXPECT_EQ(t, g.d->writes, 8); /* 0x08 to 0x0f, each written once */
	KTEST_EXPECT_EQ(t, regcache_sync_region(m, 0x0f, 0x0f), 0);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x0f], 2u);
}

/* The compressed cache keeps values across its blocks; sync writes what differs from defaults. */
void compressed_round_trip(struct ktest *t)
{
	DevGuard g("lzo0");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = cache_config(REGCACHE_COMPRESSED);
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	regcache_cache_only(m, true);
	for (unsigned int r = 0; r < 64; r += 9)
		KTEST_EXPECT_EQ(t, regmap_write(m, r, 0xc0 | r), 0);
	/* One written with its own default: nothing to sync for it. */
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x3e, 0x3e ^ 0x5a), 0);
	bool all = true;
	for (unsigned int r = 0; r < 64; r++) {
		unsigned int v, want = r % 9 == 0 ? (0xc0 | r) : (r ^ 0x5a);
		all &= regmap_read(m, r, &v) == 0 && v == want;
	}
	KTEST_EXPECT(t, all);
	regcache_cache_only(m, false);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);

	KTEST_EXPECT_EQ(t, regcache_sync(m), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 8);
	KTEST_EXPECT_EQ(t, g.d->regs[63], 0xc0u | 63);
	KTEST_EXPECT_EQ(t, g.d->writes_to[0x3e], 0u);
	KTEST_EXPECT_EQ(t, g.d->reads, 0);
}

/* A file of the regmap debugfs directory, named below it. */
struct file *open_map_file(const char *rel, int flags)
{
	char path[128];
	snprintf(path, sizeof(path), "regmap/%s", rel);
	return ktest_debugfs::open(path, flags);
}

/* Reads a debugfs file whole (below the regmap directory) into buf. */
ssize_t read_file(const char *rel, char *buf, size_t size, size_t chunk = 4096)
{
	struct file *f = open_map_file(rel, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	loff_t pos = 0;
	size_t len = 0;
	ssize_t r;
	while (len + 1 < size) {
		size_t want = size - 1 - len < chunk ? size - 1 - len : chunk;
		r = vfs_read(f, buf + len, want, &pos);
		if (r <= 0)
			break;
		len += (size_t)r;
	}
	filp_close(f, nullptr);
	buf[len] = '\0';
	return (ssize_t)len;
}

ssize_t write_file(const char *rel, const char *text)
{
	struct file *f = open_map_file(rel, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	loff_t pos = 0;
	ssize_t r = vfs_write(f, text, strlen(text), &pos);
	filp_close(f, nullptr);
	return r;
}

/* The tree's blocks: neighbours widen a node, far registers start new ones. */
void tree_node_shapes(struct ktest *t)
{
	DevGuard g("rbt0");
	KTEST_ASSERT(t, g.d);
	static const struct reg_default two[] = { { 0x10, 1 }, { 0x11, 2 } };
	struct regmap_config cfg = {};
	cfg.reg_bits = 16;
	cfg.val_bits = 8;
	cfg.cache_type = REGCACHE_RBTREE;
	cfg.reg_defaults = two;
	cfg.num_reg_defaults = 2;
	g.d->reg_bytes = 2;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	struct regmap *m = mg.m;
	KTEST_ASSERT(t, m);

	char buf[512];
	KTEST_ASSERT(t, read_file("rbt0/rbtree", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strncmp(buf, "10-11 (2)\n1 nodes, 2 registers, average 2 registers", 51) == 0);

	KTEST_EXPECT_EQ(t, regmap_write(m, 0x50, 0x50), 0);
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x60, 0x60), 0);   /* 16 away: widens 0x50 */
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x100, 0x01), 0);  /* 160 away: a node of its own */
	KTEST_EXPECT_EQ(t, regmap_write(m, 0x4f, 0x4f), 0);   /* just below: the new base */
	KTEST_ASSERT(t, read_file("rbt0/rbtree", buf, sizeof(buf)) > 0);
	static const char WANT[] = "10-11 (2)\n4f-60 (18)\n100-100 (1)\n3 nodes, 21 registers, average 7 registers";
	if (strncmp(buf, WANT, sizeof(WANT) - 1))
		ktest_fail(t, __FILE__, __LINE__, "rbtree file:\n%s", buf);

	/* The moved words kept their values and presence; the gap is not cached. */
	unsigned int v;
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_read(m, 0x50, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x50u);
	KTEST_EXPECT_EQ(t, g.d->reads, 0);
	KTEST_EXPECT(t, !regmap_cached(m, 0x55));
}

struct device_driver fake_driver = { "regmap-ktest-drv" };

bool readable_runs(struct device *dev, unsigned int reg)
{
	return reg <= 0x0f || (reg >= 0x20 && reg <= 0x2f);
}

/* 8-bit registers up to 0x3f, of which two runs (0-f, 20-2f) are readable. */
struct regmap_config runs_config()
{
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x3f;
	cfg.readable_reg = readable_runs;
	return cfg;
}

/* A map's debugfs directory: its files and their contents. */
void debugfs_files(struct ktest *t)
{
	static const char NAME[] = "abc";
	static const struct regmap_range_cfg RANGE[] = { { "page", 0x100, 0x11f, 0x01, 0x0f, 0, 0x40, 0x10 } };
	DevGuard g("dev0");
	KTEST_ASSERT(t, g.d);
	g.d->dev.driver = &fake_driver;
	struct regmap_config cfg = {};
	cfg.name = NAME;
	cfg.reg_bits = 16;
	cfg.val_bits = 8;
	cfg.max_register = 0x11f;
	cfg.ranges = RANGE;
	cfg.num_ranges = 1;
	g.d->reg_bytes = 2;
	for (unsigned int i = 0; i < regmap_fake::NREGS; i++)
		g.d->regs[i] = i & 0xff;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);

	char buf[4096];
	KTEST_EXPECT(t, read_file("dev0-abc/name", buf, sizeof(buf)) > 0 &&
			  !strcmp(buf, "regmap-ktest-drv\n"));
	KTEST_EXPECT(t, !ktest_debugfs::exists("regmap/dev0-abc/cache_only"));

	/* Whole lines of 3 address and 2 value digits; a failed read shows XX. */
	g.d->fail_reg = 0x1a;
	KTEST_ASSERT(t, read_file("dev0-abc/registers", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strncmp(buf, "000: 00\n001: 01\n", 16) == 0);
	KTEST_EXPECT(t, strncmp(buf + 0x1a * 8, "01a: XX\n01b: 1b\n", 16) == 0);
	g.d->fail_reg = -1;
	/* Reads of 10 bytes get one line each and continue where they stopped. */
	KTEST_ASSERT(t, read_file("dev0-abc/registers", buf, 17, 10) == 16);
	KTEST_EXPECT(t, !strcmp(buf, "000: 00\n001: 01\n"));

	/* The window's registers, numbered from its start, read through page 1. */
	KTEST_ASSERT(t, read_file("dev0-abc/page", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strncmp(buf + 0x12 * 8, "012: 42\n", 8) == 0);
	KTEST_EXPECT_EQ(t, g.d->regs[0x01], 1u);

	KTEST_ASSERT(t, read_file("dev0-abc/access", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strncmp(buf, "000: y y y n\n", 13) == 0);

	/* Runs of printable registers. */
	DevGuard g2("dev1");
	KTEST_ASSERT(t, g2.d);
	const struct regmap_config c2 = runs_config();
	MapGuard m2(regmap_fake::map(g2.d, &c2));
	KTEST_ASSERT(t, m2.m);
	KTEST_EXPECT(t, read_file("dev1/range", buf, sizeof(buf)) > 0 && !strcmp(buf, "0-f\n20-2f\n"));
	KTEST_EXPECT(t, read_file("dev1/name", buf, sizeof(buf)) > 0 && !strcmp(buf, "\n"));
	KTEST_ASSERT(t, read_file("dev1/registers", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strncmp(buf + 16 * 7, "20: 00\n", 7) == 0);
}

/* One read of a debugfs file at pos with count; the bytes land in buf (NUL-terminated). */
ssize_t read_once(const char *rel, loff_t pos, size_t count, char *buf)
{
	struct file *f = open_map_file(rel, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	ssize_t r = vfs_read(f, buf, count, &pos);
	filp_close(f, nullptr);
	buf[r > 0 ? r : 0] = '\0';
	return r;
}

/*
 * Reads at any position and of any count: whole lines from the first one
 * at or after the position, 0 at and past the end, and a count beyond one
 * kernel allocation gives the data rather than a failure.
 */
void debugfs_reads_of_any_count(struct ktest *t)
{
	DevGuard g("dev3");
	KTEST_ASSERT(t, g.d);
	for (unsigned int i = 0; i < regmap_fake::NREGS; i++)
		g.d->regs[i] = i & 0xff;
	const struct regmap_config cfg = runs_config();
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);

	constexpr size_t HUGE = 64UL << 20;
	static const struct {
		const char *file;
		loff_t pos;
		size_t count;
		ssize_t want;
		const char *text;
	} cases[] = {
		{ "dev3/registers", 0, HUGE, 32 * 7, "00: 00\n01: 01\n" },
		{ "dev3/registers", 3, 14, 14, "01: 01\n02: 02\n" },
		{ "dev3/registers", 16 * 7, HUGE, 16 * 7, "20: 20\n" },
		{ "dev3/registers", 32 * 7, HUGE, 0, "" },
		{ "dev3/registers", 100000, 10, 0, "" },
		{ "dev3/range", 0, HUGE, 10, "0-f\n20-2f\n" },
		{ "dev3/range", 4, 6, 6, "20-2f\n" },
		{ "dev3/range", 10, HUGE, 0, "" },
	};
	char buf[512];
	for (const auto &c : cases) {
		ssize_t r = read_once(c.file, c.pos, c.count, buf);
		if (r != c.want || strncmp(buf, c.text, strlen(c.text)))
			ktest_fail(t, __FILE__, __LINE__, "%s at %lld, count %zu: %zd, want %zd",
				   c.file, (long long)c.pos, c.count, r, c.want);
	}
}

/* The cache switches: cache_only on keeps writes, off syncs them. */
void debugfs_cache_switches(struct ktest *t)
{
	DevGuard g("dev2");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = cache_config(REGCACHE_RBTREE);
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	char buf[64];

	KTEST_EXPECT(t, read_file("dev2/cache_only", buf, sizeof(buf)) > 0 && buf[0] == 'N');
	KTEST_EXPECT_EQ(t, write_file("dev2/cache_only", "Y"), 1);
	KTEST_EXPECT(t, test_taint(TAINT_USER));
	KTEST_EXPECT(t, read_file("dev2/cache_only", buf, sizeof(buf)) > 0 && buf[0] == 'Y');
	KTEST_EXPECT_EQ(t, write_file("dev2/cache_only", "Y"), 1);
	regmap_fake::reset_counts(g.d);
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 0x21, 0x21), 0);
	KTEST_EXPECT_EQ(t, g.d->writes, 0);
	KTEST_EXPECT(t, read_file("dev2/cache_dirty", buf, sizeof(buf)) > 0 && buf[0] == 'Y');
	KTEST_EXPECT_EQ(t, write_file("dev2/cache_only", "N"), 1);
	KTEST_EXPECT_EQ(t, g.d->regs[0x21], 0x21u);
	KTEST_EXPECT(t, read_file("dev2/cache_dirty", buf, sizeof(buf)) > 0 && buf[0] == 'N');

	KTEST_EXPECT_EQ(t, write_file("dev2/cache_bypass", "Y"), 1);
	KTEST_EXPECT_EQ(t, regmap_write(mg.m, 0x22, 0x22), 0);
	KTEST_EXPECT(t, !regmap_cached(mg.m, 0x22));
	KTEST_EXPECT_EQ(t, write_file("dev2/cache_bypass", "N"), 1);
}

} // namespace

KTEST_SUITE(regcache,
	    KTEST_CASE(write_through_and_hits),
	    KTEST_CASE(cache_only_mode),
	    KTEST_CASE(sync_after_reset_skips_defaults),
	    KTEST_CASE(sync_region),
	    KTEST_CASE(drop_region),
	    KTEST_CASE(cache_creation),
	    KTEST_CASE(defaults_from_device),
	    KTEST_CASE(defaults_from_device_none_cacheable),
	    KTEST_CASE(flat_sync_region_to_the_top),
	    KTEST_CASE(compressed_round_trip),
	    KTEST_CASE(tree_node_shapes));

KTEST_SUITE(regmap_debugfs,
	    KTEST_CASE(debugfs_files),
	    KTEST_CASE(debugfs_reads_of_any_count),
	    KTEST_CASE(debugfs_cache_switches));
