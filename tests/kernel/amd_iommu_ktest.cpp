/*
 * AMD-Vi on QEMU's emulated IOMMU (q35 with -device amd-iommu and an edu
 * device): the edu device copies between its own buffer and memory by DMA,
 * so the cases check what really arrived through the IOMMU's translation.
 * Mapped buffers carry the data both ways; a DMA to an address its domain
 * does not map is dropped (the memory behind it keeps its contents) and a
 * write the mapping does not allow is reported from the event log; the IO
 * page tables follow a model through large pages, overlaps and growth, also
 * with mappers racing; invalidation commands follow the address rule; scatter-gather lists keep their entries inside the segment
 * boundary; a device behind a bridge shares its entries with its alias;
 * devices the IOMMU does not handle map directly; the IOMMU's attributes
 * are in sysfs; the family 15h workarounds set their bits on a simulated
 * IOMMU function.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "edu_dma_ktest.h"
#include "ktest_threads.h"
#include <varno/amd-iommu.h>
#include <varno/iommu.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernfs.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include <asm/x86_init.h>
#include <asm/irq_remapping.h>
#include <asm/processor.h>

namespace {

using namespace edu_dma_test;

bool log_has_since(u64 seq, const char *needle)
{
	static char text[8192], dict[256];
	for (int i = 0; i < 200; i++) {
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		if (strstr(text, needle))
			return true;
		msleep(10);
	}
	return false;
}

bool active()
{
	return amd_iommu_initialized() && amd_iommus_present > 0;
}

void mapped_buffers_carry_data_both_ways(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	KTEST_EXPECT(t, dev->archdata.dma_ops == &amd_iommu_dma_ops);
	/* The device's own register BAR and the MSI window are never handed out as bus addresses. */
	auto *dma_dom = container_of(get_dev_data(dev)->domain, struct dma_ops_domain, domain);
	KTEST_EXPECT(t, find_iova(&dma_dom->iovad, pci_resource_start(e.pdev, 0) >> PAGE_SHIFT) != nullptr);
	KTEST_EXPECT(t, find_iova(&dma_dom->iovad, 0xfee00) != nullptr);

	translated_round_trip(t, e);
	edu_put(e);
}

/*
 * A DMA to an address the domain does not map is dropped (the memory
 * behind the same physical address keeps its contents), and so is any DMA
 * of a detached device, whose entry stays valid but grants nothing, and a
 * write its entry does not allow; attached with full rights, the device
 * reaches its mappings again. (QEMU drops these silently: it logs no
 * event for them, so the event log is checked on its own below.)
 */
void blocked_dma_is_dropped_and_reported(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	struct page *victim = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	KTEST_ASSERT(t, victim);
	char *v = static_cast<char *>(page_address(victim));
	memset(v, 0xee, SZ_4K);
	const u64 target = page_to_phys(victim);

	auto untouched = [&] {
		bool ok = true;
		for (size_t i = 0; i < SZ_4K; i++)
			ok &= v[i] == static_cast<char>(0xee);
		return ok;
	};

	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, target, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, untouched());

	struct iommu_dev_data *dev_data = get_dev_data(dev);
	KTEST_ASSERT(t, dev_data && dev_data->domain);
	struct protection_domain *domain = dev_data->domain;
	detach_device(dev);
	const u64 *dte = amd_iommu_dev_table[dev_data->devid].data;
	KTEST_EXPECT_EQ(t, dte[0] & (DTE_FLAG_IR | DTE_FLAG_IW | 3), 3ULL);

	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, target, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, untouched());

	KTEST_EXPECT_EQ(t, attach_device(dev, domain), 0);
	KTEST_EXPECT_EQ(t, dte[1] & DEV_DOMID_MASK, (u64)domain->id);
	const dma_addr_t h = dma_map_single(dev, v, SZ_4K, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h));

	/* An entry that lets the device only read: its write is refused at the entry. */
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	amd_iommu_dev_table[dev_data->devid].data[0] &= ~DTE_FLAG_IW;
	iommu_flush_dte(iommu, dev_data->devid);
	iommu_completion_wait(iommu);
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, h, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, untouched());

	amd_iommu_dev_table[dev_data->devid].data[0] |= DTE_FLAG_IW;
	iommu_flush_dte(iommu, dev_data->devid);
	iommu_completion_wait(iommu);
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, h, XFER, EDU_CMD_TO_RAM));
	dma_unmap_single(dev, h, SZ_4K, DMA_FROM_DEVICE);
	KTEST_EXPECT(t, !untouched());
	__free_pages(victim, 0);
	edu_put(e);
}

unsigned int queued_unmaps()
{
	unsigned int n = 0, cpu;
	for_each_possible_cpu (cpu)
		n += per_cpu_ptr(&flush_queue, cpu)->next;
	return n;
}

/*
 * Lazy unmapping: the entries go at once, the flush and the address range
 * wait in a per-processor queue. A 3-page mapping takes a 4-page range;
 * more unmaps than one queue holds drain it on the way; a drain leaves
 * every queue empty and the device keeps working through fresh mappings.
 */
void lazy_unmaps_are_queued_and_drained(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	if (amd_iommu_unmap_flush)
		KTEST_SKIP(t, "every unmap flushes (\"amd_iommu=fullflush\")");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	struct protection_domain *domain = get_dev_data(dev)->domain;
	auto *dma_dom = container_of(domain, struct dma_ops_domain, domain);

	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	KTEST_ASSERT(t, pages);
	char *buf = static_cast<char *>(page_address(pages));
	const dma_addr_t h = dma_map_single(dev, buf, 3 * SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h));
	struct iova *range = find_iova(&dma_dom->iovad, h >> 12);
	KTEST_ASSERT(t, range != nullptr);
	KTEST_EXPECT_EQ(t, range->pfn_hi - range->pfn_lo + 1, 4UL);
	dma_unmap_single(dev, h, 3 * SZ_4K, DMA_TO_DEVICE);
	unsigned long size;
	for (int i = 0; i < 3; i++) {
		u64 *pte = fetch_pte(domain, h + i * SZ_4K, &size);
		KTEST_CASE_EQ(t, "entry cleared at once", pte ? (*pte & IOMMU_PTE_P) : 0ULL, 0ULL);
	}

	for (int i = 0; i < FLUSH_QUEUE_SIZE + 44; i++) {
		const dma_addr_t a = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
		KTEST_ASSERT(t, !dma_mapping_error(dev, a));
		dma_unmap_single(dev, a, SZ_4K, DMA_TO_DEVICE);
		/* However the timer falls, one queue never holds more than its size. */
		KTEST_ASSERT(t, queued_unmaps() <= FLUSH_QUEUE_SIZE * num_possible_cpus());
	}
	queue_flush_all();
	KTEST_EXPECT_EQ(t, queued_unmaps(), 0u);

	fill(buf, SZ_4K, 0x33);
	const dma_addr_t a = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, a));
	KTEST_EXPECT(t, edu_dma(e, a, EDU_BUFFER, XFER, 0));
	dma_unmap_single(dev, a, SZ_4K, DMA_TO_DEVICE);
	char *in = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, in);
	const dma_addr_t b = dma_map_single(dev, in, SZ_4K, DMA_FROM_DEVICE);
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, b, XFER, EDU_CMD_TO_RAM));
	dma_unmap_single(dev, b, SZ_4K, DMA_FROM_DEVICE);
	KTEST_EXPECT(t, same(in, XFER, 0x33));
	kfree(in);
	__free_pages(pages, 2);
	edu_put(e);
}

/*
 * A scatter-gather list in one IO range, with a segment boundary of four
 * pages: each entry's pages follow the previous entry's, but an entry that
 * would straddle a multiple of the boundary (counted from the start of the
 * range) starts at that multiple and the pages skipped stay unmapped. The
 * bus addresses keep each entry's offset in its page, and every page is
 * translated to the entry's own memory.
 */
