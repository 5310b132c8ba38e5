/*
 * DMA mapping through the operations tables: the direct table's checks, the
 * hooks of coherent allocation, and the software IO TLB bouncing for a
 * device whose mask cannot reach the buffer. Without a pool from boot the
 * suite makes a small late pool of its own (from the DMA zone, below
 * 16 MiB) and gives it back; a 24-bit device then reaches the pool but not
 * ordinary kernel pages. On a machine with memory above 4 GiB the boot pool
 * serves a 32-bit device. A second suite reads back what the boot's detect
 * walk chose among the bounce pool and the hardware IOMMUs.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/iommu-helper.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swiotlb.h>
#include <varno/tracepoint.h>
#include <varno/trace_events_swiotlb.h>
#include <varno/amd-iommu.h>
#include <varno/dmar.h>
#include <varno/xen/pci.h>
#include <asm/calgary.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/iommu_table.h>
#include <asm/setup.h>
#include "../../kernel/printk/internal.h"
#include "fake_pci_tree_ktest.h"

namespace {

void log_since(u64 seq, char *buf, size_t size)
{
	unsigned long flags;
	size_t len = 0;

	buf[0] = '\0';
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	u64 s = log_first_seq;
	u32 idx = log_first_idx;
	for (; s < log_next_seq; s++, idx = log_next(idx)) {
		if (s < seq)
			continue;
		const struct printk_log *msg = log_from_idx(idx);
		size_t n = msg->text_len;
		if (len + n + 2 > size)
			break;
		memcpy(buf + len, log_text(msg), n);
		len += n;
		buf[len++] = '\n';
		buf[len] = '\0';
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

char g_log[8192];

int occurrences(const char *hay, const char *needle)
{
	int n = 0;

	for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

struct MaskedDev {
	struct device dev;
	u64 mask;

	MaskedDev(const char *name, u64 m) : dev{}, mask(m)
	{
		dev.init_name = name;
		dev.numa_node = -1;
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = m;
	}
};

/* A pool to bounce through: the boot one, or a late one this suite owns. */
struct Pool {
	bool own = false;
	bool ok = false;

	Pool()
	{
		if (io_tlb_orig_addr) {
			ok = true;
			return;
		}
		const unsigned long saved = io_tlb_nslabs;
		io_tlb_nslabs = 0;
		ok = swiotlb_late_init_with_default_size(2UL << 20) == 0;
		if (!ok)
			io_tlb_nslabs = saved;
		own = ok;
	}
	~Pool()
	{
		if (own)
			swiotlb_free();
	}
};

/* Pages beyond a device's mask (ordinary kernel memory lies above 16 MiB, on a large machine above 4 GiB). */
char *high_buffer(unsigned int order, u64 mask = 0xffffff)
{
	unsigned long rejects[32];
	unsigned int n = 0;
	unsigned long found = 0;

	while (n < 32) {
		const unsigned long p = __get_free_pages(GFP_KERNEL, order);
		if (!p)
			break;
		if (__mm_pa(p) > mask) {
			found = p;
			break;
		}
		rejects[n++] = p;
	}
	while (n)
		free_pages(rejects[--n], order);
	return (char *)found;
}

bool free_lists_are_initial()
{
	for (unsigned long i = 0; i < io_tlb_nslabs; i++)
		if (io_tlb_list[i] != IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE) ||
		    io_tlb_orig_addr[i] != ~(phys_addr_t)0)
			return false;
	return true;
}

void direct_table_checks_the_mask(struct ktest *t)
{
	MaskedDev isa("dma-isa", 0xffffff);
	char *buf = high_buffer(0);
	KTEST_ASSERT(t, buf);

	/* Beyond a 24-bit mask: refused, and silently (a narrow mask is expected to miss). */
	const u64 seq = log_next_seq;
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_page(&isa.dev, virt_to_page(buf), 16, 64, DMA_TO_DEVICE, 0),
			(dma_addr_t)0);
	log_since(seq, g_log, sizeof(g_log));
	KTEST_EXPECT(t, !strstr(g_log, "nommu_map_single"));
	/*
	 * A 32-bit device asked for an address beyond 4 GiB (the offset alone puts
	 * it there; nothing is touched): refused, and reported as a driver bug.
	 * A device without a mask pointer is refused silently.
	 */
	MaskedDev dev32("dma-32", 0xffffffff);
	struct device nomask{};
	nomask.init_name = "dma-nomask";
	const unsigned long beyond = 1UL << 32;
	const u64 seq32 = log_next_seq;
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_page(&dev32.dev, virt_to_page(buf), beyond, 64, DMA_TO_DEVICE, 0),
			(dma_addr_t)0);
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_page(&nomask, virt_to_page(buf), 0, 64, DMA_TO_DEVICE, 0),
			(dma_addr_t)0);
	log_since(seq32, g_log, sizeof(g_log));
	char want[96];
	snprintf(want, sizeof(want), "nommu_map_single: overflow %llx+64 of device mask ffffffff\n",
		 (unsigned long long)__mm_pa(buf) + beyond);
	KTEST_EXPECT(t, strstr(g_log, want));
	KTEST_EXPECT_EQ(t, occurrences(g_log, "nommu_"), 1);
	/* A NULL device and a 64-bit one reach everything: the address is the physical one. */
	MaskedDev wide("dma-wide", ~0ULL);
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_page(nullptr, virt_to_page(buf), 16, 64, DMA_TO_DEVICE, 0),
			(dma_addr_t)__mm_pa(buf) + 16);
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_page(&wide.dev, virt_to_page(buf), 0, 64, DMA_TO_DEVICE, 0),
			(dma_addr_t)__mm_pa(buf));

	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf, 100);
	sg_set_buf(&sg[1], buf + 1024, 200);
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_sg(&wide.dev, sg, 2, DMA_FROM_DEVICE, 0), 2);
	KTEST_EXPECT_EQ(t, sg[1].dma_address, (dma_addr_t)__mm_pa(buf) + 1024);
	KTEST_EXPECT_EQ(t, sg[1].dma_length, 200u);
	KTEST_EXPECT_EQ(t, nommu_dma_ops.map_sg(&isa.dev, sg, 2, DMA_FROM_DEVICE, 0), 0);
	free_pages((unsigned long)buf, 0);
}

