/*
 * The AGP layer on a simulated host bridge (QEMU has no AGP bridge): a
 * made-up PCI function whose aperture-size register the chipset
 * operations read and program, a 1 MiB aperture backed by RAM, and the
 * generic GATT, memory blocks and page providers behind it. Registration
 * and its failures, blocks bound into and out of the GATT, the limits,
 * the information record, and /dev/agpgart from user programs.
 */
#include "ktest_uprog.h"
#include "agp_intel_ktest.h"
#include "fake_pci_ktest.h"
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"
#include "../../drivers/char/agp/agp.h"
#include <varno/ktest.h>
#include <varno/gfp.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr int SIZE_REG = 0xb4;  /* the simulated chipset's aperture-size register (byte) */
constexpr int GATT_REG = 0xb8;  /* where it is told the GATT's address (dword) */
constexpr u8 SIZE_NO_ROW = 0xee;
constexpr unsigned int APERTURE_ORDER = 8; /* 1 MiB */

/* Largest first: the first row's table (order 11) cannot be had, so the GATT code steps to the second. */
const struct aper_size_info_8 sim_sizes[] = {
	{8192, 2097152, 11, 0x80},
	{1, 256, 0, 0x01},
};

const struct gatt_mask sim_masks[] = {{0x1, 0}}; /* bit 0: entry valid */

struct SimState {
	FakePciDev *pdev;
	struct page *aperture;
	int configures, cleanups, tlb_flushes, cache_flushes, enables;
	int pages_allocated, pages_destroyed;
	u32 enabled_mode;
	bool fail_configure;
};
SimState sim;

int sim_fetch_size(void)
{
	u8 value = sim.pdev->f->cfg8(SIZE_REG);
	for (int i = 0; i < 2; i++) {
		if (sim_sizes[i].size_value == value) {
			agp_bridge->current_size = agp_bridge->previous_size = const_cast<struct aper_size_info_8 *>(&sim_sizes[i]);
			agp_bridge->aperture_size_idx = i;
			return sim_sizes[i].size;
		}
	}
	return 0;
}

int sim_configure(void)
{
	if (sim.fail_configure)
		return -EIO;
	auto *row = static_cast<const struct aper_size_info_8 *>(agp_bridge->current_size);
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(page_to_phys(sim.aperture));
	sim.pdev->f->cfg[SIZE_REG] = row->size_value;
	sim.pdev->f->set32(GATT_REG, static_cast<u32>(agp_bridge->gatt_bus_addr));
	sim.configures++;
	return 0;
}

void sim_cleanup(void)
{
	auto *row = static_cast<const struct aper_size_info_8 *>(agp_bridge->previous_size);
	sim.pdev->f->cfg[SIZE_REG] = row->size_value;
	sim.cleanups++;
}

void sim_tlb_flush(struct agp_memory *) { sim.tlb_flushes++; }

void sim_cache_flush(void)
{
	sim.cache_flushes++;
	global_cache_flush();
}

void sim_enable(struct agp_bridge_data *, u32 mode)
{
	sim.enables++;
	sim.enabled_mode = mode;
}

struct page *sim_alloc_page(struct agp_bridge_data *bridge)
{
	struct page *page = agp_generic_alloc_page(bridge);
	if (page)
		sim.pages_allocated++;
	return page;
}

void sim_destroy_page(struct page *page, int flags)
{
	if (page && (flags & AGP_PAGE_DESTROY_FREE))
		sim.pages_destroyed++;
	agp_generic_destroy_page(page, flags);
}