void scatter_lists_keep_entries_inside_the_segment_boundary(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	struct protection_domain *domain = get_dev_data(dev)->domain;
	struct device_dma_parameters parms = { .max_segment_size = 0x10000, .segment_boundary_mask = 4 * SZ_4K - 1 };
	struct device_dma_parameters *saved_parms = dev->dma_parms;
	dev->dma_parms = &parms;

	struct page *pages = alloc_pages(GFP_KERNEL, 3);
	KTEST_ASSERT(t, pages);
	char *buf = static_cast<char *>(page_address(pages));
	struct Entry {
		unsigned long offset, len; /* in the buffer */
		unsigned long io_page;	   /* expected page offset in the IO range */
		unsigned int io_pages;
	};
	const Entry entries[] = {
		{ 0, 3 * SZ_4K, 0, 3 },
		/* Two pages (it crosses a page) at page 3 would straddle page 4: it starts at 4. */
		{ 4 * SZ_4K + 0x100, SZ_4K, 4, 2 },
		{ 7 * SZ_4K + 0x40, 0x80, 6, 1 },
	};
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	for (int i = 0; i < 3; i++)
		sg_set_buf(&sg[i], buf + entries[i].offset, static_cast<unsigned int>(entries[i].len));

	KTEST_ASSERT(t, dma_map_sg(dev, sg, 3, DMA_TO_DEVICE) == 3);
	const dma_addr_t base = sg[0].dma_address;
	KTEST_EXPECT_EQ(t, base & (SZ_4K - 1), 0ULL);
	unsigned long size;
	for (int i = 0; i < 3; i++) {
		const Entry &en = entries[i];
		KTEST_CASE_EQ(t, "bus address", sg[i].dma_address - base,
			      en.io_page * SZ_4K + (en.offset & (SZ_4K - 1)));
		KTEST_CASE_EQ(t, "length", sg[i].dma_length, static_cast<unsigned int>(en.len));
		for (unsigned int j = 0; j < en.io_pages; j++) {
			u64 *pte = fetch_pte(domain, base + (en.io_page + j) * SZ_4K, &size);
			KTEST_CASE_EQ(t, "page translated", pte ? (*pte & IOMMU_PTE_P) : 0ULL, (u64)IOMMU_PTE_P);
			if (pte)
				KTEST_CASE_EQ(t, "to the entry's memory", *pte & IOMMU_PAGE_MASK,
					      (u64)__pa(buf + (en.offset & PAGE_MASK) + j * SZ_4K));
		}
	}
	u64 *skipped = fetch_pte(domain, base + 3 * SZ_4K, &size);
	KTEST_EXPECT_EQ(t, skipped ? (*skipped & IOMMU_PTE_P) : 0ULL, 0ULL);

	dma_unmap_sg(dev, sg, 3, DMA_TO_DEVICE);
	for (unsigned int p = 0; p < 7; p++) {
		u64 *pte = fetch_pte(domain, base + p * SZ_4K, &size);
		KTEST_CASE_EQ(t, "unmapped", pte ? (*pte & IOMMU_PTE_P) : 0ULL, 0ULL);
	}

	/* A first entry larger than the boundary cannot be helped by moving: it starts the range. */
	auto *dma_dom = container_of(domain, struct dma_ops_domain, domain);
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf, 5 * SZ_4K);
	sg_set_buf(&sg[1], buf + 6 * SZ_4K, SZ_4K);
	KTEST_ASSERT(t, dma_map_sg(dev, sg, 2, DMA_TO_DEVICE) == 2);
	struct iova *range = find_iova(&dma_dom->iovad, sg[0].dma_address >> PAGE_SHIFT);
	KTEST_ASSERT(t, range != nullptr);
	KTEST_EXPECT_EQ(t, range->pfn_lo, (unsigned long)(sg[0].dma_address >> PAGE_SHIFT));
	KTEST_EXPECT_EQ(t, sg[1].dma_address - sg[0].dma_address, 5 * SZ_4K);
	dma_unmap_sg(dev, sg, 2, DMA_TO_DEVICE);

	/* Boundaries of 8 TiB and more, and none at all (a mask of all ones): the entries follow each other. */
	static const unsigned long wide_masks[] = { (1UL << 43) - 1, (1UL << 44) - 1, ~0UL };
	for (unsigned long mask : wide_masks) {
		parms.segment_boundary_mask = mask;
		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], buf, 3 * SZ_4K);
		sg_set_buf(&sg[1], buf + 4 * SZ_4K + 0x20, SZ_4K);
		KTEST_CASE_EQ(t, "wide boundary mapped", dma_map_sg(dev, sg, 2, DMA_TO_DEVICE), 2);
		KTEST_CASE_EQ(t, "wide boundary: next page", sg[1].dma_address - sg[0].dma_address,
			      (dma_addr_t)(3 * SZ_4K + 0x20));
		dma_unmap_sg(dev, sg, 2, DMA_TO_DEVICE);
	}
	queue_flush_all();
	dev->dma_parms = saved_parms;
	__free_pages(pages, 3);
	edu_put(e);
}

/*
 * A device behind a PCIe-to-PCI bridge requests with the bridge's id for
 * its secondary bus (QEMU lists that bus as an alias range): the device's
 * alias is that id, attaching writes the alias's device-table entry with
 * the same domain and tables, and the alias shares the device's interrupt
 * remapping table, found through either id.
 */
void devices_behind_a_bridge_share_their_entries_with_the_alias(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, pdev)) != nullptr)
		if (pdev->bus->number != 0)
			break;
	if (!pdev)
		KTEST_SKIP(t, "no edu device behind a bridge");
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	KTEST_ASSERT(t, dev_data && dev_data->domain);
	const u16 devid = static_cast<u16>(pdev->bus->number << 8 | pdev->devfn);
	const u16 alias = static_cast<u16>(pdev->bus->number << 8);
	KTEST_EXPECT_EQ(t, dev_data->devid, devid);
	KTEST_EXPECT_EQ(t, dev_data->alias, alias);
	KTEST_EXPECT_EQ(t, amd_iommu_alias_table[devid], alias);
	KTEST_EXPECT(t, amd_iommu_rlookup_table[alias] == amd_iommu_rlookup_table[devid]);
	KTEST_EXPECT_EQ(t, amd_iommu_dev_table[alias].data[0], amd_iommu_dev_table[devid].data[0]);
	KTEST_EXPECT_EQ(t, amd_iommu_dev_table[alias].data[1] & DEV_DOMID_MASK, (u64)dev_data->domain->id);

	if (irq_remapping_enabled && irq_lookup_table) {
		struct irq_remap_table *table = get_irq_table(devid, false);
		KTEST_ASSERT(t, table != nullptr);
		KTEST_EXPECT(t, irq_lookup_table[alias] == table);
		KTEST_EXPECT(t, get_irq_table(alias, false) == table);
		KTEST_EXPECT_EQ(t, amd_iommu_dev_table[alias].data[2], amd_iommu_dev_table[devid].data[2]);
		KTEST_EXPECT_EQ(t, amd_iommu_dev_table[devid].data[2] & DTE_IRQ_PHYS_ADDR_MASK,
				(u64)__pa(table->table) & DTE_IRQ_PHYS_ADDR_MASK);
	}
	pci_dev_put(pdev);
}

/*
 * Made-up device ids of a slot q35 leaves empty (00:1e.0-2), served by the
 * first IOMMU while the case runs; their entries and lookups are put back.
 */
struct FakeIds {
	static constexpr u16 ids[3] = { 0x00f0, 0x00f1, 0x00f2 };
	struct dev_table_entry saved[3];
	bool usable = amd_iommu_last_bdf >= ids[2];

	FakeIds()
	{
		for (u16 id : ids)
			usable = usable && !amd_iommu_rlookup_table[id];
		for (int i = 0; usable && i < 3; i++) {
			saved[i] = amd_iommu_dev_table[ids[i]];
			amd_iommu_rlookup_table[ids[i]] = amd_iommus[0];
		}
	}
	~FakeIds()
	{
		if (!usable)
			return;
		for (int i = 0; i < 3; i++) {
			amd_iommu_dev_table[ids[i]] = saved[i];
			amd_iommu_rlookup_table[ids[i]] = nullptr;
			iommu_flush_dte(amd_iommus[0], ids[i]);
		}
		iommu_completion_wait(amd_iommus[0]);
	}
};

/*
 * Two devices whose requests carry one alias (as siblings behind a
 * PCIe-to-PCI bridge do), on made-up ids: the alias's entry is shared, so
 * detaching one leaves it to the other (its domain, also when that is
 * another one) and only the last detach clears it.
 */
void shared_alias_entries_stay_while_a_device_uses_them(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	FakeIds fake;
	if (!fake.usable)
		KTEST_SKIP(t, "slot 00:1e is in use");
	const u16 alias = FakeIds::ids[0];

	struct iommu_domain *d1 = iommu_domain_alloc(&pci_bus_type);
	struct iommu_domain *d2 = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, d1 && d2);
	struct protection_domain *dom1 = container_of(d1, struct protection_domain, domain);
	struct protection_domain *dom2 = container_of(d2, struct protection_domain, domain);
	struct iommu_dev_data a = {}, b = {};
	a.devid = FakeIds::ids[1];
	b.devid = FakeIds::ids[2];
	a.alias = b.alias = alias;
	auto alias_domid = [&] { return amd_iommu_dev_table[alias].data[1] & DEV_DOMID_MASK; };
	auto alias_root = [&] { return amd_iommu_dev_table[alias].data[0] & IOMMU_PAGE_MASK; };

	/* Both in one domain: the first detach keeps the entry, the last clears it. */
	KTEST_EXPECT_EQ(t, __attach_device(&a, dom1), 0);
	KTEST_EXPECT_EQ(t, __attach_device(&b, dom1), 0);
	__detach_device(&a);
	KTEST_EXPECT_EQ(t, alias_domid(), (u64)dom1->id);
	KTEST_EXPECT_EQ(t, alias_root(), (u64)__pa(dom1->pt_root));
	__detach_device(&b);
	KTEST_EXPECT_EQ(t, alias_domid(), 0ULL);
	KTEST_EXPECT_EQ(t, alias_root(), 0ULL);

	/* In two domains: the entry goes back to the one still attached. */
	KTEST_EXPECT_EQ(t, __attach_device(&a, dom1), 0);
	KTEST_EXPECT_EQ(t, __attach_device(&b, dom2), 0);
	KTEST_EXPECT_EQ(t, alias_domid(), (u64)dom2->id);
	__detach_device(&b);
	KTEST_EXPECT_EQ(t, alias_domid(), (u64)dom1->id);
	KTEST_EXPECT_EQ(t, alias_root(), (u64)__pa(dom1->pt_root));
	__detach_device(&a);
	KTEST_EXPECT_EQ(t, alias_domid(), 0ULL);
	KTEST_EXPECT_EQ(t, dom1->dev_cnt + dom2->dev_cnt, 0u);

	iommu_domain_free(d1);
	iommu_domain_free(d2);
}

/* The commands queued on an IOMMU since a tail, oldest first, into out; how many. */
int commands_since(struct amd_iommu *iommu, u32 since, const struct iommu_cmd **out, int most)
{
	const u32 tail = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
	int n = 0;
	for (u32 off = since; off != tail && n < most; off = (off + sizeof(struct iommu_cmd)) % CMD_BUFFER_SIZE)
		out[n++] = reinterpret_cast<const struct iommu_cmd *>(iommu->cmd_buf + off);
	return n;
}

/*
 * A detached device's domain may have its tables freed and its id reused
 * next: detaching flushes the domain's translations (with the directory
 * entries) and waits for the IOMMU before it returns, and a domain going to
 * direct mapping waits for its flushes before its tables are freed.
 */
