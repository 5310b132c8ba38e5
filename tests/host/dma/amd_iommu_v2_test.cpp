/*
 * AMD IOMMUv2 PASID binding over a simulated IOMMU layer: the domain, group,
 * GCR3 and flush calls are recorded, page requests arrive through the
 * driver's notifier block, faults run when the test runs the work queue,
 * and the process's address space is a list of areas of the test's own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host_prefix.h"
#include <varno/amd-iommu.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/iommu.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/mmu_notifier.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/rwsem.h>
#include <varno/sched/mm.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include "host_unprefix.h"

#include "common/kmalloc_host.h"
#include "common/manual_work_host.h"
#include "common/printk_host.h"

namespace {

bool v2_supported = true;
int enable_v2_result, set_gcr3_result, register_result;
bool have_group = true;
struct iommu_group *the_group = reinterpret_cast<struct iommu_group *>(0x1234);
std::vector<struct iommu_domain *> live_domains;
std::vector<std::string> calls;
std::vector<std::tuple<int, int, int>> completions; /* pasid, status, tag */
std::map<struct task_struct *, struct mm_struct *> task_mms;
std::vector<struct mmu_notifier *> notifiers;
long live_pages;
struct Area {
	unsigned long start, end, flags;
	int fault_result;
};
std::vector<Area> areas;
std::vector<unsigned long> faulted;
struct notifier_block *ppr_chain;
/* A notifier taken off its list while an invalidation of the process was still walking it. */
struct mmu_notifier *late_reader;
struct mm_struct *late_reader_mm;
/* The process's exit has gone past the release: its mappings are being freed without the lock. */
bool torn_down;
bool used_after_teardown;

void run_late_reader()
{
	if (late_reader)
		late_reader->ops->invalidate_page(late_reader, late_reader_mm, 0x7000);
	late_reader = nullptr;
}

} // namespace

struct bus_type pci_bus_type;