constinit const struct agp_bridge_driver sim_driver = {
	.owner = nullptr,
	.aperture_sizes = sim_sizes,
	.num_aperture_sizes = 2,
	.size_type = U8_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = true,
	.masks = sim_masks,
	.fetch_size = sim_fetch_size,
	.configure = sim_configure,
	.agp_enable = sim_enable,
	.cleanup = sim_cleanup,
	.tlb_flush = sim_tlb_flush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = sim_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = agp_generic_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = sim_alloc_page,
	.agp_alloc_pages = nullptr,
	.agp_destroy_page = sim_destroy_page,
	.agp_destroy_pages = nullptr,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

/* The simulated bridge for one case: its function, its aperture's RAM and its record once registered. */
struct SimBridge {
	FakePciDev pdev{0x8086, 0x7190, 0, 0, 0x060000};
	struct agp_bridge_data *bridge = nullptr;

	SimBridge()
	{
		sim = {};
		sim.pdev = &pdev;
		sim.aperture = alloc_pages(GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, APERTURE_ORDER);
		if (pdev.f)
			pdev.f->cfg[SIZE_REG] = 0x80;
	}
	bool ok() const { return pdev.f && sim.aperture; }
	/* agp_add_bridge's result; the record is kept only when it succeeded. */
	int add(bool with_dev = true)
	{
		struct agp_bridge_data *b = agp_alloc_bridge();
		if (!b)
			return -ENOMEM;
		b->driver = &sim_driver;
		b->dev = with_dev ? pdev.dev() : nullptr;
		int ret = agp_add_bridge(b);
		if (!ret)
			bridge = b;
		return ret;
	}
	~SimBridge()
	{
		if (bridge) {
			agp_remove_bridge(bridge);
			agp_put_bridge(bridge);
		}
		if (sim.aperture)
			__free_pages(sim.aperture, APERTURE_ORDER);
		sim = {};
	}
	u32 entry(int i) const { return bridge->gatt_table[i]; }
};

void registration_failures(struct ktest *t)
{
	struct Case {
		const char *name;
		bool agp_off;
		bool with_dev;
		u8 size_reg;
		bool fail_configure;
		int want;
		int scratch_pages; /* scratch pages taken, all given back */
		const char *message; /* what the bring-up reported, or null */
	} cases[] = {
		{"agp=off", true, true, 0x80, false, -ENODEV, 0, nullptr},
		{"no PCI function", false, false, 0x80, false, -EINVAL, 0, nullptr},
		{"size register matches no row", false, true, SIZE_NO_ROW, false, -EINVAL, 1,
		 "can't determine aperture size\n"},
		{"chipset refuses its configuration", false, true, 0x80, true, -EINVAL, 1,
		 "error configuring host chipset\n"},
	};
	static char text[2048], dict[512];
	for (const Case &c : cases) {
		SimBridge s;
		KTEST_ASSERT(t, s.ok());
		s.pdev.f->cfg[SIZE_REG] = c.size_reg;
		sim.fail_configure = c.fail_configure;
		int saved_off = agp_off;
		agp_off = c.agp_off;
		u64 seq = ktest_log::seq_now();
		int ret = s.add(c.with_dev);
		agp_off = saved_off;
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, ret, c.want);
		/* A failed bring-up names its step, then itself; the earlier refusals say neither. */
		KTEST_CASE_EQ(t, c.name, strstr(text, "agp_backend_initialize() failed\n") != nullptr, c.message != nullptr);
		if (c.message)
			KTEST_CASE_EQ(t, c.name, strstr(text, c.message) != nullptr, true);
		KTEST_CASE_EQ(t, c.name, list_empty(&agp_bridges), 1);
		KTEST_CASE_EQ(t, c.name, agp_bridge == nullptr, 1);
		KTEST_CASE_EQ(t, c.name, agp_gatt_table == nullptr, 1);
		KTEST_CASE_EQ(t, c.name, sim.pages_allocated, c.scratch_pages);
		KTEST_CASE_EQ(t, c.name, sim.pages_destroyed, c.scratch_pages);
		KTEST_CASE_EQ(t, c.name, sim.configures, 0);
		KTEST_CASE_EQ(t, c.name, sim.cleanups, 0);
	}
}

void bring_up_and_info(struct ktest *t)
{
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	struct agp_bridge_data *b = s.bridge;
	/* The 8 GiB row's table could not be had: the 1 MiB row was programmed instead. */
	KTEST_EXPECT_EQ(t, b->aperture_size_idx, 1);
	KTEST_EXPECT_EQ(t, s.pdev.f->cfg8(SIZE_REG), 0x01);
	KTEST_EXPECT_EQ(t, s.pdev.f->cfg32(GATT_REG), static_cast<u32>(b->gatt_bus_addr));
	KTEST_EXPECT_EQ(t, agp_num_entries(), 256);
	KTEST_EXPECT(t, agp_gatt_table == b->gatt_table);
	/* Every entry starts empty: the scratch page's masked address. */
	KTEST_EXPECT_EQ(t, b->scratch_page, page_to_phys(b->scratch_page_page) | 1);
	int empty = 0;
	for (int i = 0; i < 256; i++)
		empty += s.entry(i) == static_cast<u32>(b->scratch_page);
	KTEST_EXPECT_EQ(t, empty, 256);

	/* One user at a time. */
	struct agp_bridge_data *held = agp_backend_acquire(nullptr);
	KTEST_EXPECT(t, held == b);
	KTEST_EXPECT(t, agp_backend_acquire(nullptr) == nullptr);
	agp_backend_release(held);
	held = agp_backend_acquire(nullptr);
	KTEST_EXPECT(t, held == b);
	agp_backend_release(held);

	struct agp_kern_info info;
	memset(&info, 0xa5, sizeof(info));
	KTEST_EXPECT_EQ(t, agp_copy_info(nullptr, &info), -EIO);
	KTEST_EXPECT_EQ(t, info.chipset, NOT_SUPPORTED);
	KTEST_EXPECT_EQ(t, info.aper_base, 0u);
	KTEST_EXPECT(t, info.device == nullptr);

	struct Mode {
		const char *name;
		u32 status;
		unsigned long want;
	} modes[] = {
		{"AGP 3.0 status", 0xffffffffu, 0xffffffffu & ~0x00ff00c4u},
		{"AGP 2.0 status", 0xfffffff7u, 0xfffffff7u & ~0x00fffcc8u},
	};
	for (const Mode &m : modes) {
		b->mode = m.status;
		KTEST_CASE_EQ(t, m.name, agp_copy_info(b, &info), 0);
		KTEST_CASE_EQ(t, m.name, info.mode, m.want);
	}
	KTEST_EXPECT_EQ(t, info.chipset, SUPPORTED);
	KTEST_EXPECT(t, info.device == s.pdev.dev());
	KTEST_EXPECT_EQ(t, info.aper_size, 1u);
	KTEST_EXPECT_EQ(t, info.aper_base, page_to_phys(sim.aperture));
	KTEST_EXPECT_EQ(t, info.max_memory, b->max_memory_agp);
	KTEST_EXPECT_EQ(t, info.current_memory, 1); /* the scratch page */
	KTEST_EXPECT_EQ(t, info.page_mask, ~0ul);
	agp_enable(b, 0x1f000201);
	KTEST_EXPECT_EQ(t, sim.enabled_mode, 0x1f000201u);
	agp_enable(nullptr, 1);
	KTEST_EXPECT_EQ(t, sim.enables, 1);
}