void mask_and_allocation_hooks(struct ktest *t)
{
	struct Case {
		u64 mask;
		int supported;
	} const cases[] = {
		{ 0xfffffe, 0 }, { 0xffffff, 1 }, { 0xffffffff, 1 }, { ~0ULL, 1 },
	};
	MaskedDev d("dma-masks", 0xffffffff);
	if (!get_dma_ops(&d.dev)->dma_supported)
		for (const Case &c : cases)
			KTEST_CASE_EQ(t, "dma_supported", dma_supported(&d.dev, c.mask), c.supported);

	/* The "nodac"/"usedac" and "forcesac" settings, on the direct table (it has no answer of its own). */
	struct PolicyCase {
		const char *name;
		int forbid, sac;
		u64 mask;
		int supported;
		const char *message;
	} const policies[] = {
		{ "nodac, 33 bits", 1, 0, DMA_BIT_MASK(33), 0, "dma-policy: PCI: Disallowing DAC for device" },
		{ "nodac, 32 bits", 1, 0, DMA_BIT_MASK(32), 1, nullptr },
		{ "usedac, 64 bits", -1, 0, ~0ULL, 1, nullptr },
		{ "forcesac, 40 bits", 0, 1, DMA_BIT_MASK(40), 0, "Force SAC with mask ffffffffff" },
		{ "forcesac, 39 bits", 0, 1, DMA_BIT_MASK(39), 1, nullptr },
		{ "forcesac, 24 bits", 0, 1, 0xffffff, 1, nullptr },
	};
	const int saved_forbid = forbid_dac, saved_sac = iommu_sac_force;
	MaskedDev policy("dma-policy", 0xffffffff);
	policy.dev.archdata.dma_ops = &nommu_dma_ops;
	for (const PolicyCase &c : policies) {
		forbid_dac = c.forbid;
		iommu_sac_force = c.sac;
		const u64 seq = log_next_seq;
		const int got = dma_supported(&policy.dev, c.mask);
		forbid_dac = saved_forbid;
		iommu_sac_force = saved_sac;
		KTEST_CASE_EQ(t, c.name, got, c.supported);
		log_since(seq, g_log, sizeof(g_log));
		if (c.message)
			KTEST_CASE_EQ(t, c.name, strstr(g_log, c.message) != nullptr, true);
		else
			KTEST_CASE_EQ(t, c.name, occurrences(g_log, "dma-policy"), 0);
	}
	KTEST_EXPECT_EQ(t, dma_set_mask(&d.dev, 0xfff), -EIO);
	KTEST_EXPECT_EQ(t, dma_set_mask_and_coherent(&d.dev, DMA_BIT_MASK(32)), 0);

	struct AllocCase {
		u64 coherent;
		gfp_t in, out;
	} const allocs[] = {
		{ 0, GFP_KERNEL | __GFP_HIGHMEM, GFP_KERNEL | GFP_DMA32 },
		{ 0xfffff, GFP_KERNEL | GFP_DMA32, GFP_KERNEL | GFP_DMA },
		{ 0x3fffffff, GFP_KERNEL, GFP_KERNEL | GFP_DMA32 },
		{ ~0ULL, GFP_KERNEL | GFP_DMA, GFP_KERNEL },
	};
	for (const AllocCase &c : allocs) {
		struct device *dev = &d.dev;
		gfp_t gfp = c.in;
		d.dev.coherent_dma_mask = c.coherent;
		KTEST_EXPECT(t, arch_dma_alloc_attrs(&dev, &gfp));
		KTEST_CASE_EQ(t, "gfp", gfp, c.out);
	}
	struct device *none = nullptr;
	gfp_t gfp = GFP_KERNEL;
	KTEST_EXPECT(t, arch_dma_alloc_attrs(&none, &gfp));
	KTEST_EXPECT(t, none == &x86_dma_fallback_dev);
	/* A device without a mask cannot do DMA at all. */
	struct device nomask{};
	struct device *p = &nomask;
	KTEST_EXPECT(t, !arch_dma_alloc_attrs(&p, &gfp));
	KTEST_EXPECT(t, dma_alloc_coherent(&nomask, 64, nullptr, GFP_KERNEL) == nullptr);

	/* Coherent memory for a 30-bit device lies below its mask and is zeroed. */
	d.dev.coherent_dma_mask = 0x3fffffff;
	dma_addr_t h = 0;
	auto *v = static_cast<unsigned char *>(dma_alloc_coherent(&d.dev, 3 * PAGE_SIZE, &h, GFP_KERNEL));
	KTEST_ASSERT(t, v);
	KTEST_EXPECT(t, h + 3 * PAGE_SIZE - 1 <= 0x3fffffff);
	KTEST_EXPECT_EQ(t, h, (dma_addr_t)__mm_pa(v));
	bool zero = true;
	for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
		zero &= v[i] == 0;
	KTEST_EXPECT(t, zero);
	dma_free_coherent(&d.dev, 3 * PAGE_SIZE, v, h);

	/*
	 * A 26-bit device (64 MiB) asks the 32-bit zone first; pages it gets
	 * beyond its mask go back and the ISA zone is asked instead.
	 */
	d.dev.coherent_dma_mask = 0x3ffffff;
	void *blocks[8];
	dma_addr_t handles[8];
	int below = 0;
	for (int i = 0; i < 8; i++) {
		blocks[i] = dma_alloc_coherent(&d.dev, PAGE_SIZE, &handles[i], GFP_KERNEL);
		if (blocks[i] && handles[i] + PAGE_SIZE <= 0x3ffffff)
			below++;
	}
	KTEST_EXPECT_EQ(t, below, 8);
	for (int i = 0; i < 8; i++)
		if (blocks[i])
			dma_free_coherent(&d.dev, PAGE_SIZE, blocks[i], handles[i]);
}

