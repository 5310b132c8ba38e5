/*
 * VT-d on QEMU's emulated unit (q35 with -device intel-iommu and a QEMU
 * "edu" device): the edu device copies between its own 4 KiB buffer and
 * memory by DMA, so every case checks what really arrived through the
 * unit's translation: mapped buffers carry the data both ways, a DMA to an
 * address nothing maps is blocked (the memory behind that address keeps its
 * contents) and reported as a fault, and an unmanaged domain of the IOMMU
 * API translates exactly what it maps. The groups and unit attributes are
 * checked in sysfs.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "edu_dma_ktest.h"
#include "../../drivers/iommu/intel-iommu_internal.h"
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/dma-mapping.h>
#include <varno/dmar.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/intel-iommu.h>
#include <varno/iommu.h>
#include <varno/iova.h>
#include <varno/kernfs.h>
#include <varno/notifier.h>
#include <varno/page_ext.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/migrate_disable.h>
#include <varno/rculist.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include <asm/processor.h>

/* A case that needs a translating unit and the edu device: e holds the device for it, or the case is skipped. */
#define NEED_UNIT_AND_EDU(t, e)                                                    \
	Edu e = {};                                                                \
	do {                                                                       \
		if (!intel_iommu_enabled)                                          \
			KTEST_SKIP(t, "no VT-d unit in use");                      \
		if (!edu_get(e)) {                                                 \
			edu_put(e);                                                \
			KTEST_SKIP(t, "no edu device");                            \
		}                                                                  \
	} while (0)

namespace {

using namespace edu_dma_test;

bool sys_has(struct kernfs_node *dir, const char *path)
{
	struct kernfs_node *kn = kernfs_walk_and_get(dir, path);
	kernfs_put(kn);
	return kn != nullptr;
}

/* Waits for a log line containing needle, logged since seq. */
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

/*
 * Under "iommu=pt" the devices start in the identity domain with
 * pass-through context entries: a device whose mask reaches all memory gets
 * physical addresses, one whose mask does not (the other cases' 28 bits)
 * leaves the domain at its next mapping and is translated from then on.
 * Runs first: the later cases narrow the device's mask.
 */
void identity_domain_passes_addresses_through(struct ktest *t)
{
	if (!intel_iommu_enabled || !iommu_pass_through)
		KTEST_SKIP(t, "no VT-d unit in pass-through use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	/* As wide as the device was made ("dma_mask" of the edu device). */
	dma_set_mask(dev, DMA_BIT_MASK(32));
	dev->coherent_dma_mask = DMA_BIT_MASK(32);

	char *out = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, out && in);
	fill(out, SZ_4K, 0x42);
	const dma_addr_t to_dev = dma_map_single(dev, out, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, to_dev, __pa(out));
	KTEST_ASSERT(t, edu_dma(e, to_dev, EDU_BUFFER, XFER, 0));
	dma_unmap_single(dev, to_dev, SZ_4K, DMA_TO_DEVICE);
	const dma_addr_t from_dev = dma_map_single(dev, in, SZ_4K, DMA_FROM_DEVICE);
	KTEST_EXPECT_EQ(t, from_dev, __pa(in));
	KTEST_ASSERT(t, edu_dma(e, EDU_BUFFER, from_dev, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(in, XFER, 0x42));
	dma_unmap_single(dev, from_dev, SZ_4K, DMA_FROM_DEVICE);

	/* Narrowed below what memory needs: out of the identity domain, translated. */
	dma_set_mask(dev, DMA_BIT_MASK(28));
	dev->coherent_dma_mask = DMA_BIT_MASK(28);
	const u64 seq = ktest_log::seq_now();
	char needle[64];
	snprintf(needle, sizeof(needle), "DMAR: 32bit %s uses non-identity mapping", dev_name(dev));
	const dma_addr_t h = dma_map_single(dev, out, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, !dma_mapping_error(dev, h) && h != __pa(out));
	KTEST_EXPECT(t, log_has_since(seq, needle));
	memset(in, 0, SZ_4K);
	KTEST_EXPECT(t, edu_dma(e, h, EDU_BUFFER, XFER, 0));
	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);

	kfree(out);
	kfree(in);
	edu_put(e);
}

/*
 * Two first mappings of a device whose mask turned out too narrow for the
 * identity domain: the second starts while the first takes the device out
 * (here from inside the first's context invalidation, at a higher priority
 * on the same processor). The device leaves the domain once: the second
 * finds it gone and does not remove it again, nor what replaced it.
 */
struct {
	struct device *dev;
	char *buf;
	dma_addr_t h;
	struct task_struct *mapper;
	bool armed;
	void (*real)(struct intel_iommu *, u16, u16, u8, u64);
	struct completion done;
} racing_leave;

void map_while_leaving(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type)
{
	if (READ_ONCE(racing_leave.armed)) {
		WRITE_ONCE(racing_leave.armed, false);
		wake_up_process(racing_leave.mapper);
	}
	racing_leave.real(iommu, did, sid, fm, type);
}

int map_racing_the_leave(void *)
{
	racing_leave.h = dma_map_single(racing_leave.dev, racing_leave.buf, SZ_4K, DMA_TO_DEVICE);
	complete(&racing_leave.done);
	return 0;
}

int count_in(const char *text, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

void identity_domain_is_left_once_by_racing_mappings(struct ktest *t)
{
	if (!intel_iommu_enabled || !iommu_pass_through)
		KTEST_SKIP(t, "no VT-d unit in pass-through use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu);
	char *buf = static_cast<char *>(kmalloc(2 * SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	fill(buf, 2 * SZ_4K, 0x29);

	/* Back into the identity domain: off its own domain, then a mask that reaches all memory. */
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom && iommu_attach_device(dom, dev) == 0);
	iommu_detach_device(dom, dev);
	iommu_domain_free(dom);
	dma_set_mask(dev, DMA_BIT_MASK(32));
	dev->coherent_dma_mask = DMA_BIT_MASK(32);
	dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, h, __pa(buf));
	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);

	dma_set_mask(dev, DMA_BIT_MASK(28));
	dev->coherent_dma_mask = DMA_BIT_MASK(28);
	migrate_disable();
	racing_leave.dev = dev;
	racing_leave.buf = buf + SZ_4K;
	racing_leave.h = 0;
	init_completion(&racing_leave.done);
	racing_leave.mapper = kthread_create_on_cpu(map_racing_the_leave, nullptr, smp_processor_id(), "kt_map_rt/%u");
	if (IS_ERR(racing_leave.mapper)) {
		migrate_enable();
		KTEST_ASSERT(t, !IS_ERR(racing_leave.mapper));
	}
	struct sched_param param = {};
	param.sched_priority = MAX_RT_PRIO - 1;
	sched_setscheduler_nocheck(racing_leave.mapper, SCHED_FIFO, &param);
	const u64 seq = ktest_log::seq_now();
	racing_leave.real = iommu->flush.flush_context;
	WRITE_ONCE(racing_leave.armed, true);
	WRITE_ONCE(iommu->flush.flush_context, map_while_leaving);
	h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	migrate_enable();
	const bool raced = wait_for_completion_timeout(&racing_leave.done, 5 * HZ) != 0;
	if (!raced) { /* the device never left: the mapper still waits for its wake-up */
		WRITE_ONCE(racing_leave.armed, false);
		wake_up_process(racing_leave.mapper);
		wait_for_completion(&racing_leave.done);
	}
	WRITE_ONCE(iommu->flush.flush_context, racing_leave.real);
	KTEST_EXPECT(t, raced);

	static char text[8192], dict[256];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	char needle[64];
	snprintf(needle, sizeof(needle), "DMAR: 32bit %s uses non-identity mapping", dev_name(dev));
	KTEST_EXPECT_EQ(t, count_in(text, needle), 1);
	KTEST_EXPECT(t, !strstr(text, "WARNING:"));
	/* Both mappings live in the one domain the device has now, and carry data. */
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	KTEST_ASSERT(t, info && info != DUMMY_DEVICE_DOMAIN_INFO && info->domain && !(info->domain->flags & DOMAIN_FLAG_STATIC_IDENTITY));
	const dma_addr_t hs[] = { h, racing_leave.h };
	for (const dma_addr_t x : hs) {
		KTEST_EXPECT(t, !dma_mapping_error(dev, x) && x != __pa(buf) && x != __pa(buf + SZ_4K));
		KTEST_EXPECT(t, edu_dma(e, x, EDU_BUFFER, XFER, 0));
	}
	dma_unmap_single(dev, racing_leave.h, SZ_4K, DMA_TO_DEVICE);
	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
	kfree(buf);
	edu_put(e);
}

void mapped_buffers_carry_data_both_ways(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	translated_round_trip(t, e);
	edu_put(e);
}

void unmapped_dma_is_blocked_and_reported(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;

	/* Give the device its domain, with one mapping in it. */
	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	fill(buf, SZ_4K, 0x11);
	const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h));
	KTEST_ASSERT(t, edu_dma(e, h, EDU_BUFFER, XFER, 0));

	/*
	 * A page low in memory that nothing maps for the device: without
	 * translation, a DMA to its physical address would land in it.
	 */
	struct page *victim = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	KTEST_ASSERT(t, victim);
	char *v = static_cast<char *>(page_address(victim));
	memset(v, 0xee, SZ_4K);
	const u64 target = page_to_phys(victim);
	KTEST_ASSERT(t, target < DMA_BIT_MASK(28));

	char needle[96];
	snprintf(needle, sizeof(needle), "DMAR: [DMA Write] Request device [%02x:%02x.%d] fault addr %llx",
		 e.pdev->bus->number, PCI_SLOT(e.pdev->devfn), PCI_FUNC(e.pdev->devfn),
		 (unsigned long long)target);
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, target, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, log_has_since(seq, needle));
	KTEST_EXPECT(t, log_has_since(seq, "[fault reason 05] PTE Write access is not set"));
	bool untouched = true;
	for (size_t i = 0; i < SZ_4K; i++)
		untouched &= v[i] == static_cast<char>(0xee);
	KTEST_EXPECT(t, untouched);

	/* A read of an unmapped address is reported as a read fault. */
	const u64 seq2 = ktest_log::seq_now();
	KTEST_EXPECT(t, edu_dma(e, target, EDU_BUFFER, XFER, 0));
	KTEST_EXPECT(t, log_has_since(seq2, "[fault reason 06] PTE Read access is not set"));

	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
	__free_pages(victim, 0);
	kfree(buf);
	edu_put(e);
}

void unmanaged_domain_translates_what_it_maps(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;

	/* Only unmanaged domains come from the driver. */
	KTEST_EXPECT(t, pci_bus_type.iommu_ops->domain_alloc(IOMMU_DOMAIN_DMA) == nullptr);
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);
	KTEST_EXPECT_EQ(t, dom->geometry.aperture_end, (1ULL << 48) - 1);

	/* Two physically contiguous MiB-aligned blocks: 2 MiB gives a superpage. */
	struct page *big = alloc_pages(GFP_KERNEL, 9);
	KTEST_ASSERT(t, big);
	const phys_addr_t big_phys = page_to_phys(big);
	char *big_v = static_cast<char *>(page_address(big));

	KTEST_ASSERT(t, iommu_attach_device(dom, dev) == 0);
	KTEST_EXPECT(t, iommu_get_domain_for_dev(dev) == dom);

	const unsigned long iova = 0x200000;
	KTEST_ASSERT(t, iommu_map(dom, iova, big_phys, 0x200000, IOMMU_READ | IOMMU_WRITE) == 0);
	/* The entry's address: of a superpage, its start. */
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, iova + 0x1234), big_phys);

	/* The device writes at an offset inside the mapping; it arrives there. */
	fill(big_v + 0x3000, SZ_4K, 0x77);
	KTEST_ASSERT(t, edu_dma(e, iova + 0x3000, EDU_BUFFER, XFER, 0));
	memset(big_v + 0x5000, 0, SZ_4K);
	KTEST_ASSERT(t, edu_dma(e, EDU_BUFFER, iova + 0x5000, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(big_v + 0x5000, XFER, 0x77));

	/* A superpage is unmapped whole, even when 4 KiB inside it is asked for. */
	KTEST_EXPECT_EQ(t, iommu_unmap(dom, iova + 0x1000, SZ_4K), 0x200000);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, iova), 0);

	/* Beyond the domain's width (that of the unit): refused. */
	const int gaw = container_of(dom, struct dmar_domain, domain)->gaw;
	KTEST_EXPECT_EQ(t, gaw, (int)cap_mgaw(dmar_find_matched_drhd_unit(e.pdev)->iommu->cap));
	KTEST_EXPECT_EQ(t, iommu_map(dom, 1UL << gaw, big_phys, SZ_4K, IOMMU_READ), -EFAULT);
	/* Ending exactly at the top of the address space, where the end wraps to 0. */
	KTEST_EXPECT_EQ(t, iommu_map(dom, ~0UL << 12, big_phys, SZ_4K, IOMMU_READ), -EFAULT);
	/* Nothing can be mapped past the width: nothing is unmapped there. */
	KTEST_EXPECT_EQ(t, iommu_unmap(dom, 1UL << 48, SZ_4K), 0u);

	/* After the unmap the device reads nothing from there. */
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, edu_dma(e, iova + 0x3000, EDU_BUFFER, XFER, 0));
	KTEST_EXPECT(t, log_has_since(seq, "[fault reason 06] PTE Read access is not set"));

	iommu_detach_device(dom, dev);
	iommu_domain_free(dom);
	__free_pages(big, 9);

	/* Back on the DMA API, the device gets a domain of its own again. */
	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	fill(buf, SZ_4K, 0x33);
	const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h));
	KTEST_EXPECT(t, edu_dma(e, h, EDU_BUFFER, XFER, 0));
	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
	kfree(buf);
	edu_put(e);
}