void blocks_in_the_gatt(struct ktest *t)
{
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	struct agp_bridge_data *b = s.bridge;
	const u32 scratch = static_cast<u32>(b->scratch_page);

	struct agp_memory *a = agp_allocate_memory(b, 4, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, a->key, 0);
	KTEST_EXPECT_EQ(t, a->page_count, 4u);
	KTEST_EXPECT_EQ(t, atomic_read(&b->current_memory_agp), 5);
	KTEST_EXPECT_EQ(t, agp_bind_memory(a, 0), 0);
	for (int i = 0; i < 4; i++)
		KTEST_CASE_EQ(t, "bound entry", s.entry(i), static_cast<u32>(page_to_phys(a->pages[i]) | 1));
	KTEST_EXPECT_EQ(t, s.entry(4), scratch);
	KTEST_EXPECT_EQ(t, sim.tlb_flushes, 1);
	int flushes = sim.cache_flushes;
	KTEST_EXPECT_EQ(t, agp_bind_memory(a, 8), -EINVAL); /* already bound */

	struct agp_memory *c = agp_allocate_memory(b, 2, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, c->key, 1);
	struct Bind {
		const char *name;
		off_t pg_start;
		int want;
	} binds[] = {
		{"overlapping a bound block", 3, -EBUSY},
		{"past the last entry", 255, -EINVAL},
		{"negative start", -1, -EINVAL},
		{"wrapping start", static_cast<off_t>(~0ul >> 1), -EINVAL},
		{"ending at the last entry", 254, 0},
	};
	for (const Bind &bc : binds) {
		KTEST_CASE_EQ(t, bc.name, agp_bind_memory(c, bc.pg_start), bc.want);
		if (bc.want)
			KTEST_CASE_EQ(t, bc.name, s.entry(3), static_cast<u32>(page_to_phys(a->pages[3]) | 1));
	}
	/* Caches were written back once per block, not per bind. */
	KTEST_EXPECT_EQ(t, sim.cache_flushes, flushes + 1);
	KTEST_EXPECT_EQ(t, s.entry(254), static_cast<u32>(page_to_phys(c->pages[0]) | 1));

	KTEST_EXPECT_EQ(t, agp_unbind_memory(a), 0);
	for (int i = 0; i < 4; i++)
		KTEST_CASE_EQ(t, "unbound entry", s.entry(i), scratch);
	KTEST_EXPECT_EQ(t, agp_unbind_memory(a), -EINVAL);
	KTEST_EXPECT_EQ(t, a->pg_start, 0);

	/* A block without pages binds without touching the GATT. */
	struct agp_memory *z = agp_allocate_memory(b, 0, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, z);
	int tlb = sim.tlb_flushes;
	KTEST_EXPECT_EQ(t, agp_bind_memory(z, 100), 0);
	KTEST_EXPECT_EQ(t, agp_unbind_memory(z), 0);
	KTEST_EXPECT_EQ(t, sim.tlb_flushes, tlb);

	/* Keys are reused lowest first; a bound block freed is unbound first. */
	agp_free_memory(a);
	struct agp_memory *d = agp_allocate_memory(b, 1, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, d->key, 0);
	agp_free_memory(c);
	KTEST_EXPECT_EQ(t, s.entry(254), scratch);
	KTEST_EXPECT_EQ(t, list_empty(&b->mapped_list), 1);
	agp_free_memory(nullptr);

	/* The limit on AGP pages: up to it, and not one page more. */
	int saved_max = b->max_memory_agp;
	b->max_memory_agp = atomic_read(&b->current_memory_agp) + 3;
	KTEST_EXPECT(t, agp_allocate_memory(b, 4, AGP_NORMAL_MEMORY) == nullptr);
	struct agp_memory *e = agp_allocate_memory(b, 3, AGP_NORMAL_MEMORY);
	KTEST_EXPECT(t, e != nullptr);
	KTEST_EXPECT(t, agp_allocate_memory(b, 1, AGP_NORMAL_MEMORY) == nullptr);
	b->max_memory_agp = saved_max;
	agp_free_memory(e);

	/* Kinds without generic pages: chipset types refused, user types an empty array to fill. */
	KTEST_EXPECT(t, agp_allocate_memory(b, 1, 1) == nullptr);
	struct agp_memory *u = agp_allocate_memory(b, 600, AGP_USER_TYPES);
	KTEST_ASSERT(t, u);
	KTEST_EXPECT_EQ(t, u->page_count, 0u);
	KTEST_EXPECT_EQ(t, u->num_scratch_pages, 2);
	KTEST_EXPECT_EQ(t, u->type, static_cast<u32>(AGP_USER_TYPES));
	agp_free_memory(u);
	agp_free_memory(z);
	agp_free_memory(d);
	KTEST_EXPECT_EQ(t, atomic_read(&b->current_memory_agp), 1);
}

