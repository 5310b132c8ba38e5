/*
 * Shared virtual memory on VT-d. QEMU's unit has no extended context
 * entries, so a unit of the suite's own stands in for the hardware: a
 * register page in memory and a thread that plays the invalidation queue
 * (it records every descriptor and completes the waits). On it: the PASID
 * tables sized by the capability, the page-request queue's set-up, the
 * flush descriptors of a binding, deferred invalidation, and page requests
 * served from a real address space with the answers the device gets. The
 * real unit refuses binding, since it offers no PASIDs.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "ktest_mm_borrowed.h"
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dmar.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/idr.h>
#include <varno/intel-iommu.h>
#include <varno/cpumask.h>
#include <varno/kthread.h>
#include <varno/sched/affinity.h>
#include <varno/smp.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/pagemap.h>
#include <varno/rculist.h>
#include <varno/rmap.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>

namespace {

bool log_has_since(u64 seq, const char *needle)
{
	static char text[8192], dict[256];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, needle) != nullptr;
}

struct QiRecord {
	u64 low, high;
};

/*
 * A unit in memory whose invalidation queue a thread of the suite serves.
 * A submitter waits for its descriptors with interrupts off, so the
 * thread runs on another processor and the submitter stays on its own.
 */
class FakeUnit {
public:
	static constexpr int MAX_RECORDS = 64;

	explicit FakeUnit(u64 ecap, bool queue = true)
	{
		iommu_ = static_cast<struct intel_iommu *>(kzalloc(sizeof(*iommu_), GFP_KERNEL));
		reg_ = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
		qi_ = static_cast<struct q_inval *>(kzalloc(sizeof(*qi_), GFP_KERNEL));
		if (!iommu_ || !reg_ || !qi_)
			return;
		qi_->desc = reinterpret_cast<struct qi_desc *>(get_zeroed_page(GFP_KERNEL));
		qi_->desc_status = static_cast<int *>(kcalloc(QI_LENGTH, sizeof(int), GFP_KERNEL));
		if (!qi_->desc || !qi_->desc_status)
			return;
		raw_spin_lock_init(&qi_->q_lock);
		qi_->free_cnt = QI_LENGTH;
		iommu_->reg = reg_;
		iommu_->ecap = ecap;
		iommu_->seq_id = DMAR_UNITS_SUPPORTED - 1;
		iommu_->qi = qi_;
		raw_spin_lock_init(&iommu_->register_lock);
		strscpy(iommu_->name, "dmar-svm", sizeof(iommu_->name));
		if (!queue) {
			iommu_->qi = nullptr;
			ok_ = true;
			return;
		}
		if (num_online_cpus() < 2)
			return;
		cpumask_copy(&saved_mask_, &current->cpus_allowed);
		const unsigned int here = raw_smp_processor_id();
		set_cpus_allowed_ptr(current, cpumask_of(here));
		pinned_ = true;
		const unsigned int there = cpumask_any_but(cpu_online_mask, here);
		hw_ = kthread_create(&FakeUnit::hardware, this, "svm-fake-qi");
		if (IS_ERR(hw_)) {
			hw_ = nullptr;
			return;
		}
		kthread_bind(hw_, there);
		wake_up_process(hw_);
		ok_ = true;
	}
	~FakeUnit()
	{
		if (hw_)
			kthread_stop(hw_);
		if (pinned_)
			set_cpus_allowed_ptr(current, &saved_mask_);
		if (qi_) {
			free_page(reinterpret_cast<unsigned long>(qi_->desc));
			kfree(qi_->desc_status);
		}
		kfree(qi_);
		free_page(reinterpret_cast<unsigned long>(reg_));
		kfree(iommu_);
	}
	FakeUnit(const FakeUnit &) = delete;
	FakeUnit &operator=(const FakeUnit &) = delete;

