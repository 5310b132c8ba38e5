/*
 * AMD IOMMUv2: a PCI device with PASID, PRI and ATS works in process
 * address spaces. Each bound PASID points the device's GCR3 entry at the
 * process's page tables; a page the device finds missing comes back as a
 * peripheral page request, which is faulted in on the process's behalf in
 * a work queue and answered once per PRI tag group.
 */
#define pr_fmt(fmt) "AMD-Vi: " fmt

#include <varno/amd-iommu.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/iommu.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/mmu_notifier.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

namespace {

constexpr int MAX_DEVICES = 0x10000;
constexpr int PRI_QUEUE_SIZE = 512;
constexpr u32 PASID_MASK = 0x0000ffff;

/* Answers to the IOMMU. */
constexpr int PPR_SUCCESS = 0x0, PPR_INVALID = 0x1, PPR_FAILURE = 0xf;
/* What a page request asks for. */
constexpr u16 PPR_FAULT_EXEC = 1 << 1, PPR_FAULT_READ = 1 << 2, PPR_FAULT_WRITE = 1 << 5, PPR_FAULT_USER = 1 << 6;

} // namespace

struct pri_queue {
	atomic_t inflight;
	bool finish;
	int status;
};

struct device_state;

struct pasid_state {
	struct list_head list;
	atomic_t count;
	unsigned mmu_notifier_count;
	struct mm_struct *mm;
	struct mmu_notifier mn;
	struct pri_queue pri[PRI_QUEUE_SIZE];
	struct device_state *device_state;
	int pasid;
	bool invalid; /* faults are refused while set */
	spinlock_t lock;
	wait_queue_head_t wq;
};

struct device_state {
	struct list_head list;
	u16 devid;
	atomic_t count;
	struct pci_dev *pdev;
	struct pasid_state **states;
	struct iommu_domain *domain;
	int pasid_levels;
	int max_pasids;
	amd_iommu_invalid_ppr_cb inv_ppr_cb;
	amd_iommu_invalidate_ctx inv_ctx_cb;
	spinlock_t lock;
	wait_queue_head_t wq;
};

struct fault {
	struct work_struct work;
	struct device_state *dev_state;
	struct pasid_state *state;
	struct mm_struct *mm;
	u64 address;
	u16 devid;
	u16 pasid;
	u16 tag;
	u16 finish;
	u16 flags;
};

extern "C" {

LIST_HEAD(state_list);
DEFINE_SPINLOCK(state_lock);
struct workqueue_struct *iommu_wq;

}

namespace {

u16 device_id(struct pci_dev *pdev)
{
	return static_cast<u16>((pdev->bus->number << 8) | pdev->devfn);
}

struct device_state *__get_device_state(u16 devid)
{
	struct device_state *dev_state;

	list_for_each_entry (dev_state, &state_list, list)
		if (dev_state->devid == devid)
			return dev_state;
	return nullptr;
}

struct device_state *get_device_state(u16 devid)
{
	unsigned long flags;
	spin_lock_irqsave(&state_lock, flags);
	struct device_state *dev_state = __get_device_state(devid);
	if (dev_state)
		atomic_inc(&dev_state->count);
	spin_unlock_irqrestore(&state_lock, flags);
	return dev_state;
}

void put_device_state(struct device_state *dev_state)
{
	if (atomic_dec_and_test(&dev_state->count))
		wake_up(&dev_state->wq);
}

/* The slot of a PASID in the device's table, creating the table pages on the way when asked. */
struct pasid_state **__get_pasid_state_ptr(struct device_state *dev_state, int pasid, bool alloc)
{
	struct pasid_state **root = dev_state->states;