void domain_tables_outlive_the_flushes_of_a_detach(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	FakeIds fake;
	if (!fake.usable)
		KTEST_SKIP(t, "slot 00:1e is in use");
	struct amd_iommu *iommu = amd_iommus[0];
	struct iommu_domain *d = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, d);
	struct protection_domain *dom = container_of(d, struct protection_domain, domain);
	struct iommu_dev_data dev = {};
	dev.devid = dev.alias = FakeIds::ids[1];

	const struct iommu_cmd *cmds[16];
	for (int direct = 0; direct < 2; direct++) {
		KTEST_ASSERT(t, __attach_device(&dev, dom) == 0);
		const u32 before = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
		if (direct)
			amd_iommu_domain_direct_map(d);
		else
			__detach_device(&dev);
		const int n = commands_since(iommu, before, cmds, 16);
		KTEST_ASSERT(t, n > 0);
		/* Other processors may queue commands meanwhile: a wait must follow the domain's flush. */
		int flushed_at = -1;
		bool waited = false;
		for (int i = 0; i < n; i++) {
			const u32 type = cmds[i]->data[1] >> 28;
			if (flushed_at < 0 && type == CMD_INV_IOMMU_PAGES && (cmds[i]->data[1] & 0xffff) == dom->id &&
			    (cmds[i]->data[2] & CMD_INV_IOMMU_PAGES_PDE_MASK))
				flushed_at = i;
			else if (flushed_at >= 0 && type == CMD_COMPL_WAIT)
				waited = true;
		}
		KTEST_CASE_EQ(t, direct ? "direct map: domain flushed" : "detach: domain flushed", flushed_at >= 0, true);
		KTEST_CASE_EQ(t, direct ? "direct map: then waited" : "detach: then waited", waited, true);
	}
	__detach_device(&dev);
	iommu_domain_free(d);
}

/*
 * Devices the IOMMU does not handle fall back to the global operations:
 * once the IOMMU has switched the bounce buffer off (and its pool is given
 * back), those are the direct ones, also where memory above 4 GiB had
 * switched the bounce buffer on at boot.
 */
void unhandled_devices_map_directly_once_bouncing_is_off(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	if (swiotlb)
		KTEST_SKIP(t, "the bounce buffer stays on (IOMMU pass-through)");
	KTEST_EXPECT(t, dma_ops == &nommu_dma_ops);
	struct device plain = {};
	KTEST_EXPECT(t, get_dma_ops(&plain) == &nommu_dma_ops);
}

/*
 * The event log as the IOMMU fills it: entries between head and tail are
 * reported in order with their texts (an illegal device-table entry with
 * the four words of that entry, an unknown type by its number), zeroed,
 * and the head register moves past them once.
 */
void event_log_entries_are_reported(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct amd_iommu *iommu = amd_iommus[0];
	const u32 head = readl(iommu->mmio_base + MMIO_EVT_HEAD_OFFSET);
	KTEST_ASSERT(t, head == readl(iommu->mmio_base + MMIO_EVT_TAIL_OFFSET));

	/* The last names an id past the device table (which QEMU's ids keep short of 0xffff). */
	KTEST_ASSERT(t, amd_iommu_last_bdf < 0xffff);
	constexpr int N = 4;
	const u32 entries[N][4] = {
		{ 0x0020, EVENT_TYPE_IO_FAULT << 28 | 0x020 << 16 | 0x0007, 0x12345000, 0x1 },
		{ 0x0018, EVENT_TYPE_ILL_DEV << 28 | 0x001 << 16, 0xabc000, 0 },
		{ 0x0000, 9u << 28, 0, 0 },
		{ 0xffff, EVENT_TYPE_ILL_DEV << 28, 0xdef000, 0 },
	};
	auto *log = reinterpret_cast<u32 *>(iommu->evt_buf);
	for (int i = 0; i < N; i++)
		for (int w = 0; w < 4; w++)
			log[((head / 4) + i * 4 + w) % (EVT_BUFFER_SIZE / 4)] = entries[i][w];

	const u64 seq = ktest_log::seq_now();
	/* The IOMMU's own tail register, as the hardware would have moved it. */
	writel((head + N * EVENT_ENTRY_SIZE) % EVT_BUFFER_SIZE, iommu->mmio_base + MMIO_EVT_TAIL_OFFSET);
	iommu_poll_events(iommu);

	KTEST_EXPECT(t, log_has_since(seq, "AMD-Vi: Event logged [IO_PAGE_FAULT device=00:04.0 domain=0x0007 "
					   "address=0x0000000112345000 flags=0x0020]"));
	KTEST_EXPECT(t, log_has_since(seq, "AMD-Vi: Event logged [ILLEGAL_DEV_TABLE_ENTRY device=00:03.0 "
					   "address=0x0000000000abc000 flags=0x0001]"));
	char dte3[64];
	snprintf(dte3, sizeof(dte3), "AMD-Vi: DTE[3]: %016llx", (unsigned long long)amd_iommu_dev_table[0x18].data[3]);
	KTEST_EXPECT(t, log_has_since(seq, "AMD-Vi: DTE[0]: "));
	KTEST_EXPECT(t, log_has_since(seq, dte3));
	KTEST_EXPECT(t, log_has_since(seq, "AMD-Vi: Event logged [UNKNOWN type=0x09]"));
	KTEST_EXPECT(t, log_has_since(seq, "AMD-Vi: Event logged [ILLEGAL_DEV_TABLE_ENTRY device=ff:1f.7 "
					   "address=0x0000000000def000 flags=0x0000]"));
	/* Only the id inside the table has its entry shown. */
	static char text[8192], dict[256];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	int dte_lines = 0;
	for (const char *p = text; (p = strstr(p, "AMD-Vi: DTE[0]: ")) != nullptr; p++)
		dte_lines++;
	KTEST_EXPECT_EQ(t, dte_lines, 1);
	KTEST_EXPECT_EQ(t, readl(iommu->mmio_base + MMIO_EVT_HEAD_OFFSET), (head + N * EVENT_ENTRY_SIZE) % EVT_BUFFER_SIZE);
	bool zeroed = true;
	for (int i = 0; i < N * 4; i++)
		zeroed &= log[((head / 4) + i) % (EVT_BUFFER_SIZE / 4)] == 0;
	KTEST_EXPECT(t, zeroed);
}

/*
 * The page tables of a fresh domain against what was mapped: natural and
 * non-natural page sizes, overlaps refused, unmapping whole units, and the
 * table growing a level for an address, or a page, beyond its reach.
 */
void page_tables_follow_the_mappings(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct protection_domain *dom = protection_domain_alloc();
	KTEST_ASSERT(t, dom);
	dom->mode = PAGE_MODE_3_LEVEL;
	dom->pt_root = reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT(t, dom->pt_root);
	KTEST_EXPECT(t, dom->id != 0);

	struct Case {
		const char *name;
		unsigned long iova, phys, size;
		int prot;
		int want;
	};
	const Case cases[] = {
		{ "4K read", 0x100000, 0x5000000, 0x1000, IOMMU_PROT_IR, 0 },
		{ "4K no access", 0x101000, 0x5001000, 0x1000, 0, -EINVAL },
		{ "32K run of 8", 0x200000, 0x6000000, 0x8000, IOMMU_PROT_IR | IOMMU_PROT_IW, 0 },
		{ "over the 32K run", 0x204000, 0x7000000, 0x1000, IOMMU_PROT_IR, -EBUSY },
		{ "2M natural", 0x400000, 0x8000000, 0x200000, IOMMU_PROT_IW, 0 },
		{ "over the 4K page", 0x100000, 0x9000000, 0x1000, IOMMU_PROT_IR, -EBUSY },
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name, iommu_map_page(dom, c.iova, c.phys, c.size, c.prot, GFP_KERNEL), c.want);

	struct Lookup {
		unsigned long iova, size, phys;
		u64 perm;
	};
	const Lookup lookups[] = {
		{ 0x100000, 0x1000, 0x5000000, IOMMU_PTE_IR },
		{ 0x203000, 0x8000, 0x6000000, IOMMU_PTE_IR | IOMMU_PTE_IW },
		{ 0x5ff000, 0x200000, 0x8000000, IOMMU_PTE_IW },
	};
	for (const Lookup &l : lookups) {
		unsigned long size = 0;
		u64 *pte = fetch_pte(dom, l.iova, &size);
		KTEST_ASSERT(t, pte != nullptr);
		KTEST_CASE_EQ(t, "unit size", size, l.size);
		KTEST_CASE_EQ(t, "permissions", *pte & (IOMMU_PTE_IR | IOMMU_PTE_IW), l.perm);
		if (l.size == 0x8000)
			KTEST_CASE_EQ(t, "large-page address", (*pte & IOMMU_PAGE_MASK) & ~0x7fffUL, l.phys);
		else
			KTEST_CASE_EQ(t, "address", *pte & IOMMU_PAGE_MASK, l.phys);
	}
	unsigned long size = 0;
	KTEST_EXPECT(t, fetch_pte(dom, 0x101000, &size) == nullptr || !(*fetch_pte(dom, 0x101000, &size) & IOMMU_PTE_P));

	/* 8 KiB where only the first 4 KiB are mapped: both units count, one entry is cleared. */
	KTEST_EXPECT_EQ(t, iommu_unmap_page(dom, 0x100000, 0x2000), 0x2000UL);
	u64 *gone = fetch_pte(dom, 0x100000, &size);
	KTEST_EXPECT(t, !gone || !(*gone & IOMMU_PTE_P));
	/* A large run goes as a whole. */
	KTEST_EXPECT_EQ(t, iommu_unmap_page(dom, 0x200000, 0x8000), 0x8000UL);
	KTEST_EXPECT_EQ(t, iommu_map_page(dom, 0x204000, 0x7000000, 0x1000, IOMMU_PROT_IR, GFP_KERNEL), 0);

	/* Unmapping beyond the reach of three levels touches nothing and counts the whole range. */
	const u64 root_entry = dom->pt_root[0];
	KTEST_EXPECT_EQ(t, iommu_unmap_page(dom, 1UL << 40, 0x1000), 0x1000UL);
	KTEST_EXPECT_EQ(t, iommu_unmap_page(dom, 1UL << 41, 1UL << 40), 1UL << 40);
	KTEST_EXPECT_EQ(t, dom->mode, 3);
	KTEST_EXPECT_EQ(t, dom->pt_root[0], root_entry);

	/* Beyond the reach of three levels (2^39): the table grows to four. */
	KTEST_EXPECT_EQ(t, iommu_map_page(dom, 1UL << 39, 0xa000000, 0x1000, IOMMU_PROT_IR, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, dom->mode, 4);
	u64 *far = fetch_pte(dom, 1UL << 39, &size);
	KTEST_ASSERT(t, far != nullptr);
	KTEST_EXPECT_EQ(t, *far & IOMMU_PAGE_MASK, 0xa000000ULL);
	/* The old mappings are still found through the new top level. */
	KTEST_EXPECT(t, fetch_pte(dom, 0x204000, &size) != nullptr);

	free_pagetable(dom);
	protection_domain_free(dom);

	/*
	 * A page larger than the reach of three levels sits at the fourth: at
	 * 1 TiB it is mapped there; at 0 the old three levels are in its way
	 * and it is refused, rather than written into the third level as a
	 * page no level holds.
	 */
	struct iommu_domain *d = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, d);
	struct protection_domain *big = container_of(d, struct protection_domain, domain);
	KTEST_EXPECT_EQ(t, iommu_map_page(big, 0, 0, 1UL << 40, IOMMU_PROT_IR, GFP_KERNEL), -EBUSY);
	KTEST_EXPECT_EQ(t, big->mode, 4);
	KTEST_EXPECT(t, fetch_pte(big, 0x1234000, &size) == nullptr);
	KTEST_EXPECT_EQ(t, iommu_map_page(big, 1UL << 40, 0, 1UL << 40, IOMMU_PROT_IR, GFP_KERNEL), 0);
	u64 *pte = fetch_pte(big, (1UL << 40) + (1UL << 39) + 0x1234000, &size);
	KTEST_EXPECT(t, pte != nullptr);
	KTEST_EXPECT_EQ(t, size, 1UL << 40);
	iommu_domain_free(d);
}