/* A bridge of no GATT of its own, for a second registration beside the simulated one. */
int stub_fetch_size(void) { return 1; }
int stub_configure(void) { return 0; }
int stub_create_gatt_table(struct agp_bridge_data *) { return 0; }

/* A table of no GATT and no scratch page, over the given rows. */
constexpr struct agp_bridge_driver gattless_driver(const void *sizes, int count, enum aper_size_type kind,
						   int (*fetch_size)(void), int (*configure)(void))
{
	return {
		.owner = nullptr,
		.aperture_sizes = sizes,
		.num_aperture_sizes = count,
		.size_type = kind,
		.cant_use_aperture = false,
		.needs_scratch_page = false,
		.masks = nullptr,
		.fetch_size = fetch_size,
		.configure = configure,
		.agp_enable = sim_enable,
		.cleanup = nullptr,
		.tlb_flush = sim_tlb_flush,
		.mask_memory = agp_generic_mask_memory,
		.cache_flush = sim_cache_flush,
		.create_gatt_table = stub_create_gatt_table,
		.free_gatt_table = nullptr,
		.insert_memory = agp_generic_insert_memory,
		.remove_memory = agp_generic_remove_memory,
		.alloc_by_type = agp_generic_alloc_by_type,
		.free_by_type = agp_generic_free_by_type,
		.agp_alloc_page = agp_generic_alloc_page,
		.agp_alloc_pages = nullptr,
		.agp_destroy_page = agp_generic_destroy_page,
		.agp_destroy_pages = nullptr,
		.agp_type_to_mask_type = agp_generic_type_to_mask_type,
	};
}

constinit const struct agp_bridge_driver stub_driver =
	gattless_driver(sim_sizes, 2, U8_APER_SIZE, stub_fetch_size, stub_configure);

/* Whether /dev/agpgart's minor is taken, by trying to take it. */
bool agpgart_minor_taken()
{
	static struct miscdevice probe;
	probe = {};
	probe.minor = AGPGART_MINOR;
	probe.name = "agpgart_probe";
	probe.fops = nullptr;
	if (misc_register(&probe))
		return true;
	misc_deregister(&probe);
	return false;
}

/* The user device lives while any bridge is registered; only the first bridge announces its aperture. */
void second_bridge(struct ktest *t)
{
	KTEST_EXPECT(t, !agpgart_minor_taken());
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	u64 seq = ktest_log::seq_now();
	KTEST_ASSERT(t, s.add() == 0);
	struct agp_bridge_data *first = s.bridge;
	KTEST_EXPECT(t, agpgart_minor_taken());

	static char text[2048], dict[256];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "AGP aperture is 1M @ 0x") != nullptr);

	struct agp_bridge_data *second = agp_alloc_bridge();
	KTEST_ASSERT(t, second);
	second->driver = &stub_driver;
	second->dev = s.pdev.dev();
	seq = ktest_log::seq_now();
	KTEST_ASSERT(t, agp_add_bridge(second) == 0);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "AGP aperture") == nullptr);
	KTEST_EXPECT(t, strstr(text, "agpgart: unable to get minor") == nullptr);
	KTEST_EXPECT(t, agp_bridges.next == &second->list); /* newest first */
	KTEST_EXPECT(t, agp_bridge == first);
	KTEST_EXPECT(t, agp_backend_acquire(nullptr) == first);
	agp_backend_release(first);

	/* Removing the first of two leaves the device; removing the last stops it. */
	agp_remove_bridge(first);
	s.bridge = nullptr;
	KTEST_EXPECT(t, agpgart_minor_taken());
	KTEST_EXPECT(t, !list_empty(&agp_bridges));
	agp_remove_bridge(second);
	KTEST_EXPECT(t, !agpgart_minor_taken());
	KTEST_EXPECT(t, list_empty(&agp_bridges));
	agp_put_bridge(second);
	KTEST_EXPECT(t, agp_bridge == nullptr);
	agp_put_bridge(first);
}