	bool ok() const { return ok_; }
	struct intel_iommu *iommu() const { return iommu_; }
	u64 reg(unsigned int off) const { return readq(reg_ + off); }
	void set_reg(unsigned int off, u64 v) { writeq(v, reg_ + off); }
	int count() const { return READ_ONCE(n_); }
	const QiRecord &record(int i) const { return rec_[i]; }
	void clear() { WRITE_ONCE(n_, 0); }

private:
	static int hardware(void *arg)
	{
		auto *u = static_cast<FakeUnit *>(arg);
		while (!kthread_should_stop()) {
			u32 head = readl(u->reg_ + DMAR_IQH_REG) >> 4;
			const u32 tail = readl(u->reg_ + DMAR_IQT_REG) >> 4;
			while (head != tail) {
				const struct qi_desc d = u->qi_->desc[head];
				if ((d.low & 0xf) == QI_IWD_TYPE) {
					if (d.low & QI_IWD_STATUS_WRITE)
						WRITE_ONCE(*static_cast<int *>(__va(d.high)), static_cast<int>(d.low >> 32));
				} else if (u->n_ < MAX_RECORDS) {
					u->rec_[u->n_] = { d.low, d.high };
					WRITE_ONCE(u->n_, u->n_ + 1);
				}
				head = (head + 1) % QI_LENGTH;
			}
			writel(head << 4, u->reg_ + DMAR_IQH_REG);
			usleep_range(50, 100);
		}
		return 0;
	}

	struct intel_iommu *iommu_ = nullptr;
	char *reg_ = nullptr;
	struct q_inval *qi_ = nullptr;
	struct task_struct *hw_ = nullptr;
	cpumask_t saved_mask_ = {};
	bool pinned_ = false;
	bool ok_ = false;
	QiRecord rec_[MAX_RECORDS] = {};
	int n_ = 0;
};

constexpr u64 ECAP_DIS = 1ULL << 27;
u64 ecap_with_pss(unsigned int pss)
{
	return static_cast<u64>(pss) << 35;
}

/* The PASID limit and table sizes follow the capability; a state table only with deferred invalidation. */
void pasid_tables_follow_capability(struct ktest *t)
{
	static const struct {
		const char *name;
		u64 ecap;
		u32 pasid_max;
		int order;
		bool state;
	} cases[] = {
		{ "32 PASIDs", ecap_with_pss(4), 32, 0, false },
		{ "one page exactly", ecap_with_pss(8), 512, 0, true },
		{ "two pages", ecap_with_pss(9), 1024, 1, false },
		{ "capped at 128Ki", ecap_with_pss(19), 0x20000, 8, true },
	};
	for (const auto &c : cases) {
		FakeUnit u(c.ecap | (c.state ? ECAP_DIS : 0), false);
		KTEST_ASSERT(t, u.ok());
		struct intel_iommu *iommu = u.iommu();
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, intel_svm_alloc_pasid_tables(iommu), 0);
		KTEST_CASE_EQ(t, c.name, iommu->pasid_max, c.pasid_max);
		char msg[64];
		snprintf(msg, sizeof(msg), "dmar-svm: Allocated order %d PASID table.", c.order);
		KTEST_CASE_EQ(t, c.name, log_has_since(seq, msg), true);
		KTEST_CASE_EQ(t, c.name, iommu->pasid_state_table != nullptr, c.state);
		/* Zeroed, to the last entry. */
		KTEST_CASE_EQ(t, c.name, iommu->pasid_table[c.pasid_max - 1].val, 0);
		if (c.state)
			KTEST_CASE_EQ(t, c.name, iommu->pasid_state_table[c.pasid_max - 1].val, 0);
		KTEST_CASE_EQ(t, c.name, intel_svm_free_pasid_tables(iommu), 0);
		KTEST_CASE_EQ(t, c.name, iommu->pasid_table == nullptr && iommu->pasid_state_table == nullptr, true);
	}
}

/* The queue's page, its registers and its named threaded interrupt, and all of it undone. */
void page_request_queue_setup(struct ktest *t)
{
	FakeUnit u(ecap_with_pss(4), false);
	KTEST_ASSERT(t, u.ok());
	struct intel_iommu *iommu = u.iommu();
	u.set_reg(DMAR_PQH_REG, 0x30);
	u.set_reg(DMAR_PQT_REG, 0x40);
	KTEST_ASSERT(t, intel_svm_enable_prq(iommu) == 0);
	KTEST_EXPECT(t, iommu->prq != nullptr);
	KTEST_EXPECT(t, iommu->pr_irq != 0);
	KTEST_EXPECT_STREQ(t, reinterpret_cast<const char *>(iommu->prq_name), "dmar127-prq");
	KTEST_EXPECT_EQ(t, u.reg(DMAR_PQH_REG), 0);
	KTEST_EXPECT_EQ(t, u.reg(DMAR_PQT_REG), 0);
	KTEST_EXPECT_EQ(t, u.reg(DMAR_PQA_REG), static_cast<u64>(__pa(iommu->prq)));
	KTEST_EXPECT_EQ(t, intel_svm_finish_prq(iommu), 0);
	KTEST_EXPECT(t, iommu->prq == nullptr && iommu->pr_irq == 0);
	KTEST_EXPECT_EQ(t, u.reg(DMAR_PQA_REG), 0);
}