/*
 * A four-level domain that a unit walks already (stood in for by its count
 * of attachments) cannot take a device behind a three-level unit: dropping
 * its top level would free the table that unit walks. Refused, with the
 * table and the mappings as they were.
 */
void wider_domain_in_use_is_not_cut_down(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	struct intel_iommu *iommu = dmar_find_matched_drhd_unit(e.pdev)->iommu;
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);
	struct dmar_domain *dmar = container_of(dom, struct dmar_domain, domain);
	if (iommu->agaw >= dmar->agaw) {
		iommu_domain_free(dom);
		edu_put(e);
		KTEST_SKIP(t, "the unit walks as many levels as the domain has");
	}
	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, iommu_map(dom, 0x100000, __pa(buf), SZ_4K, IOMMU_READ) == 0);
	struct dma_pte *const top = dmar->pgd;
	const int agaw = dmar->agaw;

	dmar->iommu_count++;
	KTEST_EXPECT_EQ(t, iommu_attach_device(dom, dev), -EINVAL);
	dmar->iommu_count--;
	KTEST_EXPECT(t, dmar->pgd == top);
	KTEST_EXPECT_EQ(t, dmar->agaw, agaw);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, 0x100000), (phys_addr_t)__pa(buf));

	/* No unit walks it: the top level goes and the device joins. */
	KTEST_EXPECT_EQ(t, iommu_attach_device(dom, dev), 0);
	KTEST_EXPECT_EQ(t, dmar->agaw, iommu->agaw);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, 0x100000), (phys_addr_t)__pa(buf));
	iommu_detach_device(dom, dev);
	iommu_domain_free(dom);
	kfree(buf);
	translated_round_trip(t, e);
	edu_put(e);
}

/*
 * An unmanaged domain with fewer levels than its unit walks, as one that a
 * 39-bit unit cut down to three levels is when a device behind a 48-bit
 * unit joins it: the unit walks the domain's own three levels from its top,
 * and the domain stays 39 bits wide, or as narrow as the units it is
 * attached to already. Needs a unit that walks three and four levels
 * ("aw-bits=48").
 */
void narrower_domain_is_walked_from_its_own_top(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	struct intel_iommu *iommu = dmar_find_matched_drhd_unit(e.pdev)->iommu;
	if (iommu->agaw < 2 || !(cap_sagaw(iommu->cap) & (1UL << 1))) {
		edu_put(e);
		KTEST_SKIP(t, "no unit walking both three and four levels");
	}
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);
	struct dmar_domain *dmar = container_of(dom, struct dmar_domain, domain);
	/* What attaching to a 39-bit unit does to the empty domain. */
	dmar->gaw = 39;
	dmar->agaw = 1;

	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf && in);
	const unsigned long iova = 0x100000, iova_in = 0x180000;
	KTEST_ASSERT(t, iommu_map(dom, iova, __pa(buf), SZ_4K, IOMMU_READ) == 0);
	KTEST_ASSERT(t, iommu_map(dom, iova_in, __pa(in), SZ_4K, IOMMU_WRITE) == 0);

	KTEST_EXPECT_EQ(t, iommu_attach_device(dom, dev), 0);
	KTEST_EXPECT_EQ(t, dmar->agaw, 1);
	KTEST_EXPECT_EQ(t, dmar->gaw, 39);
	fill(buf, SZ_4K, 0x5a);
	KTEST_EXPECT(t, edu_dma(e, iova, EDU_BUFFER, XFER, 0));
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, iova_in, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(in, XFER, 0x5a));
	/* Three levels reach 39 bits, whatever the unit reaches. */
	KTEST_EXPECT_EQ(t, iommu_map(dom, 1UL << 39, __pa(buf), SZ_4K, IOMMU_READ), -EFAULT);

	iommu_detach_device(dom, dev);

	/*
	 * Attached elsewhere already, to a unit reaching 36 bits (stood in for
	 * by the count of attachments): joining this unit leaves it at 36.
	 */
	dmar->gaw = 36;
	dmar->iommu_count++;
	KTEST_EXPECT_EQ(t, iommu_attach_device(dom, dev), 0);
	KTEST_EXPECT_EQ(t, dmar->gaw, 36);
	KTEST_EXPECT_EQ(t, iommu_map(dom, 1UL << 36, __pa(buf), SZ_4K, IOMMU_READ), -EFAULT);
	iommu_detach_device(dom, dev);
	dmar->iommu_count--;

	iommu_domain_free(dom);
	kfree(buf);
	kfree(in);
	translated_round_trip(t, e);
	edu_put(e);
}

/*
 * The I/O page tables against a model: random maps and unmaps of 4 KiB runs
 * and 2 MiB superpages in a 64 MiB window of an unmanaged domain (not
 * attached, so nothing is invalidated), every page's translation compared
 * with the model after each step.
 */
void page_tables_follow_a_model(struct ktest *t)
{
	if (!intel_iommu_enabled)
		KTEST_SKIP(t, "no VT-d unit in use");
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);

	constexpr unsigned long WINDOW = 64UL << 20, BASE = 1UL << 30;
	constexpr unsigned long PAGES = WINDOW / SZ_4K;
	/* model[i]: physical page mapped at BASE + i pages, 0 for none. */
	auto *model = static_cast<u64 *>(kcalloc(PAGES, sizeof(u64), GFP_KERNEL));
	KTEST_ASSERT(t, model);

	u64 seed = 0x2545f4914f6cdd1dULL;
	auto rnd = [&seed](unsigned long n) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<unsigned long>((seed >> 33) % n);
	};

	int mismatches = 0, maps = 0, unmaps = 0;
	for (int step = 0; step < 400 && !mismatches; step++) {
		const bool super = rnd(4) == 0;
		const unsigned long npages = super ? 512 : 1 + rnd(16);
		unsigned long first = super ? rnd(PAGES / 512) * 512 : rnd(PAGES - npages);
		/* Physical frames far from real memory: the tables only record them. */
		const u64 phys_pfn = (super ? 0x4000000ULL + rnd(1024) * 512 : 0x8000000ULL + rnd(1 << 20));

		bool free_run = true;
		for (unsigned long i = 0; i < npages; i++)
			free_run &= model[first + i] == 0;

		if (rnd(2) == 0) {
			if (!free_run)
				continue;
			const int ret = iommu_map(dom, BASE + first * SZ_4K, phys_pfn << 12, npages * SZ_4K,
						  IOMMU_READ | IOMMU_WRITE);
			KTEST_CASE_EQ(t, "map", ret, 0);
			for (unsigned long i = 0; i < npages; i++)
				model[i + first] = phys_pfn + i;
			maps++;
		} else {
			/* The first mapped page from a random place on, and the run it belongs to. */
			unsigned long k = 0;
			while (k < PAGES && !model[(first + k) % PAGES])
				k++;
			if (k == PAGES)
				continue;
			first = (first + k) % PAGES;
			unsigned long start = first;
			while (start > 0 && model[start - 1] && model[start - 1] == model[start] - 1)
				start--;
			unsigned long end = first;
			while (end + 1 < PAGES && model[end + 1] && model[end + 1] == model[end] + 1)
				end++;
			const size_t want = (end - start + 1) * SZ_4K;
			const size_t got = iommu_unmap(dom, BASE + start * SZ_4K, want);
			KTEST_CASE_EQ(t, "unmap", got, want);
			for (unsigned long i = start; i <= end; i++)
				model[i] = 0;
			unmaps++;
		}

		for (unsigned long i = 0; i < PAGES; i += 1 + rnd(7)) {
			const phys_addr_t pa = iommu_iova_to_phys(dom, BASE + i * SZ_4K);
			/* A superpage entry reports its start. */
			const u64 want = model[i] ? model[i] : 0;
			const bool ok = pa == (want << 12) ||
					(want && (pa >> 12) == (want & ~511ULL) && ((want - (pa >> 12)) == (i & 511)));
			if (!ok)
				mismatches++;
		}
	}
	KTEST_EXPECT_EQ(t, mismatches, 0);
	KTEST_EXPECT(t, maps > 50);
	KTEST_EXPECT(t, unmaps > 50);

	/* Whatever is left goes with the domain. */
	kfree(model);
	iommu_domain_free(dom);
}

/* Suspend switches translation off and saves the fault-event registers; resume brings both back. */
void translation_survives_suspend_and_resume(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu);
	char *regs = static_cast<char *>(iommu->reg);

	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	char *back = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf && back);
	fill(buf, SZ_4K, 0x61);
	const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	const dma_addr_t hb = dma_map_single(dev, back, SZ_4K, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h) && !dma_mapping_error(dev, hb));

	const u32 fedata = readl(regs + DMAR_FEDATA_REG), feaddr = readl(regs + DMAR_FEADDR_REG);
	local_irq_disable();
	const int ret = iommu_syscore_ops.suspend();
	const u32 sts_suspended = readl(regs + DMAR_GSTS_REG);
	/* What a sleep may lose. */
	writel(0, regs + DMAR_FEDATA_REG);
	writel(0, regs + DMAR_FEADDR_REG);
	if (!ret)
		iommu_syscore_ops.resume();
	local_irq_enable();

	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, sts_suspended & DMA_GSTS_TES, 0);
	KTEST_EXPECT(t, readl(regs + DMAR_GSTS_REG) & DMA_GSTS_TES);
	KTEST_EXPECT_EQ(t, readl(regs + DMAR_FEDATA_REG), fedata);
	KTEST_EXPECT_EQ(t, readl(regs + DMAR_FEADDR_REG), feaddr);
	KTEST_EXPECT(t, iommu->iommu_state == nullptr);

	/* The mappings made before still carry the data. */
	KTEST_EXPECT(t, edu_dma(e, h, EDU_BUFFER, XFER, 0));
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, hb, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(back, XFER, 0x61));

	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
	dma_unmap_single(dev, hb, SZ_4K, DMA_FROM_DEVICE);
	kfree(buf);
	kfree(back);
	edu_put(e);
}

/*
 * Clearing a range in a domain of the suite's own (not attached, so nothing
 * is invalidated): a missing table entry on the way only skips the span
 * that entry would cover, so the pages its neighbours in the same table map
 * are cleared too; what lies beyond the range stays mapped, and the table
 * pages stay in place (the pages map again without complaint).
 */
void clearing_a_range_skips_only_missing_spans(struct ktest *t)
{
	if (!intel_iommu_enabled)
		KTEST_SKIP(t, "no VT-d unit in use");
	constexpr unsigned long L2 = 512, L3 = 512 * 512;
	struct Run {
		unsigned long first, n;
	};
	struct Case {
		const char *name;
		Run runs[3];
		unsigned long clear_first, clear_last;
	};
	const Case cases[] = {
		/* The level-2 entry of pages 0-511 is missing, the next one is there. */
		{ "missing level-2 entry", { { L2, L2 }, { 2 * L2, 1 } }, 0, 2 * L2 - 1 },
		/* The level-3 entry of the first GiB is missing, the next one is there. */
		{ "missing level-3 entry", { { L3 + 5, 3 }, { L3 + L2, 1 } }, 0, L3 + 7 },
		{ "holes between leaves", { { 0, 4 }, { 8, 4 }, { 12, 1 } }, 0, 11 },
		{ "inside one table", { { 100, 10 }, { 110, 1 } }, 103, 109 },
	};
	/* Physical frames far from real memory, not aligned for superpages: the tables only record them. */
	constexpr u64 PHYS = 0x8000001ULL;
	for (const Case &c : cases) {
		struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
		KTEST_ASSERT(t, dom);
		struct dmar_domain *d = container_of(dom, struct dmar_domain, domain);
		for (const Run &r : c.runs)
			if (r.n)
				KTEST_CASE_EQ(t, c.name,
					      iommu_map(dom, r.first * SZ_4K, (PHYS + r.first) << 12, r.n * SZ_4K,
							IOMMU_READ | IOMMU_WRITE),
					      0);
		dma_pte_clear_range(d, c.clear_first, c.clear_last);
		int wrong = 0;
		for (const Run &r : c.runs) {
			for (unsigned long pfn = r.first; pfn < r.first + r.n; pfn++) {
				const bool inside = pfn >= c.clear_first && pfn <= c.clear_last;
				const phys_addr_t want = inside ? 0 : (PHYS + pfn) << 12;
				wrong += iommu_iova_to_phys(dom, pfn * SZ_4K) != want;
			}
		}
		KTEST_CASE_EQ(t, c.name, wrong, 0);
		/* The cleared pages take a new mapping: their entries are empty. */
		const u64 seq = ktest_log::seq_now();
		const int remap = iommu_map(dom, c.clear_last * SZ_4K, PHYS << 12, SZ_4K, IOMMU_READ);
		KTEST_CASE_EQ(t, c.name, remap, 0);
		KTEST_CASE_EQ(t, c.name, iommu_iova_to_phys(dom, c.clear_last * SZ_4K), (phys_addr_t)(PHYS << 12));
		static char text[4096], dict[64];
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, strstr(text, "already set") == nullptr, true);
		iommu_domain_free(dom);
	}
}