void bounces_both_ways_with_syncs(struct ktest *t)
{
	Pool pool;
	KTEST_ASSERT(t, pool.ok);
	MaskedDev d("swiotlb-test", io_tlb_end <= (16UL << 20) ? 0xffffff : 0xffffffff);
	d.dev.archdata.dma_ops = &swiotlb_dma_ops;
	char *buf = high_buffer(1, d.mask);
	if (!buf) {
		/* Below 4 GiB of memory a boot pool only serves forced bouncing. */
		KTEST_ASSERT(t, swiotlb_force == SWIOTLB_FORCE);
		buf = (char *)__get_free_pages(GFP_KERNEL, 1);
		KTEST_ASSERT(t, buf);
	}
	for (int i = 0; i < 6000; i++)
		buf[i] = (char)(i * 7);

	/* To the device: the bounce slots hold the data at once. */
	dma_addr_t a = dma_map_single(&d.dev, buf, 6000, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(&d.dev, a));
	KTEST_EXPECT(t, is_swiotlb_buffer(a) && a + 6000 - 1 <= d.mask);
	KTEST_EXPECT(t, memcmp(__va(a), buf, 6000) == 0);
	/* For the CPU a to-device mapping copies nothing back. */
	memset(__va(a), 0x5a, 10);
	dma_sync_single_for_cpu(&d.dev, a, 6000, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, buf[3], (char)21);
	buf[0] = 99;
	dma_sync_single_for_device(&d.dev, a, 6000, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, ((char *)__va(a))[0], (char)99);
	KTEST_EXPECT_EQ(t, ((char *)__va(a))[5], (char)35); /* the whole range is copied again */
	dma_unmap_single(&d.dev, a, 6000, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, buf[5], (char)35);

	/* From the device: what it writes reaches the buffer at sync and at unmap. */
	a = dma_map_single(&d.dev, buf + 100, 3000, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(&d.dev, a));
	memset(__va(a), 0x11, 3000);
	dma_sync_single_for_cpu(&d.dev, a + 2048, 952, DMA_FROM_DEVICE);
	KTEST_EXPECT_EQ(t, buf[100 + 2048], (char)0x11);
	KTEST_EXPECT_EQ(t, buf[100], (char)(100 * 7)); /* outside the synced range */
	memset(__va(a), 0x22, 3000);
	dma_unmap_single(&d.dev, a, 3000, DMA_FROM_DEVICE);
	bool all = true;
	for (int i = 100; i < 3100; i++)
		all &= buf[i] == 0x22;
	KTEST_EXPECT(t, all);
	KTEST_EXPECT_EQ(t, buf[99], (char)(99 * 7));
	KTEST_EXPECT_EQ(t, buf[3100], (char)(3100 * 7));

	/* Scatter lists bounce entry by entry. */
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf, 512);
	sg_set_buf(&sg[1], buf + 4096, 1024);
	memset(buf + 4096, 0x33, 1024);
	KTEST_ASSERT(t, dma_map_sg(&d.dev, sg, 2, DMA_BIDIRECTIONAL) == 2);
	KTEST_EXPECT(t, is_swiotlb_buffer(sg[1].dma_address));
	KTEST_EXPECT_EQ(t, ((char *)__va(sg[1].dma_address))[1023], (char)0x33);
	memset(__va(sg[1].dma_address), 0x44, 1024);
	dma_sync_sg_for_cpu(&d.dev, sg, 2, DMA_BIDIRECTIONAL);
	KTEST_EXPECT_EQ(t, buf[4096 + 1023], (char)0x44);
	dma_unmap_sg(&d.dev, sg, 2, DMA_BIDIRECTIONAL);

	KTEST_EXPECT(t, free_lists_are_initial());
	free_pages((unsigned long)buf, 1);
}

/* The last bounce of one device (other drivers may bounce meanwhile, under "force"). */
struct Bounced {
	struct device *of;
	int count;
	dma_addr_t addr;
	size_t size;
	enum swiotlb_force force;
};

void record_bounce(void *data, struct device *dev, dma_addr_t addr, size_t size, enum swiotlb_force force)
{
	auto *b = static_cast<Bounced *>(data);
	if (dev == b->of)
		*b = { dev, b->count + 1, addr, size, force };
}

/* Only a mapping that takes a bounce buffer is traced, with the buffer's own bus address. */
void bounces_are_traced(struct ktest *t)
{
	Pool pool;
	KTEST_ASSERT(t, pool.ok);
	MaskedDev narrow("swiotlb-traced", io_tlb_end <= (16UL << 20) ? 0xffffff : 0xffffffff);
	MaskedDev wide("swiotlb-wide", ~0ULL);
	char *buf = high_buffer(0, narrow.mask);
	const bool forced = swiotlb_force == SWIOTLB_FORCE;
	if (!buf) {
		KTEST_ASSERT(t, forced);
		buf = (char *)__get_free_pages(GFP_KERNEL, 0);
		KTEST_ASSERT(t, buf);
	}

	/* Static: a probe still running on another processor after unregistering finds them. */
	static Bounced seen_narrow, seen_wide;
	seen_narrow = { &narrow.dev, 0, 0, 0, SWIOTLB_NORMAL };
	seen_wide = { &wide.dev, 0, 0, 0, SWIOTLB_NORMAL };
	KTEST_ASSERT(t, register_trace_swiotlb_bounced(record_bounce, &seen_narrow) == 0);
	KTEST_ASSERT(t, register_trace_swiotlb_bounced(record_bounce, &seen_wide) == 0);
	dma_addr_t a = swiotlb_map_page(&narrow.dev, virt_to_page(buf), 40, 200, DMA_TO_DEVICE, 0);
	dma_addr_t w = swiotlb_map_page(&wide.dev, virt_to_page(buf), 0, 64, DMA_TO_DEVICE, 0);
	unregister_trace_swiotlb_bounced(record_bounce, &seen_wide);
	unregister_trace_swiotlb_bounced(record_bounce, &seen_narrow);

	KTEST_EXPECT(t, !dma_mapping_error(&narrow.dev, a) && is_swiotlb_buffer(a));
	KTEST_EXPECT_EQ(t, seen_narrow.count, 1);
	KTEST_EXPECT_EQ(t, seen_narrow.addr, (dma_addr_t)__mm_pa(buf) + 40);
	KTEST_EXPECT_EQ(t, seen_narrow.size, (size_t)200);
	KTEST_EXPECT_EQ(t, (int)seen_narrow.force, (int)swiotlb_force);
	/* A device that reaches the buffer is handed it directly unless bouncing is forced. */
	KTEST_EXPECT_EQ(t, seen_wide.count, forced ? 1 : 0);
	KTEST_EXPECT_EQ(t, is_swiotlb_buffer(w), forced);
	swiotlb_unmap_page(&wide.dev, w, 64, DMA_TO_DEVICE, 0);
	swiotlb_unmap_page(&narrow.dev, a, 200, DMA_TO_DEVICE, 0);
	KTEST_EXPECT(t, free_lists_are_initial());
	free_pages((unsigned long)buf, 0);
}