	for (int level = dev_state->pasid_levels;; level--) {
		const int index = (pasid >> (9 * level)) & 0x1ff;
		struct pasid_state **ptr = &root[index];
		if (level == 0)
			return ptr;
		if (!*ptr && alloc)
			*ptr = reinterpret_cast<struct pasid_state *>(get_zeroed_page(GFP_ATOMIC));
		if (!*ptr)
			return nullptr;
		root = reinterpret_cast<struct pasid_state **>(*ptr);
	}
}

int set_pasid_state(struct device_state *dev_state, struct pasid_state *pasid_state, int pasid)
{
	unsigned long flags;
	spin_lock_irqsave(&dev_state->lock, flags);
	struct pasid_state **ptr = __get_pasid_state_ptr(dev_state, pasid, true);
	int ret = -ENOMEM;
	if (ptr && !*ptr) {
		*ptr = pasid_state;
		ret = 0;
	}
	spin_unlock_irqrestore(&dev_state->lock, flags);
	return ret;
}

void clear_pasid_state(struct device_state *dev_state, int pasid)
{
	unsigned long flags;
	spin_lock_irqsave(&dev_state->lock, flags);
	struct pasid_state **ptr = __get_pasid_state_ptr(dev_state, pasid, true);
	if (ptr)
		*ptr = nullptr;
	spin_unlock_irqrestore(&dev_state->lock, flags);
}

struct pasid_state *get_pasid_state(struct device_state *dev_state, int pasid)
{
	/* A page request names any PASID: one beyond the table would be cut to another's slot. */
	if (pasid < 0 || pasid >= dev_state->max_pasids)
		return nullptr;
	unsigned long flags;
	spin_lock_irqsave(&dev_state->lock, flags);
	struct pasid_state **ptr = __get_pasid_state_ptr(dev_state, pasid, false);
	struct pasid_state *ret = ptr ? *ptr : nullptr;
	if (ret)
		atomic_inc(&ret->count);
	spin_unlock_irqrestore(&dev_state->lock, flags);
	return ret;
}

void free_pasid_state(struct pasid_state *pasid_state)
{
	kfree(pasid_state);
}

void put_pasid_state(struct pasid_state *pasid_state)
{
	if (atomic_dec_and_test(&pasid_state->count))
		wake_up(&pasid_state->wq);
}

void put_pasid_state_wait(struct pasid_state *pasid_state)
{
	atomic_dec(&pasid_state->count);
	wait_event(pasid_state->wq, !atomic_read(&pasid_state->count));
	free_pasid_state(pasid_state);
}

/* The device can no longer use the address space: refuse its faults, then drop its translation. */
void unbind_pasid(struct pasid_state *pasid_state)
{
	struct iommu_domain *domain = pasid_state->device_state->domain;
	unsigned long flags;

	/*
	 * Under the lock the page-request path queues its fault in: a request
	 * that found the PASID valid has its fault queued once the lock is
	 * free, so the flush below waits for it, and later ones see the flag.
	 * Without this a fault queued after the flush would run after the
	 * caller dropped the address space.
	 */
	spin_lock_irqsave(&pasid_state->lock, flags);
	pasid_state->invalid = true;
	spin_unlock_irqrestore(&pasid_state->lock, flags);
	amd_iommu_domain_clear_gcr3(domain, pasid_state->pasid);
	/* No fault for this PASID may still be on its way. */
	flush_workqueue(iommu_wq);
}

void free_pasid_states_level1(struct pasid_state **tbl)
{
	for (int i = 0; i < 512; i++)
		if (tbl[i])
			free_page(reinterpret_cast<unsigned long>(tbl[i]));
}

void free_pasid_states_level2(struct pasid_state **tbl)
{
	for (int i = 0; i < 512; i++) {
		if (!tbl[i])
			continue;
		free_pasid_states_level1(reinterpret_cast<struct pasid_state **>(tbl[i]));
		free_page(reinterpret_cast<unsigned long>(tbl[i]));
	}
}

void free_pasid_states(struct device_state *dev_state)
{
	for (int i = 0; i < dev_state->max_pasids; i++) {
		struct pasid_state *pasid_state = get_pasid_state(dev_state, i);
		if (!pasid_state)
			continue;
		put_pasid_state(pasid_state);
		/* Runs the release callback, which drops the translation. */
		mmu_notifier_unregister(&pasid_state->mn, pasid_state->mm);
		put_pasid_state_wait(pasid_state);
		/* The reference the binding held. */
		put_device_state(dev_state);
	}
	if (dev_state->pasid_levels == 2)
		free_pasid_states_level2(dev_state->states);
	else if (dev_state->pasid_levels == 1)
		free_pasid_states_level1(dev_state->states);
	free_page(reinterpret_cast<unsigned long>(dev_state->states));
	dev_state->states = nullptr;
}

struct pasid_state *mn_to_state(struct mmu_notifier *mn)
{
	return container_of(mn, struct pasid_state, mn);
}

int mn_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	struct iommu_domain *domain = pasid_state->device_state->domain;

