/*
 * The "regmap" events on maps over the fake bus of the register-map
 * suites: a write and a read through the bus with their transfers, a raw
 * write of four 16-bit registers; on a cached map a write held back in
 * cache-only mode, a read served by the cache (no bus read), a cache
 * synchronisation's start and stop; and a map of no device named by its
 * own name.
 */
#include <varno/ktest.h>
#include <varno/regmap.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "regmap_fake.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

using regmap_fake::DevGuard;
using regmap_fake::MapGuard;

template <typename Fire> void record(struct ktest *t, char *buf, Fire fire)
{
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/regmap/enable", "1"), 1L);
	fire();
	ktest_tracefs::write("events/regmap/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

void bus_transfers_and_modes(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	DevGuard g("kt_rm_bus");
	KTEST_ASSERT(t, g.d);
	g.d->val_bytes = 2;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 16;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	g.d->regs[0x11] = 0xbeef;
	const u8 raw[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	unsigned int v = 0;
	int r[3] = { -1, -1, -1 };
	record(t, buf, [&] {
		r[0] = regmap_write(mg.m, 0x10, 0x1234);
		r[1] = regmap_read(mg.m, 0x11, &v);
		r[2] = regmap_raw_write(mg.m, 0x20, raw, sizeof(raw));
	});
	for (int ret : r)
		KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, v, 0xbeefu);
	static const char *const lines[] = {
		"regmap_reg_write: kt_rm_bus reg=10 val=1234\n", "regmap_hw_write_start: kt_rm_bus reg=10 count=1\n",
		"regmap_hw_write_done: kt_rm_bus reg=10 count=1\n", "regmap_hw_read_start: kt_rm_bus reg=11 count=1\n",
		"regmap_hw_read_done: kt_rm_bus reg=11 count=1\n", "regmap_reg_read: kt_rm_bus reg=11 val=beef\n",
		"regmap_hw_write_start: kt_rm_bus reg=20 count=4\n", "regmap_hw_write_done: kt_rm_bus reg=20 count=4\n",
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/regmap/regcache_sync/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] type;\toffset:24;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:int type;\toffset:28;\tsize:4;\tsigned:1;") != nullptr);
	kfree(buf);
}

void cache_reads_and_sync(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	DevGuard g("kt_rm_cache");
	KTEST_ASSERT(t, g.d);
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.cache_type = REGCACHE_FLAT;
	cfg.max_register = 0x3f;
	MapGuard mg(regmap_fake::map(g.d, &cfg));
	KTEST_ASSERT(t, mg.m);
	/* A map of no device goes by its configuration's name. */
	struct regmap_config named = {};
	named.reg_bits = 8;
	named.val_bits = 8;
	named.name = "kt_rm_own";
	struct regmap *own = __regmap_init(nullptr, &regmap_fake::BUS, g.d, &named, nullptr, "kt_rm_own");
	KTEST_ASSERT(t, !IS_ERR(own));
	unsigned int v = 0;
	int r[4] = { -1, -1, -1, -1 };
	unsigned int reached = 1;
	record(t, buf, [&] {
		r[0] = regmap_write(mg.m, 0x30, 0x7);
		r[1] = regmap_read(mg.m, 0x30, &v);
		regcache_cache_only(mg.m, true);
		/* Held back in the cache: no register write is recorded yet. */
		r[3] = regmap_write(mg.m, 0x31, 0x9);
		reached = g.d->writes_to[0x31];
		regcache_cache_only(mg.m, false);
		regcache_mark_dirty(mg.m);
		r[2] = regcache_sync(mg.m);
		regcache_cache_bypass(own, true);
		regcache_cache_bypass(own, false);
	});
	regmap_exit(own);
	for (int ret : r)
		KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, v, 7u);
	/* The held-back write never reached the device. */
	KTEST_EXPECT_EQ(t, reached, 0u);
	static const char *const lines[] = {
		"regmap_reg_write: kt_rm_cache reg=30 val=7\n", "regmap_reg_read_cache: kt_rm_cache reg=30 val=7\n",
		"regmap_cache_only: kt_rm_cache flag=1\n", "regmap_cache_only: kt_rm_cache flag=0\n", "regcache_sync: kt_rm_cache type=flat status=start\n", "regcache_sync: kt_rm_cache type=flat status=stop\n",
		"regmap_cache_bypass: kt_rm_own flag=1\n", "regmap_cache_bypass: kt_rm_own flag=0\n",
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* Served by the cache: the bus was not read. */
	KTEST_EXPECT(t, strstr(buf, "regmap_reg_read: kt_rm_cache reg=30") == nullptr);
	/* The write held back reaches the bus only when the cache is synchronised. */
	const char *held = strstr(buf, "regmap_reg_write: kt_rm_cache reg=31 val=9\n");
	const char *sync = strstr(buf, "status=start\n");
	KTEST_EXPECT(t, held && sync && held > sync);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_regmap, KTEST_CASE(bus_transfers_and_modes), KTEST_CASE(cache_reads_and_sync));