void slots_keep_alignment_and_segments(struct ktest *t)
{
	Pool pool;
	KTEST_ASSERT(t, pool.ok);
	if (!pool.own)
		KTEST_SKIP(t, "the boot pool is shared with running devices");
	MaskedDev d("swiotlb-slots", 0xffffff);
	const phys_addr_t orig = __mm_pa(&g_log);
	struct Case {
		unsigned int next;
		size_t size;
		unsigned int slot;
	} const cases[] = {
		{ 1, 4096, 2 },   /* page-sized runs start on an even slot */
		{ 1, 4095, 1 },   /* smaller ones anywhere */
		{ 126, 5000, 128 }, /* three slots never straddle a segment end */
		{ 127, 2048, 127 },
	};
	for (const Case &c : cases) {
		io_tlb_index = c.next;
		const phys_addr_t s = swiotlb_tbl_map_single(&d.dev, io_tlb_start, orig, c.size, DMA_FROM_DEVICE);
		KTEST_ASSERT(t, s != ~(phys_addr_t)0);
		KTEST_CASE_EQ(t, "slot", (unsigned int)((s - io_tlb_start) >> IO_TLB_SHIFT), c.slot);
		swiotlb_tbl_unmap_single(&d.dev, s, c.size, DMA_TO_DEVICE);
		KTEST_EXPECT(t, free_lists_are_initial());
	}

	/* Neighbours on both sides free: releasing the middle run merges all three. */
	io_tlb_index = 0;
	phys_addr_t r[3];
	for (phys_addr_t &x : r)
		x = swiotlb_tbl_map_single(&d.dev, io_tlb_start, orig, 4095, DMA_FROM_DEVICE);
	KTEST_EXPECT_EQ(t, r[2] - r[0], (phys_addr_t)4 * 2048);
	KTEST_EXPECT_EQ(t, io_tlb_list[6], IO_TLB_SEGSIZE - 6u);
	swiotlb_tbl_unmap_single(&d.dev, r[0], 4095, DMA_TO_DEVICE);
	swiotlb_tbl_unmap_single(&d.dev, r[2], 4095, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, io_tlb_list[0], 2u); /* ends where the middle run begins */
	KTEST_EXPECT_EQ(t, io_tlb_list[4], IO_TLB_SEGSIZE - 4u);
	swiotlb_tbl_unmap_single(&d.dev, r[1], 4095, DMA_TO_DEVICE);
	KTEST_EXPECT(t, free_lists_are_initial());
}

/*
 * Runs the pool cannot hold are refused whatever their size (a slot count
 * past 32 bits once shrank to a single slot), and unmaps of what the pool
 * did not hand out leave every mapping in place: a second unmap after the
 * slots went to another mapping, and a size that runs past the segment.
 */
void slot_counts_and_stray_unmaps_are_checked(struct ktest *t)
{
	Pool pool;
	KTEST_ASSERT(t, pool.ok);
	if (!pool.own)
		KTEST_SKIP(t, "the boot pool is shared with running devices");
	MaskedDev d("swiotlb-stray", 0xffffff);
	const phys_addr_t orig = __mm_pa(&g_log);
	const size_t too_long[] = { (IO_TLB_SEGSIZE + 1) << IO_TLB_SHIFT, (1UL << 43) + 2048, 1UL << 63 };
	for (const size_t size : too_long) {
		io_tlb_index = 0;
		KTEST_CASE_EQ(t, "run longer than a segment",
			      swiotlb_tbl_map_single(&d.dev, io_tlb_start, orig, size, DMA_FROM_DEVICE),
			      ~(phys_addr_t)0);
		KTEST_EXPECT(t, free_lists_are_initial());
	}

	const u64 seq = log_next_seq;
	/* A second unmap of a run whose upper half another mapping took since. */
	io_tlb_index = 0;
	const phys_addr_t a = swiotlb_tbl_map_single(&d.dev, io_tlb_start, orig, 8192, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, a == io_tlb_start);
	swiotlb_tbl_unmap_single(&d.dev, a, 8192, DMA_TO_DEVICE);
	io_tlb_index = 2;
	const phys_addr_t b = swiotlb_tbl_map_single(&d.dev, io_tlb_start, orig, 4096, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, b == io_tlb_start + 2 * 2048);
	swiotlb_tbl_unmap_single(&d.dev, a, 8192, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, io_tlb_list[2], 0u);
	KTEST_EXPECT_EQ(t, io_tlb_orig_addr[2], orig);
	KTEST_EXPECT_EQ(t, io_tlb_list[0], 2u);

	/* An unmap whose size runs past the end of the mapping's segment. */
	io_tlb_index = 126;
	const phys_addr_t c = swiotlb_tbl_map_single(&d.dev, io_tlb_start, orig, 4095, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, c == io_tlb_start + 126 * 2048);
	swiotlb_tbl_unmap_single(&d.dev, c, 3 * 2048, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, io_tlb_list[126], 0u);
	KTEST_EXPECT_EQ(t, io_tlb_list[128], (unsigned int)IO_TLB_SEGSIZE);
	log_since(seq, g_log, sizeof(g_log));
	KTEST_EXPECT_EQ(t, occurrences(g_log, "swiotlb-stray: swiotlb: unmap of"), 2);
	KTEST_EXPECT(t, strstr(g_log, "unmap of 8192 bytes at "));

	swiotlb_tbl_unmap_single(&d.dev, b, 4096, DMA_TO_DEVICE);
	swiotlb_tbl_unmap_single(&d.dev, c, 4095, DMA_TO_DEVICE);
	KTEST_EXPECT(t, free_lists_are_initial());
}