	for (; start < end; start += PAGE_SIZE)
		amd_iommu_flush_page(domain, pasid_state->pasid, start);
	return 0;
}

void mn_invalidate_page(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address)
{
	struct pasid_state *pasid_state = mn_to_state(mn);

	amd_iommu_flush_page(pasid_state->device_state->domain, pasid_state->pasid, address);
}

void mn_invalidate_range(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	struct iommu_domain *domain = pasid_state->device_state->domain;

	if ((start ^ (end - 1)) < PAGE_SIZE)
		amd_iommu_flush_page(domain, pasid_state->pasid, start);
	else
		amd_iommu_flush_tlb(domain, pasid_state->pasid);
}

void mn_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
	struct pasid_state *pasid_state = mn_to_state(mn);
	struct device_state *dev_state = pasid_state->device_state;
	/* Only a binding that was complete has a context its owner knows of. */
	const bool run_inv_ctx_cb = !pasid_state->invalid;

	if (run_inv_ctx_cb && dev_state->inv_ctx_cb)
		dev_state->inv_ctx_cb(dev_state->pdev, pasid_state->pasid);
	unbind_pasid(pasid_state);
}

} // namespace

extern "C" const struct mmu_notifier_ops iommu_mn = {
	.release = mn_release,
	.clear_flush_young = mn_clear_flush_young,
	.invalidate_page = mn_invalidate_page,
	.invalidate_range = mn_invalidate_range,
};