/* The descriptors a binding's flush sends for each range, to the unit and to a device IOTLB. */
void flush_descriptors_encode_ranges(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	FakeUnit u(ecap_with_pss(4));
	KTEST_ASSERT(t, u.ok());
	struct intel_svm svm = {};
	svm.iommu = u.iommu();
	svm.pasid = 5;
	struct intel_svm_dev sdev = {};
	sdev.did = 3;
	sdev.sid = 0x0118;
	sdev.qdep = 0x21; /* only five bits reach the descriptor */

	/* The unit's half: type, granularity, domain id, PASID. */
	const u64 base = 0x6 | 3ULL << 16 | 5ULL << 32;
	const u64 dev = 0x8 | 1ULL << 4 | 0x0118ULL << 16 | 5ULL << 32;
	static const struct {
		const char *name;
		unsigned long address, pages;
		int ih, gl;
		u64 low, high, dev_high;
	} cases[] = {
		{ "everything, global too", 0, ~0UL, 0, 1, 0, 0, 0x7ffffffffffff800ULL },
		{ "everything non-global", 0, ~0UL, 0, 0, 2ULL << 4, 0, 0x7ffffffffffff800ULL },
		{ "one page with hint", 0x12345678, 1, 1, 0, 3ULL << 4, 0x12345000 | 1 << 6, 0x12345000 },
		{ "four aligned pages", 0x10000, 4, 0, 0, 3ULL << 4, 0x10000 | 2, 0x11800 },
		{ "three pages round up", 0x11000, 3, 0, 1, 3ULL << 4, 0x11000 | 1 << 7 | 2, 0x11800 },
		{ "two pages across 8 KiB", 0x13000, 2, 0, 0, 3ULL << 4, 0x13000 | 1, 0x13800 },
	};
	for (const auto &c : cases) {
		for (int iotlb = 0; iotlb < 2; iotlb++) {
			sdev.dev_iotlb = iotlb;
			u.clear();
			intel_flush_svm_range_dev(&svm, &sdev, c.address, c.pages, c.ih, c.gl);
			KTEST_CASE_EQ(t, c.name, u.count(), 1 + iotlb);
			if (u.count() < 1 + iotlb)
				continue;
			KTEST_CASE_EQ(t, c.name, u.record(0).low, base | c.low);
			KTEST_CASE_EQ(t, c.name, u.record(0).high, c.high);
			if (iotlb) {
				KTEST_CASE_EQ(t, c.name, u.record(1).low, dev);
				KTEST_CASE_EQ(t, c.name, u.record(1).high, c.dev_high);
			}
		}
	}
}

/*
 * With a PASID-state table the first flush only marks the PASID (the unit
 * flushes it before its next use); once marked, flushes go to every device.
 */
void deferred_invalidation_marks_state_once(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	FakeUnit u(ecap_with_pss(4) | ECAP_DIS);
	KTEST_ASSERT(t, u.ok());
	struct intel_iommu *iommu = u.iommu();
	KTEST_ASSERT(t, intel_svm_alloc_pasid_tables(iommu) == 0);
	KTEST_ASSERT(t, iommu->pasid_state_table != nullptr);
	struct intel_svm svm = {};
	svm.iommu = iommu;
	svm.pasid = 7;
	INIT_LIST_HEAD(&svm.devs);
	struct intel_svm_dev a = {}, b = {};
	a.did = b.did = 1;
	list_add_rcu(&a.list, &svm.devs);
	list_add_rcu(&b.list, &svm.devs);

	intel_flush_svm_range(&svm, 0x4000, 1, 1, 0);
	KTEST_EXPECT_EQ(t, iommu->pasid_state_table[7].val, PASID_STATE_DEFER);
	KTEST_EXPECT_EQ(t, u.count(), 0);
	intel_flush_svm_range(&svm, 0x4000, 1, 1, 0);
	KTEST_EXPECT_EQ(t, u.count(), 2);
	/* The notifier's own entry points go the same way: one range, one descriptor per device. */
	u.clear();
	intel_mmuops.invalidate_range(&svm.notifier, nullptr, 0x4000, 0x6001);
	KTEST_EXPECT_EQ(t, u.count(), 2);
	if (u.count() == 2)
		KTEST_EXPECT_EQ(t, u.record(0).high, 0x4000 | 2); /* three pages, rounded to four */
	intel_svm_free_pasid_tables(iommu);
}