/*
 * Register-based page invalidation names its page in the invalidate-address
 * register every time, page 0 with order 0 included (the register still
 * holds the page of the previous flush otherwise). A unit of the suite's
 * own: its register window is a page of memory, and a thread on another
 * processor plays the hardware, noting the address register of each IOTLB
 * command and completing it at the granularity asked for.
 */
struct IotlbHw {
	char *regs;
	unsigned int off;
	bool ready;
	int n;
	u64 seen[8];
};

int play_iotlb_hw(void *arg)
{
	auto *hw = static_cast<IotlbHw *>(arg);
	WRITE_ONCE(hw->ready, true);
	while (!kthread_should_stop()) {
		const u64 cmd = dmar_readq(hw->regs + hw->off + 8);
		if (cmd & DMA_TLB_IVT) {
			if (hw->n < static_cast<int>(ARRAY_SIZE(hw->seen)))
				hw->seen[hw->n] = dmar_readq(hw->regs + hw->off);
			WRITE_ONCE(hw->n, hw->n + 1);
			dmar_writeq(hw->regs + hw->off + 8, (cmd & ~DMA_TLB_IVT) | (DMA_TLB_IIRG(cmd) << 57));
		}
		cpu_relax();
	}
	return 0;
}

void register_page_flush_names_its_page(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	const struct {
		const char *name;
		u64 addr;
		unsigned int order;
	} cases[] = {
		{ "page 0", 0, 0 },
		{ "page 8, order 1, hint", 0x8000 | (1ULL << 6), 1 },
		{ "page 0 again", 0, 0 },
	};

	auto *unit = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	char *regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT(t, unit && regs);
	unit->reg = regs;
	unit->cap = 1ULL << 39;	  /* page-selective invalidation */
	unit->ecap = 0x10ULL << 8; /* IOTLB registers at 0x100 */
	raw_spin_lock_init(&unit->register_lock);
	snprintf(unit->name, sizeof(unit->name), "dmar-fake");

	IotlbHw hw = {};
	hw.regs = regs;
	hw.off = ecap_iotlb_offset(unit->ecap);
	/* Never on the processor that plays the hardware while waiting for it. */
	migrate_disable();
	const int other = cpumask_any_but(cpu_online_mask, smp_processor_id());
	struct task_struct *k = kthread_create_on_cpu(play_iotlb_hw, &hw, other, "kt_iotlb_hw");
	if (IS_ERR(k)) {
		migrate_enable();
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	wake_up_process(k);
	while (!READ_ONCE(hw.ready))
		msleep(1);
	for (const auto &c : cases) {
		/* As a flush of another page left it. */
		dmar_writeq(regs + hw.off, 0x5000);
		__iommu_flush_iotlb(unit, 1, c.addr, c.order, DMA_TLB_PSI_FLUSH);
	}
	migrate_enable();
	kthread_stop(k);

	KTEST_EXPECT_EQ(t, hw.n, (int)ARRAY_SIZE(cases));
	for (size_t i = 0; i < ARRAY_SIZE(cases) && i < static_cast<size_t>(hw.n); i++)
		KTEST_CASE_EQ(t, cases[i].name, hw.seen[i], cases[i].addr | cases[i].order);
	free_page(reinterpret_cast<unsigned long>(regs));
	kfree(unit);
}

/*
 * Invalidating a range of a domain on a unit of the suite's own, whose
 * IOTLB method only notes what it is asked: the mask is the range's size
 * rounded up to a power of two, widened until one aligned block holds the
 * whole range (the unit ignores the address bits below the mask); the hint
 * goes with a page invalidation; without page-selective invalidation or
 * beyond the unit's largest mask the whole domain goes.
 */
struct IotlbCall {
	u16 did;
	u64 addr;
	unsigned int order;
	u64 type;
	int n;
} iotlb_call;

void note_flush_iotlb(struct intel_iommu *, u16 did, u64 addr, unsigned int size_order, u64 type)
{
	iotlb_call = { did, addr, size_order, type, iotlb_call.n + 1 };
}

void range_invalidation_covers_the_range(struct ktest *t)
{
	constexpr u64 PSI = 1ULL << 39;
	const auto max_mask = [](u64 m) { return m << 48; };
	const struct {
		const char *name;
		u64 cap;
		unsigned long pfn;
		unsigned int pages;
		int ih;
		u64 type, addr;
		unsigned int order;
	} cases[] = {
		{ "one page", PSI | max_mask(18), 5, 1, 0, DMA_TLB_PSI_FLUSH, 0x5000, 0 },
		{ "one page, hint", PSI | max_mask(18), 5, 1, 1, DMA_TLB_PSI_FLUSH, 0x5040, 0 },
		{ "3 pages", PSI | max_mask(18), 0, 3, 0, DMA_TLB_PSI_FLUSH, 0, 2 },
		{ "3 pages inside a block", PSI | max_mask(18), 5, 3, 0, DMA_TLB_PSI_FLUSH, 0x4000, 2 },
		{ "3 pages across blocks", PSI | max_mask(18), 6, 3, 0, DMA_TLB_PSI_FLUSH, 0, 4 },
		{ "2 pages across 2 MiB", PSI | max_mask(18), 0x1ff, 2, 1, DMA_TLB_PSI_FLUSH, 0x40, 10 },
		{ "2^18 pages", PSI | max_mask(18), 0, 1u << 18, 0, DMA_TLB_PSI_FLUSH, 0, 18 },
		{ "2^20 pages beyond the mask", PSI | max_mask(18), 0, 1u << 20, 0, DMA_TLB_DSI_FLUSH, 0, 0 },
		{ "widened beyond the mask", PSI | max_mask(2), 6, 3, 0, DMA_TLB_DSI_FLUSH, 0, 0 },
		{ "no page-selective invalidation", max_mask(18), 5, 1, 0, DMA_TLB_DSI_FLUSH, 0, 0 },
	};
	auto *unit = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	auto *dom = static_cast<struct dmar_domain *>(kzalloc(sizeof(struct dmar_domain), GFP_KERNEL));
	auto *domains = static_cast<struct dmar_domain ***>(kcalloc(256, sizeof(void *), GFP_KERNEL));
	KTEST_ASSERT(t, unit && dom && domains);
	unit->seq_id = 3;
	unit->domains = domains; /* no domain behind any id: no device IOTLB to flush */
	unit->flush.flush_iotlb = note_flush_iotlb;
	dom->iommu_did[3] = 7;
	for (const auto &c : cases) {
		unit->cap = c.cap;
		iotlb_call = {};
		iommu_flush_iotlb_psi(unit, dom, c.pfn, c.pages, c.ih, 0);
		KTEST_CASE_EQ(t, c.name, iotlb_call.n, 1);
		KTEST_CASE_EQ(t, c.name, iotlb_call.did, (u16)7);
		KTEST_CASE_EQ(t, c.name, iotlb_call.type, c.type);
		KTEST_CASE_EQ(t, c.name, iotlb_call.addr, c.addr);
		KTEST_CASE_EQ(t, c.name, iotlb_call.order, c.order);
	}
	kfree(domains);
	kfree(dom);
	kfree(unit);
}

/*
 * A superpage mapped where an earlier 4 KiB mapping left its table (its
 * unmap invalidated only the leaf, so the unit may still cache the entry
 * that leads to the table): the range is invalidated before the table is
 * freed, and the device reaches the superpage.
 */
struct {
	void (*real)(struct intel_iommu *, u16, u64, unsigned int, u64);
	struct IotlbCall last;
} passed_iotlb;

void note_and_pass_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int order, u64 type)
{
	passed_iotlb.last = { did, addr, order, type, passed_iotlb.last.n + 1 };
	passed_iotlb.real(iommu, did, addr, order, type);
}

void superpage_over_a_kept_table_invalidates_first(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	struct intel_iommu *iommu = dmar_find_matched_drhd_unit(e.pdev)->iommu;
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);
	struct dmar_domain *dmar = container_of(dom, struct dmar_domain, domain);
	struct page *big = alloc_pages(GFP_KERNEL, 9);
	KTEST_ASSERT(t, big);
	KTEST_ASSERT(t, iommu_attach_device(dom, dev) == 0);
	if (!dmar->iommu_superpage) {
		iommu_detach_device(dom, dev);
		iommu_domain_free(dom);
		__free_pages(big, 9);
		edu_put(e);
		KTEST_SKIP(t, "no superpages on this unit");
	}
	const phys_addr_t big_phys = page_to_phys(big);
	char *big_v = static_cast<char *>(page_address(big));
	const unsigned long iova = 0x400000;

	KTEST_ASSERT(t, iommu_map(dom, iova + 0x1000, big_phys + 0x1000, SZ_4K, IOMMU_READ | IOMMU_WRITE) == 0);
	KTEST_EXPECT_EQ(t, iommu_unmap(dom, iova + 0x1000, SZ_4K), (size_t)SZ_4K);

	passed_iotlb.real = iommu->flush.flush_iotlb;
	passed_iotlb.last = {};
	WRITE_ONCE(iommu->flush.flush_iotlb, note_and_pass_flush_iotlb);
	const int ret = iommu_map(dom, iova, big_phys, 0x200000, IOMMU_READ | IOMMU_WRITE);
	WRITE_ONCE(iommu->flush.flush_iotlb, passed_iotlb.real);
	KTEST_ASSERT(t, ret == 0);
	const IotlbCall &c = passed_iotlb.last;
	KTEST_EXPECT_EQ(t, c.n, 1);
	KTEST_EXPECT_EQ(t, c.did, dmar->iommu_did[iommu->seq_id]);
	/* The range, with its table entries (no leaf-only hint), or the whole domain. */
	KTEST_EXPECT(t, (c.type == DMA_TLB_PSI_FLUSH && c.addr == iova && c.order == 9) || c.type == DMA_TLB_DSI_FLUSH);
	KTEST_EXPECT_EQ(t, iommu_iova_to_phys(dom, iova + 0x1234), big_phys);

	fill(big_v + 0x2000, SZ_4K, 0x4e);
	memset(big_v + 0x6000, 0, SZ_4K);
	KTEST_EXPECT(t, edu_dma(e, iova + 0x2000, EDU_BUFFER, XFER, 0));
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, iova + 0x6000, XFER, EDU_CMD_TO_RAM));
	KTEST_EXPECT(t, same(big_v + 0x6000, XFER, 0x4e));

	KTEST_EXPECT_EQ(t, iommu_unmap(dom, iova, 0x200000), (size_t)0x200000);
	iommu_detach_device(dom, dev);
	iommu_domain_free(dom);
	__free_pages(big, 9);
	edu_put(e);
}

/*
 * A unit without queued invalidation (one of the suite's own, its register
 * window a page of memory) is given the register-based methods and says so;
 * a descriptor submitted to it completes at once with nothing written.
 */
void unit_without_queue_uses_register_invalidation(struct ktest *t)
{
	auto *unit = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	char *regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT(t, unit && regs);
	unit->reg = regs;
	unit->node = NUMA_NO_NODE;
	raw_spin_lock_init(&unit->register_lock);
	snprintf(unit->name, sizeof(unit->name), "dmar-fake");

	const u64 seq = ktest_log::seq_now();
	intel_iommu_init_qi(unit);
	KTEST_EXPECT(t, unit->qi == nullptr);
	KTEST_EXPECT(t, unit->flush.flush_context == __iommu_flush_context);
	KTEST_EXPECT(t, unit->flush.flush_iotlb == __iommu_flush_iotlb);
	KTEST_EXPECT(t, log_has_since(seq, "DMAR: dmar-fake: Using Register based invalidation"));

	struct qi_desc iec = { QI_IEC_TYPE, 0 };
	KTEST_EXPECT_EQ(t, qi_submit_sync(&iec, unit), 0);
	KTEST_EXPECT_EQ(t, dmar_enable_qi(unit), -ENOENT);
	KTEST_EXPECT_EQ(t, dmar_reenable_qi(unit), -ENOENT);
	bool untouched = true;
	for (size_t i = 0; i < PAGE_SIZE; i++)
		untouched &= regs[i] == 0;
	KTEST_EXPECT(t, untouched);
	free_page(reinterpret_cast<unsigned long>(regs));
	kfree(unit);
}