/* The limit on AGP memory from the size of RAM: interpolated between rows, extrapolated past 4 GiB. */
void memory_limit(struct ktest *t)
{
	struct Case {
		const char *name;
		long long ram_mib;
		int limit_mib;
	} cases[] = {
		{"no RAM", 0, 0},
		{"32 MiB", 32, 4},
		{"between 64 and 128 MiB", 100, 66},
		{"512 MiB", 512, 440},
		{"1 GiB", 1024, 942},
		{"between 2 and 4 GiB", 3000, 2855},
		{"4 GiB", 4096, 3932},
		{"6 GiB, past the table", 6144, 5944},
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name, agp_max_memory_for(c.ram_mib), c.limit_mib << 8);
	/* The registered bridge carries the limit for this machine's RAM. */
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	KTEST_EXPECT_EQ(t, s.bridge->max_memory_agp, agp_max_memory_for(static_cast<long long>(totalram_pages >> 8)));
}

/* The aperture's reserved tail: fewer usable entries and MiB, never below none. */
void reserved_tail(struct ktest *t)
{
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	struct agp_memory *m = agp_allocate_memory(s.bridge, 1, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, m);
	struct Case {
		const char *name;
		int reserved; /* bytes */
		int entries;
		size_t aper_mib;
		int bind_last; /* binding the page at entry 255 */
	} cases[] = {
		{"nothing reserved", 0, 256, 1, 0},
		{"one page reserved", 4096, 255, 1, -EINVAL},
		{"the whole aperture", 1 << 20, 0, 0, -EINVAL},
		{"more than the aperture", 2 << 20, 0, 0, -EINVAL},
	};
	int saved = agp_memory_reserved;
	for (const Case &c : cases) {
		agp_memory_reserved = c.reserved;
		struct agp_kern_info info;
		KTEST_CASE_EQ(t, c.name, agp_num_entries(), c.entries);
		KTEST_CASE_EQ(t, c.name, agp_copy_info(s.bridge, &info), 0);
		KTEST_CASE_EQ(t, c.name, info.aper_size, c.aper_mib);
		KTEST_CASE_EQ(t, c.name, agp_bind_memory(m, 255), c.bind_last);
		if (m->is_bound)
			KTEST_CASE_EQ(t, c.name, agp_unbind_memory(m), 0);
	}
	agp_memory_reserved = saved;
	agp_free_memory(m);
}

void keys_run_out(struct ktest *t)
{
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	/* Every key but the last taken: one block gets it, the next none. */
	for (int i = 0; i < MAXKEY - 1; i++)
		set_bit(static_cast<unsigned long>(i), s.bridge->key_list);
	struct agp_memory *last = agp_allocate_memory(s.bridge, 0, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, last);
	KTEST_EXPECT_EQ(t, last->key, MAXKEY - 1);
	KTEST_EXPECT(t, agp_allocate_memory(s.bridge, 0, AGP_NORMAL_MEMORY) == nullptr);
	KTEST_EXPECT(t, agp_allocate_memory(s.bridge, 0, AGP_USER_TYPES) == nullptr);
	agp_free_memory(last);
	agp_free_key(MAXKEY);
	agp_free_key(-1);
	for (int i = 0; i < MAXKEY - 1; i++)
		agp_free_key(i);
}

void user_device(struct ktest *t)
{
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	char id[16];
	snprintf(id, sizeof(id), "%u", 0x8086u | 0x7190u << 16);
	const char *const args[] = {id, nullptr};
	static const char *const lines[] = {"agpgart: refusals before acquire", "agpgart: controller",
					    "agpgart: clients", "agpgart: release and re-acquire",
					    "agpgart: second controller file", "agpgart: unprivileged", "agpgart: passed", nullptr};
	ktest_uprog::check_run(t, {"agpgart", args, lines});
	/* The controller's close freed every block it allocated and gave the bridge back. */
	KTEST_EXPECT_EQ(t, atomic_read(&s.bridge->current_memory_agp), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&s.bridge->agp_in_use), 0);
	KTEST_EXPECT_EQ(t, list_empty(&s.bridge->mapped_list), 1);
	KTEST_EXPECT_EQ(t, s.pdev.f->cfg8(SIZE_REG), 0x01);
	KTEST_EXPECT_EQ(t, sim.enabled_mode, 0x1f000201u);
}