/*
 * Mappers raising a domain's levels while other mappers and lookups walk
 * it without the lock. Each round: a fresh three-level domain with one page
 * mapped low; two mappers started together each map a page beyond 2^39
 * while a third thread keeps looking the low page up. The domain must grow
 * exactly one level (four at the end, not one per mapper), every page must
 * be found where it was mapped, and no lookup may miss the low page (a top
 * table taken with the mode of another level walks the wrong entries).
 */
struct GrowRace {
	struct protection_domain *dom;
	int round;
	atomic_t finished;
	bool quit;
	int map_errors;
	int missed_lookups;
};

constexpr unsigned long GROW_LOW = 0x100000, GROW_PHYS = 0x5000000, GROW_HIGH = 1UL << 39;
constexpr int GROW_MAPPERS = 2;

struct GrowWorker {
	struct GrowRace *race;
	int index; /* < GROW_MAPPERS: a mapper; else the lookup thread */
};

/* Busy until the next round starts (the threads must start together); false when told to stop. */
bool grow_next_round(struct GrowRace *r, int *seen)
{
	while (READ_ONCE(r->round) == *seen) {
		if (READ_ONCE(r->quit))
			return false;
		cpu_relax();
	}
	*seen = READ_ONCE(r->round);
	smp_rmb();
	return true;
}

int grow_race_worker(void *arg)
{
	auto *w = static_cast<struct GrowWorker *>(arg);
	struct GrowRace *r = w->race;
	int seen = 0;
	while (grow_next_round(r, &seen)) {
		struct protection_domain *dom = READ_ONCE(r->dom);
		if (w->index < GROW_MAPPERS) {
			const unsigned long iova = GROW_HIGH + static_cast<unsigned long>(w->index) * SZ_4K;
			if (iommu_map_page(dom, iova, GROW_PHYS + SZ_4K, SZ_4K, IOMMU_PROT_IR, GFP_KERNEL))
				__atomic_add_fetch(&r->map_errors, 1, __ATOMIC_RELAXED);
		} else {
			while (atomic_read(&r->finished) < GROW_MAPPERS) {
				unsigned long size;
				u64 *pte = fetch_pte(dom, GROW_LOW, &size);
				if (!pte || (*pte & IOMMU_PAGE_MASK) != GROW_PHYS)
					__atomic_add_fetch(&r->missed_lookups, 1, __ATOMIC_RELAXED);
			}
		}
		smp_mb();
		atomic_inc(&r->finished);
	}
	return ktest_threads::park_until_stopped();
}

void page_tables_grow_once_under_concurrent_mappers(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");

	if (num_online_cpus() < GROW_MAPPERS + 2)
		KTEST_SKIP(t, "needs four processors");
	struct GrowRace r = {};
	atomic_set(&r.finished, 0);
	struct GrowWorker workers[GROW_MAPPERS + 1];
	struct task_struct *threads[GROW_MAPPERS + 1];
	for (int i = 0; i <= GROW_MAPPERS; i++) {
		workers[i] = { &r, i };
		threads[i] = kthread_run(grow_race_worker, &workers[i], "ktest-amdgrow");
		KTEST_ASSERT(t, !IS_ERR(threads[i]));
	}

	constexpr int rounds = 500;
	int wrong_mode = 0, misplaced = 0, stuck = 0;
	for (int round = 1; round <= rounds && !stuck; round++) {
		struct iommu_domain *d = iommu_domain_alloc(&pci_bus_type);
		if (!d)
			break;
		struct protection_domain *dom = container_of(d, struct protection_domain, domain);
		misplaced += iommu_map_page(dom, GROW_LOW, GROW_PHYS, SZ_4K, IOMMU_PROT_IR, GFP_KERNEL) != 0;
		atomic_set(&r.finished, 0);
		WRITE_ONCE(r.dom, dom);
		smp_wmb();
		WRITE_ONCE(r.round, round);
		stuck = !ktest_threads::yield_until([&] { return atomic_read(&r.finished) == GROW_MAPPERS + 1; },
						   20 * NSEC_PER_SEC);
		if (stuck)
			break; /* the domain stays: a thread may still walk it */
		smp_rmb();
		wrong_mode += dom->mode != 4;
		for (int i = 0; i < GROW_MAPPERS; i++) {
			unsigned long size;
			u64 *pte = fetch_pte(dom, GROW_HIGH + static_cast<unsigned long>(i) * SZ_4K, &size);
			misplaced += !pte || (*pte & IOMMU_PAGE_MASK) != GROW_PHYS + SZ_4K;
		}
		iommu_domain_free(d);
	}
	WRITE_ONCE(r.quit, true);
	for (struct task_struct *th : threads)
		kthread_stop(th);
	KTEST_EXPECT_EQ(t, stuck, 0);
	KTEST_EXPECT_EQ(t, wrong_mode, 0);
	KTEST_EXPECT_EQ(t, misplaced, 0);
	KTEST_EXPECT_EQ(t, r.map_errors, 0);
	KTEST_EXPECT_EQ(t, r.missed_lookups, 0);
}

void invalidation_commands_follow_the_address_rule(struct ktest *t)
{
	struct Case {
		const char *name;
		u64 address;
		size_t size;
		int pde;
		u32 w2, w3;
	};
	const u32 all_lo = 0xfffff000u | 1u, all_hi = 0x7fffffffu;
	const Case cases[] = {
		{ "empty range: its page", 0x12345678, 0, 0, 0x12345000u, 0 },
		{ "inside one page", 0x1000, 4096, 0, 0x1000u, 0 },
		{ "a page and one byte: whole domain", 0x1000, 4097, 0, all_lo, all_hi },
		{ "two bytes over a boundary: whole domain", 0x1fff, 2, 0, all_lo, all_hi },
		{ "directories too", 0x3000, 1, 1, 0x3000u | 2u, 0 },
	};
	for (const Case &c : cases) {
		struct iommu_cmd cmd;
		build_inv_iommu_pages(&cmd, c.address, c.size, 0x42, c.pde);
		KTEST_CASE_EQ(t, c.name, cmd.data[1], (u32)(CMD_INV_IOMMU_PAGES << 28 | 0x42));
		KTEST_CASE_EQ(t, c.name, cmd.data[2], c.w2);
		KTEST_CASE_EQ(t, c.name, cmd.data[3], c.w3);
		/* A device's IOTLB: the same address rule, the device id twice and its queue depth. */
		build_inv_iotlb_pages(&cmd, 0x0110, 0x20, c.address, c.size);
		KTEST_CASE_EQ(t, c.name, cmd.data[0], 0x20000110u);
		KTEST_CASE_EQ(t, c.name, cmd.data[1], (u32)(CMD_INV_IOTLB_PAGES << 28 | 0x0110));
		KTEST_CASE_EQ(t, c.name, cmd.data[2], c.w2 & ~(u32)CMD_INV_IOMMU_PAGES_PDE_MASK);
		KTEST_CASE_EQ(t, c.name, cmd.data[3], c.w3);
	}

	if (!active())
		return;
	/* A wait with nothing queued since the last one issues no command. */
	struct amd_iommu *iommu = amd_iommus[0];
	KTEST_EXPECT_EQ(t, iommu_completion_wait(iommu), 0);
	const u32 tail = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
	KTEST_EXPECT_EQ(t, iommu_completion_wait(iommu), 0);
	KTEST_EXPECT_EQ(t, readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET), tail);
	/* A flush followed by a wait: the IOMMU consumes the ring up to the tail. */
	KTEST_EXPECT_EQ(t, iommu_flush_dte(iommu, 0x0010), 0);
	KTEST_EXPECT_EQ(t, iommu_completion_wait(iommu), 0);
	KTEST_EXPECT_EQ(t, readl(iommu->mmio_base + MMIO_CMD_HEAD_OFFSET),
			readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET));
}