extern "C" {
bool amd_iommu_v2_supported(void) { return v2_supported; }
struct iommu_domain *iommu_domain_alloc(struct bus_type *)
{
	auto *d = static_cast<struct iommu_domain *>(calloc(1, sizeof(struct iommu_domain)));
	live_domains.push_back(d);
	return d;
}
void iommu_domain_free(struct iommu_domain *d)
{
	for (auto it = live_domains.begin(); it != live_domains.end(); ++it)
		if (*it == d) {
			live_domains.erase(it);
			break;
		}
	free(d);
}
void amd_iommu_domain_direct_map(struct iommu_domain *) { calls.push_back("direct_map"); }
int amd_iommu_domain_enable_v2(struct iommu_domain *, int pasids)
{
	calls.push_back("enable_v2:" + std::to_string(pasids));
	return enable_v2_result;
}
struct iommu_group *iommu_group_get(struct device *) { return have_group ? the_group : nullptr; }
void iommu_group_put(struct iommu_group *) {}
int iommu_attach_group(struct iommu_domain *, struct iommu_group *) { return calls.push_back("attach"), 0; }
void iommu_detach_group(struct iommu_domain *, struct iommu_group *) { calls.push_back("detach"); }
int amd_iommu_domain_set_gcr3(struct iommu_domain *, int pasid, unsigned long cr3)
{
	calls.push_back("set_gcr3:" + std::to_string(pasid) + ":" + std::to_string(cr3));
	return set_gcr3_result;
}
int amd_iommu_domain_clear_gcr3(struct iommu_domain *, int pasid)
{
	return calls.push_back("clear_gcr3:" + std::to_string(pasid)), 0;
}
int amd_iommu_flush_page(struct iommu_domain *, int pasid, u64 address)
{
	return calls.push_back("flush_page:" + std::to_string(pasid) + ":" + std::to_string(address)), 0;
}
int amd_iommu_flush_tlb(struct iommu_domain *, int pasid) { return calls.push_back("flush_tlb:" + std::to_string(pasid)), 0; }
int amd_iommu_complete_ppr(struct pci_dev *, int pasid, int status, int tag)
{
	completions.emplace_back(pasid, status, tag);
	return 0;
}
int amd_iommu_register_ppr_notifier(struct notifier_block *nb) { return ppr_chain = nb, 0; }
int amd_iommu_unregister_ppr_notifier(struct notifier_block *) { return ppr_chain = nullptr, 0; }
int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *)
{
	if (register_result)
		return register_result;
	return notifiers.push_back(mn), 0;
}
void mmu_notifier_unregister_no_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
	for (auto it = notifiers.begin(); it != notifiers.end(); ++it)
		if (*it == mn) {
			notifiers.erase(it);
			/* An invalidation that found it listed runs it before the grace period ends. */
			late_reader = mn;
			late_reader_mm = mm;
			return;
		}
}
void mmu_notifier_synchronize(void) { run_late_reader(); }
void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
	mn->ops->release(mn, mm);
	mmu_notifier_unregister_no_release(mn, mm);
	run_late_reader(); /* it returns only when no hook of the notifier runs */
}
struct mm_struct *get_task_mm(struct task_struct *task)
{
	auto it = task_mms.find(task);
	return it == task_mms.end() ? nullptr : it->second;
}
void mmput(struct mm_struct *) {}
void down_read(struct rw_semaphore *) { used_after_teardown |= torn_down; }
void up_read(struct rw_semaphore *) {}
struct vm_area_struct *find_extend_vma(struct mm_struct *, unsigned long addr)
{
	static struct vm_area_struct vma;
	for (const Area &a : areas)
		if (addr < a.end) {
			vma = {};
			vma.vm_start = a.start;
			vma.vm_end = a.end;
			vma.vm_flags = a.flags;
			return &vma;
		}
	return nullptr;
}
int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int)
{
	faulted.push_back(address);
	for (const Area &a : areas)
		if (a.start == vma->vm_start)
			return a.fault_result;
	return 0;
}
unsigned long get_zeroed_page(gfp_t)
{
	live_pages++;
	return reinterpret_cast<unsigned long>(calloc(1, 4096));
}
void free_pages(unsigned long addr, unsigned int)
{
	if (addr)
		live_pages--;
	free(reinterpret_cast<void *>(addr));
}
struct workqueue_struct *__alloc_workqueue_key(const char *, unsigned int, int, void *, const char *, ...)
{
	return reinterpret_cast<struct workqueue_struct *>(0x2);
}
void flush_workqueue(struct workqueue_struct *) { host_run_work(); }
void destroy_workqueue(struct workqueue_struct *) {}
void init_waitqueue_head(wait_queue_head_t *) {}
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
long prepare_to_wait_event(wait_queue_head_t *, wait_queue_t *, int) { abort(); }
void finish_wait(wait_queue_head_t *, wait_queue_t *) { abort(); }
void schedule(void) { abort(); }
void init_wait_entry(wait_queue_t *, int) { abort(); }
/* Physical addresses equal virtual ones here. */
unsigned long page_offset_base, phys_base;
}

namespace {

struct pci_bus bus0;

class AmdIommuV2 : public ::testing::Test {
protected:
	struct pci_dev pdev = {};
	struct mm_struct mm = {};
	pgd_t pgd_page[512] = {};
	struct task_struct *task = reinterpret_cast<struct task_struct *>(0x5000);