constexpr int BRIDGE_CAP = 0x58;
constexpr int CARD_CAP = 0x40;

/* The mode a program asks for against the bridge and a made-up AGP display card on a bus of its own. */
void mode_negotiation(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 bridge_mode; /* the status read at probe: bit 3 says AGP 3.0 operation */
		u8 version;      /* the bridge capability's revision, major << 4 | minor */
		u32 bridge_status, card_status, requested;
		bool card_has_cap;
		u32 want_command; /* what the card's command register gets; 0: nothing written */
		bool cal_disabled;
	} cases[] = {
		{"2.x: 4x with side-band", 0x1f000207, 0x20, 0x1f000207, 0x1f000207, 0x1f000204, true, 0x1f000304, false},
		{"2.x: rate 0 becomes 1x", 0x1f000207, 0x20, 0x1f000207, 0x1f000207, 0, true, 0x00000101, false},
		{"2.x: bridge claiming only 4x", 0x1f000204, 0x20, 0x1f000204, 0x1f000207, 0x1f000201, true, 0x1f000301,
		 false},
		{"2.x: the smallest queue depth", 0x1f000207, 0x20, 0x1f000207, 0x08000207, 0x10000204, true, 0x08000304,
		 false},
		{"2.x: fast writes only when all have them", 0x1f000217, 0x20, 0x1f000217, 0x1f000217, 0x1f000214, true,
		 0x1f000314, false},
		{"3.0: 8x with a card lacking it", 0x1f00020a, 0x30, 0x1f00020a, 0x1f000209, 0x1f00020a, true, 0x1f000309,
		 false},
		{"3.0: 8x everywhere", 0x1f00020a, 0x30, 0x1f00020a, 0x1f00020a, 0x1f00020a, true, 0x1f00030a, false},
		{"3.0: rate 0 becomes 4x", 0x1f00020a, 0x30, 0x1f00020a, 0x1f00020a, 0x1f000008, true, 0x1f000309, false},
		{"3.0: 2.x flags end in 4x", 0x1f00020a, 0x30, 0x1f00020a, 0x1f00020a, 0x1f000202, true, 0x1f000309, false},
		{"3.0 bridge in legacy mode", 0x1f000207, 0x30, 0x1f000207, 0x1f000207, 0x1f000204, true, 0x1f000304, true},
		{"3.5 bridge without isochronous transfers", 0x1f00020a, 0x35, 0x1f00020a, 0x1f00020a, 0x1f00020a, true,
		 0x1f00030a, false},
		{"no AGP display card", 0x1f000207, 0x20, 0x1f000207, 0x1f000207, 0x1f000204, false, 0, false},
	};
	for (const Case &c : cases) {
		SimBridge s;
		KTEST_ASSERT(t, s.ok());
		u8 *bcfg = s.pdev.f->cfg;
		bcfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
		bcfg[PCI_CAPABILITY_LIST] = BRIDGE_CAP;
		bcfg[BRIDGE_CAP] = PCI_CAP_ID_AGP;
		bcfg[BRIDGE_CAP + 2] = c.version;
		s.pdev.f->set32(BRIDGE_CAP + 4, c.bridge_status);
		KTEST_ASSERT(t, s.add() == 0);
		s.bridge->capndx = BRIDGE_CAP;
		s.bridge->mode = c.bridge_mode;

		Scan sc;
		KTEST_ASSERT(t, sc.t);
		int card = sc.t->add(-1, PCI_DEVFN(1, 0), 0x10de, 0x0322, 0x03000000, PCI_HEADER_TYPE_NORMAL);
		if (c.card_has_cap) {
			sc.t->put(card, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			sc.t->put(card, PCI_CAPABILITY_LIST, CARD_CAP, 1);
			sc.t->put(card, CARD_CAP, PCI_CAP_ID_AGP, 1);
			sc.t->put(card, CARD_CAP + 2, 0x30, 1);
			sc.t->put(card, CARD_CAP + 4, c.card_status, 4);
			sc.t->set_wmask(card, CARD_CAP + 8, 0xffffffff);
		}
		KTEST_ASSERT(t, sc.scan());
		pci_bus_add_devices(sc.root);
		agp_generic_enable(s.bridge, c.requested);
		KTEST_CASE_EQ(t, c.name, sc.t->get32(card, CARD_CAP + 8), c.want_command);
		KTEST_CASE_EQ(t, c.name, (s.pdev.f->cfg32(BRIDGE_CAP + AGPCTRL) >> 9) & 1, c.cal_disabled);
		KTEST_CASE_EQ(t, c.name, s.bridge->major_version, c.version >> 4);
	}
}

