/*
 * Shared virtual memory on VT-d: a PASID-capable device walks a process's
 * own page tables. Per unit: the PASID table (one entry per PASID, pointing
 * at a top-level page table), the optional PASID-state table for deferred
 * invalidation, the PASID allocator, and the page-request queue whose
 * interrupt thread faults pages in on the process's behalf and answers the
 * device. A binding follows its address space through an MMU notifier so
 * that the unit's and the devices' caches never hold a stale translation.
 */
#include <varno/intel-iommu.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/idr.h>
#include <varno/interrupt.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/hw_irq.h>
#include <asm/io.h>

namespace {

/* Queued-invalidation descriptors of the extended (PASID) kind. */
constexpr u64 QI_PC_TYPE = 0x7;
constexpr u64 QI_EIOTLB_TYPE = 0x6;
constexpr u64 QI_DEIOTLB_TYPE = 0x8;
constexpr u64 QI_PGRP_RESP_TYPE = 0x9;
constexpr u64 QI_PSTRM_RESP_TYPE = 0xa;

constexpr u64 QI_PC_PASID_SEL = 1;
constexpr u64 QI_EIOTLB_GRAN_ALL = 0;	 /* every entry of the PASID, global ones too */
constexpr u64 QI_EIOTLB_GRAN_NONG = 2;	 /* the PASID's non-global entries */
constexpr u64 QI_EIOTLB_GRAN_PAGES = 3; /* page-selective within the PASID */

constexpr u64 QI_DEV_EIOTLB_SIZE = 1ULL << 11;
constexpr u64 QI_DEV_EIOTLB_ALL = 0x7ffffffffffff000ULL;

/* Fault results that mean the page could not be made present (0x873). */
constexpr unsigned int SVM_FAULT_ERROR = VM_FAULT_ERROR;

DEFINE_MUTEX(pasid_mutex);

u64 qi_pc_desc(u16 did, int pasid)
{
	return QI_PC_TYPE | QI_PC_PASID_SEL << 4 | static_cast<u64>(did) << 16 |
	       static_cast<u64>(static_cast<u32>(pasid)) << 32;
}

u64 qi_eiotlb_desc(u16 did, int pasid, u64 gran)
{
	return QI_EIOTLB_TYPE | gran << 4 | static_cast<u64>(did) << 16 |
	       static_cast<u64>(static_cast<u32>(pasid)) << 32;
}

void submit(struct intel_iommu *iommu, u64 low, u64 high)
{
	struct qi_desc desc;
	desc.low = low;
	desc.high = high;
	qi_submit_sync(&desc, iommu);
}

void flush_pasid_cache(struct intel_iommu *iommu, u16 did, int pasid)
{
	submit(iommu, qi_pc_desc(did, pasid), 0);
}

unsigned int order_base_2_pages(unsigned long pages)
{
	unsigned int order = 0;
	while ((1UL << order) < pages)
		order++;
	return order;
}

/* The table size in pages: the smallest power of two that holds pasid_max entries. */
unsigned int pasid_table_order(struct intel_iommu *iommu)
{
	const unsigned long bytes = static_cast<unsigned long>(iommu->pasid_max) * sizeof(struct pasid_entry);
	return order_base_2_pages((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
}

} // namespace

extern "C" {

/*
 * Flushes pages of a binding from one device's view: the unit's extended
 * IOTLB for the PASID and, when the device caches translations itself, its
 * device IOTLB. pages == ~0UL means the whole address space.
 */
void intel_flush_svm_range_dev(struct intel_svm *svm, struct intel_svm_dev *sdev, unsigned long address,
			       unsigned long pages, int ih, int gl)
{
	struct intel_iommu *iommu = svm->iommu;
	if (pages == ~0UL) {
		submit(iommu, qi_eiotlb_desc(sdev->did, svm->pasid, gl ? QI_EIOTLB_GRAN_ALL : QI_EIOTLB_GRAN_NONG), 0);
	} else {
		const unsigned int am = order_base_2_pages(pages);
		const u64 high = (static_cast<u64>(address) & VTD_PAGE_MASK) | static_cast<u64>(gl ? 1 : 0) << 7 |
				 static_cast<u64>(ih ? 1 : 0) << 6 | am;
		submit(iommu, qi_eiotlb_desc(sdev->did, svm->pasid, QI_EIOTLB_GRAN_PAGES), high);
	}

	if (!sdev->dev_iotlb)
		return;
	u64 high;
	if (pages == ~0UL) {
		high = QI_DEV_EIOTLB_ALL | QI_DEV_EIOTLB_SIZE;
	} else if (pages > 1) {
		/* The lowest clear bit above bit 11 tells the size of the naturally aligned range. */
		const u64 last = static_cast<u64>(address) + ((pages - 1) << VTD_PAGE_SHIFT);
		const u64 x = static_cast<u64>(address) ^ last;
		const u64 m = x ? 1ULL << (63 - __builtin_clzll(x)) : 0;
		high = (((static_cast<u64>(address) & ~m) | (m - 1)) & VTD_PAGE_MASK) | QI_DEV_EIOTLB_SIZE;
	} else {
		high = static_cast<u64>(address) & VTD_PAGE_MASK;
	}
	const u64 low = QI_DEIOTLB_TYPE | (static_cast<u64>(sdev->qdep) & 0x1f) << 4 |
			static_cast<u64>(sdev->sid) << 16 | static_cast<u64>(static_cast<u32>(svm->pasid)) << 32;
	submit(iommu, low, high);
}

/* The same for every device of a binding, or a deferred flush when the unit offers one. */
void intel_flush_svm_range(struct intel_svm *svm, unsigned long address, unsigned long pages, int ih, int gl)
{
	struct intel_iommu *iommu = svm->iommu;
	if (iommu->pasid_state_table) {
		u64 *state = &iommu->pasid_state_table[svm->pasid].val;
		u64 expected = 0;
		/* The unit flushes the PASID itself before its next use. */
		if (__atomic_compare_exchange_n(state, &expected, PASID_STATE_DEFER, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return;
	}
	rcu_read_lock();
	struct intel_svm_dev *sdev;
	list_for_each_entry_rcu (sdev, &svm->devs, list)
		intel_flush_svm_range_dev(svm, sdev, address, pages, ih, gl);
	rcu_read_unlock();
}

} // extern "C"

namespace {

void intel_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long address, pte_t)
{
	struct intel_svm *svm = container_of(mn, struct intel_svm, notifier);
	intel_flush_svm_range(svm, address, 1, 1, 0);
}

void intel_invalidate_page(struct mmu_notifier *mn, struct mm_struct *, unsigned long address)
{
	struct intel_svm *svm = container_of(mn, struct intel_svm, notifier);
	intel_flush_svm_range(svm, address, 1, 1, 0);
}

void intel_invalidate_range(struct mmu_notifier *mn, struct mm_struct *, unsigned long start, unsigned long end)
{
	struct intel_svm *svm = container_of(mn, struct intel_svm, notifier);
	intel_flush_svm_range(svm, start, (end - start + PAGE_SIZE - 1) / PAGE_SIZE, 0, 0);
}

void intel_flush_pasid_dev(struct intel_svm *svm, struct intel_svm_dev *sdev, int pasid)
{
	flush_pasid_cache(svm->iommu, sdev->did, pasid);
}

/* The address space goes away: the PASID stops translating; the binding stays until unbound. */
void intel_mm_release(struct mmu_notifier *mn, struct mm_struct *)
{
	struct intel_svm *svm = container_of(mn, struct intel_svm, notifier);
	WRITE_ONCE(svm->iommu->pasid_table[svm->pasid].val, 0ULL);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	rcu_read_lock();
	struct intel_svm_dev *sdev;
	list_for_each_entry_rcu (sdev, &svm->devs, list) {
		intel_flush_pasid_dev(svm, sdev, svm->pasid);
		intel_flush_svm_range_dev(svm, sdev, 0, ~0UL, 0, !svm->mm);
	}
	rcu_read_unlock();
}

} // namespace

extern "C" {

const struct mmu_notifier_ops intel_mmuops = {
	.release = intel_mm_release,
	.change_pte = intel_change_pte,
	.invalidate_page = intel_invalidate_page,
	.invalidate_range = intel_invalidate_range,
};

int intel_svm_alloc_pasid_tables(struct intel_iommu *iommu)
{
	iommu->pasid_max = 2U << ecap_pss(iommu->ecap);
	if (iommu->pasid_max > PASID_MAX_LIMIT)
		iommu->pasid_max = PASID_MAX_LIMIT;
	const unsigned int order = pasid_table_order(iommu);

	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
	if (!pages) {
		pr_warn("IOMMU: %s: Failed to allocate PASID table\n", iommu->name);
		return -ENOMEM;
	}
	iommu->pasid_table = static_cast<struct pasid_entry *>(page_address(pages));
	pr_info("%s: Allocated order %d PASID table.\n", iommu->name, order);

	if (ecap_dis(iommu->ecap)) {
		pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
		if (pages)
			iommu->pasid_state_table = static_cast<struct pasid_state_entry *>(page_address(pages));
		else
			pr_warn("IOMMU: %s: Failed to allocate PASID state table\n", iommu->name);
	}
	idr_init(&iommu->pasid_idr);
	return 0;
}

int intel_svm_free_pasid_tables(struct intel_iommu *iommu)
{
	const unsigned int order = pasid_table_order(iommu);
	if (iommu->pasid_table) {
		free_pages(reinterpret_cast<unsigned long>(iommu->pasid_table), order);
		iommu->pasid_table = nullptr;
	}
	if (iommu->pasid_state_table) {
		free_pages(reinterpret_cast<unsigned long>(iommu->pasid_state_table), order);
		iommu->pasid_state_table = nullptr;
	}
	idr_destroy(&iommu->pasid_idr);
	return 0;
}

int intel_svm_enable_prq(struct intel_iommu *iommu)
{
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, PRQ_ORDER);
	if (!pages) {
		pr_warn("IOMMU: %s: Failed to allocate page request queue\n", iommu->name);
		return -ENOMEM;
	}
	iommu->prq = static_cast<struct page_req_dsc *>(page_address(pages));

	const int irq = dmar_alloc_hwirq(DMAR_UNITS_SUPPORTED + iommu->seq_id, iommu->node, iommu);
	if (irq <= 0) {
		pr_err("IOMMU: %s: Failed to create IRQ vector for page request queue\n", iommu->name);
		free_pages(reinterpret_cast<unsigned long>(iommu->prq), PRQ_ORDER);
		iommu->prq = nullptr;
		return -EINVAL;
	}
	iommu->pr_irq = static_cast<unsigned int>(irq);

	snprintf(reinterpret_cast<char *>(iommu->prq_name), sizeof(iommu->prq_name), "dmar%d-prq", iommu->seq_id);
	const int ret = request_threaded_irq(iommu->pr_irq, nullptr, prq_event_thread, IRQ_REQ_ONESHOT,
					     reinterpret_cast<const char *>(iommu->prq_name), iommu);
	if (ret) {
		pr_err("IOMMU: %s: Failed to request IRQ for page request queue\n", iommu->name);
		dmar_free_hwirq(irq);
		iommu->pr_irq = 0;
		free_pages(reinterpret_cast<unsigned long>(iommu->prq), PRQ_ORDER);
		iommu->prq = nullptr;
		return ret;
	}
	char *reg = static_cast<char *>(iommu->reg);
	dmar_writeq(reg + DMAR_PQH_REG, 0ULL);
	dmar_writeq(reg + DMAR_PQT_REG, 0ULL);
	dmar_writeq(reg + DMAR_PQA_REG, __pa(iommu->prq) | PRQ_ORDER);
	return 0;
}

int intel_svm_finish_prq(struct intel_iommu *iommu)
{
	char *reg = static_cast<char *>(iommu->reg);
	dmar_writeq(reg + DMAR_PQH_REG, 0ULL);
	dmar_writeq(reg + DMAR_PQT_REG, 0ULL);
	dmar_writeq(reg + DMAR_PQA_REG, 0ULL);

	if (iommu->pr_irq) {
		free_irq(iommu->pr_irq, iommu);
		dmar_free_hwirq(static_cast<int>(iommu->pr_irq));
		iommu->pr_irq = 0;
	}
	if (iommu->prq) {
		free_pages(reinterpret_cast<unsigned long>(iommu->prq), PRQ_ORDER);
		iommu->prq = nullptr;
	}
	return 0;
}

int intel_svm_bind_mm(struct device *dev, int *pasid, int flags, const struct svm_dev_ops *ops)
{
	/* Without a unit that offers PASIDs the lookup has said why. */
	struct intel_iommu *iommu = intel_svm_device_to_iommu(dev);
	if (!iommu)
		return -EINVAL;

	int pasid_max;
	if (dev_is_pci(dev)) {
		pasid_max = pci_max_pasids(to_pci_dev(dev));
		if (pasid_max < 0)
			return -EINVAL;
	} else {
		pasid_max = 1 << 20;
	}

	struct mm_struct *mm = nullptr;
	if (flags & SVM_FLAG_SUPERVISOR_MODE) {
		if (!ecap_srs(iommu->ecap))
			return -EINVAL;
	} else if (pasid) {
		mm = get_task_mm(current);
		BUG_ON(!mm);
	}

	struct intel_svm *svm = nullptr;
	struct intel_svm_dev *sdev = nullptr;
	int ret = 0;
	mutex_lock(&pasid_mutex);
	if (pasid && !(flags & SVM_FLAG_PRIVATE_PASID)) {
		struct intel_svm *t;
		int i;
		idr_for_each_entry (&iommu->pasid_idr, t, i) {
			if (t->mm != mm || (t->flags & SVM_FLAG_PRIVATE_PASID))
				continue;
			svm = t;
			if (svm->pasid >= pasid_max) {
				dev_warn(dev, "Limited PASID width. Cannot use existing PASID %d\n", svm->pasid);
				ret = -ENOSPC;
				goto out;
			}
			list_for_each_entry (sdev, &svm->devs, list) {
				if (dev == sdev->dev) {
					if (sdev->ops != ops) {
						ret = -EBUSY;
						goto out;
					}
					sdev->users++;
					goto success;
				}
			}
			break;
		}
	}

	sdev = static_cast<struct intel_svm_dev *>(kzalloc(sizeof(*sdev), GFP_KERNEL));
	if (!sdev) {
		ret = -ENOMEM;
		goto out;
	}
	sdev->dev = dev;
	ret = intel_iommu_enable_pasid(iommu, sdev);
	if (ret || !pasid) {
		/* Only a check that the device can be bound, or it cannot. */
		kfree(sdev);
		goto out;
	}
	sdev->users = 1;
	sdev->ops = ops;
	INIT_LIST_HEAD(&sdev->list);

	if (!svm) {
		svm = static_cast<struct intel_svm *>(kzalloc(sizeof(*svm), GFP_KERNEL));
		if (!svm) {
			ret = -ENOMEM;
			kfree(sdev);
			goto out;
		}
		svm->iommu = iommu;
		if (pasid_max > static_cast<int>(iommu->pasid_max))
			pasid_max = static_cast<int>(iommu->pasid_max);

		/* In caching mode PASID 0 tags the flushes of a virtualised unit. */
		ret = idr_alloc(&iommu->pasid_idr, svm, cap_caching_mode(iommu->cap) ? 1 : 0, pasid_max - 1,
				GFP_KERNEL);
		if (ret < 0) {
			kfree(svm);
			kfree(sdev);
			goto out;
		}
		svm->pasid = ret;
		svm->notifier.ops = &intel_mmuops;
		svm->mm = mm;
		svm->flags = flags;
		INIT_LIST_HEAD(&svm->devs);
		ret = -ENOMEM;
		if (mm) {
			ret = mmu_notifier_register(&svm->notifier, mm);
			if (ret) {
				idr_remove(&iommu->pasid_idr, svm->pasid);
				kfree(svm);
				kfree(sdev);
				goto out;
			}
			iommu->pasid_table[svm->pasid].val = static_cast<u64>(__pa(mm->pgd)) | PASID_ENTRY_P;
		} else {
			iommu->pasid_table[svm->pasid].val =
				static_cast<u64>(__pa(init_mm.pgd)) | PASID_ENTRY_P | PASID_ENTRY_SRE;
		}
		__atomic_thread_fence(__ATOMIC_RELEASE);
		/* A virtualised unit learns of the new entry through a flush of PASID 0. */
		if (cap_caching_mode(iommu->cap))
			flush_pasid_cache(iommu, sdev->did, 0);
	}
	list_add_rcu(&sdev->list, &svm->devs);

success:
	*pasid = svm->pasid;
	ret = 0;
out:
	mutex_unlock(&pasid_mutex);
	if (mm)
		mmput(mm);
	return ret;
}
EXPORT_SYMBOL_GPL(intel_svm_bind_mm);

int intel_svm_unbind_mm(struct device *dev, int pasid)
{
	int ret = -EINVAL;
	mutex_lock(&pasid_mutex);
	struct intel_iommu *iommu = intel_svm_device_to_iommu(dev);
	if (!iommu || !iommu->pasid_table)
		goto out;

	{
		auto *svm = static_cast<struct intel_svm *>(idr_find(&iommu->pasid_idr, pasid));
		if (!svm)
			goto out;

		struct intel_svm_dev *sdev;
		list_for_each_entry (sdev, &svm->devs, list) {
			if (dev != sdev->dev)
				continue;
			ret = 0;
			if (--sdev->users)
				break;
			list_del_rcu(&sdev->list);
			/* The caller has no page request outstanding for this PASID. */
			intel_flush_pasid_dev(svm, sdev, svm->pasid);
			intel_flush_svm_range_dev(svm, sdev, 0, ~0UL, 0, !svm->mm);
			kfree_rcu(sdev, rcu);

			if (list_empty(&svm->devs)) {
				idr_remove(&iommu->pasid_idr, svm->pasid);
				if (svm->mm)
					mmu_notifier_unregister(&svm->notifier, svm->mm);
				/* Whoever still holds a pointer to it reads poison. */
				memset(svm, 0x6b, sizeof(*svm));
				kfree(svm);
			}
			break;
		}
	}
out:
	mutex_unlock(&pasid_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(intel_svm_unbind_mm);

} // extern "C"

namespace {

/* Whether a page request's accesses are all allowed by the area. */
bool access_error(struct vm_area_struct *vma, struct page_req_dsc *req)
{
	unsigned long requested = 0;
	if (req->exe_req)
		requested |= VM_EXEC;
	if (req->rd_req)
		requested |= VM_READ;
	if (req->wr_req)
		requested |= VM_WRITE;
	return (requested & ~vma->vm_flags) != 0;
}

} // namespace

extern "C" {

irqreturn_t prq_event_thread(int, void *d)
{
	auto *iommu = static_cast<struct intel_iommu *>(d);
	char *reg = static_cast<char *>(iommu->reg);
	int handled = 0;

	/* Cleared before reading, so that a request arriving meanwhile raises a new interrupt. */
	writel(DMA_PRS_PPR, reg + DMAR_PRS_REG);

	const u64 tail = dmar_readq(reg + DMAR_PQT_REG) & PRQ_RING_MASK;
	u64 head = dmar_readq(reg + DMAR_PQH_REG) & PRQ_RING_MASK;
	while (head != tail) {
		struct page_req_dsc *req = &iommu->prq[head / sizeof(*req)];
		const u64 *words = reinterpret_cast<const u64 *>(req);
		int result = QI_RESP_FAILURE;
		const u64 address = static_cast<u64>(req->addr) << VTD_PAGE_SHIFT;
		struct intel_svm *svm = nullptr;
		handled = 1;

		if (!req->pasid_present) {
			pr_err("%s: Page request without PASID: %08llx %08llx\n", iommu->name,
			       (unsigned long long)words[0], (unsigned long long)words[1]);
			goto answer;
		}

		rcu_read_lock();
		svm = static_cast<struct intel_svm *>(idr_find(&iommu->pasid_idr, static_cast<int>(req->pasid)));
		rcu_read_unlock();
		if (!svm) {
			pr_err("%s: Page request for invalid PASID %d: %08llx %08llx\n", iommu->name,
			       static_cast<int>(req->pasid), (unsigned long long)words[0],
			       (unsigned long long)words[1]);
			goto answer;
		}

		result = QI_RESP_INVALID;
		/* Requests of the kernel's own address space are not served. */
		if (svm->mm && mmget_not_zero(svm->mm)) {
			struct mm_struct *mm = svm->mm;
			down_read(&mm->mmap_sem);
			struct vm_area_struct *vma = find_extend_vma(mm, address);
			if (vma && address >= vma->vm_start && !access_error(vma, req)) {
				const unsigned int ret =
					handle_mm_fault(vma, address, req->wr_req ? FAULT_FLAG_WRITE : 0);
				if (!(ret & SVM_FAULT_ERROR))
					result = QI_RESP_SUCCESS;
			}
			up_read(&mm->mmap_sem);
			mmput(mm);
		}

		{
			const u16 sid = static_cast<u16>(req->bus << 8 | req->devfn);
			struct intel_svm_dev *sdev = nullptr, *s;
			rcu_read_lock();
			list_for_each_entry_rcu (s, &svm->devs, list) {
				if (s->sid == sid) {
					sdev = s;
					break;
				}
			}
			/* A device unbound with requests outstanding. */
			WARN_ON(!sdev);
			if (sdev && sdev->ops && sdev->ops->fault_cb) {
				const int rwxp = req->rd_req << 3 | req->wr_req << 2 | req->exe_req << 1 | req->priv_req;
				sdev->ops->fault_cb(sdev->dev, static_cast<int>(req->pasid), req->addr, req->priv_data,
						    rwxp, result);
			}
			rcu_read_unlock();
		}

answer:
		if (req->lpig) {
			const u64 low = QI_PGRP_RESP_TYPE | static_cast<u64>(req->pasid_present) << 4 |
					static_cast<u64>(req->bus << 8 | req->devfn) << 16 |
					static_cast<u64>(req->pasid) << 32;
			const u64 high = static_cast<u64>(result) | static_cast<u64>(req->priv_data) << 32 |
					 static_cast<u64>(req->prg_index) << 55;
			submit(iommu, low, high);
		} else if (req->srr) {
			const u64 low = QI_PSTRM_RESP_TYPE | static_cast<u64>(req->pasid) << 4 |
					static_cast<u64>(req->bus) << 24 | static_cast<u64>(req->priv_data) << 32 |
					static_cast<u64>(req->prg_index) << 55;
			const u64 high = static_cast<u64>(result) | static_cast<u64>(req->devfn) << 4 |
					 (address & VTD_PAGE_MASK);
			submit(iommu, low, high);
		}
		head = (head + sizeof(*req)) & PRQ_RING_MASK;
	}
	dmar_writeq(reg + DMAR_PQH_REG, tail);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

} // extern "C"