void full_pool_fails_without_corruption(struct ktest *t)
{
	Pool pool;
	KTEST_ASSERT(t, pool.ok);
	if (!pool.own)
		KTEST_SKIP(t, "the boot pool is shared with running devices");
	MaskedDev d("swiotlb-full", 0xffffff);
	d.dev.archdata.dma_ops = &swiotlb_dma_ops;
	char *buf = high_buffer(3);
	KTEST_ASSERT(t, buf);

	/* Fill every segment. */
	const unsigned long segs = io_tlb_nslabs / IO_TLB_SEGSIZE;
	unsigned long taken = 0;
	io_tlb_index = 0;
	while (swiotlb_tbl_map_single(&d.dev, io_tlb_start, __mm_pa(buf), IO_TLB_SEGSIZE << IO_TLB_SHIFT,
				      DMA_FROM_DEVICE) != ~(phys_addr_t)0)
		taken++;
	KTEST_EXPECT_EQ(t, taken, segs);

	const u64 seq = log_next_seq;
	const dma_addr_t a = dma_map_single(&d.dev, buf, 32768, DMA_TO_DEVICE);
	KTEST_EXPECT(t, dma_mapping_error(&d.dev, a));
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)io_tlb_overflow_buffer);
	log_since(seq, g_log, sizeof(g_log));
	KTEST_EXPECT(t, strstr(g_log, "DMA: Out of SW-IOMMU space for 32768 bytes at device swiotlb-full"));

	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf, 512);
	sg_set_buf(&sg[1], buf + 8192, 512);
	KTEST_EXPECT_EQ(t, dma_map_sg(&d.dev, sg, 2, DMA_TO_DEVICE), 0);
	KTEST_EXPECT_EQ(t, sg[0].dma_length, 0u);

	for (unsigned long s = 0; s < segs; s++)
		swiotlb_tbl_unmap_single(&d.dev, io_tlb_start + ((s * IO_TLB_SEGSIZE) << IO_TLB_SHIFT),
					 IO_TLB_SEGSIZE << IO_TLB_SHIFT, DMA_TO_DEVICE);
	KTEST_EXPECT(t, free_lists_are_initial());

	/* A pool beyond a narrower device's reach: the slots go back, the error address comes out. */
	if (io_tlb_start >= 2) {
		u64 narrow = 1;
		while ((narrow << 1) <= io_tlb_start)
			narrow <<= 1;
		MaskedDev n("swiotlb-narrow", narrow - 1);
		n.dev.archdata.dma_ops = &swiotlb_dma_ops;
		const dma_addr_t b = dma_map_single(&n.dev, buf, 100, DMA_TO_DEVICE);
		KTEST_EXPECT(t, dma_mapping_error(&n.dev, b));
		KTEST_EXPECT(t, free_lists_are_initial());
	}
	free_pages((unsigned long)buf, 3);
}