/*
 * The fault handler on a unit of the suite's own (its register window a page
 * of memory): without a pending primary fault it leaves the fault status as
 * it found it, overflow bit and error bits included.
 */
void fault_handler_without_pending_fault_leaves_status(struct ktest *t)
{
	const struct {
		const char *name;
		u32 status;
	} cases[] = {
		{ "nothing", 0 },
		{ "overflow only", DMA_FSTS_PFO },
		{ "queue error", DMA_FSTS_IQE | DMA_FSTS_ITE },
	};
	auto *unit = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	char *regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT(t, unit && regs);
	unit->reg = regs;
	unit->cap = (8ULL << 24) | (3ULL << 40); /* four fault records at 0x80 */
	raw_spin_lock_init(&unit->register_lock);
	snprintf(unit->name, sizeof(unit->name), "dmar-fake");
	for (const auto &c : cases) {
		writel(c.status, regs + DMAR_FSTS_REG);
		KTEST_CASE_EQ(t, c.name, (int)dmar_fault(-1, unit), (int)IRQ_HANDLED);
		KTEST_CASE_EQ(t, c.name, readl(regs + DMAR_FSTS_REG), c.status);
	}
	free_page(reinterpret_cast<unsigned long>(regs));
	kfree(unit);
}

/*
 * Fault records read out by the fault handler on a unit of the suite's own
 * (its register window a page of memory; four records at 0x100): from the
 * status's record index on, wrapping from the last record to the first,
 * up to a record without a fault. Each record is decoded by its reason
 * (interrupt-remapping reasons with their interrupt index, DMA reasons with
 * the access, anything else "Unknown") and cleared, and the pending bits
 * are cleared at the end. Of the fault interrupts of five seconds only the
 * first ten print: the eleventh still clears its record.
 */
void fault_records_are_decoded_cleared_and_rate_limited(struct ktest *t)
{
	constexpr unsigned int FRCD = 0x100;
	auto *unit = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	char *regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	static char text[8192], dict[64];
	KTEST_ASSERT(t, unit && regs);
	unit->reg = regs;
	unit->cap = (0x10ULL << 24) | (3ULL << 40);
	raw_spin_lock_init(&unit->register_lock);
	snprintf(unit->name, sizeof(unit->name), "dmar-fake");
	auto record = [&](int i, u32 upper, u16 sid, u64 addr) {
		dmar_writeq(regs + FRCD + 16 * i, addr);
		writel(sid, regs + FRCD + 16 * i + 8);
		writel(upper, regs + FRCD + 16 * i + 12);
	};

	/* A new rate-limit interval begins with the first interrupt below. */
	msleep(5100);

	const struct {
		int index;
		u32 upper;
		u16 sid;
		u64 addr;
		const char *line;
	} recs[] = {
		{ 2, DMA_FRCD_F | 0x22, 0x0310, 0x0005000000000abcULL,
		  "DMAR: [INTR-REMAP] Request device [03:02.0] fault index 5 [fault reason 34] Present field in the IRTE entry is clear\n" },
		{ 3, DMA_FRCD_F | (1u << 30) | 14, 0x00fa, 0x12345678,
		  "DMAR: [DMA Read] Request device [00:1f.2] fault addr 12345000 [fault reason 14] Unknown\n" },
		{ 0, DMA_FRCD_F | 0x27, 0x0100, 0x7000,
		  "DMAR: [DMA Write] Request device [01:00.0] fault addr 7000 [fault reason 39] Unknown\n" },
	};
	for (const auto &r : recs)
		record(r.index, r.upper, r.sid, r.addr);
	record(1, 5, 0x0008, 0x9000); /* no fault: ends the walk */
	writel(DMA_FSTS_PPF | (2u << 8), regs + DMAR_FSTS_REG);
	u64 seq = ktest_log::seq_now();
	dmar_fault(-1, unit);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "DMAR: DRHD: handling fault status reg 202\n") != nullptr);
	for (const auto &r : recs) {
		KTEST_CASE_EQ(t, r.line, strstr(text, r.line) != nullptr, true);
		KTEST_CASE_EQ(t, r.line, readl(regs + FRCD + 16 * r.index + 12), DMA_FRCD_F);
	}
	KTEST_EXPECT_EQ(t, readl(regs + FRCD + 16 + 12), 5u);
	KTEST_EXPECT_EQ(t, readl(regs + DMAR_FSTS_REG), DMA_FSTS_PFO | DMA_FSTS_PPF);

	/* Nine more interrupts print; the eleventh does not, and still clears its record. */
	for (int i = 2; i <= 11; i++) {
		record(0, DMA_FRCD_F | (1u << 30) | 6, 0x0018, 0x3000 + i * 0x1000);
		writel(DMA_FSTS_PPF, regs + DMAR_FSTS_REG);
		seq = ktest_log::seq_now();
		dmar_fault(-1, unit);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		char line[128];
		snprintf(line, sizeof(line),
			 "DMAR: [DMA Read] Request device [00:03.0] fault addr %x [fault reason 06] PTE Read access is not set\n",
			 0x3000 + i * 0x1000);
		const bool printed = strstr(text, line) != nullptr;
		KTEST_CASE_EQ(t, i == 11 ? "eleventh prints" : "printed", printed, i < 11);
		KTEST_CASE_EQ(t, i == 11 ? "eleventh clears" : "cleared", readl(regs + FRCD + 12), DMA_FRCD_F);
	}
	free_page(reinterpret_cast<unsigned long>(regs));
	kfree(unit);
}

/*
 * Extended root and context tables and PASID use, from the unit's
 * extended capabilities and the "intel_iommu=" options.
 */
void extended_mode_and_pasid_follow_the_unit(struct ktest *t)
{
	constexpr u64 ECS = 1ULL << 24, PASID28 = 1ULL << 28, PASID = 1ULL << 40;
	const struct {
		const char *name;
		int ecs_opt, pasid28_opt;
		u64 ecap;
		bool ecs, pasid;
	} cases[] = {
		{ "extended with PASID", 1, 0, ECS | PASID, true, true },
		{ "extended without PASID", 1, 0, ECS, true, false },
		{ "early PASID refused", 1, 0, ECS | PASID28, false, false },
		{ "early PASID accepted", 1, 1, ECS | PASID28, true, true },
		{ "early and production PASID accepted", 1, 1, ECS | PASID28 | PASID, true, true },
		{ "no extended contexts", 1, 1, PASID, false, false },
		{ "option off", 0, 0, ECS | PASID, false, false },
	};
	const int saved_ecs = intel_iommu_ecs, saved_pasid28 = intel_iommu_pasid28;
	struct intel_iommu unit = {};
	for (const auto &c : cases) {
		intel_iommu_ecs = c.ecs_opt;
		intel_iommu_pasid28 = c.pasid28_opt;
		unit.ecap = c.ecap;
		const bool ecs = ecs_enabled(&unit), pasid = pasid_enabled(&unit);
		intel_iommu_ecs = saved_ecs;
		intel_iommu_pasid28 = saved_pasid28;
		KTEST_CASE_EQ(t, c.name, ecs, c.ecs);
		KTEST_CASE_EQ(t, c.name, pasid, c.pasid);
	}
}

/* Walking made-up DMAR records: what ends a walk, what is skipped, what fails it. */
struct WalkSeen {
	int drhd, rmrr;
};

int count_drhd(struct acpi_dmar_header *, void *arg)
{
	static_cast<WalkSeen *>(arg)->drhd++;
	return 0;
}

int count_rmrr_fail(struct acpi_dmar_header *h, void *arg)
{
	static_cast<WalkSeen *>(arg)->rmrr++;
	/* A record of length 20 stands for a handler's refusal. */
	return h->length == 20 ? -ENOMEM : 0;
}

void table_walks_end_skip_and_fail(struct ktest *t)
{
	struct Rec {
		u16 type, length;
	};
	struct Case {
		const char *name;
		Rec recs[4];
		int nrecs;
		size_t table_len; /* 0: the records' total */
		bool ignore_unhandled;
		int want, drhd, rmrr;
	};
	const Case cases[] = {
		{ "two units", { { 0, 16 }, { 0, 16 } }, 2, 0, true, 0, 2, 0 },
		{ "zero length ends quietly", { { 0, 16 }, { 0, 0 }, { 0, 16 } }, 3, 48, true, 0, 1, 0 },
		{ "past the end", { { 0, 16 }, { 0, 40 } }, 2, 32, true, -EINVAL, 1, 0 },
		/* Two bytes left: the next header (length 0 beyond them) is not read. */
		{ "header cut by the end", { { 0, 16 }, { 0, 0 } }, 2, 18, true, -EINVAL, 1, 0 },
		{ "unknown type skipped", { { 7, 8 }, { 0, 16 } }, 2, 0, false, 0, 1, 0 },
		{ "no handler, tolerant", { { 2, 8 }, { 0, 16 } }, 2, 0, true, 0, 1, 0 },
		{ "no handler, strict", { { 2, 8 }, { 0, 16 } }, 2, 0, false, -EINVAL, 0, 0 },
		{ "handler error stops", { { 1, 24 }, { 1, 20 }, { 0, 16 } }, 3, 0, true, -ENOMEM, 0, 2 },
	};
	for (const Case &c : cases) {
		alignas(8) u8 buf[128] = {};
		size_t off = 0;
		for (int i = 0; i < c.nrecs; i++) {
			auto *h = reinterpret_cast<struct acpi_dmar_header *>(buf + off);
			h->type = c.recs[i].type;
			h->length = c.recs[i].length;
			off += c.recs[i].length ? c.recs[i].length : 16;
		}
		WalkSeen seen = {};
		struct dmar_res_callback cb = {};
		cb.cb[ACPI_DMAR_TYPE_HARDWARE_UNIT] = count_drhd;
		cb.arg[ACPI_DMAR_TYPE_HARDWARE_UNIT] = &seen;
		cb.cb[ACPI_DMAR_TYPE_RESERVED_MEMORY] = count_rmrr_fail;
		cb.arg[ACPI_DMAR_TYPE_RESERVED_MEMORY] = &seen;
		cb.ignore_unhandled = c.ignore_unhandled;
		const int ret = dmar_walk_remapping_entries(reinterpret_cast<struct acpi_dmar_header *>(buf),
							    c.table_len ? c.table_len : off, &cb);
		KTEST_CASE_EQ(t, c.name, ret, c.want);
		KTEST_CASE_EQ(t, c.name, seen.drhd, c.drhd);
		KTEST_CASE_EQ(t, c.name, seen.rmrr, c.rmrr);
	}

	/* Fault reasons by number, both tables and beyond them. */
	int type = -1;
	KTEST_EXPECT_STREQ(t, dmar_get_fault_reason(0x22, &type), "Present field in the IRTE entry is clear");
	KTEST_EXPECT_EQ(t, type, 1);
	KTEST_EXPECT_STREQ(t, dmar_get_fault_reason(14, &type), "Unknown");
	KTEST_EXPECT_EQ(t, type, 0);
	KTEST_EXPECT_STREQ(t, dmar_get_fault_reason(0x27, &type), "Unknown");
	KTEST_EXPECT_EQ(t, type, 0);
	KTEST_EXPECT_STREQ(t, dmar_get_fault_reason(5, &type), "PTE Write access is not set");
}

/*
 * A crash-dump kernel takes over the tables the crashed kernel left in use.
 * A unit of the suite's own: its register window is a page of memory whose
 * root-table address names an old root table, also in memory. Present
 * entries are copied with their domain ids reserved, PASID enable off and
 * the copied marker on (so they count as absent until a device is attached
 * again); absent entries and buses stay empty; in extended mode each half
 * of a bus lands in its own root-entry word, also when the other half is
 * missing. A root-table format the unit does not have, or no root table,
 * copies nothing.
 */
struct CopyUnit {
	struct intel_iommu iommu;
	char *regs;
	struct root_entry *old_root;
	struct context_entry *old_ctx[8];
	int nr_ctx;

	bool init(bool ext)
	{
		memset(&iommu, 0, sizeof(iommu));
		regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
		old_root = reinterpret_cast<struct root_entry *>(get_zeroed_page(GFP_KERNEL));
		iommu.root_entry = reinterpret_cast<struct root_entry *>(get_zeroed_page(GFP_KERNEL));
		iommu.domain_ids = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(256), sizeof(long), GFP_KERNEL));
		nr_ctx = 0;
		iommu.reg = regs;
		iommu.cap = 2; /* 256 domain ids */
		iommu.ecap = 1 | (ext ? 1ULL << 24 : 0);
		iommu.node = NUMA_NO_NODE;
		snprintf(iommu.name, sizeof(iommu.name), "dmar-copy");
		spin_lock_init(&iommu.lock);
		return regs && old_root && iommu.root_entry && iommu.domain_ids;
	}

	struct context_entry *old_table(u64 *word)
	{
		auto *ctx = reinterpret_cast<struct context_entry *>(get_zeroed_page(GFP_KERNEL));
		old_ctx[nr_ctx++] = ctx;
		*word = __pa(ctx) | 1;
		return ctx;
	}

	struct context_entry *new_table(u64 word)
	{
		return (word & 1) ? static_cast<struct context_entry *>(__va(word & ~0xfffULL)) : nullptr;
	}

	void fini()
	{
		for (int bus = 0; bus < 256; bus++) {
			if (iommu.root_entry[bus].lo & 1)
				free_page(reinterpret_cast<unsigned long>(new_table(iommu.root_entry[bus].lo)));
			if (iommu.root_entry[bus].hi & 1)
				free_page(reinterpret_cast<unsigned long>(new_table(iommu.root_entry[bus].hi)));
		}
		for (int i = 0; i < nr_ctx; i++)
			free_page(reinterpret_cast<unsigned long>(old_ctx[i]));
		free_page(reinterpret_cast<unsigned long>(iommu.root_entry));
		free_page(reinterpret_cast<unsigned long>(old_root));
		free_page(reinterpret_cast<unsigned long>(regs));
		kfree(iommu.domain_ids);
	}
};