	void SetUp() override
	{
		host_log_reset();
		v2_supported = true;
		enable_v2_result = set_gcr3_result = register_result = 0;
		have_group = true;
		calls.clear();
		completions.clear();
		faulted.clear();
		areas.clear();
		notifiers.clear();
		late_reader = nullptr;
		torn_down = used_after_teardown = false;
		bus0.number = 3;
		pdev.bus = &bus0;
		pdev.devfn = 0x10;
		mm.pgd = pgd_page;
		task_mms.clear();
		task_mms[task] = &mm;
		if (!iommu_wq)
			ASSERT_EQ(amd_iommu_v2_init(), 0);
		ASSERT_EQ(ppr_chain, &ppr_nb);
	}
	void TearDown() override
	{
		kmalloc_host_set_hook(nullptr);
		amd_iommu_free_device(&pdev);
		EXPECT_EQ(live_pages, 0);
		EXPECT_TRUE(live_domains.empty());
		EXPECT_EQ(host_work_pending(), 0u);
	}
	int request(u32 pasid, u16 tag, u64 address, u16 flags)
	{
		struct amd_iommu_fault f = {};
		f.address = address;
		f.pasid = pasid;
		f.device_id = static_cast<u16>((3 << 8) | 0x10);
		f.tag = tag;
		f.flags = flags;
		return ppr_chain->notifier_call(ppr_chain, 0, &f);
	}
	bool called(const std::string &c)
	{
		for (const auto &x : calls)
			if (x == c)
				return true;
		return false;
	}
	std::string gcr3(int pasid)
	{
		return "set_gcr3:" + std::to_string(pasid) + ":" + std::to_string(__pa(pgd_page));
	}
};

int cb_answer;
int answer_with(struct pci_dev *, int, unsigned long, u16) { return cb_answer; }

constexpr u16 READ = 1 << 2, WRITE = 1 << 5, EXEC = 1 << 1;

TEST_F(AmdIommuV2, DeviceSetUpAndItsRefusals)
{
	EXPECT_EQ(amd_iommu_init_device(&pdev, 0), -EINVAL);
	EXPECT_EQ(amd_iommu_init_device(&pdev, 65537), -EINVAL);
	enable_v2_result = -EIO;
	EXPECT_EQ(amd_iommu_init_device(&pdev, 16), -EIO);
	enable_v2_result = 0;
	have_group = false;
	EXPECT_EQ(amd_iommu_init_device(&pdev, 16), -EINVAL);
	have_group = true;
	EXPECT_TRUE(live_domains.empty());
	EXPECT_EQ(live_pages, 0);
	EXPECT_EQ(amd_iommu_set_invalid_ppr_cb(&pdev, nullptr), -EINVAL);

	calls.clear();
	ASSERT_EQ(amd_iommu_init_device(&pdev, 16), 0);
	const std::vector<std::string> want = { "direct_map", "enable_v2:16", "attach" };
	EXPECT_EQ(calls, want);
	EXPECT_EQ(amd_iommu_init_device(&pdev, 16), -EBUSY);
	EXPECT_EQ(live_domains.size(), 1u);
	EXPECT_EQ(amd_iommu_set_invalid_ppr_cb(&pdev, nullptr), 0);
	EXPECT_EQ(amd_iommu_set_invalidate_ctx_cb(&pdev, nullptr), 0);

	v2_supported = false;
	EXPECT_EQ(amd_iommu_init_device(&pdev, 16), -ENODEV);
	EXPECT_EQ(amd_iommu_bind_pasid(&pdev, 1, task), -ENODEV);
	v2_supported = true;
}

/* How many table levels a PASID count needs: the highest PASID binds through that many pages. */
TEST_F(AmdIommuV2, PasidTableLevels)
{
	struct Case {
		int pasids;
		long pages; /* the top page and the pages below it for the highest PASID */
	} const cases[] = { { 512, 1 }, { 513, 2 }, { 65536, 2 } };
	for (const Case &c : cases) {
		ASSERT_EQ(amd_iommu_init_device(&pdev, c.pasids), 0);
		ASSERT_EQ(amd_iommu_bind_pasid(&pdev, c.pasids - 1, task), 0) << c.pasids;
		EXPECT_EQ(live_pages, c.pages) << c.pasids;
		EXPECT_EQ(amd_iommu_bind_pasid(&pdev, c.pasids, task), -EINVAL) << c.pasids;
		amd_iommu_free_device(&pdev);
		EXPECT_EQ(live_pages, 0) << c.pasids;
		EXPECT_TRUE(notifiers.empty()) << c.pasids;
	}
}

TEST_F(AmdIommuV2, BindingAndItsRefusals)
{
	EXPECT_EQ(amd_iommu_bind_pasid(&pdev, 1, task), -EINVAL); /* no device state */
	ASSERT_EQ(amd_iommu_init_device(&pdev, 16), 0);
	auto *no_mm = reinterpret_cast<struct task_struct *>(0x6000);
	EXPECT_EQ(amd_iommu_bind_pasid(&pdev, 1, no_mm), -ENOMEM);
	set_gcr3_result = -ENOMEM;
	EXPECT_EQ(amd_iommu_bind_pasid(&pdev, 1, task), -ENOMEM);
	EXPECT_TRUE(notifiers.empty());
	set_gcr3_result = 0;
	/* Without the notifier the device would keep translations the process has dropped: no binding. */
	calls.clear();
	register_result = -EINTR;
	EXPECT_EQ(amd_iommu_bind_pasid(&pdev, 1, task), -EINTR);
	EXPECT_FALSE(called(gcr3(1)));
	register_result = 0;

	calls.clear();
	ASSERT_EQ(amd_iommu_bind_pasid(&pdev, 1, task), 0);
	EXPECT_TRUE(called(gcr3(1)));
	EXPECT_EQ(notifiers.size(), 1u);
	/*
	 * A second binding of the PASID is refused and leaves the first one
	 * working; its notifier is freed only after an invalidation still in
	 * it is done (a late one here would touch freed memory).
	 */
	calls.clear();
	EXPECT_EQ(amd_iommu_bind_pasid(&pdev, 1, task), -ENOMEM);
	run_late_reader();
	EXPECT_FALSE(called("clear_gcr3:1"));
	EXPECT_EQ(notifiers.size(), 1u);
	areas = { { 0x400000, 0x500000, VM_READ | VM_WRITE, 0 } };
	EXPECT_EQ(request(1, 0x200 | 5, 0x401000, READ), 1);
	host_run_work();
	const std::vector<std::tuple<int, int, int>> ok = { { 1, 0, 5 } };
	EXPECT_EQ(completions, ok);

	/* Unbinding: the owner's context callback, the entry cleared, later requests refused. */
	static int ctx_calls;
	ctx_calls = 0;
	ASSERT_EQ(amd_iommu_set_invalidate_ctx_cb(&pdev, [](struct pci_dev *, int pasid) { ctx_calls += pasid; }), 0);
	calls.clear();
	amd_iommu_unbind_pasid(&pdev, 1);
	EXPECT_EQ(ctx_calls, 1);
	EXPECT_TRUE(called("clear_gcr3:1"));
	EXPECT_TRUE(notifiers.empty());
	completions.clear();
	EXPECT_EQ(request(1, 7, 0x401000, READ), 0);
	const std::vector<std::tuple<int, int, int>> refused = { { 1, 1, 7 } };
	EXPECT_EQ(completions, refused);
}

TEST_F(AmdIommuV2, PageRequests)
{
	ASSERT_EQ(amd_iommu_init_device(&pdev, 16), 0);
	ASSERT_EQ(amd_iommu_bind_pasid(&pdev, 2, task), 0);
	areas = { { 0x400000, 0x500000, VM_READ, 0 }, { 0x600000, 0x700000, VM_READ | VM_WRITE, VM_FAULT_SIGBUS } };

	/* Not our device: nothing answered. */
	struct amd_iommu_fault other = {};
	other.device_id = 0x99;
	EXPECT_EQ(ppr_chain->notifier_call(ppr_chain, 0, &other), 0);
	EXPECT_TRUE(completions.empty());
	/* A PASID never bound: refused at once. */
	EXPECT_EQ(request(9, 3, 0x401000, READ), 0);
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0], std::make_tuple(9, 1, 3));
	/* Beyond the device's PASIDs (514 has the low bits of the bound 2): refused, not taken for 2. */
	completions.clear();
	EXPECT_EQ(request(2 + 512, 3, 0x401000, READ), 0);
	host_run_work();
	EXPECT_TRUE(faulted.empty());
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(completions[0], std::make_tuple(2 + 512, 1, 3));

	/* Two requests of one tag group, the second the last: one answer after both faults. */
	completions.clear();
	EXPECT_EQ(request(2, 4, 0x401000, READ), 1);
	EXPECT_EQ(request(2, 0x200 | 4, 0x402000, READ), 1);
	EXPECT_TRUE(completions.empty());
	host_run_work();
	const std::vector<unsigned long> both = { 0x401000, 0x402000 };
	EXPECT_EQ(faulted, both);
	const std::vector<std::tuple<int, int, int>> once = { { 2, 0, 4 } };
	EXPECT_EQ(completions, once);

	struct Case {
		const char *name;
		u64 address;
		u16 flags;
		int cb; /* -1: no callback */
		int status;
		bool faults;
	} const cases[] = {
		{ "no mapping", 0x800000, READ, -1, 1, false },
		{ "no mapping, callback fails", 0x800000, READ, 2, 15, false },
		{ "no mapping, callback invalid", 0x800000, READ, 1, 1, false },
		{ "no mapping, callback fixed it", 0x800000, READ, 0, 0, false },
		{ "write to a read-only area", 0x401000, WRITE, -1, 1, false },
		{ "execute in a data area", 0x401000, EXEC, -1, 1, false },
		{ "fault handler reports a bus error", 0x601000, WRITE, -1, 1, true },
		{ "resolved", 0x601000, WRITE, -1, 0, true },
	};
	for (const Case &c : cases) {
		completions.clear();
		faulted.clear();
		areas[1].fault_result = strcmp(c.name, "resolved") ? VM_FAULT_SIGBUS : 0;
		cb_answer = c.cb;
		ASSERT_EQ(amd_iommu_set_invalid_ppr_cb(&pdev, c.cb < 0 ? nullptr : answer_with), 0);
		EXPECT_EQ(request(2, 0x200 | 6, c.address, c.flags), 1) << c.name;
		host_run_work();
		ASSERT_EQ(completions.size(), 1u) << c.name;
		EXPECT_EQ(completions[0], std::make_tuple(2, c.status, 6)) << c.name;
		EXPECT_EQ(faulted.empty(), !c.faults) << c.name;
	}
}