/* The first page invalidation for a domain queued on the ring between two tail offsets (words 2 and 3). */
bool find_page_invalidation(struct amd_iommu *iommu, u32 from, u32 to, u16 domid, u64 *addr_and_flags)
{
	for (u32 off = from; off != to; off = (off + sizeof(struct iommu_cmd)) % CMD_BUFFER_SIZE) {
		auto *cmd = reinterpret_cast<struct iommu_cmd *>(iommu->cmd_buf + off);
		if ((cmd->data[1] >> 28) == CMD_INV_IOMMU_PAGES && (cmd->data[1] & 0xffff) == domid) {
			*addr_and_flags = (static_cast<u64>(cmd->data[3]) << 32) | cmd->data[2];
			return true;
		}
	}
	return false;
}

/*
 * An IOMMU that caches non-present entries has the new mapping's range
 * invalidated before the address is handed out: the range as mapped, so
 * two bytes that cross a page boundary (two IO pages) flush the whole
 * domain, and one byte at the end of a page flushes that page only.
 */
void new_mappings_are_invalidated_when_absent_entries_are_cached(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	struct protection_domain *domain = get_dev_data(dev)->domain;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[get_dev_data(dev)->devid];
	/* Whether QEMU's IOMMU says so or not: the flush is only extra work for it. */
	const bool saved_np_cache = amd_iommu_np_cache;
	amd_iommu_np_cache = true;
	/* Nothing queued: a lazy drain cannot put its own whole-domain flushes on the ring meanwhile. */
	queue_flush_all();

	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, pages);
	char *buf = static_cast<char *>(page_address(pages));
	struct Case {
		const char *name;
		size_t size;
		bool whole_domain;
	};
	const Case cases[] = {
		{ "one byte at the end of a page: that page", 1, false },
		{ "two bytes over the boundary: the whole domain", 2, true },
	};
	for (const Case &c : cases) {
		const u32 before = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
		const dma_addr_t h = dma_map_single(dev, buf + SZ_4K - 1, c.size, DMA_TO_DEVICE);
		const u32 after = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
		KTEST_ASSERT(t, !dma_mapping_error(dev, h));
		KTEST_CASE_EQ(t, c.name, h & (SZ_4K - 1), (u64)(SZ_4K - 1));
		u64 inv = 0;
		KTEST_CASE_EQ(t, c.name, find_page_invalidation(iommu, before, after, domain->id, &inv), true);
		const u64 want = c.whole_domain ? (CMD_INV_IOMMU_ALL_PAGES_ADDRESS | CMD_INV_IOMMU_PAGES_SIZE_MASK)
						: (h & PAGE_MASK);
		KTEST_CASE_EQ(t, c.name, inv, want);
		dma_unmap_single(dev, h, c.size, DMA_TO_DEVICE);
	}
	queue_flush_all();
	amd_iommu_np_cache = saved_np_cache;
	__free_pages(pages, 1);
	edu_put(e);
}

int shutdown_hook()
{
	x86_platform.iommu_shutdown();
	return 0;
}

/*
 * Suspend, and the machine-shutdown hook on the way to a restart, switch
 * every IOMMU off; resume programs it again from the same tables.
 */
void translation_survives_suspend_and_resume(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	struct amd_iommu *iommu = amd_iommus[0];
	char *buf = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	const struct {
		const char *what;
		int (*off)();
	} offs[] = {
		{ "suspend", amd_iommu_syscore_ops.suspend },
		{ "machine shutdown", shutdown_hook },
	};
	const u64 on_bits = 1ULL << CONTROL_IOMMU_EN | 1ULL << CONTROL_CMDBUF_EN | 1ULL << CONTROL_EVT_LOG_EN;
	for (const auto &o : offs) {
		unsigned long flags;
		local_irq_save(flags);
		const int ret = o.off();
		const u64 ctrl_off = readq(iommu->mmio_base + MMIO_CONTROL_OFFSET);
		amd_iommu_syscore_ops.resume();
		const u64 ctrl_on = readq(iommu->mmio_base + MMIO_CONTROL_OFFSET);
		local_irq_restore(flags);

		KTEST_CASE_EQ(t, o.what, ret, 0);
		KTEST_CASE_EQ(t, o.what, ctrl_off & on_bits, 0ULL);
		KTEST_CASE_EQ(t, o.what, ctrl_on & on_bits, on_bits);
	}
	KTEST_EXPECT_EQ(t, readq(iommu->mmio_base + MMIO_DEV_TABLE_OFFSET) & ~0xfffULL, (u64)__pa(amd_iommu_dev_table));

	/* Through the IOMMU both ways again, with a pattern of this case's own. */
	fill(buf, SZ_4K, 0x77);
	const dma_addr_t out = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, out));
	KTEST_EXPECT(t, edu_dma(e, out, EDU_BUFFER, XFER, 0));
	dma_unmap_single(dev, out, SZ_4K, DMA_TO_DEVICE);
	memset(buf, 0, SZ_4K);
	const dma_addr_t in = dma_map_single(dev, buf, SZ_4K, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, in));
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, in, XFER, EDU_CMD_TO_RAM));
	dma_unmap_single(dev, in, SZ_4K, DMA_FROM_DEVICE);
	KTEST_EXPECT(t, same(buf, XFER, 0x77));
	kfree(buf);
	edu_put(e);
}

/*
 * The start-up steps only go forward: asking again for a state the IOMMUs
 * are already past (the interrupt-remapping core's hooks, after the
 * IOMMU initialisation) does nothing and reports success.
 */
void earlier_states_asked_for_later_do_nothing(struct ktest *t)
{
	if (!active() || !irq_remapping_enabled)
		KTEST_SKIP(t, "no AMD IOMMU remapping interrupts");
	KTEST_CASE_EQ(t, "interrupt-remapping preparation", amd_iommu_irq_ops.prepare(), 0);
	KTEST_CASE_EQ(t, "interrupt-remapping enable", amd_iommu_irq_ops.enable(), 0);
	KTEST_EXPECT(t, amd_iommu_initialized());
}

/*
 * A completion wait that timed out proves nothing was executed: the next
 * wait must not report success without the IOMMU having caught up. The
 * IOMMU is kept from reading its ring by switching the command buffer off.
 */
void timed_out_completion_wait_is_not_taken_for_done(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct amd_iommu *iommu = amd_iommus[0];
	u8 *ctrl = iommu->mmio_base + MMIO_CONTROL_OFFSET;
	KTEST_ASSERT(t, iommu_completion_wait(iommu) == 0);

	writeq(readq(ctrl) & ~(1ULL << CONTROL_CMDBUF_EN), ctrl);
	KTEST_EXPECT_EQ(t, iommu_flush_dte(iommu, 0), 0);
	const int first = iommu_completion_wait(iommu);
	const int second = iommu_completion_wait(iommu);

	/*
	 * An empty ring again (no other processor queueing meanwhile), and
	 * nothing cached that the lost commands were to drop.
	 */
	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->lock, flags);
	writel(0, iommu->mmio_base + MMIO_CMD_HEAD_OFFSET);
	writel(0, iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
	writeq(readq(ctrl) | 1ULL << CONTROL_CMDBUF_EN, ctrl);
	raw_spin_unlock_irqrestore(&iommu->lock, flags);
	iommu_flush_all_caches(iommu);

	KTEST_CASE_EQ(t, "the wait that timed out", first, -EIO);
	KTEST_CASE_EQ(t, "the next wait", second, -EIO);
	KTEST_EXPECT_EQ(t, iommu_flush_dte(iommu, 0), 0);
	KTEST_CASE_EQ(t, "once the IOMMU runs again", iommu_completion_wait(iommu), 0);
}

void unit_attributes_in_sysfs(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct amd_iommu *iommu = amd_iommus[0];
	KTEST_ASSERT(t, iommu->iommu_dev != nullptr);
	KTEST_EXPECT_STREQ(t, dev_name(iommu->iommu_dev), "ivhd0");
	struct kernfs_node *kn = kernfs_walk_and_get(iommu->iommu_dev->kobj.sd, "amd-iommu/features");
	KTEST_EXPECT(t, kn != nullptr);
	kernfs_put(kn);
	kn = kernfs_walk_and_get(iommu->iommu_dev->kobj.sd, "amd-iommu/cap");
	KTEST_EXPECT(t, kn != nullptr);
	kernfs_put(kn);
	/* The IOMMU's own function translates nothing. */
	KTEST_EXPECT(t, amd_iommu_rlookup_table[iommu->devid] == nullptr);
	KTEST_EXPECT(t, iommu->features != 0);
}

/*
 * The IOMMU API: a served device sits in a group whose default domain is
 * its DMA-ops domain, linked both ways with its IOMMU's "ivhd" device. An
 * unmanaged domain maps what its user asks (a lookup inside a 2 MiB page
 * keeps the low 21 bits) and carries the device's DMA while the device is
 * attached to it; detached, the device is back in its default domain and
 * maps through the DMA operations again. An identity domain has no tables.
 */