constexpr u64 CTX_PASIDE = 1ULL << 11, CTX_COPIED = 1ULL << 3;

void crashed_kernel_tables_are_copied(struct ktest *t)
{
	CopyUnit u;

	/* Legacy format: one table per bus, indexed by devfn. */
	KTEST_ASSERT(t, u.init(false));
	struct context_entry *b0 = u.old_table(&u.old_root[0].lo);
	b0[0x18] = { 0x123000 | 1 | CTX_PASIDE, (5 << 8) | 2 };
	b0[0x20] = { 0x456000, 7 << 8 }; /* not present */
	struct context_entry *b3 = u.old_table(&u.old_root[3].lo);
	b3[0xff] = { 0x789000 | 1, (300 << 8) | 1 }; /* an id beyond the unit's count */
	dmar_writeq(u.regs + DMAR_RTADDR_REG, __pa(u.old_root));

	KTEST_EXPECT_EQ(t, copy_translation_tables(&u.iommu), 0);
	struct context_entry *n0 = u.new_table(u.iommu.root_entry[0].lo);
	struct context_entry *n3 = u.new_table(u.iommu.root_entry[3].lo);
	KTEST_ASSERT(t, n0 && n3);
	KTEST_EXPECT(t, n0 != b0 && n3 != b3);
	KTEST_EXPECT_EQ(t, n0[0x18].lo, 0x123000ULL | 1);
	KTEST_EXPECT_EQ(t, n0[0x18].hi, (5ULL << 8) | 2 | CTX_COPIED);
	KTEST_EXPECT_EQ(t, n0[0x20].lo | n0[0x20].hi, 0ULL);
	KTEST_EXPECT_EQ(t, n3[0xff].hi, (300ULL << 8) | 1 | CTX_COPIED);
	KTEST_EXPECT_EQ(t, u.iommu.root_entry[1].lo, 0ULL);
	KTEST_EXPECT_EQ(t, u.iommu.root_entry[0].hi, 0ULL);
	KTEST_EXPECT(t, test_bit(5, u.iommu.domain_ids));
	KTEST_EXPECT(t, !test_bit(7, u.iommu.domain_ids));
	/* The old kernel's tables stay as they were. */
	KTEST_EXPECT_EQ(t, b0[0x18].lo, 0x123000ULL | 1 | CTX_PASIDE);
	/* Copied entries count as absent: the first attach replaces them. */
	KTEST_EXPECT(t, !device_context_mapped(&u.iommu, 0, 0x18));
	u.fini();

	/* Extended format: two 32-byte entries per devfn, each half-table of a bus in its own word. */
	KTEST_ASSERT(t, u.init(true));
	struct context_entry *upper2 = u.old_table(&u.old_root[2].hi); /* bus 2 has no lower half */
	upper2[2 * (0x85 - 0x80)] = { 0xabc000 | 1, (9 << 8) | 2 };
	struct context_entry *lower4 = u.old_table(&u.old_root[4].lo); /* bus 4 has no upper half */
	lower4[2 * 0x01] = { 0xdef000 | 1 | CTX_PASIDE, (11 << 8) | 2 };
	u.old_table(&u.old_root[5].lo)[2 * 0x7f] = { 0x111000 | 1, (12 << 8) | 2 }; /* bus 5 has both */
	u.old_table(&u.old_root[5].hi)[2 * (0xff - 0x80)] = { 0x222000 | 1, (13 << 8) | 2 };
	dmar_writeq(u.regs + DMAR_RTADDR_REG, __pa(u.old_root) | DMA_RTADDR_RTT);

	KTEST_EXPECT_EQ(t, copy_translation_tables(&u.iommu), 0);
	KTEST_EXPECT_EQ(t, u.iommu.root_entry[2].lo, 0ULL);
	struct context_entry *nu2 = u.new_table(u.iommu.root_entry[2].hi);
	KTEST_ASSERT(t, nu2);
	KTEST_EXPECT_EQ(t, nu2[10].lo, 0xabc000ULL | 1);
	KTEST_EXPECT_EQ(t, nu2[10].hi, (9ULL << 8) | 2 | CTX_COPIED);
	struct context_entry *nl4 = u.new_table(u.iommu.root_entry[4].lo);
	KTEST_ASSERT(t, nl4);
	KTEST_EXPECT_EQ(t, nl4[2].lo, 0xdef000ULL | 1);
	KTEST_EXPECT_EQ(t, u.iommu.root_entry[4].hi, 0ULL);
	struct context_entry *nl5 = u.new_table(u.iommu.root_entry[5].lo);
	struct context_entry *nu5 = u.new_table(u.iommu.root_entry[5].hi);
	KTEST_ASSERT(t, nl5 && nu5 && nl5 != nu5);
	KTEST_EXPECT_EQ(t, nl5[2 * 0x7f].lo, 0x111000ULL | 1);
	KTEST_EXPECT_EQ(t, nu5[2 * 0x7f].lo, 0x222000ULL | 1);
	KTEST_EXPECT(t, test_bit(9, u.iommu.domain_ids) && test_bit(11, u.iommu.domain_ids));
	KTEST_EXPECT(t, test_bit(12, u.iommu.domain_ids) && test_bit(13, u.iommu.domain_ids));
	u.fini();

	/* Nothing is copied from a format the unit lacks, or without a root table. */
	struct Refusal {
		const char *name;
		bool ext_unit;
		u64 rtaddr_flags;
		bool no_root;
	};
	const Refusal refusals[] = {
		{ "extended tables, legacy unit", false, DMA_RTADDR_RTT, false },
		{ "legacy tables, extended unit", true, 0, false },
		{ "no root table", false, 0, true },
	};
	for (const Refusal &r : refusals) {
		KTEST_ASSERT(t, u.init(r.ext_unit));
		u.old_table(&u.old_root[0].lo)[0] = { 0x1000 | 1, 1 << 8 };
		dmar_writeq(u.regs + DMAR_RTADDR_REG, (r.no_root ? 0 : __pa(u.old_root)) | r.rtaddr_flags);
		KTEST_CASE_EQ(t, r.name, copy_translation_tables(&u.iommu), -EINVAL);
		KTEST_CASE_EQ(t, r.name, u.iommu.root_entry[0].lo, 0ULL);
		u.fini();
	}

	/*
	 * A unit that offers extended tables but runs in legacy mode (its
	 * PASID support is the broken kind): the format to match is the one
	 * loaded into it, so legacy tables are copied and extended ones, which
	 * would be read as legacy, are refused.
	 */
	struct LegacyMode {
		const char *name;
		u64 rtaddr_flags;
		int want;
	};
	const LegacyMode legacy_mode[] = {
		{ "legacy tables, extended unit in legacy mode", 0, 0 },
		{ "extended tables, extended unit in legacy mode", DMA_RTADDR_RTT, -EINVAL },
	};
	for (const LegacyMode &r : legacy_mode) {
		KTEST_ASSERT(t, u.init(true));
		u.iommu.ecap |= 1ULL << 28; /* broken PASID support: extended mode stays off */
		KTEST_ASSERT(t, !ecs_enabled(&u.iommu));
		u.old_table(&u.old_root[0].lo)[0] = { 0x1000 | 1, 1 << 8 };
		dmar_writeq(u.regs + DMAR_RTADDR_REG, __pa(u.old_root) | r.rtaddr_flags);
		KTEST_CASE_EQ(t, r.name, copy_translation_tables(&u.iommu), r.want);
		KTEST_CASE_EQ(t, r.name, (u.iommu.root_entry[0].lo & 1) != 0, r.want == 0);
		u.fini();
	}
}

/*
 * Virtual functions are in no scope table: a unit of the suite's own whose
 * scope names a made-up physical function (put first in the unit list, so
 * that it is found before the emulated include-all unit) translates that
 * function's virtual function too, under the virtual function's own
 * requester id.
 */
void virtual_function_uses_its_physical_functions_unit(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct pci_bus *bus = e.pdev->bus;
	auto *pf = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	auto *vf = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	auto *iommu = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	KTEST_ASSERT(t, pf && vf && iommu);
	pf->bus = vf->bus = bus;
	pf->dev.bus = vf->dev.bus = &pci_bus_type;
	pf->devfn = PCI_DEVFN(0x1c, 0);
	pf->is_physfn = true;
	vf->devfn = PCI_DEVFN(0x1d, 2);
	vf->is_virtfn = true;
	vf->physfn = pf;

	struct acpi_dmar_hardware_unit hdr = {};
	struct dmar_dev_scope scope[1] = { { &pf->dev, static_cast<u8>(bus->number), static_cast<u8>(pf->devfn) } };
	struct dmar_drhd_unit unit = {};
	unit.hdr = &hdr.header;
	unit.devices = scope;
	unit.devices_cnt = 1;
	unit.segment = static_cast<u16>(pci_domain_nr(bus));
	unit.iommu = iommu;
	down_write(&dmar_global_lock);
	list_add_rcu(&unit.list, &dmar_drhd_units);
	up_write(&dmar_global_lock);

	u8 b = 0xff, devfn = 0;
	KTEST_EXPECT(t, device_to_iommu(&vf->dev, &b, &devfn) == iommu);
	KTEST_EXPECT_EQ(t, b, bus->number);
	KTEST_EXPECT_EQ(t, devfn, vf->devfn);
	b = 0xff;
	KTEST_EXPECT(t, device_to_iommu(&pf->dev, &b, &devfn) == iommu);
	KTEST_EXPECT_EQ(t, devfn, pf->devfn);
	KTEST_EXPECT(t, dmar_find_matched_drhd_unit(vf) == &unit);
	KTEST_EXPECT(t, dmar_find_matched_drhd_unit(pf) == &unit);
	/* The real device is still found on the emulated unit. */
	KTEST_EXPECT(t, dmar_find_matched_drhd_unit(e.pdev) != &unit);

	down_write(&dmar_global_lock);
	list_del_rcu(&unit.list);
	up_write(&dmar_global_lock);
	synchronize_rcu();
	kfree(iommu);
	kfree(vf);
	kfree(pf);
	edu_put(e);
}

/*
 * A descriptor the unit rejects (a reserved type): its submitter gets
 * -EINVAL and the "invalid descriptor" report, the error is cleared, and
 * the queue goes on: the next submission completes and DMA (whose unmaps
 * are invalidated through the queue) still works.
 */
void queue_rejects_a_bad_descriptor_and_goes_on(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(&e.pdev->dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu);
	if (!iommu->qi) {
		edu_put(e);
		KTEST_SKIP(t, "the unit uses register-based invalidation");
	}
	char *reg = static_cast<char *>(iommu->reg);

	const u64 seq = ktest_log::seq_now();
	struct qi_desc bad = { 0xf, 0 };
	KTEST_EXPECT_EQ(t, qi_submit_sync(&bad, iommu), -EINVAL);
	KTEST_EXPECT(t, log_has_since(seq, "DMAR: VT-d detected invalid descriptor: low=f, high=0"));
	KTEST_EXPECT_EQ(t, readl(reg + DMAR_FSTS_REG) & DMA_FSTS_IQE, 0u);

	struct qi_desc iec = { QI_IEC_TYPE, 0 };
	KTEST_EXPECT_EQ(t, qi_submit_sync(&iec, iommu), 0);
	/* Every slot comes back once the hardware has passed the repaired one. */
	KTEST_EXPECT_EQ(t, qi_submit_sync(&iec, iommu), 0);
	KTEST_EXPECT_EQ(t, iommu->qi->free_cnt, QI_LENGTH);

	translated_round_trip(t, e);
	edu_put(e);
}