struct FaultLog {
	int calls;
	int pasid;
	u64 address;
	u32 priv;
	int rwxp, response;
};
FaultLog fault_log;

void record_fault(struct device *, int pasid, u64 address, u32 priv, int rwxp, int response)
{
	fault_log = { fault_log.calls + 1, pasid, address, priv, rwxp, response };
}
const struct svm_dev_ops record_ops = { .fault_cb = record_fault };

pte_t pte_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return __pte(0);
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t val = *pte;
	pte_unmap_unlock(pte, ptl);
	return val;
}

/*
 * Page requests against a binding of a real address space: a permitted
 * access faults the page in and succeeds, a forbidden one or one outside
 * every area is refused as invalid, a request without or with an unknown
 * PASID fails; the answer's kind follows the request's flags, and the
 * device's callback sees each served request.
 */
void page_requests_fault_in_and_answer(struct ktest *t)
{
	ktest_mm::BorrowedSpace s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long rw = s.map(2, PROT_READ | PROT_WRITE);
	const unsigned long ro = s.map(1, PROT_READ);
	KTEST_ASSERT(t, rw && ro);

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	FakeUnit u(ecap_with_pss(4));
	KTEST_ASSERT(t, u.ok());
	struct intel_iommu *iommu = u.iommu();
	KTEST_ASSERT(t, intel_svm_alloc_pasid_tables(iommu) == 0);
	iommu->prq = reinterpret_cast<struct page_req_dsc *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT(t, iommu->prq != nullptr);

	struct intel_svm user = {}, super = {};
	struct intel_svm_dev udev = {}, sdev = {};
	user.iommu = super.iommu = iommu;
	user.mm = s.mm();
	INIT_LIST_HEAD(&user.devs);
	INIT_LIST_HEAD(&super.devs);
	udev.sid = sdev.sid = 0x0208;
	udev.ops = &record_ops;
	list_add_rcu(&udev.list, &user.devs);
	list_add_rcu(&sdev.list, &super.devs);
	user.pasid = idr_alloc(&iommu->pasid_idr, &user, 3, 4, GFP_KERNEL);
	super.pasid = idr_alloc(&iommu->pasid_idr, &super, 4, 5, GFP_KERNEL);
	KTEST_ASSERT(t, user.pasid == 3 && super.pasid == 4);

	enum { NONE, GROUP, STREAM };
	static const struct {
		const char *name;
		bool pasid_present;
		int pasid;
		int area; /* 0 rw, 1 read-only, 2 nowhere */
		bool rd, wr, exe;
		int answer;
		int result;
		bool callback;
	} cases[] = {
		{ "write to a writable page", true, 3, 0, true, true, false, GROUP, QI_RESP_SUCCESS, true },
		{ "read of a read-only page", true, 3, 1, true, false, false, STREAM, QI_RESP_SUCCESS, true },
		{ "write to a read-only page", true, 3, 1, false, true, false, GROUP, QI_RESP_INVALID, true },
		{ "execute where it is not allowed", true, 3, 0, false, false, true, GROUP, QI_RESP_INVALID, true },
		{ "outside every area", true, 3, 2, true, false, false, STREAM, QI_RESP_INVALID, true },
		{ "kernel binding is not served", true, 4, 0, true, false, false, GROUP, QI_RESP_INVALID, false },
		{ "unknown PASID", true, 9, 0, true, false, false, GROUP, QI_RESP_FAILURE, false },
		{ "no PASID", false, 3, 0, true, false, false, STREAM, QI_RESP_FAILURE, false },
		{ "no answer asked for", true, 3, 0, true, false, false, NONE, QI_RESP_SUCCESS, true },
	};
	/* One request per batch, each at the queue's next slot, the last one wrapping to slot 0. */
	u64 head = 0xfd0;
	for (const auto &c : cases) {
		const unsigned long address = c.area == 0 ? rw : c.area == 1 ? ro : 0x200000UL;
		struct page_req_dsc *req = &iommu->prq[head / sizeof(*req)];
		memset(req, 0, sizeof(*req));
		req->pasid_present = c.pasid_present;
		req->pasid = static_cast<u32>(c.pasid);
		req->bus = 2;
		req->devfn = 8;
		req->priv_data = 0x1234;
		req->prg_index = 0x55;
		req->rd_req = c.rd;
		req->wr_req = c.wr;
		req->exe_req = c.exe;
		req->addr = address >> PAGE_SHIFT;
		req->lpig = c.answer == GROUP;
		req->srr = c.answer == STREAM;
		const u64 tail = (head + sizeof(*req)) & PRQ_RING_MASK;
		u.set_reg(DMAR_PQH_REG, head);
		u.set_reg(DMAR_PQT_REG, tail);
		u.set_reg(DMAR_PRS_REG, 0);
		u.clear();
		fault_log = {};

		KTEST_CASE_EQ(t, c.name, prq_event_thread(0, iommu), IRQ_HANDLED);
		KTEST_CASE_EQ(t, c.name, u.reg(DMAR_PQH_REG), tail);
		KTEST_CASE_EQ(t, c.name, u.reg(DMAR_PRS_REG) & 0xffffffff, DMA_PRS_PPR);
		KTEST_CASE_EQ(t, c.name, u.count(), c.answer == NONE ? 0 : 1);
		if (c.answer == GROUP && u.count() == 1) {
			KTEST_CASE_EQ(t, c.name, u.record(0).low,
				      0x9 | static_cast<u64>(c.pasid_present) << 4 | 0x0208ULL << 16 |
					      static_cast<u64>(c.pasid) << 32);
			KTEST_CASE_EQ(t, c.name, u.record(0).high,
				      static_cast<u64>(c.result) | 0x1234ULL << 32 | 0x55ULL << 55);
		} else if (c.answer == STREAM && u.count() == 1) {
			KTEST_CASE_EQ(t, c.name, u.record(0).low,
				      0xa | static_cast<u64>(c.pasid) << 4 | 2ULL << 24 | 0x1234ULL << 32 |
					      0x55ULL << 55);
			KTEST_CASE_EQ(t, c.name, u.record(0).high, static_cast<u64>(c.result) | 8 << 4 | address);
		}
		KTEST_CASE_EQ(t, c.name, fault_log.calls, c.callback ? 1 : 0);
		if (c.callback) {
			KTEST_CASE_EQ(t, c.name, fault_log.pasid, 3);
			KTEST_CASE_EQ(t, c.name, fault_log.address, address >> PAGE_SHIFT);
			KTEST_CASE_EQ(t, c.name, fault_log.priv, 0x1234);
			KTEST_CASE_EQ(t, c.name, fault_log.rwxp, c.rd << 3 | c.wr << 2 | c.exe << 1);
			KTEST_CASE_EQ(t, c.name, fault_log.response, c.result);
		}
		if (c.result == QI_RESP_SUCCESS && c.pasid == 3) {
			const pte_t pte = pte_at(s.mm(), address);
			KTEST_CASE_EQ(t, c.name, pte_present(pte), true);
			if (c.wr)
				KTEST_CASE_EQ(t, c.name, pte_write(pte), true);
		}
		head = tail;
	}
	/* Nothing queued: not our interrupt. */
	KTEST_EXPECT_EQ(t, prq_event_thread(0, iommu), IRQ_NONE);

	idr_remove(&iommu->pasid_idr, 3);
	idr_remove(&iommu->pasid_idr, 4);
	free_page(reinterpret_cast<unsigned long>(iommu->prq));
	iommu->prq = nullptr;
	intel_svm_free_pasid_tables(iommu);
}

/* QEMU's unit has no PASID table: binding and unbinding a device behind it are refused. */
void binding_needs_pasid_capable_unit(struct ktest *t)
{
	if (!intel_iommu_enabled)
		KTEST_SKIP(t, "no VT-d unit");
	struct pci_dev *pdev = pci_get_device(0x1234, 0x11e8, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	const u64 seq = ktest_log::seq_now();
	int pasid = -1;
	KTEST_EXPECT_EQ(t, intel_svm_bind_mm(&pdev->dev, &pasid, 0, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, pasid, -1);
	KTEST_EXPECT(t, log_has_since(seq, "PASID not enabled on IOMMU; cannot enable SVM"));
	KTEST_EXPECT_EQ(t, intel_svm_unbind_mm(&pdev->dev, 1), -EINVAL);
	pci_dev_put(pdev);
}

} // namespace

KTEST_SUITE(intel_svm, KTEST_CASE(pasid_tables_follow_capability), KTEST_CASE(page_request_queue_setup),
	    KTEST_CASE(flush_descriptors_encode_ranges), KTEST_CASE(deferred_invalidation_marks_state_once),
	    KTEST_CASE(page_requests_fault_in_and_answer), KTEST_CASE(binding_needs_pasid_capable_unit));