TEST_F(AmdIommuV2, AddressSpaceNotifications)
{
	ASSERT_EQ(amd_iommu_init_device(&pdev, 16), 0);
	ASSERT_EQ(amd_iommu_bind_pasid(&pdev, 3, task), 0);
	ASSERT_EQ(notifiers.size(), 1u);
	struct mmu_notifier *mn = notifiers[0];
	calls.clear();
	mn->ops->invalidate_page(mn, &mm, 0x401000);
	mn->ops->invalidate_range(mn, &mm, 0x402000, 0x403000);
	mn->ops->invalidate_range(mn, &mm, 0x402000, 0x404000);
	EXPECT_EQ(mn->ops->clear_flush_young(mn, &mm, 0x500000, 0x503000), 0);
	const std::vector<std::string> want = {
		"flush_page:3:" + std::to_string(0x401000), "flush_page:3:" + std::to_string(0x402000), "flush_tlb:3",
		"flush_page:3:" + std::to_string(0x500000), "flush_page:3:" + std::to_string(0x501000),
		"flush_page:3:" + std::to_string(0x502000),
	};
	EXPECT_EQ(calls, want);

	/* The process exits: its requests are refused from then on, queued ones drained first. */
	areas = { { 0x400000, 0x500000, VM_READ, 0 } };
	EXPECT_EQ(request(3, 0x200 | 1, 0x401000, READ), 1);
	calls.clear();
	mn->ops->release(mn, &mm);
	EXPECT_EQ(host_work_pending(), 0u);
	EXPECT_TRUE(called("clear_gcr3:3"));
	ASSERT_EQ(completions.size(), 1u);
	EXPECT_EQ(request(3, 2, 0x401000, READ), 0);
	EXPECT_EQ(completions.back(), std::make_tuple(3, 1, 2));
}