/* The "iommu=" and "swiotlb=" option parsers, on saved and restored settings. */
void boot_options(struct ktest *t)
{
	int *const settings[] = { &no_iommu, &force_iommu, &iommu_merge, &panic_on_overflow,
				  &iommu_sac_force, &forbid_dac, &swiotlb, &iommu_pass_through };
	int saved[8];
	for (int i = 0; i < 8; i++)
		saved[i] = *settings[i];

	struct Case {
		const char *opt;
		int ret;
		int no, force, merge, sac, dac, soft, pt;
	} const cases[] = {
		{ "forcesac", 0, 0, 1, 1, 1, 0, 0, 0 },      /* also a prefix match of "force" */
		{ "usedac,off", 1, 0, 0, 1, 0, -1, 0, 0 },   /* parsing stops at "usedac" */
		{ "off,nomerge", 0, 1, 0, 0, 0, 0, 0, 0 },
		{ "soft,pt,nodac", 0, 0, 0, 1, 0, 1, 1, 1 },
		{ "noforce", 0, 0, 0, 0, 0, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		no_iommu = force_iommu = iommu_sac_force = forbid_dac = swiotlb = iommu_pass_through = 0;
		char buf[32];
		strscpy(buf, c.opt, sizeof(buf));
		KTEST_CASE_EQ(t, c.opt, iommu_setup(buf), c.ret);
		KTEST_CASE_EQ(t, c.opt, no_iommu, c.no);
		KTEST_CASE_EQ(t, c.opt, force_iommu, c.force);
		KTEST_CASE_EQ(t, c.opt, iommu_merge, c.merge);
		KTEST_CASE_EQ(t, c.opt, iommu_sac_force, c.sac);
		KTEST_CASE_EQ(t, c.opt, forbid_dac, c.dac);
		KTEST_CASE_EQ(t, c.opt, swiotlb, c.soft);
		KTEST_CASE_EQ(t, c.opt, iommu_pass_through, c.pt);
	}
	KTEST_EXPECT_EQ(t, iommu_setup(nullptr), -EINVAL);

	/* The GART's keywords ride on the same tokens. */
	int *const gart[] = { &iommu_fullflush, &no_agp, &fix_aperture, &gart_iommu_aperture_allowed,
			      &fallback_aper_force, &fallback_aper_order };
	int gart_saved[6];
	for (int i = 0; i < 6; i++)
		gart_saved[i] = *gart[i];
	const unsigned long saved_size = iommu_size;
	struct GartCase {
		const char *opt;
		unsigned long size;
		int flush, noagp, fix, allowed, aper_force, aper_order;
	} const gcases[] = {
		{ "nofullflush,noagp", 0, 0, 1, 1, 0, 0, 1 },
		{ "nofullflush,fullflush,noaperture", 0, 1, 0, 0, 0, 0, 1 },
		{ "forcesac", 0, 1, 0, 1, 1, 0, 1 },  /* "force" by prefix */
		{ "allowed,memaper=7", 0, 1, 0, 1, 1, 1, 7 },
		{ "memaper", 0, 1, 0, 1, 0, 1, 1 },
		{ "67108864,nofullflush", 67108864, 0, 0, 1, 0, 0, 1 },
		{ "0x8000000nofullflush", 0x8000000, 0, 0, 1, 0, 0, 1 }, /* keywords go on after the number */
	};
	for (const GartCase &c : gcases) {
		iommu_size = 0;
		iommu_fullflush = 1;
		no_agp = gart_iommu_aperture_allowed = fallback_aper_force = 0;
		fix_aperture = fallback_aper_order = 1;
		char buf[48];
		strscpy(buf, c.opt, sizeof(buf));
		KTEST_CASE_EQ(t, c.opt, iommu_setup(buf), 0);
		KTEST_CASE_EQ(t, c.opt, iommu_size, c.size);
		KTEST_CASE_EQ(t, c.opt, iommu_fullflush, c.flush);
		KTEST_CASE_EQ(t, c.opt, no_agp, c.noagp);
		KTEST_CASE_EQ(t, c.opt, fix_aperture, c.fix);
		KTEST_CASE_EQ(t, c.opt, gart_iommu_aperture_allowed, c.allowed);
		KTEST_CASE_EQ(t, c.opt, fallback_aper_force, c.aper_force);
		KTEST_CASE_EQ(t, c.opt, fallback_aper_order, c.aper_order);
	}
	for (int i = 0; i < 6; i++)
		*gart[i] = gart_saved[i];
	iommu_size = saved_size;
	for (int i = 0; i < 8; i++)
		*settings[i] = saved[i];

	/* The slab count is only touched while no pool exists. */
	if (io_tlb_orig_addr)
		return;
	const unsigned long nslabs = io_tlb_nslabs;
	const enum swiotlb_force force = swiotlb_force;
	struct SCase {
		const char *opt;
		unsigned long nslabs;
		enum swiotlb_force force;
	} const scases[] = {
		{ "1000", 1024, SWIOTLB_NORMAL },
		{ "force", 7, SWIOTLB_FORCE },
		{ "128,noforce", 1, SWIOTLB_NO_FORCE },
		{ "0x100", 256, SWIOTLB_NORMAL },
	};
	for (const SCase &c : scases) {
		io_tlb_nslabs = 7;
		swiotlb_force = SWIOTLB_NORMAL;
		char buf[32];
		strscpy(buf, c.opt, sizeof(buf));
		KTEST_CASE_EQ(t, c.opt, setup_io_tlb_npages(buf), 0);
		KTEST_CASE_EQ(t, c.opt, io_tlb_nslabs, c.nslabs);
		KTEST_CASE_EQ(t, c.opt, (int)swiotlb_force, (int)c.force);
	}
	io_tlb_nslabs = nslabs;
	swiotlb_force = force;
}

/*
 * A late pool larger than the DMA zone's largest free block: the request is
 * halved until the allocator can give it, with a warning, and released again.
 */
void late_pool_takes_what_the_allocator_has(struct ktest *t)
{
	if (io_tlb_orig_addr)
		KTEST_SKIP(t, "the boot pool is in use");
	const unsigned long saved = io_tlb_nslabs;
	io_tlb_nslabs = 0;
	const u64 seq = log_next_seq;
	const int rc = swiotlb_late_init_with_default_size(64UL << 20);
	log_since(seq, g_log, sizeof(g_log));
	if (rc) {
		io_tlb_nslabs = saved;
		KTEST_ASSERT(t, rc == 0);
	}
	const unsigned long nslabs = io_tlb_nslabs;
	const unsigned long mb = (nslabs << IO_TLB_SHIFT) >> 20;
	/* At most the allocator's largest block (4 MiB), at least the 1 MiB floor. */
	KTEST_EXPECT(t, nslabs >= 1024 && nslabs <= 2048 && (nslabs & (nslabs - 1)) == 0);
	KTEST_EXPECT_EQ(t, io_tlb_end - io_tlb_start, (phys_addr_t)nslabs << IO_TLB_SHIFT);
	KTEST_EXPECT(t, io_tlb_end <= (16UL << 20)); /* from the DMA zone */
	KTEST_EXPECT_EQ(t, late_alloc, 1);
	KTEST_EXPECT(t, free_lists_are_initial());
	KTEST_EXPECT_EQ(t, swiotlb_size_or_default(), nslabs << IO_TLB_SHIFT);
	KTEST_EXPECT(t, swiotlb_dma_supported(nullptr, io_tlb_end - 1));
	KTEST_EXPECT(t, !swiotlb_dma_supported(nullptr, io_tlb_end - 2));
	char want[96];
	snprintf(want, sizeof(want), "Warning: only able to allocate %lu MB for software IO TLB\n", mb);
	KTEST_EXPECT(t, strstr(g_log, want));
	snprintf(want, sizeof(want), "(%luMB) mapped at [", mb);
	KTEST_EXPECT(t, strstr(g_log, "software IO TLB [mem ") && strstr(g_log, want));

	swiotlb_free();
	KTEST_EXPECT_EQ(t, io_tlb_nslabs, 0ul);
	KTEST_EXPECT(t, !io_tlb_orig_addr && !is_swiotlb_buffer(io_tlb_start));
	KTEST_EXPECT_EQ(t, swiotlb_size_or_default(), 64UL << 20);
	swiotlb_free(); /* nothing left to give back */
	io_tlb_nslabs = saved;
}

/* VIA bridges lose dual-address cycles when they are added, unless "usedac" asked for them. */
void via_bridges_lose_dac(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor;
		u32 class_rev;
		u8 hdr;
		int before, after;
		bool message;
	} const cases[] = {
		{ "VIA bridge", 0x1106, PCI_CLASS_BRIDGE_PCI << 16, PCI_HEADER_TYPE_BRIDGE, 0, 1, true },
		{ "VIA bridge after usedac", 0x1106, PCI_CLASS_BRIDGE_PCI << 16, PCI_HEADER_TYPE_BRIDGE, -1, -1, false },
		{ "VIA bridge after nodac", 0x1106, PCI_CLASS_BRIDGE_PCI << 16, PCI_HEADER_TYPE_BRIDGE, 1, 1, false },
		{ "VIA host bridge", 0x1106, PCI_CLASS_BRIDGE_HOST << 16, PCI_HEADER_TYPE_NORMAL, 0, 0, false },
		{ "another vendor's bridge", 0x1b36, PCI_CLASS_BRIDGE_PCI << 16, PCI_HEADER_TYPE_BRIDGE, 0, 0, false },
	};
	const int saved = forbid_dac;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(6, 0), c.vendor, 0x7e7e, c.class_rev, c.hdr);
		KTEST_ASSERT(t, s.scan());
		forbid_dac = c.before;
		const u64 seq = log_next_seq;
		pci_bus_add_devices(s.root);
		const int after = forbid_dac;
		forbid_dac = saved;
		log_since(seq, g_log, sizeof(g_log));
		KTEST_CASE_EQ(t, c.name, after, c.after);
		KTEST_CASE_EQ(t, c.name, strstr(g_log, "disabling DAC on VIA PCI bridge") != nullptr, c.message);
	}
}