void api_domains_carry_dma_and_groups_hold_devices(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	struct iommu_group *group = iommu_group_get(dev);
	KTEST_ASSERT(t, group != nullptr);
	struct iommu_domain *def = iommu_get_domain_for_dev(dev);
	KTEST_ASSERT(t, def != nullptr);
	KTEST_EXPECT_EQ(t, def->type, IOMMU_DOMAIN_DMA);
	KTEST_EXPECT(t, def == &get_dev_data(dev)->domain->domain);

	const struct {
		struct kernfs_node *dir;
		char path[64];
	} links[] = {
		{ dev->kobj.sd, "iommu_group" },
		{ dev->kobj.sd, "iommu" },
	};
	for (const auto &l : links) {
		struct kernfs_node *kn = kernfs_walk_and_get(l.dir, l.path);
		KTEST_CASE_EQ(t, l.path, kn != nullptr, true);
		kernfs_put(kn);
	}
	char path[64];
	snprintf(path, sizeof(path), "devices/%s", dev_name(dev));
	struct kernfs_node *kn = kernfs_walk_and_get(amd_iommu_rlookup_table[get_device_id(dev)]->iommu_dev->kobj.sd,
						     path);
	KTEST_CASE_EQ(t, "linked under its ivhd", kn != nullptr, true);
	kernfs_put(kn);

	KTEST_EXPECT(t, iommu_capable(&pci_bus_type, IOMMU_CAP_CACHE_COHERENCY));
	KTEST_EXPECT(t, !iommu_capable(&pci_bus_type, IOMMU_CAP_NOEXEC));
	KTEST_EXPECT_EQ(t, iommu_capable(&pci_bus_type, IOMMU_CAP_INTR_REMAP), irq_remapping_enabled == 1);

	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom != nullptr);
	constexpr unsigned long BIG = 0x40000000UL, SZ_2M = 2UL << 20;
	constexpr u64 BIG_PHYS = 0x80000000ULL;
	KTEST_EXPECT_EQ(t, iommu_map(dom, BIG, BIG_PHYS, SZ_2M, IOMMU_READ), 0);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, BIG + 0x12345), BIG_PHYS + 0x12345);
	KTEST_EXPECT_EQ(t, iommu_unmap(dom, BIG, SZ_2M), SZ_2M);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, BIG + 0x12345), 0ULL);

	struct page *pg = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT(t, pg != nullptr);
	char *buf = static_cast<char *>(page_address(pg));
	constexpr unsigned long IOVA = 0x100000;
	KTEST_EXPECT_EQ(t, iommu_map(dom, IOVA, page_to_phys(pg), SZ_4K, IOMMU_READ | IOMMU_WRITE), 0);
	/*
	 * In the guest virtual-APIC mode (QEMU's IOMMU lacks it: the mode is
	 * set for the attach and detach only, over the same 128-bit entries) a
	 * device in an unmanaged domain, i.e. given to a guest, may post its
	 * interrupts; back in its DMA domain it may not.
	 */
	const int saved_mode = amd_iommu_guest_ir;
	const bool ga = AMD_IOMMU_GUEST_IR_GA(saved_mode);
	if (ga)
		amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_VAPIC;
	KTEST_EXPECT_EQ(t, iommu_attach_device(dom, dev), 0);
	KTEST_EXPECT_EQ(t, get_dev_data(dev)->use_vapic, ga);
	amd_iommu_guest_ir = saved_mode;
	KTEST_EXPECT(t, iommu_get_domain_for_dev(dev) == dom);
	fill(buf, SZ_4K, 0x55);
	KTEST_EXPECT(t, edu_dma(e, IOVA, EDU_BUFFER, XFER, 0));
	memset(buf, 0, SZ_4K);
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, IOVA, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(buf, XFER, 0x55));

	if (ga)
		amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_VAPIC;
	iommu_detach_device(dom, dev);
	amd_iommu_guest_ir = saved_mode;
	KTEST_EXPECT(t, !get_dev_data(dev)->use_vapic);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(dev) == def);
	KTEST_EXPECT(t, &get_dev_data(dev)->domain->domain == def);
	translated_round_trip(t, e);
	KTEST_EXPECT_EQ(t, iommu_unmap(dom, IOVA, SZ_4K), SZ_4K);
	iommu_domain_free(dom);
	__free_pages(pg, 0);

	struct iommu_domain *id = amd_iommu_ops.domain_alloc(IOMMU_DOMAIN_IDENTITY);
	KTEST_ASSERT(t, id != nullptr);
	id->type = IOMMU_DOMAIN_IDENTITY;
	id->ops = &amd_iommu_ops;
	KTEST_EXPECT_EQ(t, amd_iommu_ops.map(id, 0x1000, 0x1000, SZ_4K, IOMMU_READ), -EINVAL);
	KTEST_EXPECT_EQ(t, amd_iommu_ops.unmap(id, 0x1000, SZ_4K), static_cast<size_t>(-EINVAL));
	KTEST_EXPECT_EQ(t, amd_iommu_ops.iova_to_phys(id, 0x1234), 0x1234ULL);
	amd_iommu_ops.domain_free(id);

	iommu_group_put(group);
	edu_put(e);
}

u32 cmd_tail(struct amd_iommu *iommu)
{
	return readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
}

/*
 * The latest IOTLB invalidation for a device in the IOMMU's command ring,
 * searched back from its tail to the tail it had at `since`.
 */
const struct iommu_cmd *latest_iotlb_invalidation(struct amd_iommu *iommu, u16 devid, u32 since)
{
	const u32 tail = cmd_tail(iommu);
	const u32 queued = (tail + CMD_BUFFER_SIZE - since) % CMD_BUFFER_SIZE / sizeof(struct iommu_cmd);
	for (u32 n = 1; n <= queued; n++) {
		const u32 off = (tail + CMD_BUFFER_SIZE - n * sizeof(struct iommu_cmd)) % CMD_BUFFER_SIZE;
		auto *cmd = reinterpret_cast<const struct iommu_cmd *>(iommu->cmd_buf + off);
		if (cmd->data[1] >> 28 == CMD_INV_IOTLB_PAGES && (cmd->data[0] & 0xffff) == devid)
			return cmd;
	}
	return nullptr;
}

/*
 * A device with ATS behind the IOMMU (virtio-rng behind a PCIe root port):
 * attached to its domain, it has ATS switched on and its queue depth kept;
 * the end of a mapping invalidates its own translation cache along with the
 * IOMMU's; leaving the domain switches ATS off, joining again switches it
 * back on with the device's whole IOTLB invalidated.
 */
void ats_devices_get_their_iotlbs_invalidated(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		const struct iommu_dev_data *d = get_dev_data(&pdev->dev);
		if (pdev->ats_cap && d && d->domain && !d->passthrough)
			break;
	}
	if (!pdev)
		KTEST_SKIP(t, "no device with ATS behind the IOMMU");
	if (!amd_iommu_iotlb_sup) {
		pci_dev_put(pdev);
		KTEST_SKIP(t, "an IOMMU without IOTLB support");
	}
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	KTEST_ASSERT(t, iommu != nullptr);
	KTEST_EXPECT(t, dev_data->ats.enabled);
	KTEST_EXPECT(t, pdev->ats_enabled);
	KTEST_EXPECT_EQ(t, dev_data->ats.qdep, pci_ats_queue_depth(pdev));
	KTEST_ASSERT(t, pci_enable_device(pdev) == 0);
	dma_set_mask(&pdev->dev, DMA_BIT_MASK(32));

	char *buf = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf != nullptr);
	const dma_addr_t addr = dma_map_single(&pdev->dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, !dma_mapping_error(&pdev->dev, addr));
	u32 since = cmd_tail(iommu);
	dma_unmap_single(&pdev->dev, addr, SZ_4K, DMA_TO_DEVICE);
	queue_flush_all();
	KTEST_EXPECT_EQ(t, iommu_completion_wait(iommu), 0);
	const struct iommu_cmd *cmd = latest_iotlb_invalidation(iommu, dev_data->devid, since);
	KTEST_EXPECT(t, cmd != nullptr);
	if (cmd) {
		KTEST_EXPECT_EQ(t, cmd->data[0] >> 24, (u32)(dev_data->ats.qdep & 0xff));
		KTEST_EXPECT_EQ(t, cmd->data[1] & 0xffffu, (u32)dev_data->devid);
	}
	kfree(buf);

	struct protection_domain *domain = dev_data->domain;
	detach_device(&pdev->dev);
	KTEST_EXPECT(t, !dev_data->ats.enabled);
	KTEST_EXPECT(t, !pdev->ats_enabled);
	since = cmd_tail(iommu);
	KTEST_EXPECT_EQ(t, attach_device(&pdev->dev, domain), 0);
	KTEST_EXPECT(t, dev_data->ats.enabled);
	KTEST_EXPECT(t, pdev->ats_enabled);
	KTEST_EXPECT_EQ(t, iommu_completion_wait(iommu), 0);
	/* The new device-table entry's and the domain's: both for the whole IOTLB. */
	unsigned int whole = 0, other = 0;
	const u32 tail = cmd_tail(iommu);
	const u32 queued = (tail + CMD_BUFFER_SIZE - since) % CMD_BUFFER_SIZE / sizeof(struct iommu_cmd);
	for (u32 n = 1; n <= queued; n++) {
		const u32 off = (tail + CMD_BUFFER_SIZE - n * sizeof(struct iommu_cmd)) % CMD_BUFFER_SIZE;
		auto *c = reinterpret_cast<const struct iommu_cmd *>(iommu->cmd_buf + off);
		if (c->data[1] >> 28 != CMD_INV_IOTLB_PAGES || (c->data[0] & 0xffff) != dev_data->devid)
			continue;
		if (c->data[2] == (0xfffff000u | CMD_INV_IOMMU_PAGES_SIZE_MASK) && c->data[3] == 0x7fffffffu)
			whole++;
		else
			other++;
	}
	KTEST_EXPECT_EQ(t, whole, 2u);
	KTEST_EXPECT_EQ(t, other, 0u);
	pci_dev_put(pdev);
}

/*
 * The answer to a device's page request names the device, the request's
 * tag (9 bits) and the status (4 bits); the PASID and its flag go along
 * only when the device sends PASIDs with its requests.
 */