/*
 * A request that found the PASID valid while the process was exiting on
 * another processor: the release ran between its check and its queueing
 * (here at the fault's allocation). It must be refused, not queued after
 * the release's flush to run on mappings the exit is freeing.
 */
struct mmu_notifier *exiting;
struct mm_struct *exiting_mm;

TEST_F(AmdIommuV2, RequestRacingTheExitIsRefused)
{
	ASSERT_EQ(amd_iommu_init_device(&pdev, 16), 0);
	ASSERT_EQ(amd_iommu_bind_pasid(&pdev, 3, task), 0);
	ASSERT_EQ(notifiers.size(), 1u);
	exiting = notifiers[0];
	exiting_mm = &mm;
	areas = { { 0x400000, 0x500000, VM_READ, 0 } };
	kmalloc_host_set_hook([](unsigned int gfp) {
		if (!exiting || !(gfp & __GFP_ATOMIC))
			return;
		struct mmu_notifier *mn = exiting;
		exiting = nullptr;
		mn->ops->release(mn, exiting_mm);
		torn_down = true;
	});
	calls.clear();
	EXPECT_EQ(request(3, 0x200 | 1, 0x401000, READ), 0);
	EXPECT_TRUE(called("clear_gcr3:3"));
	EXPECT_EQ(host_work_pending(), 0u);
	host_run_work();
	EXPECT_FALSE(used_after_teardown);
	EXPECT_TRUE(faulted.empty());
	const std::vector<std::tuple<int, int, int>> refused = { { 3, 1, 1 } };
	EXPECT_EQ(completions, refused);
	/* The owner's unbind after the exit still releases the binding. */
	amd_iommu_unbind_pasid(&pdev, 3);
	EXPECT_TRUE(notifiers.empty());
}

} // namespace