void groups_and_unit_attributes_in_sysfs(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);

	struct iommu_group *g = iommu_group_get(&e.pdev->dev);
	KTEST_ASSERT(t, g);
	char path[128];
	snprintf(path, sizeof(path), "%d/devices/%s", iommu_group_id(g), dev_name(&e.pdev->dev));
	KTEST_EXPECT(t, sys_has(iommu_group_kset->kobj.sd, path));
	iommu_group_put(g);

	/* The unit in the "iommu" class, with its attributes and a link to the device and back. */
	KTEST_EXPECT(t, sys_has(class_kset->kobj.sd, "iommu/dmar0"));
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(&e.pdev->dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu && iommu->iommu_dev && !IS_ERR(iommu->iommu_dev));
	struct kernfs_node *unit = iommu->iommu_dev->kobj.sd;
	KTEST_EXPECT(t, sys_has(unit, "intel-iommu/cap"));
	KTEST_EXPECT(t, sys_has(unit, "intel-iommu/domains_used"));
	snprintf(path, sizeof(path), "devices/%s", dev_name(&e.pdev->dev));
	KTEST_EXPECT(t, sys_has(unit, path));
	KTEST_EXPECT(t, sys_has(e.pdev->dev.kobj.sd, "iommu"));
	KTEST_EXPECT(t, sys_has(e.pdev->dev.kobj.sd, "iommu_group"));

	/* The requester id the unit sees. */
	KTEST_EXPECT_EQ(t, bus, e.pdev->bus->number);
	KTEST_EXPECT_EQ(t, devfn, e.pdev->devfn);
	KTEST_EXPECT(t, iommu_capable(&pci_bus_type, IOMMU_CAP_CACHE_COHERENCY) == (ecap_sc_support(iommu->ecap) != 0));

	/* The unit is found by its sequence id, in a table with room for units added later. */
	KTEST_EXPECT_EQ(t, g_num_of_iommus, DMAR_UNITS_SUPPORTED);
	KTEST_EXPECT(t, g_iommus && g_iommus[iommu->seq_id] == iommu);

	edu_put(e);
}

/*
 * A device with ATS behind a unit with device-IOTLB support (QEMU's
 * virtio-rng behind a PCIe root port, "device-iotlb=on"): its first mapping
 * attaches it with ATS switched on in the device, the queue depth kept for
 * the unit's device-IOTLB invalidations; its context entry is present then,
 * and the entry of a function nobody uses is not.
 */
void device_iotlb_follows_ats(struct ktest *t)
{
	struct pci_dev *pdev = pci_get_device(0x1af4, 0x1044, nullptr);
	if (!pdev || !pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ATS)) {
		pci_dev_put(pdev);
		KTEST_SKIP(t, "no device with ATS");
	}
	u8 bus = 0, devfn = 0;
	struct intel_iommu *iommu = device_to_iommu(&pdev->dev, &bus, &devfn);
	if (!iommu || !ecap_dev_iotlb_support(iommu->ecap)) {
		pci_dev_put(pdev);
		KTEST_SKIP(t, "the unit has no device-IOTLB support");
	}
	KTEST_ASSERT(t, pci_enable_device(pdev) == 0);
	dma_set_mask(&pdev->dev, DMA_BIT_MASK(32));

	char *buf = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf != nullptr);
	const dma_addr_t addr = dma_map_single(&pdev->dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, !dma_mapping_error(&pdev->dev, addr));

	auto *info = static_cast<struct device_domain_info *>(pdev->dev.archdata.iommu);
	KTEST_ASSERT(t, info != nullptr && info != DUMMY_DEVICE_DOMAIN_INFO);
	KTEST_EXPECT_EQ(t, (unsigned int)info->ats_supported, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)info->ats_enabled, 1u);
	KTEST_EXPECT(t, pdev->ats_enabled);
	KTEST_EXPECT_EQ(t, (int)info->ats_qdep, pci_ats_queue_depth(pdev));
	/* Without extended mode there is no PASID or page-request support to switch on. */
	KTEST_EXPECT_EQ(t, (unsigned int)info->pasid_enabled, 0u);
	KTEST_EXPECT_EQ(t, (unsigned int)info->pri_enabled, 0u);

	KTEST_EXPECT(t, device_context_mapped(iommu, bus, devfn));
	KTEST_EXPECT(t, !device_context_mapped(iommu, bus, static_cast<u8>(devfn | 7)));

	/* The unmap invalidates the device's own translation cache as well; the unit stays healthy. */
	dma_unmap_single(&pdev->dev, addr, SZ_4K, DMA_TO_DEVICE);
	const dma_addr_t again = dma_map_single(&pdev->dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, !dma_mapping_error(&pdev->dev, again));
	dma_unmap_single(&pdev->dev, again, SZ_4K, DMA_TO_DEVICE);
	kfree(buf);
	pci_dev_put(pdev);
}

/*
 * Memory hot-plug while the static identity domain has page tables ("iommu=pt"
 * on a unit without pass-through): memory going online is mapped one to one,
 * memory going offline (or whose onlining is cancelled) is cut out of the
 * domain's ranges and unmapped; what lies around it stays. The range is
 * beyond the machine's memory, so no real page is touched.
 */
void memory_hotplug_follows_the_identity_domain(struct ktest *t)
{
	if (!intel_iommu_enabled || hw_pass_through)
		KTEST_SKIP(t, "no identity domain with page tables");
	struct dmar_domain *si = nullptr;
	struct pci_dev *pdev = nullptr;
	while (!si && (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		auto *info = static_cast<struct device_domain_info *>(pdev->dev.archdata.iommu);
		if (info && info != DUMMY_DEVICE_DOMAIN_INFO && info->domain &&
		    (info->domain->flags & DOMAIN_FLAG_STATIC_IDENTITY))
			si = info->domain;
	}
	pci_dev_put(pdev);
	if (!si)
		KTEST_SKIP(t, "no device in the identity domain");
	const struct iommu_ops *ops = pci_bus_type.iommu_ops;
	KTEST_ASSERT(t, ops && ops->iova_to_phys);

	constexpr unsigned long PFN = 0x3f0000; /* 63 GiB: above this machine's memory */
	KTEST_ASSERT(t, find_iova(&si->iovad, PFN) == nullptr);
	auto event = [](unsigned long val, unsigned long start, unsigned long n) {
		struct memory_notify arg = {};
		arg.start_pfn = start;
		arg.nr_pages = n;
		return intel_iommu_memory_notifier(nullptr, val, &arg);
	};
	auto mapped = [&](unsigned long pfn) { return ops->iova_to_phys(&si->domain, pfn << PAGE_SHIFT) == (pfn << PAGE_SHIFT); };

	KTEST_EXPECT_EQ(t, event(MEM_GOING_ONLINE, PFN, 16), NOTIFIER_RESULT_OK);
	for (unsigned long i = 0; i < 16; i++)
		KTEST_CASE_EQ(t, "mapped one to one", mapped(PFN + i), true);
	KTEST_EXPECT_EQ(t, event(MEM_ONLINE, PFN, 16), NOTIFIER_RESULT_OK);

	/* The middle goes: the record is split around it. */
	KTEST_EXPECT_EQ(t, event(MEM_OFFLINE, PFN + 4, 4), NOTIFIER_RESULT_OK);
	const struct {
		const char *name;
		unsigned long pfn;
		bool present;
	} after_split[] = {
		{ "below", PFN + 3, true }, { "first gone", PFN + 4, false }, { "last gone", PFN + 7, false },
		{ "above", PFN + 8, true },
	};
	for (const auto &c : after_split) {
		KTEST_CASE_EQ(t, c.name, find_iova(&si->iovad, c.pfn) != nullptr, c.present);
		KTEST_CASE_EQ(t, c.name, mapped(c.pfn), c.present);
	}
	struct iova *low = find_iova(&si->iovad, PFN);
	KTEST_ASSERT(t, low != nullptr);
	KTEST_EXPECT_EQ(t, low->pfn_lo, PFN);
	KTEST_EXPECT_EQ(t, low->pfn_hi, PFN + 3);

	/* A cancelled onlining over the whole range stops at the hole it meets. */
	KTEST_EXPECT_EQ(t, event(MEM_CANCEL_ONLINE, PFN, 16), NOTIFIER_RESULT_OK);
	KTEST_EXPECT(t, find_iova(&si->iovad, PFN) == nullptr);
	KTEST_EXPECT(t, find_iova(&si->iovad, PFN + 8) != nullptr);
	KTEST_EXPECT_EQ(t, event(MEM_OFFLINE, PFN + 8, 8), NOTIFIER_RESULT_OK);
	for (unsigned long i = 0; i < 16; i++) {
		KTEST_CASE_EQ(t, "no range left", find_iova(&si->iovad, PFN + i) == nullptr, true);
		KTEST_CASE_EQ(t, "nothing mapped", mapped(PFN + i), false);
	}
}

/*
 * A unit taken away and brought back (the DMA-remapping half of unit
 * hot-plug): removal detaches every device and frees the unit's tables
 * with translation off; insertion checks the unit against what the
 * running domains rely on, loads a new root table and turns translation
 * on; the device gets a new domain at its next mapping and its data
 * arrives intact. Runs last: it rebuilds the unit's state.
 */
/* The text of one of the unit's "intel-iommu" attributes, as its reader gives it. */
const char *unit_attr(struct intel_iommu *iommu, const char *name)
{
	static char text[64];
	text[0] = 0;
	for (struct attribute **a = intel_iommu_groups[0]->attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		auto *attr = container_of(*a, struct device_attribute, attr);
		const ssize_t n = attr->show(iommu->iommu_dev, attr, text);
		text[n > 0 && n < (ssize_t)sizeof(text) ? n : 0] = 0;
	}
	return text;
}

void unit_comes_back_after_removal(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(e.pdev);
	KTEST_ASSERT(t, drhd && drhd->iommu);
	struct intel_iommu *iommu = drhd->iommu;
	char *reg = static_cast<char *>(iommu->reg);
	translated_round_trip(t, e);

	KTEST_EXPECT_EQ(t, dmar_iommu_hotplug(drhd, false), 0);
	KTEST_EXPECT(t, g_iommus[iommu->seq_id] == nullptr);
	KTEST_EXPECT(t, iommu->root_entry == nullptr);
	KTEST_EXPECT(t, iommu->domain_ids == nullptr);
	/* Its attributes stay readable until the unit is released. */
	KTEST_EXPECT(t, !strcmp(unit_attr(iommu, "domains_used"), "0\n"));
	KTEST_EXPECT(t, e.pdev->dev.archdata.iommu == nullptr);
	KTEST_EXPECT_EQ(t, readl(reg + DMAR_GSTS_REG) & DMA_GSTS_TES, 0u);

	/* A unit without pass-through cannot join while hardware pass-through is in use. */
	if (!ecap_pass_through(iommu->ecap)) {
		const int saved = hw_pass_through;
		hw_pass_through = 1;
		const u64 seq = ktest_log::seq_now();
		KTEST_EXPECT_EQ(t, dmar_iommu_hotplug(drhd, true), -ENXIO);
		char needle[64];
		snprintf(needle, sizeof(needle), "DMAR: %s: Doesn't support hardware pass through.", iommu->name);
		KTEST_EXPECT(t, log_has_since(seq, needle));
		KTEST_EXPECT(t, g_iommus[iommu->seq_id] == nullptr);
		hw_pass_through = saved;
	}

	KTEST_EXPECT_EQ(t, dmar_iommu_hotplug(drhd, true), 0);
	KTEST_EXPECT(t, g_iommus[iommu->seq_id] == iommu);
	KTEST_ASSERT(t, iommu->root_entry != nullptr);
	KTEST_EXPECT_EQ(t, dmar_readq(reg + DMAR_RTADDR_REG) & ~0xfffULL, (u64)__pa(iommu->root_entry));
	KTEST_EXPECT_EQ(t, readl(reg + DMAR_GSTS_REG) & DMA_GSTS_TES, (u32)DMA_GSTS_TES);
	/* Already there: nothing to do. */
	KTEST_EXPECT_EQ(t, dmar_iommu_hotplug(drhd, true), 0);
	KTEST_EXPECT(t, !strcmp(unit_attr(iommu, "domains_used"), "1\n"));

	struct dmar_drhd_unit bare = {};
	KTEST_EXPECT_EQ(t, dmar_iommu_hotplug(&bare, true), -EINVAL);

	translated_round_trip(t, e);
	edu_put(e);
}

/*
 * A DMA-API domain whose only record left is a DMA alias (the requester id
 * of a PCIe-to-PCI bridge the device sat behind; the device itself went to
 * an unmanaged domain) loses it when its unit is removed: once the unit is
 * back, that requester id is free for another domain instead of leading to
 * the old one, whose id on the unit's fresh tables may belong to someone else.
 */
void removed_unit_keeps_no_alias_records(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(e.pdev);
	KTEST_ASSERT(t, drhd && drhd->iommu);
	struct intel_iommu *iommu = drhd->iommu;
	translated_round_trip(t, e);
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	KTEST_ASSERT(t, info && info != DUMMY_DEVICE_DOMAIN_INFO);
	struct dmar_domain *dma_domain = info->domain;
	KTEST_ASSERT(t, dma_domain && !(dma_domain->flags & (DOMAIN_FLAG_VIRTUAL_MACHINE | DOMAIN_FLAG_STATIC_IDENTITY)));

	/* An alias no device on this machine uses. */
	const int alias_bus = 0x40, alias_devfn = 0x08;
	KTEST_ASSERT(t, dmar_insert_one_dev_info(iommu, alias_bus, alias_devfn, nullptr, dma_domain) == dma_domain);

	/* The device moves to an unmanaged domain: its DMA-API domain keeps the alias. */
	struct iommu_domain *dom = iommu_domain_alloc(&pci_bus_type);
	KTEST_ASSERT(t, dom);
	KTEST_ASSERT(t, iommu_attach_device(dom, dev) == 0);
	iommu_detach_device(dom, dev);

	KTEST_EXPECT_EQ(t, dmar_iommu_hotplug(drhd, false), 0);
	KTEST_ASSERT(t, dmar_iommu_hotplug(drhd, true) == 0);

	struct dmar_domain *fresh = container_of(dom, struct dmar_domain, domain);
	KTEST_EXPECT(t, dmar_insert_one_dev_info(iommu, alias_bus, alias_devfn, nullptr, fresh) == fresh);
	KTEST_EXPECT_EQ(t, fresh->iommu_refcnt[iommu->seq_id], 1u);
	KTEST_EXPECT(t, fresh->iommu_did[iommu->seq_id] != 0);
	/* Freeing the domain takes its alias record with it. */
	iommu_domain_free(dom);

	translated_round_trip(t, e);
	edu_put(e);
}

/*
 * Reserved regions of a device that already has its domain: a region the
 * firmware got wrong (ending before it starts, or past the domain's width)
 * is refused with its firmware warning and skipped, and the domain stays as
 * it was, with the device, its regions so far and its live mappings.
 * Warns by design: its own suite, on a machine whose entry allows warnings.
 */
void bad_reserved_region_keeps_the_domain(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	const struct iommu_ops *ops = pci_bus_type.iommu_ops;
	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf && in);
	fill(buf, SZ_4K, 0x6c);
	const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h));
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	KTEST_ASSERT(t, info && info != DUMMY_DEVICE_DOMAIN_INFO && info->domain);
	struct dmar_domain *domain = info->domain;

	/* A sound region first: one to one. */
	const unsigned long long good = 0x100000;
	KTEST_EXPECT_EQ(t, iommu_prepare_identity_map(dev, good, good + 0x1fff), 0);
	KTEST_EXPECT_EQ(t, ops->iova_to_phys(&domain->domain, good + 0x1000), (phys_addr_t)(good + 0x1000));

	const struct {
		const char *name;
		unsigned long long first, last;
		const char *warning;
	} bad[] = {
		{ "reversed", 0x3000, 0x1fff, "Your BIOS is broken; RMRR ends before it starts!" },
		{ "too wide", 0x1000, 1ULL << (30 + 9 * domain->agaw), "Your BIOS is broken; RMRR exceeds permitted address width" },
	};
	for (const auto &c : bad) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, iommu_prepare_identity_map(dev, c.first, c.last), -EIO);
		KTEST_CASE_EQ(t, c.name, log_has_since(seq, c.warning), true);
		KTEST_CASE_EQ(t, c.name, dev->archdata.iommu == info && info->domain == domain, true);
		KTEST_CASE_EQ(t, c.name, ops->iova_to_phys(&domain->domain, good), (phys_addr_t)good);
		/* The mapping made before still carries data. */
		memset(in, 0, SZ_4K);
		KTEST_CASE_EQ(t, c.name, edu_dma(e, h, EDU_BUFFER, XFER, 0), true);
		const dma_addr_t back = dma_map_single(dev, in, SZ_4K, DMA_FROM_DEVICE);
		KTEST_CASE_EQ(t, c.name, dma_mapping_error(dev, back), 0);
		KTEST_CASE_EQ(t, c.name, edu_dma(e, EDU_BUFFER, back, XFER, EDU_CMD_TO_RAM), true);
		KTEST_CASE_EQ(t, c.name, same(in, XFER, 0x6c), true);
		dma_unmap_single(dev, back, SZ_4K, DMA_FROM_DEVICE);
	}

	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
	kfree(buf);
	kfree(in);
	edu_put(e);
}