/* VIA and SiS host bridges on a made-up bus: which register set each drives, the size read, what is programmed. */
void via_and_sis_bridges(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device, subdevice;
		bool agp_cap;
		u8 version;     /* AGP capability revision */
		u8 mode_select; /* VIA 0xfd */
		int size_reg;
		u32 size_value;
		int want_mib;    /* 0: no bridge registered */
		int gatt_reg;
		u32 gatt_low;    /* bits OR-ed into the table's address there */
		int ctrl_reg;
		u32 ctrl_mask, ctrl_want;
	} cases[] = {
		{"VIA KT400, AGP 2.x registers", 0x1106, 0x3189, 0, true, 0x20, 0x02, 0x84, 0xc0, 64, 0x88, 3, 0x80,
		 0xffffffff, 0x0f},
		{"VIA KT266 that is a KT400, AGP 3.0 registers", 0x1106, 0x3099, 0x3189, true, 0x20, 0x00, 0x94, 0xf30, 64,
		 0x98, 0, 0x90, 0x180, 0x180},
		{"VIA AGP 3.0 bridge in 2.0 compatibility mode", 0x1106, 0x0258, 0, true, 0x30, 0x02, 0x84, 0xe0, 32, 0x88,
		 3, 0x80, 0xffffffff, 0x0f},
		{"VIA aperture size of no row", 0x1106, 0x3189, 0, true, 0x20, 0x02, 0x84, 0x12, 0, 0, 0, 0, 0, 0},
		{"VIA function without an AGP capability", 0x1106, 0x3189, 0, false, 0x20, 0x02, 0x84, 0xc0, 0, 0, 0, 0,
		 0, 0},
		{"SiS 650: low size bits ignored", 0x1039, 0x0650, 0, true, 0x20, 0, 0x94, 0x47, 64, 0x90, 0, 0x94,
		 0xff0000ff, 0x05000043},
		{"SiS function without an AGP capability", 0x1039, 0x0650, 0, false, 0x20, 0, 0x94, 0x47, 0, 0, 0, 0, 0, 0},
		/* Last: the switch to the AGP 3.0 set stays for every later SiS bridge. */
		{"SiS revision 4.0 bridge, AGP 3.0 registers", 0x1039, 0x0661, 0, true, 0x40, 0, 0xa0 + AGPAPSIZE, 0xf30, 64,
		 0xa0 + AGPGARTLO, 0, 0xa0 + AGPCTRL, AGPCTRL_APERENB | AGPCTRL_GTLBEN, AGPCTRL_APERENB | AGPCTRL_GTLBEN},
	};
	for (const Case &c : cases) {
		KTEST_ASSERT(t, list_empty(&agp_bridges));
		Scan sc;
		KTEST_ASSERT(t, sc.t);
		int f = sc.t->add(-1, PCI_DEVFN(0, 0), c.vendor, c.device, 0x06000000, PCI_HEADER_TYPE_NORMAL);
		sc.t->put(f, PCI_SUBSYSTEM_ID, c.subdevice, 2);
		sc.t->bar(f, PCI_BASE_ADDRESS_0, PCI_BASE_ADDRESS_MEM_PREFETCH, 0xf0000000); /* a 256 MiB aperture */
		if (c.agp_cap) {
			sc.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			sc.t->put(f, PCI_CAPABILITY_LIST, 0xa0, 1);
			sc.t->put(f, 0xa0, PCI_CAP_ID_AGP, 1);
			sc.t->put(f, 0xa2, c.version, 1);
			sc.t->put(f, 0xa4, 0x1f000207, 4);
		}
		sc.t->put(f, 0xfd, c.mode_select, 1);
		bool size16 = (c.size_reg == 0x94 && c.vendor == 0x1106) || c.size_reg == 0xa0 + AGPAPSIZE;
		sc.t->put(f, c.size_reg, c.size_value, size16 ? 2 : 1);
		static constexpr int chipset_regs[] = {0x80, 0x84, 0x88, 0x90, 0x94, 0x98,
						       0xa0 + AGPCTRL, 0xa0 + AGPAPSIZE, 0xa0 + AGPGARTLO};
		for (int reg : chipset_regs)
			sc.t->set_wmask(f, reg, 0xffffffff);
		KTEST_ASSERT(t, sc.scan());
		pci_bus_add_devices(sc.root);
		KTEST_CASE_EQ(t, c.name, !list_empty(&agp_bridges), c.want_mib != 0);
		if (list_empty(&agp_bridges) || !c.want_mib)
			continue;
		struct agp_kern_info info;
		KTEST_CASE_EQ(t, c.name, agp_copy_info(agp_bridge, &info), 0);
		KTEST_CASE_EQ(t, c.name, info.aper_size, static_cast<size_t>(c.want_mib));
		KTEST_CASE_EQ(t, c.name, info.aper_base, pci_resource_start(sc.dev(0, PCI_DEVFN(0, 0)), 0));
		KTEST_CASE_EQ(t, c.name, sc.t->get32(f, c.gatt_reg),
			      (static_cast<u32>(agp_bridge->gatt_bus_addr) & ~0xfffu) | c.gatt_low);
		KTEST_CASE_EQ(t, c.name, sc.t->get32(f, c.ctrl_reg) & c.ctrl_mask, c.ctrl_want);
		/* Blocks go through the generic GATT of the bridge's own table. */
		struct agp_memory *m = agp_allocate_memory(agp_bridge, 2, AGP_NORMAL_MEMORY);
		KTEST_CASE_EQ(t, c.name, m != nullptr, 1);
		if (m) {
			KTEST_CASE_EQ(t, c.name, agp_bind_memory(m, 7), 0);
			KTEST_CASE_EQ(t, c.name, agp_bridge->gatt_table[8], static_cast<u32>(page_to_phys(m->pages[1])));
			agp_free_memory(m);
		}
	}
}

