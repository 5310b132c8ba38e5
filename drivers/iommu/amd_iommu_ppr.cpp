/*
 * The AMD IOMMU's peripheral page requests and guest-interrupt notices: the
 * PPR log, whose page-fault requests go to the notifier chain the IOMMUv2
 * driver registers on, and the GA log, whose notices of an interrupt for a
 * guest not running go to the one hypervisor callback. Both are drained only
 * by the IOMMU's interrupt thread.
 */
#define pr_fmt(fmt) "AMD-Vi: " fmt

#include <varno/types.h>
#include <varno/amd-iommu.h>
#include <varno/compiler.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/string.h>
#include <asm/io.h>

namespace {

ATOMIC_NOTIFIER_HEAD(ppr_notifier);

/* Written once by the hypervisor's set-up, read by the interrupt thread. */
int (*iommu_ga_log_notifier)(u32);

/* How long an entry the IOMMU has announced may take to get its type written. */
constexpr int LOOP_TIMEOUT = 100000;

void iommu_handle_ppr_entry(struct amd_iommu *, const u64 *raw)
{
	if (PPR_REQ_TYPE(raw[0]) != PPR_REQ_FAULT) {
		pr_err_ratelimited("Unknown PPR request received\n");
		return;
	}
	struct amd_iommu_fault fault;
	fault.address = raw[1];
	fault.pasid = static_cast<u32>(PPR_PASID(raw[0]));
	fault.device_id = static_cast<u16>(PPR_DEVID(raw[0]));
	fault.tag = static_cast<u16>(PPR_TAG(raw[0]));
	fault.flags = static_cast<u16>(PPR_FLAGS(raw[0]));
	atomic_notifier_call_chain(&ppr_notifier, 0, &fault);
}

} // namespace

extern "C" {

void iommu_poll_ppr_log(struct amd_iommu *iommu)
{
	if (!iommu->ppr_log)
		return;

	u32 head = readl(iommu->mmio_base + MMIO_PPR_HEAD_OFFSET);
	u32 tail = readl(iommu->mmio_base + MMIO_PPR_TAIL_OFFSET);
	while (head != tail) {
		volatile u64 *raw = reinterpret_cast<volatile u64 *>(iommu->ppr_log + head);

		/*
		 * The interrupt may come before the entry is in memory. An entry
		 * that never gets its type is consumed as it is, an unknown request.
		 */
		for (int i = 0; i < LOOP_TIMEOUT && PPR_REQ_TYPE(raw[0]) == 0; ++i)
			udelay(1);

		u64 entry[2] = { raw[0], raw[1] };
		/* Free the slot before handling: the IOMMU may reuse it meanwhile. */
		raw[0] = 0;
		raw[1] = 0;
		head = (head + PPR_ENTRY_SIZE) % PPR_LOG_SIZE;
		writel(head, iommu->mmio_base + MMIO_PPR_HEAD_OFFSET);

		iommu_handle_ppr_entry(iommu, entry);

		head = readl(iommu->mmio_base + MMIO_PPR_HEAD_OFFSET);
		tail = readl(iommu->mmio_base + MMIO_PPR_TAIL_OFFSET);
	}
}

void iommu_poll_ga_log(struct amd_iommu *iommu)
{
	if (!iommu->ga_log)
		return;

	u32 head = readl(iommu->mmio_base + MMIO_GA_HEAD_OFFSET);
	const u32 tail = readl(iommu->mmio_base + MMIO_GA_TAIL_OFFSET);
	while (head != tail) {
		const u64 log_entry = *reinterpret_cast<volatile u64 *>(iommu->ga_log + head);
		head = (head + GA_ENTRY_SIZE) % GA_LOG_SIZE;
		writel(head, iommu->mmio_base + MMIO_GA_HEAD_OFFSET);

		if (GA_REQ_TYPE(log_entry) != GA_GUEST_NR || !iommu_ga_log_notifier)
			continue;
		pr_debug("%s: devid=%#x, ga_tag=%#x\n", __func__, static_cast<unsigned int>(GA_DEVID(log_entry)),
			 GA_TAG(log_entry));
		if (iommu_ga_log_notifier(GA_TAG(log_entry)) != 0)
			pr_err("GA log notifier failed.\n");
	}
}

int amd_iommu_register_ppr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&ppr_notifier, nb);
}
EXPORT_SYMBOL(amd_iommu_register_ppr_notifier);

int amd_iommu_unregister_ppr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&ppr_notifier, nb);
}
EXPORT_SYMBOL(amd_iommu_unregister_ppr_notifier);

int amd_iommu_register_ga_log_notifier(int (*notifier)(u32))
{
	iommu_ga_log_notifier = notifier;
	return 0;
}
EXPORT_SYMBOL(amd_iommu_register_ga_log_notifier);

} // extern "C"