/*
 * A machine with a unit, booted without "intel_iommu=on": the table is
 * parsed, but remapping stays off. No unit translates and devices keep the
 * DMA operations they had, whose addresses reach memory directly.
 */
/*
 * The geometry of translated streaming mappings: a range takes every page
 * it touches, the IOVA region is that count rounded up to a power of two,
 * the address keeps the offset in the page, and a scatter list lies back to
 * back with each element on a page of its own at its own offset.
 */
void streaming_mappings_take_aligned_regions(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	const struct iommu_ops *ops = pci_bus_type.iommu_ops;
	KTEST_ASSERT(t, ops && ops->iova_to_phys);
	char *buf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL, 3));
	KTEST_ASSERT(t, buf);

	const struct {
		const char *name;
		unsigned long off;
		size_t size;
		unsigned long region; /* pages */
	} cases[] = {
		{ "1 byte at a page's end", 0xfff, 1, 1 },   { "2 bytes across a page end", 0xfff, 2, 2 },
		{ "3 pages", 0, 3 * SZ_4K, 4 },		     { "a page at offset 0x10", 0x10, SZ_4K, 2 },
		{ "5 pages less a byte", 1, 5 * SZ_4K - 2, 8 },
	};
	for (const auto &c : cases) {
		const dma_addr_t h = dma_map_single(dev, buf + c.off, c.size, DMA_BIDIRECTIONAL);
		KTEST_CASE_EQ(t, c.name, dma_mapping_error(dev, h), 0);
		if (dma_mapping_error(dev, h))
			continue;
		KTEST_CASE_EQ(t, c.name, h & 0xfff, c.off & 0xfff);
		auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
		KTEST_ASSERT(t, info && info != DUMMY_DEVICE_DOMAIN_INFO && info->domain);
		struct iova *iova = find_iova(&info->domain->iovad, h >> 12);
		KTEST_CASE_EQ(t, c.name, iova != nullptr, true);
		if (iova) {
			KTEST_CASE_EQ(t, c.name, iova->pfn_lo, (unsigned long)(h >> 12));
			KTEST_CASE_EQ(t, c.name, iova->pfn_hi - iova->pfn_lo + 1, c.region);
		}
		/* The first and last byte reach their own pages (the lookup gives the page). */
		const u64 last = h + c.size - 1;
		KTEST_CASE_EQ(t, c.name, ops->iova_to_phys(&info->domain->domain, h) >> 12, __pa(buf + c.off) >> 12);
		KTEST_CASE_EQ(t, c.name, ops->iova_to_phys(&info->domain->domain, last) >> 12,
			      __pa(buf + c.off + c.size - 1) >> 12);
		dma_unmap_single(dev, h, c.size, DMA_BIDIRECTIONAL);
	}

	/* Three elements: 1, 2 and 2 pages touched, 5 in all, an 8-page region. */
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_buf(&sg[0], buf + 0x100, 0x200);
	sg_set_buf(&sg[1], buf + 2 * SZ_4K, 0x1800);
	sg_set_buf(&sg[2], buf + 5 * SZ_4K + 0xff0, 0x20);
	KTEST_ASSERT(t, dma_map_sg(dev, sg, 3, DMA_TO_DEVICE) == 3);
	const dma_addr_t base = sg[0].dma_address & ~0xfffULL;
	const u64 want[3] = { base + 0x100, base + SZ_4K, base + 3 * SZ_4K + 0xff0 };
	for (int i = 0; i < 3; i++) {
		KTEST_CASE_EQ(t, "scatter list", sg[i].dma_address, want[i]);
		KTEST_CASE_EQ(t, "scatter list", sg[i].dma_length, sg[i].length);
	}
	auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
	struct iova *iova = find_iova(&info->domain->iovad, base >> 12);
	KTEST_EXPECT(t, iova && iova->pfn_lo == base >> 12 && iova->pfn_hi - iova->pfn_lo + 1 == 8);
	KTEST_EXPECT_EQ(t, ops->iova_to_phys(&info->domain->domain, want[2]) >> 12, __pa(buf + 5 * SZ_4K) >> 12);
	KTEST_EXPECT_EQ(t, ops->iova_to_phys(&info->domain->domain, want[2] + 0x1f) >> 12, __pa(buf + 6 * SZ_4K) >> 12);
	dma_unmap_sg(dev, sg, 3, DMA_TO_DEVICE);

	free_pages(reinterpret_cast<unsigned long>(buf), 3);
	edu_put(e);
}

/* The last-level entry of a page in a DMA-API domain's tables; 0 when none. */
u64 leaf_entry(struct dmar_domain *d, unsigned long pfn)
{
	struct dma_pte *table = d->pgd;
	for (int l = d->agaw + 2; l >= 1; l--) {
		const u64 v = table[(pfn >> (9 * (l - 1))) & 511].val;
		if (l == 1 || !(v & (DMA_PTE_READ | DMA_PTE_WRITE)))
			return v;
		table = static_cast<struct dma_pte *>(__va(v & VTD_PAGE_MASK));
	}
	return 0;
}

/*
 * The access a streaming mapping grants follows its direction; a mapping
 * for the device to write is also readable unless the unit handles
 * zero-length reads itself (played by the unit's capability bit).
 */
void mapping_access_follows_the_direction(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu);
	constexpr u64 ZLR = 1ULL << 22;
	const u64 cap = iommu->cap;
	const struct {
		const char *name;
		enum dma_data_direction dir;
		bool zlr;
		u64 want;
	} cases[] = {
		{ "to the device", DMA_TO_DEVICE, false, DMA_PTE_READ },
		{ "to the device, zero-length reads", DMA_TO_DEVICE, true, DMA_PTE_READ },
		{ "from the device", DMA_FROM_DEVICE, false, DMA_PTE_READ | DMA_PTE_WRITE },
		{ "from the device, zero-length reads", DMA_FROM_DEVICE, true, DMA_PTE_WRITE },
		{ "both ways", DMA_BIDIRECTIONAL, true, DMA_PTE_READ | DMA_PTE_WRITE },
	};
	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (const auto &c : cases) {
		iommu->cap = c.zlr ? cap | ZLR : cap & ~ZLR;
		const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, c.dir);
		iommu->cap = cap;
		KTEST_CASE_EQ(t, c.name, dma_mapping_error(dev, h), 0);
		if (dma_mapping_error(dev, h))
			continue;
		auto *info = static_cast<struct device_domain_info *>(dev->archdata.iommu);
		const u64 pte = leaf_entry(info->domain, h >> 12);
		KTEST_CASE_EQ(t, c.name, pte & (DMA_PTE_READ | DMA_PTE_WRITE), c.want);
		KTEST_CASE_EQ(t, c.name, pte & VTD_PAGE_MASK, (u64)__pa(buf) & VTD_PAGE_MASK);
		dma_unmap_single(dev, h, SZ_4K, c.dir);
	}
	kfree(buf);
	edu_put(e);
}

/*
 * An unmap invalidates the unit at once in strict mode; otherwise it is
 * queued and the queue's timer drains it about 10 ms later with one
 * invalidation of the whole unit. The unit's invalidation method is
 * wrapped to count what it is asked for (and still does it).
 */
struct {
	void (*real)(struct intel_iommu *, u16, u64, unsigned int, u64);
	int global, other;
} unit_flushes;

void count_unit_flush(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int order, u64 type)
{
	if (type == DMA_TLB_GLOBAL_FLUSH)
		unit_flushes.global++;
	else
		unit_flushes.other++;
	unit_flushes.real(iommu, did, addr, order, type);
}

void unmaps_invalidate_at_once_or_after_the_timer(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu && !cap_caching_mode(iommu->cap));
	const struct {
		const char *name;
		int strict;
		int other_at_unmap, global_at_unmap, global_later;
	} cases[] = {
		{ "strict", 1, 1, 0, 0 },
		{ "deferred", 0, 0, 0, 1 },
	};
	char *buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	const int was_strict = intel_iommu_strict;
	for (const auto &c : cases) {
		msleep(40); /* earlier unmaps drained */
		intel_iommu_strict = c.strict;
		const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
		KTEST_CASE_EQ(t, c.name, dma_mapping_error(dev, h), 0);
		unit_flushes = { iommu->flush.flush_iotlb, 0, 0 };
		WRITE_ONCE(iommu->flush.flush_iotlb, count_unit_flush);
		dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
		const int other = READ_ONCE(unit_flushes.other), global = READ_ONCE(unit_flushes.global);
		msleep(40);
		WRITE_ONCE(iommu->flush.flush_iotlb, unit_flushes.real);
		intel_iommu_strict = was_strict;
		KTEST_CASE_EQ(t, c.name, other, c.other_at_unmap);
		KTEST_CASE_EQ(t, c.name, global, c.global_at_unmap);
		KTEST_CASE_EQ(t, c.name, unit_flushes.global - global, c.global_later);
		KTEST_CASE_EQ(t, c.name, unit_flushes.other - other, 0);
	}
	kfree(buf);
	edu_put(e);
}