void page_request_completions_name_the_device(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	KTEST_ASSERT(t, dev_data != nullptr);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	KTEST_ASSERT(t, iommu != nullptr);

	const struct {
		const char *name;
		bool pri_tlp;
		int pasid, status, tag;
		u32 w1, w2, w3;
	} cases[] = {
		{ "without PASID", false, 5, 2, 0x1a5, 0, 0, 0x1a5 | 2 << 12 },
		{ "with PASID", true, 0x4321, 0xf, 0x3ff, 0x4321, CMD_INV_IOMMU_PAGES_GN_MASK, 0x1ff | 0xf << 12 },
	};
	const bool saved = dev_data->pri_tlp;
	for (const auto &c : cases) {
		dev_data->pri_tlp = c.pri_tlp;
		KTEST_CASE_EQ(t, c.name, amd_iommu_complete_ppr(pdev, c.pasid, c.status, c.tag), 0);
		KTEST_CASE_EQ(t, c.name, iommu_completion_wait(iommu), 0);
		/* The latest such command in the ring, searched back from its tail. */
		const u32 tail = readl(iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
		const struct iommu_cmd *found = nullptr;
		for (u32 n = 1; n <= CMD_BUFFER_SIZE / sizeof(struct iommu_cmd) && !found; n++) {
			const u32 off = (tail + CMD_BUFFER_SIZE - n * sizeof(struct iommu_cmd)) % CMD_BUFFER_SIZE;
			auto *cmd = reinterpret_cast<const struct iommu_cmd *>(iommu->cmd_buf + off);
			if (cmd->data[1] >> 28 == CMD_COMPLETE_PPR && cmd->data[0] == dev_data->devid && cmd->data[3] == c.w3)
				found = cmd;
		}
		KTEST_CASE_EQ(t, c.name, found != nullptr, true);
		if (found) {
			KTEST_CASE_EQ(t, c.name, found->data[1] & 0x0fffffffu, c.w1);
			KTEST_CASE_EQ(t, c.name, found->data[2], c.w2);
		}
	}
	dev_data->pri_tlp = saved;
	pci_dev_put(pdev);
}

/*
 * A domain's GCR3 table, on a domain no device is attached to (QEMU's IOMMU
 * has no guest translation: the level limit it would report is set for the
 * case and restored): the PASID counts and levels accepted, the table walked
 * and filled level by level, clearing, and the refusals.
 */
void gcr3_tables_hold_each_pasids_page_table(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "no AMD IOMMU in use");
	struct RestoreGlx {
		int saved = amd_iommu_max_glx_val;
		~RestoreGlx() { amd_iommu_max_glx_val = saved; }
	} restore;

	struct Enable {
		const char *name;
		int max_glx;
		int pasids;
		int ret;
		int glx;
	};
	static const Enable enables[] = {
		{ "no PASID", 2, 0, -EINVAL, 0 },
		{ "beyond 16 bits", 2, 65537, -EINVAL, 0 },
		{ "one level", 0, 512, 0, 0 },
		{ "two levels over a one-level limit", 0, 513, -EINVAL, 0 },
		{ "two levels", 1, 513, 0, 1 },
		{ "16 bits in two levels", 2, 65536, 0, 1 },
	};
	for (const Enable &c : enables) {
		amd_iommu_max_glx_val = c.max_glx;
		struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
		KTEST_ASSERT(t, dom);
		struct protection_domain *domain = container_of(dom, struct protection_domain, domain);
		KTEST_CASE_EQ(t, c.name, amd_iommu_domain_enable_v2(dom, c.pasids), c.ret);
		if (c.ret == 0) {
			KTEST_CASE_EQ(t, c.name, domain->glx, c.glx);
			KTEST_CASE_EQ(t, c.name, (domain->flags & PD_IOMMUV2_MASK) != 0, true);
			KTEST_CASE_EQ(t, c.name, amd_iommu_domain_enable_v2(dom, c.pasids), -EBUSY);
		} else {
			KTEST_CASE_EQ(t, c.name, domain->gcr3_tbl == nullptr, true);
			KTEST_CASE_EQ(t, c.name, amd_iommu_flush_tlb(dom, 1), -EINVAL);
		}
		iommu_domain_free(dom);
	}

	amd_iommu_max_glx_val = 2;
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);
	struct protection_domain *domain = container_of(dom, struct protection_domain, domain);
	KTEST_EXPECT_EQ(t, amd_iommu_domain_enable_v2(dom, 65536), 0);
	KTEST_ASSERT(t, domain->glx == 1);
	/* A domain that still translates host addresses takes no process page tables. */
	KTEST_EXPECT_EQ(t, amd_iommu_domain_set_gcr3(dom, 1, 0x1000), -EINVAL);
	amd_iommu_domain_direct_map(dom);
	KTEST_EXPECT_EQ(t, domain->mode, PAGE_MODE_NONE);
	KTEST_EXPECT(t, domain->pt_root == nullptr);

	struct Pasid {
		int pasid;
		unsigned long cr3;
	};
	static const Pasid pasids[] = { { 0x0000, 0x1000 }, { 0x1234, 0xabcd123 }, { 0xffff, 0x7fff0000fff }, { 0x0235, 0x5000 } };
	for (const Pasid &p : pasids)
		KTEST_EXPECT_EQ(t, amd_iommu_domain_set_gcr3(dom, p.pasid, p.cr3), 0);
	auto walk = [&](int pasid) -> u64 * {
		u64 *table = domain->gcr3_tbl;
		for (int level = domain->glx; level > 0; --level) {
			const u64 e = table[(pasid >> (9 * level)) & 0x1ff];
			if (!(e & GCR3_VALID))
				return nullptr;
			table = static_cast<u64 *>(__va(e & PAGE_MASK));
		}
		return &table[pasid & 0x1ff];
	};
	for (const Pasid &p : pasids) {
		u64 *pte = walk(p.pasid);
		KTEST_ASSERT(t, pte);
		KTEST_EXPECT_EQ(t, *pte, (u64)((p.cr3 & PAGE_MASK) | GCR3_VALID));
	}
	KTEST_EXPECT_EQ(t, amd_iommu_domain_clear_gcr3(dom, 0x1234), 0);
	KTEST_EXPECT_EQ(t, *walk(0x1234), 0ULL);
	KTEST_EXPECT_EQ(t, *walk(0x1235), 0ULL);
	KTEST_EXPECT_EQ(t, *walk(0x0235), (u64)(0x5000 | GCR3_VALID));
	/* A PASID whose levels were never made is already clear. */
	KTEST_EXPECT(t, walk(0x8000) == nullptr);
	KTEST_EXPECT_EQ(t, amd_iommu_domain_clear_gcr3(dom, 0x8000), 0);
	KTEST_EXPECT(t, walk(0x8000) == nullptr);
	KTEST_EXPECT_EQ(t, amd_iommu_flush_page(dom, 0x1234, 0x1000), 0);
	/* Two levels hold 18 bits: a larger PASID, or a negative one, has no entry and touches none. */
	static const int beyond[] = { 0x40000, 0x40235, -1 };
	for (int pasid : beyond) {
		KTEST_CASE_EQ(t, "PASID beyond the table", amd_iommu_domain_set_gcr3(dom, pasid, 0x9000), -EINVAL);
		KTEST_CASE_EQ(t, "PASID beyond the table", amd_iommu_domain_clear_gcr3(dom, pasid), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, *walk(0x0000), (u64)(0x1000 | GCR3_VALID));
	KTEST_EXPECT_EQ(t, *walk(0x0235), (u64)(0x5000 | GCR3_VALID));
	/* Nor is a level made for one (-1 would have been cut to 0x3ffff). */
	KTEST_EXPECT(t, walk(0x3ffff) == nullptr);

	/* A translated device is refused and keeps its own domain. */
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (pdev) {
		struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
		KTEST_EXPECT(t, dev_data && dev_data->domain && !dev_data->passthrough);
		if (dev_data && dev_data->domain && !dev_data->passthrough) {
			struct protection_domain *own = dev_data->domain;
			KTEST_EXPECT_EQ(t, attach_device(&pdev->dev, domain), -EINVAL);
			KTEST_EXPECT(t, dev_data->domain == own);
			KTEST_EXPECT_EQ(t, domain->dev_cnt, 0u);
		}
		pci_dev_put(pdev);
	}
	iommu_domain_free(dom);
}

/*
 * A simulated IOMMU function for the indirect L2 registers: configuration
 * 0xf0 selects a register (bit 8 enables a write), 0xf4 reads it or, with
 * write enable, writes it.
 */
struct L2Sim {
	u32 select;
	u32 regs[256];
	int writes_without_enable;
} l2sim;

int l2sim_read(struct pci_bus *, unsigned int, int where, int, u32 *val)
{
	*val = where == 0xf0 ? l2sim.select : where == 0xf4 ? l2sim.regs[l2sim.select & 0xff] : 0;
	return PCIBIOS_SUCCESSFUL;
}

int l2sim_write(struct pci_bus *, unsigned int, int where, int, u32 val)
{
	if (where == 0xf0)
		l2sim.select = val;
	else if (where == 0xf4 && (l2sim.select & 0x100))
		l2sim.regs[l2sim.select & 0xff] = val;
	else if (where == 0xf4)
		l2sim.writes_without_enable++;
	return PCIBIOS_SUCCESSFUL;
}

bool logged_since(u64 seq, const char *needle)
{
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, needle) != nullptr;
}