/* What drivers and modules may reach: the exported part of the mapping layer and the pool. */
void interfaces_are_exported(struct ktest *t)
{
	struct Case {
		const char *name;
		unsigned long addr;
	} const cases[] = {
		{ "dma_ops", (unsigned long)&dma_ops },
		{ "dma_noop_ops", (unsigned long)&dma_noop_ops },
		{ "x86_dma_fallback_dev", (unsigned long)&x86_dma_fallback_dev },
		{ "dma_supported", (unsigned long)&dma_supported },
		{ "arch_dma_alloc_attrs", (unsigned long)&arch_dma_alloc_attrs },
		{ "iommu_area_alloc", (unsigned long)&iommu_area_alloc },
		{ "swiotlb_nr_tbl", (unsigned long)&swiotlb_nr_tbl },
		{ "swiotlb_tbl_map_single", (unsigned long)&swiotlb_tbl_map_single },
		{ "swiotlb_tbl_unmap_single", (unsigned long)&swiotlb_tbl_unmap_single },
		{ "swiotlb_tbl_sync_single", (unsigned long)&swiotlb_tbl_sync_single },
		{ "is_swiotlb_buffer", (unsigned long)&is_swiotlb_buffer },
		{ "swiotlb_map_page", (unsigned long)&swiotlb_map_page },
		{ "swiotlb_unmap_page", (unsigned long)&swiotlb_unmap_page },
		{ "swiotlb_map_sg_attrs", (unsigned long)&swiotlb_map_sg_attrs },
		{ "swiotlb_unmap_sg_attrs", (unsigned long)&swiotlb_unmap_sg_attrs },
		{ "swiotlb_map_sg", (unsigned long)&swiotlb_map_sg },
		{ "swiotlb_unmap_sg", (unsigned long)&swiotlb_unmap_sg },
		{ "swiotlb_sync_single_for_cpu", (unsigned long)&swiotlb_sync_single_for_cpu },
		{ "swiotlb_sync_single_for_device", (unsigned long)&swiotlb_sync_single_for_device },
		{ "swiotlb_sync_sg_for_cpu", (unsigned long)&swiotlb_sync_sg_for_cpu },
		{ "swiotlb_sync_sg_for_device", (unsigned long)&swiotlb_sync_sg_for_device },
		{ "swiotlb_dma_mapping_error", (unsigned long)&swiotlb_dma_mapping_error },
		{ "swiotlb_dma_supported", (unsigned long)&swiotlb_dma_supported },
		{ "swiotlb_alloc_coherent", (unsigned long)&swiotlb_alloc_coherent },
		{ "swiotlb_free_coherent", (unsigned long)&swiotlb_free_coherent },
	};
	for (const Case &c : cases) {
		preempt_disable();
		const struct kernel_symbol *sym = find_symbol(c.name, nullptr, nullptr);
		const unsigned long value = sym ? sym->value : 0;
		preempt_enable();
		KTEST_CASE_EQ(t, c.name, value, c.addr);
	}
}

struct iommu_table_entry *table_entry(iommu_detect_fn detect)
{
	for (struct iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++)
		if (p->detect == detect)
			return p;
	return nullptr;
}

bool detected(const struct iommu_table_entry *e)
{
	return e->flags & IOMMU_DETECTED;
}

/*
 * What the boot's detect walk left in the table (it is read before the
 * initialisation memory goes): dependency order, where the walk stopped,
 * and the operations and pool that follow from the boot's settings.
 */