/*
 * A mapping that finds no IOVA room below the device's mask fails with 0
 * and says so; a scatter list then also has no DMA length in its first
 * element. A 14-bit mask leaves pages 1-3, no room for a 4-page region.
 */
void mappings_without_iova_room_fail(struct ktest *t)
{
	NEED_UNIT_AND_EDU(t, e);
	struct device *dev = &e.pdev->dev;
	char *buf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL, 2));
	KTEST_ASSERT(t, buf);
	/* Translated from here on: the first mapping gives the device its domain. */
	dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, h));
	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);

	const u64 mask = *dev->dma_mask;
	*dev->dma_mask = DMA_BIT_MASK(14);
	char want[128];
	const u64 seq = ktest_log::seq_now();
	h = dma_map_single(dev, buf, 3 * SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, h, (dma_addr_t)0);
	KTEST_EXPECT(t, dma_mapping_error(dev, h));
	snprintf(want, sizeof(want), "DMAR: Allocating 4-page iova for %s failed", dev_name(dev));
	KTEST_EXPECT(t, log_has_since(seq, want));
	snprintf(want, sizeof(want), "DMAR: Device %s request: 3@%llx dir 1 --- failed", dev_name(dev),
		 (unsigned long long)__pa(buf));
	KTEST_EXPECT(t, log_has_since(seq, want));

	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], buf, 2 * SZ_4K);
	sg_set_buf(&sg[1], buf + 2 * SZ_4K + 0x800, 0x1000);
	sg[0].dma_length = 0x1234;
	KTEST_EXPECT_EQ(t, dma_map_sg(dev, sg, 2, DMA_FROM_DEVICE), 0);
	KTEST_EXPECT_EQ(t, sg[0].dma_length, 0u);

	/* Within the room it works. */
	h = dma_map_single(dev, buf, 2 * SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, !dma_mapping_error(dev, h) && h < (1ULL << 14));
	if (!dma_mapping_error(dev, h))
		dma_unmap_single(dev, h, 2 * SZ_4K, DMA_TO_DEVICE);
	*dev->dma_mask = mask;
	free_pages(reinterpret_cast<unsigned long>(buf), 2);
	edu_put(e);
}

/*
 * Streaming mappings unmapped on every processor at once, two threads on
 * each: every processor's deferred queue fills to its high-water mark and
 * drains all queues while the timers drain them too, so queue locks are
 * contended across processors. Every mapping succeeds, nothing sleeps with
 * preemption off, and translation still works afterwards.
 */
struct UnmapWorker {
	struct device *dev;
	char *buf;
	int failed;
	struct completion done;
};

int unmap_on_this_cpu(void *arg)
{
	auto *w = static_cast<UnmapWorker *>(arg);
	for (int i = 0; i < 2000; i++) {
		const dma_addr_t h = dma_map_single(w->dev, w->buf, SZ_4K, DMA_TO_DEVICE);
		if (dma_mapping_error(w->dev, h)) {
			w->failed++;
			continue;
		}
		dma_unmap_single(w->dev, h, SZ_4K, DMA_TO_DEVICE);
	}
	complete(&w->done);
	return 0;
}

/*
 * An unmap that finds its processor's queue being drained by a thread it
 * preempted (the queue's timer thread, here from inside the drain's
 * invalidation) waits for the drain with preemption on: the queue lock
 * sleeps when contended, and lends the waiter's priority to the drain.
 */
struct {
	struct device *dev;
	dma_addr_t h;
	struct task_struct *unmapper;
	bool armed;
	int drain_cpu;
	void (*real)(struct intel_iommu *, u16, u64, unsigned int, u64);
	struct completion done;
} preempted_drain;

void wake_unmapper_in_drain(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int order, u64 type)
{
	if (type == DMA_TLB_GLOBAL_FLUSH && READ_ONCE(preempted_drain.armed)) {
		WRITE_ONCE(preempted_drain.armed, false);
		preempted_drain.drain_cpu = raw_smp_processor_id();
		/* Higher priority on this processor: it runs now, while the drain holds the queue. */
		wake_up_process(preempted_drain.unmapper);
	}
	preempted_drain.real(iommu, did, addr, order, type);
}

int unmap_while_drained(void *)
{
	dma_unmap_single(preempted_drain.dev, preempted_drain.h, SZ_4K, DMA_TO_DEVICE);
	complete(&preempted_drain.done);
	return 0;
}

void unmap_waits_for_a_preempted_drain(struct ktest *t)
{
	if (!intel_iommu_enabled || intel_iommu_strict)
		KTEST_SKIP(t, "no VT-d unit in use with deferred flushing");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	struct device *dev = &e.pdev->dev;
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	KTEST_ASSERT(t, iommu && !cap_caching_mode(iommu->cap));
	char *buf = static_cast<char *>(kmalloc(2 * SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	msleep(40); /* earlier unmaps drained */

	migrate_disable();
	const int cpu = smp_processor_id();
	preempted_drain.dev = dev;
	preempted_drain.h = dma_map_single(dev, buf + SZ_4K, SZ_4K, DMA_TO_DEVICE);
	preempted_drain.drain_cpu = -1;
	init_completion(&preempted_drain.done);
	preempted_drain.unmapper = kthread_create_on_cpu(unmap_while_drained, nullptr, cpu, "kt_unmap_rt/%u");
	if (IS_ERR(preempted_drain.unmapper)) {
		migrate_enable();
		KTEST_ASSERT(t, !IS_ERR(preempted_drain.unmapper));
	}
	struct sched_param param = {};
	param.sched_priority = MAX_RT_PRIO - 1;
	sched_setscheduler_nocheck(preempted_drain.unmapper, SCHED_FIFO, &param);
	const dma_addr_t h = dma_map_single(dev, buf, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, !dma_mapping_error(dev, h) && !dma_mapping_error(dev, preempted_drain.h));
	const u64 seq = ktest_log::seq_now();
	preempted_drain.real = iommu->flush.flush_iotlb;
	WRITE_ONCE(preempted_drain.armed, true);
	WRITE_ONCE(iommu->flush.flush_iotlb, wake_unmapper_in_drain);
	/* Queued on this processor; its timer drains it. */
	dma_unmap_single(dev, h, SZ_4K, DMA_TO_DEVICE);
	migrate_enable();

	const bool done = wait_for_completion_timeout(&preempted_drain.done, 5 * HZ) != 0;
	WRITE_ONCE(preempted_drain.armed, false);
	if (!done) { /* no drain came: the unmapper still waits for its wake-up */
		wake_up_process(preempted_drain.unmapper);
		wait_for_completion(&preempted_drain.done);
	}
	msleep(40);
	WRITE_ONCE(iommu->flush.flush_iotlb, preempted_drain.real);
	KTEST_EXPECT(t, done);
	KTEST_EXPECT_EQ(t, preempted_drain.drain_cpu, cpu);
	static char text[8192], dict[256];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, !strstr(text, "scheduling while atomic"));
	kfree(buf);
	edu_put(e);
}

void deferred_unmaps_race_on_every_cpu(struct ktest *t)
{
	if (!intel_iommu_enabled || intel_iommu_strict)
		KTEST_SKIP(t, "no VT-d unit in use with deferred flushing");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	/* Two per processor: one may be preempted while holding a queue lock. */
	constexpr int MAX_WORKERS = 16;
	UnmapWorker w[MAX_WORKERS] = {};
	struct task_struct *k[MAX_WORKERS] = {};
	const u64 seq = ktest_log::seq_now();
	int n = 0, cpu;
	for (int round = 0; round < 2; round++) {
		for_each_online_cpu (cpu) {
			if (n == MAX_WORKERS)
				break;
			w[n].dev = &e.pdev->dev;
			w[n].buf = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
			KTEST_ASSERT(t, w[n].buf);
			init_completion(&w[n].done);
			k[n] = kthread_create_on_cpu(unmap_on_this_cpu, &w[n], cpu, "kt_unmap/%u");
			KTEST_ASSERT(t, !IS_ERR(k[n]));
			n++;
		}
	}
	for (int i = 0; i < n; i++)
		wake_up_process(k[i]);
	for (int i = 0; i < n; i++) {
		wait_for_completion(&w[i].done);
		KTEST_EXPECT_EQ(t, w[i].failed, 0);
		kfree(w[i].buf);
	}
	static char text[8192], dict[256];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, !strstr(text, "scheduling while atomic"));
	/* Still a working translation afterwards. */
	translated_round_trip(t, e);
	edu_put(e);
}

void remapping_stays_off_without_the_option(struct ktest *t)
{
	if (intel_iommu_enabled)
		KTEST_SKIP(t, "VT-d in use");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device");
	}
	KTEST_EXPECT_EQ(t, dmar_disabled, 1);
	KTEST_EXPECT(t, g_iommus == nullptr);
	struct dmar_drhd_unit *drhd;
	rcu_read_lock();
	for_each_drhd_unit (drhd)
		if (drhd->iommu)
			KTEST_EXPECT_EQ(t, readl(static_cast<char *>(drhd->iommu->reg) + DMAR_GSTS_REG) & DMA_GSTS_TES, 0);
	rcu_read_unlock();

	struct device *dev = &e.pdev->dev;
	char *out = static_cast<char *>(kmalloc(SZ_4K, GFP_KERNEL));
	char *in = static_cast<char *>(kzalloc(SZ_4K, GFP_KERNEL));
	KTEST_ASSERT(t, out && in);
	fill(out, SZ_4K, 0x5a);
	const dma_addr_t to_dev = dma_map_single(dev, out, SZ_4K, DMA_TO_DEVICE);
	const dma_addr_t from_dev = dma_map_single(dev, in, SZ_4K, DMA_FROM_DEVICE);
	KTEST_ASSERT(t, !dma_mapping_error(dev, to_dev) && !dma_mapping_error(dev, from_dev));
	/* Within the device's reach the address is the physical one (beyond it, a bounce buffer's). */
	if (__pa(out) + SZ_4K - 1 <= DMA_BIT_MASK(28))
		KTEST_EXPECT_EQ(t, to_dev, __pa(out));
	KTEST_EXPECT(t, edu_dma(e, to_dev, EDU_BUFFER, XFER, 0));
	KTEST_EXPECT(t, edu_dma(e, EDU_BUFFER, from_dev, XFER, EDU_CMD_TO_RAM));
	dma_unmap_single(dev, from_dev, SZ_4K, DMA_FROM_DEVICE);
	dma_unmap_single(dev, to_dev, SZ_4K, DMA_TO_DEVICE);
	KTEST_EXPECT(t, same(in, XFER, 0x5a));
	kfree(out);
	kfree(in);
	edu_put(e);
}

} // namespace

KTEST_SUITE(intel_iommu, KTEST_CASE(identity_domain_passes_addresses_through),
	    KTEST_CASE(identity_domain_is_left_once_by_racing_mappings),
	    KTEST_CASE(mapped_buffers_carry_data_both_ways),
	    KTEST_CASE(unmapped_dma_is_blocked_and_reported), KTEST_CASE(unmanaged_domain_translates_what_it_maps),
	    KTEST_CASE(narrower_domain_is_walked_from_its_own_top),
	    KTEST_CASE(wider_domain_in_use_is_not_cut_down),
	    KTEST_CASE(page_tables_follow_a_model), KTEST_CASE(translation_survives_suspend_and_resume),
	    KTEST_CASE(groups_and_unit_attributes_in_sysfs), KTEST_CASE(table_walks_end_skip_and_fail),
	    KTEST_CASE(crashed_kernel_tables_are_copied), KTEST_CASE(virtual_function_uses_its_physical_functions_unit),
	    KTEST_CASE(queue_rejects_a_bad_descriptor_and_goes_on),
	    KTEST_CASE(device_iotlb_follows_ats), KTEST_CASE(memory_hotplug_follows_the_identity_domain),
	    KTEST_CASE(clearing_a_range_skips_only_missing_spans), KTEST_CASE(register_page_flush_names_its_page),
	    KTEST_CASE(range_invalidation_covers_the_range),
	    KTEST_CASE(superpage_over_a_kept_table_invalidates_first), KTEST_CASE(unit_without_queue_uses_register_invalidation),
	    KTEST_CASE(fault_handler_without_pending_fault_leaves_status),
	    KTEST_CASE(fault_records_are_decoded_cleared_and_rate_limited),
	    KTEST_CASE(extended_mode_and_pasid_follow_the_unit), KTEST_CASE(unit_comes_back_after_removal),
	    KTEST_CASE(removed_unit_keeps_no_alias_records),
	    KTEST_CASE(streaming_mappings_take_aligned_regions),
	    KTEST_CASE(mapping_access_follows_the_direction), KTEST_CASE(unmaps_invalidate_at_once_or_after_the_timer),
	    KTEST_CASE(mappings_without_iova_room_fail), KTEST_CASE(unmap_waits_for_a_preempted_drain), KTEST_CASE(deferred_unmaps_race_on_every_cpu), KTEST_CASE(remapping_stays_off_without_the_option));

KTEST_SUITE(intel_iommu_rmrr, KTEST_CASE(bad_reserved_region_keeps_the_domain));