/* The family 15h workarounds touch only the processor models they are for, and only once. */
void errata_workarounds_follow_the_processor_model(struct ktest *t)
{
	static const struct {
		u8 family, model;
		u32 reg90, reg47;     /* before */
		u32 want90, want47;   /* after */
		bool msg746, msg_ats;
	} cases[] = {
		{ 0x15, 0x10, 0x10, 0x00, 0x14, 0x00, true, false },
		{ 0x15, 0x1f, 0x00, 0x00, 0x04, 0x00, true, false },
		{ 0x15, 0x13, 0x04, 0x00, 0x04, 0x00, false, false },	/* already set */
		{ 0x15, 0x0f, 0x00, 0x00, 0x00, 0x00, false, false },
		{ 0x15, 0x30, 0x00, 0x22, 0x00, 0x23, false, true },
		{ 0x15, 0x3f, 0x00, 0x00, 0x00, 0x01, false, true },
		{ 0x15, 0x38, 0x00, 0x01, 0x00, 0x01, false, false },	/* already set */
		{ 0x15, 0x40, 0x00, 0x00, 0x00, 0x00, false, false },
		{ 0x16, 0x10, 0x00, 0x00, 0x00, 0x00, false, false },
		{ 0x14, 0x30, 0x00, 0x00, 0x00, 0x00, false, false },
	};
	static struct pci_ops ops = { nullptr, nullptr, nullptr, l2sim_read, l2sim_write };
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	auto *iommu = static_cast<struct amd_iommu *>(kzalloc(sizeof(struct amd_iommu), GFP_KERNEL));
	if (!bus || !pdev || !iommu) {
		kfree(iommu);
		kfree(pdev);
		kfree(bus);
		KTEST_ASSERT(t, false);
	}
	bus->ops = &ops;
	pdev->bus = bus;
	pdev->devfn = PCI_DEVFN(0x1f, 7);
	pdev->dev.init_name = "0000:7f:1f.7";
	iommu->dev = pdev;

	const u8 family = boot_cpu_data.x86, model = boot_cpu_data.x86_model;
	for (const auto &c : cases) {
		memset(&l2sim, 0, sizeof(l2sim));
		l2sim.regs[0x90] = c.reg90;
		l2sim.regs[0x47] = c.reg47;
		const u64 seq = ktest_log::seq_now();
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_model = c.model;
		amd_iommu_erratum_746_workaround(iommu);
		amd_iommu_ats_write_check_workaround(iommu);
		boot_cpu_data.x86 = family;
		boot_cpu_data.x86_model = model;
		KTEST_EXPECT_EQ(t, l2sim.regs[0x90], c.want90);
		KTEST_EXPECT_EQ(t, l2sim.regs[0x47], c.want47);
		KTEST_EXPECT_EQ(t, l2sim.writes_without_enable, 0);
		/* Register 0x90 is left selected without write enable. */
		if (c.msg746)
			KTEST_EXPECT_EQ(t, l2sim.select, 0x90u);
		KTEST_EXPECT_EQ(t, logged_since(seq, "AMD-Vi: Applying erratum 746 workaround for IOMMU at 0000:7f:1f.7"), c.msg746);
		KTEST_EXPECT_EQ(t, logged_since(seq, "AMD-Vi: Applying ATS write check workaround for IOMMU at 0000:7f:1f.7"), c.msg_ats);
	}
	kfree(iommu);
	kfree(pdev);
	kfree(bus);
}

/*
 * The configuration space of a device with ATS (at 0x100), page requests
 * (0x110) and PASIDs (0x130); the page-request reset bit reads back as 0,
 * and each reset is counted with whether page requests were enabled then.
 */
struct V2Sim {
	u8 cfg[4096];
	int resets, resets_while_enabled;
} v2sim;

constexpr int SIM_ATS = 0x100, SIM_PRI = 0x110, SIM_PASID = 0x130;

int v2sim_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
	u32 v = 0;
	memcpy(&v, v2sim.cfg + where, static_cast<size_t>(size));
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}

int v2sim_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
	if (where == SIM_PRI + 4 && (val & 2)) {
		v2sim.resets++;
		if (v2sim.cfg[SIM_PRI + 4] & 1)
			v2sim.resets_while_enabled++;
		val &= ~2u;
	}
	memcpy(v2sim.cfg + where, &val, static_cast<size_t>(size));
	return PCIBIOS_SUCCESSFUL;
}

u16 v2sim_word(int where)
{
	u16 v;
	memcpy(&v, v2sim.cfg + where, sizeof(v));
	return v;
}

u32 v2sim_dword(int where)
{
	u32 v;
	memcpy(&v, v2sim.cfg + where, sizeof(v));
	return v;
}

void v2sim_put(int where, u32 v)
{
	memcpy(v2sim.cfg + where, &v, sizeof(v));
}

/*
 * An IOMMUv2 device joining a PASID domain: PASIDs without execute or
 * privileged requests, page requests reset and then enabled (32
 * outstanding, or 1 with erratum bit 1; reset again once enabled with
 * erratum bit 0), then ATS; when page requests cannot be enabled, PASIDs
 * and page requests are off again and ATS was never touched. Leaving
 * switches all three off; the page-request status says whether answers
 * must carry the PASID.
 */
void iommuv2_devices_get_pasid_pri_and_ats(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 errata;
		bool stopped;
		int ret;
		u32 reqs;
		int resets, resets_enabled;
	} cases[] = {
		{ "plain", 0, true, 0, 32, 1, 0 },
		{ "one outstanding request", 2, true, 0, 1, 1, 0 },
		{ "reset again once enabled", 1, true, 0, 32, 2, 1 },
		{ "page requests still running", 0, false, -EBUSY, 0, 1, 0 },
	};
	static struct pci_ops ops = { nullptr, nullptr, nullptr, v2sim_read, v2sim_write };
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	if (!bus || !pdev) {
		kfree(pdev);
		kfree(bus);
		KTEST_ASSERT(t, false);
	}
	bus->ops = &ops;
	pdev->bus = bus;
	pdev->cfg_size = 4096;
	pdev->dev.init_name = "0000:00:1f.0";

	for (const auto &c : cases) {
		memset(&v2sim, 0, sizeof(v2sim));
		v2sim_put(SIM_ATS, PCI_EXT_CAP_ID_ATS | 1u << 16 | static_cast<u32>(SIM_PRI) << 20);
		v2sim_put(SIM_ATS + 4, 8);			/* queue depth 8 */
		v2sim_put(SIM_PRI, PCI_EXT_CAP_ID_PRI | 1u << 16 | static_cast<u32>(SIM_PASID) << 20);
		v2sim_put(SIM_PRI + 4, c.stopped ? 0x0100u << 16 : 0);	/* status: stopped */
		v2sim_put(SIM_PRI + 8, 64);			/* outstanding requests the device can keep */
		v2sim_put(SIM_PASID, PCI_EXT_CAP_ID_PASID | 1u << 16);
		v2sim_put(SIM_PASID + 4, 0x1406);		/* 20 PASID bits, execute and privileged */
		pdev->ats_cap = SIM_ATS;
		pdev->ats_enabled = false;

		KTEST_CASE_EQ(t, c.name, pdev_iommuv2_enable(pdev, c.errata), c.ret);
		KTEST_CASE_EQ(t, c.name, v2sim.resets, c.resets);
		KTEST_CASE_EQ(t, c.name, v2sim.resets_while_enabled, c.resets_enabled);
		if (c.ret == 0) {
			KTEST_CASE_EQ(t, c.name, v2sim_word(SIM_PASID + 6), (u16)1);
			KTEST_CASE_EQ(t, c.name, v2sim_word(SIM_PRI + 4) & 1u, 1u);
			KTEST_CASE_EQ(t, c.name, v2sim_dword(SIM_PRI + 12), c.reqs);
			KTEST_CASE_EQ(t, c.name, v2sim_word(SIM_ATS + 6) & 0x8000u, 0x8000u);
			KTEST_CASE_EQ(t, c.name, pdev->ats_enabled, true);
			pdev_iommuv2_disable(pdev);
		}
		/* Off again: after a failure, and after leaving. */
		KTEST_CASE_EQ(t, c.name, v2sim_word(SIM_PASID + 6), (u16)0);
		KTEST_CASE_EQ(t, c.name, v2sim_word(SIM_PRI + 4) & 1u, 0u);
		KTEST_CASE_EQ(t, c.name, v2sim_word(SIM_ATS + 6) & 0x8000u, 0u);
		KTEST_CASE_EQ(t, c.name, pdev->ats_enabled, false);
	}

	KTEST_EXPECT(t, !pdev_pri_needs_pasid(pdev));
	v2sim_put(SIM_PRI + 4, 0x8100u << 16);
	KTEST_EXPECT(t, pdev_pri_needs_pasid(pdev));
	kfree(pdev);
	kfree(bus);
}

} // namespace


KTEST_SUITE(amd_iommu, KTEST_CASE(mapped_buffers_carry_data_both_ways), KTEST_CASE(blocked_dma_is_dropped_and_reported),
	    KTEST_CASE(event_log_entries_are_reported),
	    KTEST_CASE(lazy_unmaps_are_queued_and_drained),
	    KTEST_CASE(scatter_lists_keep_entries_inside_the_segment_boundary),
	    KTEST_CASE(devices_behind_a_bridge_share_their_entries_with_the_alias),
	    KTEST_CASE(shared_alias_entries_stay_while_a_device_uses_them),
	    KTEST_CASE(domain_tables_outlive_the_flushes_of_a_detach),
	    KTEST_CASE(unhandled_devices_map_directly_once_bouncing_is_off),
	    KTEST_CASE(page_tables_follow_the_mappings), KTEST_CASE(page_tables_grow_once_under_concurrent_mappers),
	    KTEST_CASE(invalidation_commands_follow_the_address_rule),
	    KTEST_CASE(new_mappings_are_invalidated_when_absent_entries_are_cached),
	    KTEST_CASE(translation_survives_suspend_and_resume),
	    KTEST_CASE(timed_out_completion_wait_is_not_taken_for_done),
	    KTEST_CASE(earlier_states_asked_for_later_do_nothing), KTEST_CASE(unit_attributes_in_sysfs),
	    KTEST_CASE(api_domains_carry_dma_and_groups_hold_devices),
	    KTEST_CASE(page_request_completions_name_the_device), KTEST_CASE(ats_devices_get_their_iotlbs_invalidated),
	    KTEST_CASE(iommuv2_devices_get_pasid_pri_and_ats), KTEST_CASE(gcr3_tables_hold_each_pasids_page_table),
	    KTEST_CASE(errata_workarounds_follow_the_processor_model));