void walk_follows_the_table(struct ktest *t)
{
	struct Case {
		const char *name;
		iommu_detect_fn detect, depend;
		bool finish;
	} const cases[] = {
		{ "xen", pci_xen_swiotlb_detect, nullptr, true },
		{ "override", pci_swiotlb_detect_override, pci_xen_swiotlb_detect, true },
		{ "4gb", pci_swiotlb_detect_4gb, pci_swiotlb_detect_override, false },
		{ "gart", gart_iommu_hole_init, pci_swiotlb_detect_4gb, false },
		{ "calgary", detect_calgary, pci_swiotlb_detect_4gb, false },
		{ "amd", amd_iommu_detect, gart_iommu_hole_init, true },
		{ "intel", detect_intel_iommu, pci_swiotlb_detect_4gb, false },
	};
	KTEST_EXPECT_EQ(t, __iommu_table_end - __iommu_table, (long)ARRAY_SIZE(cases));
	const struct iommu_table_entry *prev = nullptr;
	for (const Case &c : cases) {
		const struct iommu_table_entry *e = table_entry(c.detect);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, c.name, e->depend == c.depend, true);
		KTEST_CASE_EQ(t, c.name, (e->flags & IOMMU_FINISH_IF_DETECTED) != 0, c.finish);
		/* Sorted: what an entry depends on ran before it. */
		const struct iommu_table_entry *dep = c.depend ? table_entry(c.depend) : nullptr;
		KTEST_CASE_EQ(t, c.name, !dep || dep < e, true);
		if (c.detect == pci_swiotlb_detect_4gb)
			KTEST_EXPECT(t, prev && prev < e); /* the override's entry lies first in the image */
		prev = e;
	}
	const struct iommu_table_entry *const swiotlb_entries[] = {
		table_entry(pci_swiotlb_detect_override), table_entry(pci_swiotlb_detect_4gb)
	};
	for (const struct iommu_table_entry *e : swiotlb_entries) {
		KTEST_EXPECT(t, e->early_init == pci_swiotlb_init);
		KTEST_EXPECT(t, e->late_init == pci_swiotlb_late_init);
	}

	/* The walk ends at the first detected entry that says so. */
	bool stopped = false;
	int found = 0;
	for (const struct iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++) {
		if (!detected(p))
			continue;
		KTEST_EXPECT(t, !stopped);
		found++;
		stopped |= (p->flags & IOMMU_FINISH_IF_DETECTED) != 0;
	}

	const struct iommu_table_entry *override = table_entry(pci_swiotlb_detect_override);
	const struct iommu_table_entry *above4g = table_entry(pci_swiotlb_detect_4gb);
	if (detected(table_entry(pci_xen_swiotlb_detect)))
		return;
	if (swiotlb_force != SWIOTLB_NORMAL)
		KTEST_EXPECT(t, detected(override));
	if (swiotlb_force == SWIOTLB_FORCE) {
		KTEST_EXPECT(t, dma_ops == &swiotlb_dma_ops && io_tlb_orig_addr);
	} else if (swiotlb_force == SWIOTLB_NO_FORCE) {
		/* Detected, but nothing to set up and nothing to give back. */
		KTEST_EXPECT(t, dma_ops == &nommu_dma_ops);
		KTEST_EXPECT_EQ(t, io_tlb_nslabs, 1ul);
		KTEST_EXPECT(t, !io_tlb_orig_addr && !io_tlb_start);
	}
	/* "iommu=soft" ends the walk here too, with the pool in force. */
	if (detected(override))
		KTEST_EXPECT(t, swiotlb_force != SWIOTLB_NORMAL ||
					(swiotlb == 1 && dma_ops == &swiotlb_dma_ops));
	const bool high = !no_iommu && max_possible_pfn > 0x100000UL;
	KTEST_EXPECT_EQ(t, detected(above4g), !detected(override) && high);
	/* Memory above 4 GiB and no hardware IOMMU took over: the boot pool bounces. */
	if (detected(above4g) && swiotlb)
		KTEST_EXPECT(t, dma_ops == &swiotlb_dma_ops && io_tlb_orig_addr);
	if (!found)
		KTEST_EXPECT(t, dma_ops == &nommu_dma_ops);
}

/* "swiotlb=noforce": a buffer the device cannot reach is refused, never bounced. */
void noforce_never_bounces(struct ktest *t)
{
	if (swiotlb_force != SWIOTLB_NO_FORCE)
		KTEST_SKIP(t, "bouncing is not switched off");
	MaskedDev d("swiotlb-noforce", 0xffffff);
	char *buf = high_buffer(0);
	KTEST_ASSERT(t, buf);

	const u64 seq = log_next_seq;
	const dma_addr_t a = swiotlb_map_page(&d.dev, virt_to_page(buf), 8, 100, DMA_TO_DEVICE, 0);
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)io_tlb_overflow_buffer);
	KTEST_EXPECT(t, swiotlb_dma_mapping_error(&d.dev, a));
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	sg_set_buf(&sg[0], buf, 512);
	KTEST_EXPECT_EQ(t, swiotlb_map_sg_attrs(&d.dev, sg, 1, DMA_TO_DEVICE, 0), 0);
	KTEST_EXPECT_EQ(t, sg[0].dma_length, 0u);
	log_since(seq, g_log, sizeof(g_log));
	KTEST_EXPECT_EQ(t, occurrences(g_log, "swiotlb-noforce: Cannot do DMA to address"), 2);
	KTEST_EXPECT(t, !strstr(g_log, "Out of SW-IOMMU space"));

	/* What the device reaches is handed over directly. */
	MaskedDev wide("swiotlb-noforce-wide", ~0ULL);
	KTEST_EXPECT_EQ(t, swiotlb_map_page(&wide.dev, virt_to_page(buf), 8, 100, DMA_TO_DEVICE, 0),
			(dma_addr_t)__mm_pa(buf) + 8);
	free_pages((unsigned long)buf, 0);
}

} // namespace

KTEST_SUITE(iommu_detect, KTEST_CASE(walk_follows_the_table), KTEST_CASE(noforce_never_bounces));

KTEST_SUITE(dma_mapping, KTEST_CASE(interfaces_are_exported), KTEST_CASE(via_bridges_lose_dac),
	    KTEST_CASE(boot_options), KTEST_CASE(direct_table_checks_the_mask),
	    KTEST_CASE(mask_and_allocation_hooks), KTEST_CASE(bounces_both_ways_with_syncs),
	    KTEST_CASE(bounces_are_traced), KTEST_CASE(slots_keep_alignment_and_segments),
	    KTEST_CASE(late_pool_takes_what_the_allocator_has),
	    KTEST_CASE(full_pool_fails_without_corruption), KTEST_CASE(slot_counts_and_stray_unmaps_are_checked));