/*
 * A bridge of a 2 GiB aperture at a bus address where nothing lives and
 * no GATT of its own, so that a client can be given a 2 GiB segment.
 */
const struct aper_size_info_fixed large_sizes[] = {{2048, 524288, 9}};

int large_fetch_size(void)
{
	agp_bridge->current_size = agp_bridge->previous_size = const_cast<struct aper_size_info_fixed *>(&large_sizes[0]);
	return large_sizes[0].size;
}

int large_configure(void)
{
	agp_bridge->gart_bus_addr = 0x8000000000ul;
	return 0;
}

constinit const struct agp_bridge_driver large_driver =
	gattless_driver(large_sizes, 1, FIXED_APER_SIZE, large_fetch_size, large_configure);

/* A client maps a reserved segment of 2 GiB, whose length does not fit an int. */
void user_device_large_segment(struct ktest *t)
{
	FakePciDev pdev{0x8086, 0x7190, 0, 0, 0x060000};
	KTEST_ASSERT(t, pdev.f);
	struct agp_bridge_data *b = agp_alloc_bridge();
	KTEST_ASSERT(t, b);
	b->driver = &large_driver;
	b->dev = pdev.dev();
	KTEST_ASSERT(t, agp_add_bridge(b) == 0);
	char id[16];
	snprintf(id, sizeof(id), "%u", 0x8086u | 0x7190u << 16);
	const char *const args[] = {id, "large", nullptr};
	static const char *const lines[] = {"agpgart: large segment", nullptr};
	ktest_uprog::check_run(t, {"agpgart", args, lines});
	KTEST_EXPECT_EQ(t, atomic_read(&b->agp_in_use), 0);
	agp_remove_bridge(b);
	agp_put_bridge(b);
}

/* The same device from a 32-bit program: its own record layouts. */
void user_device_32bit(struct ktest *t)
{
	SimBridge s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.add() == 0);
	char id[16];
	snprintf(id, sizeof(id), "%u", 0x8086u | 0x7190u << 16);
	const char *const args[] = {id, nullptr};
	static const char *const lines[] = {"agpgart_m32: passed", nullptr};
	ktest_uprog::check_run(t, {"agpgart_m32", args, lines});
	KTEST_EXPECT_EQ(t, atomic_read(&s.bridge->current_memory_agp), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&s.bridge->agp_in_use), 0);
}

} // namespace

KTEST_SUITE(agp,
	KTEST_CASE(via_and_sis_bridges),
	KTEST_CASE(intel_host_bridges),
	KTEST_CASE(intel_qemu_host_bridge_unbound),
	KTEST_CASE(intel_i810_integrated_bridge),
	KTEST_CASE(intel_gtt_g45_from_graphics_driver),
	KTEST_CASE(intel_i810_registration_refused),
	KTEST_CASE(intel_i810_bridge_removed_under_a_graphics_driver),
	KTEST_CASE(intel_gtt_sizing),
	KTEST_CASE(mode_negotiation),
	KTEST_CASE(registration_failures),
	KTEST_CASE(bring_up_and_info),
	KTEST_CASE(blocks_in_the_gatt),
	KTEST_CASE(keys_run_out),
	KTEST_CASE(reserved_tail),
	KTEST_CASE(memory_limit),
	KTEST_CASE(second_bridge),
	KTEST_CASE(user_device),
	KTEST_CASE(user_device_32bit),
	KTEST_CASE(user_device_large_segment));