namespace {

/* Answers a tag group once its last request is handled, with the status its failures left. */
void finish_pri_tag(struct device_state *dev_state, struct pasid_state *pasid_state, u16 tag)
{
	unsigned long flags;
	spin_lock_irqsave(&pasid_state->lock, flags);
	if (atomic_dec_and_test(&pasid_state->pri[tag].inflight) && pasid_state->pri[tag].finish) {
		amd_iommu_complete_ppr(dev_state->pdev, pasid_state->pasid, pasid_state->pri[tag].status, tag);
		pasid_state->pri[tag].finish = false;
		pasid_state->pri[tag].status = PPR_SUCCESS;
	}
	spin_unlock_irqrestore(&pasid_state->lock, flags);
}

void set_pri_tag_status(struct pasid_state *pasid_state, u16 tag, int status)
{
	unsigned long flags;
	spin_lock_irqsave(&pasid_state->lock, flags);
	pasid_state->pri[tag].status = status;
	spin_unlock_irqrestore(&pasid_state->lock, flags);
}

void handle_fault_error(struct fault *fault)
{
	struct device_state *dev_state = fault->dev_state;

	if (!dev_state->inv_ppr_cb) {
		set_pri_tag_status(fault->state, fault->tag, PPR_INVALID);
		return;
	}
	const int status = dev_state->inv_ppr_cb(dev_state->pdev, fault->pasid, fault->address, fault->flags);
	switch (status) {
	case AMD_IOMMU_INV_PRI_RSP_SUCCESS:
		set_pri_tag_status(fault->state, fault->tag, PPR_SUCCESS);
		break;
	case AMD_IOMMU_INV_PRI_RSP_INVALID:
		set_pri_tag_status(fault->state, fault->tag, PPR_INVALID);
		break;
	case AMD_IOMMU_INV_PRI_RSP_FAIL:
		set_pri_tag_status(fault->state, fault->tag, PPR_FAILURE);
		break;
	default:
		BUG();
	}
}

bool access_error(struct vm_area_struct *vma, struct fault *fault)
{
	unsigned long requested = 0;

	if (fault->flags & PPR_FAULT_EXEC)
		requested |= VM_EXEC;
	if (fault->flags & PPR_FAULT_READ)
		requested |= VM_READ;
	if (fault->flags & PPR_FAULT_WRITE)
		requested |= VM_WRITE;
	return (requested & ~vma->vm_flags) != 0;
}

void do_fault(struct work_struct *work)
{
	struct fault *fault = container_of(work, struct fault, work);
	struct mm_struct *mm = fault->state->mm;
	const u64 address = fault->address;
	unsigned int flags = FAULT_FLAG_REMOTE;
	int ret = VM_FAULT_ERROR;

	if (fault->flags & PPR_FAULT_USER)
		flags |= FAULT_FLAG_USER;
	if (fault->flags & PPR_FAULT_WRITE)
		flags |= FAULT_FLAG_WRITE;

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_extend_vma(mm, address);
	if (vma && address >= vma->vm_start && !access_error(vma, fault))
		ret = handle_mm_fault(vma, address, flags);
	up_read(&mm->mmap_sem);

	if (ret & VM_FAULT_ERROR)
		handle_fault_error(fault);
	finish_pri_tag(fault->dev_state, fault->state, fault->tag);
	put_pasid_state(fault->state);
	kfree(fault);
}

/* A page request from the IOMMU's log, in atomic context: the fault itself goes to the work queue. */
int ppr_notifier(struct notifier_block *nb, unsigned long e, void *data)
{
	auto *iommu_fault = static_cast<struct amd_iommu_fault *>(data);
	const u16 tag = iommu_fault->tag & 0x1ff;
	const bool finish = (iommu_fault->tag >> 9) & 1;
	int ret = NOTIFIER_RESULT_DONE;

	struct device_state *dev_state = get_device_state(iommu_fault->device_id);
	if (!dev_state)
		return ret;

	struct pasid_state *pasid_state = get_pasid_state(dev_state, static_cast<int>(iommu_fault->pasid));
	struct fault *fault = nullptr;
	unsigned long flags;
	if (!pasid_state || READ_ONCE(pasid_state->invalid))
		goto out_invalid;

	fault = static_cast<struct fault *>(kzalloc(sizeof(struct fault), GFP_ATOMIC));
	spin_lock_irqsave(&pasid_state->lock, flags);
	/* Checked again where the release sets it: a fault queued here is one its flush waits for. */
	if (pasid_state->invalid) {
		spin_unlock_irqrestore(&pasid_state->lock, flags);
		kfree(fault);
		goto out_invalid;
	}
	atomic_inc(&pasid_state->pri[tag].inflight);
	if (finish)
		pasid_state->pri[tag].finish = true;
	if (fault) {
		fault->dev_state = dev_state;
		fault->address = iommu_fault->address;
		fault->state = pasid_state;
		fault->mm = pasid_state->mm;
		fault->tag = tag;
		fault->finish = finish;
		fault->pasid = static_cast<u16>(iommu_fault->pasid);
		fault->flags = iommu_fault->flags;
		fault->devid = iommu_fault->device_id;
		INIT_WORK(&fault->work, do_fault);
		queue_work(iommu_wq, &fault->work);
		ret = NOTIFIER_RESULT_OK;
	}
	spin_unlock_irqrestore(&pasid_state->lock, flags);
	if (!fault)
		/* Answered as a success: the device asks again. */
		finish_pri_tag(dev_state, pasid_state, tag);
	goto out_drop_state;

out_invalid:
	/* Never bound, or going away: the device is told at once. */
	amd_iommu_complete_ppr(dev_state->pdev, static_cast<int>(iommu_fault->pasid), PPR_INVALID, tag);
out_drop_state:
	/* A queued fault carries the PASID's reference. */
	if (ret != NOTIFIER_RESULT_OK && pasid_state)
		put_pasid_state(pasid_state);
	put_device_state(dev_state);
	return ret;
}

} // namespace

/* Sets one callback of a device's state under the lock: -EINVAL when the device has no state. */
template <typename Set> static int set_device_state_cb(struct pci_dev *pdev, Set set)
{
	if (!amd_iommu_v2_supported())
		return -ENODEV;

	unsigned long flags;
	int ret = -EINVAL;
	spin_lock_irqsave(&state_lock, flags);
	struct device_state *dev_state = __get_device_state(device_id(pdev));
	if (dev_state) {
		set(dev_state);
		ret = 0;
	}
	spin_unlock_irqrestore(&state_lock, flags);
	return ret;
}

extern "C" {

struct notifier_block ppr_nb = {
	.notifier_call = ppr_notifier,
};

int amd_iommu_bind_pasid(struct pci_dev *pdev, int pasid, struct task_struct *task)
{
	if (!amd_iommu_v2_supported())
		return -ENODEV;

	struct device_state *dev_state = get_device_state(device_id(pdev));
	if (!dev_state)
		return -EINVAL;

	int ret = -EINVAL;
	struct pasid_state *pasid_state = nullptr;
	struct mm_struct *mm = nullptr;
	if (pasid < 0 || pasid >= dev_state->max_pasids)
		goto out;

	ret = -ENOMEM;
	pasid_state = static_cast<struct pasid_state *>(kzalloc(sizeof(*pasid_state), GFP_KERNEL));
	if (!pasid_state)
		goto out;
	atomic_set(&pasid_state->count, 1);
	init_waitqueue_head(&pasid_state->wq);
	spin_lock_init(&pasid_state->lock);
	mm = get_task_mm(task);
	pasid_state->mm = mm;
	pasid_state->device_state = dev_state;
	pasid_state->pasid = pasid;
	pasid_state->invalid = true; /* until the binding is complete */
	pasid_state->mn.ops = &iommu_mn;
	if (!mm)
		goto out_free;

	/* Without the notifier the device would keep translations the process has dropped. */
	ret = mmu_notifier_register(&pasid_state->mn, mm);
	if (ret)
		goto out_put_mm;
	ret = set_pasid_state(dev_state, pasid_state, pasid);
	if (ret)
		goto out_unregister;
	ret = amd_iommu_domain_set_gcr3(dev_state->domain, pasid, __pa(mm->pgd));
	if (ret)
		goto out_clear_state;
	pasid_state->invalid = false;

	/* The notifier's release tells when the address space goes; no reference is kept. */
	mmput(mm);
	/* The device reference stays with the binding. */
	return 0;

out_clear_state:
	clear_pasid_state(dev_state, pasid);
out_unregister:
	/*
	 * The binding never took effect: no release callback, whose clearing
	 * of the PASID's entry would hit a binding made before this one.
	 */
	mmu_notifier_unregister_no_release(&pasid_state->mn, mm);
	/* An invalidation of the process that found the notifier listed may still be in it. */
	mmu_notifier_synchronize();
out_put_mm:
	mmput(mm);
out_free:
	free_pasid_state(pasid_state);
out:
	put_device_state(dev_state);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_bind_pasid);

void amd_iommu_unbind_pasid(struct pci_dev *pdev, int pasid)
{
	if (!amd_iommu_v2_supported())
		return;

	struct device_state *dev_state = get_device_state(device_id(pdev));
	if (!dev_state)
		return;
	if (pasid >= 0 && pasid < dev_state->max_pasids) {
		struct pasid_state *pasid_state = get_pasid_state(dev_state, pasid);
		if (pasid_state) {
			/* The lookup's reference; then nothing finds the PASID any more. */
			put_pasid_state(pasid_state);
			clear_pasid_state(dev_state, pasid);
			mmu_notifier_unregister(&pasid_state->mn, pasid_state->mm);
			put_pasid_state_wait(pasid_state);
			/* The reference the binding held. */
			put_device_state(dev_state);
		}
	}
	put_device_state(dev_state);
}
EXPORT_SYMBOL(amd_iommu_unbind_pasid);

int amd_iommu_init_device(struct pci_dev *pdev, int pasids)
{
	if (!amd_iommu_v2_supported())
		return -ENODEV;
	if (pasids <= 0 || pasids > static_cast<int>(PASID_MASK + 1))
		return -EINVAL;

	const u16 devid = device_id(pdev);
	auto *dev_state = static_cast<struct device_state *>(kzalloc(sizeof(struct device_state), GFP_KERNEL));
	if (!dev_state)
		return -ENOMEM;
	spin_lock_init(&dev_state->lock);
	init_waitqueue_head(&dev_state->wq);
	dev_state->pdev = pdev;
	dev_state->devid = devid;
	for (int tmp = pasids; (tmp - 1) & ~0x1ff; tmp >>= 9)
		dev_state->pasid_levels++;
	atomic_set(&dev_state->count, 1);
	dev_state->max_pasids = pasids;

	int ret = -ENOMEM;
	struct iommu_group *group;
	unsigned long flags;
	dev_state->states = reinterpret_cast<struct pasid_state **>(get_zeroed_page(GFP_KERNEL));
	if (!dev_state->states)
		goto out_free_dev_state;
	dev_state->domain = iommu_domain_alloc(&pci_bus_type);
	if (!dev_state->domain)
		goto out_free_states;

	/* No host translation: the device works in process address spaces only. */
	amd_iommu_domain_direct_map(dev_state->domain);
	ret = amd_iommu_domain_enable_v2(dev_state->domain, pasids);
	if (ret)
		goto out_free_domain;

	group = iommu_group_get(&pdev->dev);
	if (!group) {
		ret = -EINVAL;
		goto out_free_domain;
	}
	ret = iommu_attach_group(dev_state->domain, group);
	iommu_group_put(group);
	if (ret)
		goto out_free_domain;

	spin_lock_irqsave(&state_lock, flags);
	if (__get_device_state(devid)) {
		spin_unlock_irqrestore(&state_lock, flags);
		ret = -EBUSY;
		goto out_free_domain;
	}
	list_add_tail(&dev_state->list, &state_list);
	spin_unlock_irqrestore(&state_lock, flags);
	return 0;

out_free_domain:
	iommu_domain_free(dev_state->domain);
out_free_states:
	free_page(reinterpret_cast<unsigned long>(dev_state->states));
out_free_dev_state:
	kfree(dev_state);
	return ret;
}
EXPORT_SYMBOL(amd_iommu_init_device);

void amd_iommu_free_device(struct pci_dev *pdev)
{
	if (!amd_iommu_v2_supported())
		return;

	const u16 devid = device_id(pdev);
	unsigned long flags;
	spin_lock_irqsave(&state_lock, flags);
	struct device_state *dev_state = __get_device_state(devid);
	if (!dev_state) {
		spin_unlock_irqrestore(&state_lock, flags);
		return;
	}
	list_del(&dev_state->list);
	spin_unlock_irqrestore(&state_lock, flags);

	free_pasid_states(dev_state);
	atomic_dec(&dev_state->count);
	wait_event(dev_state->wq, !atomic_read(&dev_state->count));

	struct iommu_group *group = iommu_group_get(&dev_state->pdev->dev);
	if (WARN_ON(!group))
		return;
	iommu_detach_group(dev_state->domain, group);
	iommu_group_put(group);
	iommu_domain_free(dev_state->domain);
	kfree(dev_state);
}
EXPORT_SYMBOL(amd_iommu_free_device);

int amd_iommu_set_invalid_ppr_cb(struct pci_dev *pdev, amd_iommu_invalid_ppr_cb cb)
{
	return set_device_state_cb(pdev, [cb](struct device_state *s) { s->inv_ppr_cb = cb; });
}
EXPORT_SYMBOL(amd_iommu_set_invalid_ppr_cb);

int amd_iommu_set_invalidate_ctx_cb(struct pci_dev *pdev, amd_iommu_invalidate_ctx cb)
{
	return set_device_state_cb(pdev, [cb](struct device_state *s) { s->inv_ctx_cb = cb; });
}
EXPORT_SYMBOL(amd_iommu_set_invalidate_ctx_cb);

int __init amd_iommu_v2_init(void)
{
	pr_info("AMD IOMMUv2 driver for PASID binding and peripheral page requests\n");
	if (!amd_iommu_v2_supported()) {
		pr_info("AMD IOMMUv2 functionality not available on this system\n");
		return 0;
	}
	iommu_wq = alloc_workqueue("amd_iommu_v2", WQ_MEM_RECLAIM, 0);
	if (!iommu_wq)
		return -ENOMEM;
	amd_iommu_register_ppr_notifier(&ppr_nb);
	return 0;
}

/* Teardown for a driver that can be unloaded; this one stays in the image. */
void amd_iommu_v2_exit(void)
{
	if (!amd_iommu_v2_supported())
		return;
	amd_iommu_unregister_ppr_notifier(&ppr_nb);
	flush_workqueue(iommu_wq);

	for (int i = 0; i < MAX_DEVICES; i++) {
		struct device_state *dev_state = get_device_state(static_cast<u16>(i));
		if (!dev_state)
			continue;
		WARN_ON_ONCE(1);
		put_device_state(dev_state);
		amd_iommu_free_device(dev_state->pdev);
	}
	destroy_workqueue(iommu_wq);
}

} // extern "C"

device_initcall(amd_iommu_v2_init);
