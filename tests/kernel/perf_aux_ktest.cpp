/*
 * The AUX area of a ring buffer, driven the way an instruction-trace PMU
 * drives it: a PMU of this suite's own (QEMU has no trace unit) gets the
 * area's pages through setup_aux, and its writer reserves space with
 * perf_aux_output_begin, reports progress with skip and end, and each end
 * with data announces it with a PERF_RECORD_AUX in the data area. The
 * buffer is made and attached as mapping it would, so the control page
 * and the records are read here directly.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/irq_work.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/sched/mm.h>
#include <varno/sched/user.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include "ktest_perf_fd.h"
#include "ktest_threads.h"
#include "../../kernel/events/internal.h"

namespace {

constexpr u32 AUX_TYPE = 0x5e1b;

struct aux_priv {
	int nr_pages;
	bool overwrite;
};

constinit aux_priv the_priv = {};
constinit int setups, frees;
constinit bool setup_fails;

void *sim_setup_aux(int, void **, int nr_pages, bool overwrite)
{
	if (setup_fails)
		return nullptr;
	setups++;
	the_priv = { nr_pages, overwrite };
	return &the_priv;
}

void sim_free_aux(void *) { frees++; }

int sim_event_init(struct perf_event *event) { return event->attr.type == AUX_TYPE ? 0 : -ENOENT; }
int sim_add(struct perf_event *event, int flags)
{
	event->hw.state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
	return 0;
}
void sim_del(struct perf_event *, int) {}
void sim_start(struct perf_event *event, int) { event->hw.state = 0; }
void sim_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void sim_read(struct perf_event *) {}

constinit struct pmu aux_pmu = {
	.entry = LIST_HEAD_INIT(aux_pmu.entry),
	.dev = nullptr,
	.name = "ktest_aux",
	.type = (int)AUX_TYPE,
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT,
	.task_ctx_nr = perf_sw_context,
	.event_init = sim_event_init,
	.add = sim_add,
	.del = sim_del,
	.start = sim_start,
	.stop = sim_stop,
	.read = sim_read,
	.setup_aux = sim_setup_aux,
	.free_aux = sim_free_aux,
};

/* An event of the AUX PMU with a buffer of 2 data pages attached, as a mapping would leave it. */
class AuxEvent {
public:
	AuxEvent()
	{
		if (list_empty(&aux_pmu.entry))
			perf_pmu_register(&aux_pmu, "ktest_aux", (int)AUX_TYPE);
		struct perf_event_attr attr = {};
		attr.type = AUX_TYPE;
		attr.size = sizeof(attr);
		event = perf_event_create_kernel_counter(&attr, (int)smp_processor_id(), nullptr, nullptr, nullptr);
		if (IS_ERR(event)) {
			event = nullptr;
			return;
		}
		rb = rb_alloc(2, 0, event->cpu, 1);
		if (rb)
			ring_buffer_attach(event, rb);
	}
	~AuxEvent()
	{
		if (rb) {
			if (rb->aux_nr_pages)
				rb_free_aux(rb);
			ring_buffer_attach(event, nullptr);
			ring_buffer_put(rb);
		}
		if (event)
			perf_event_release_kernel_counter(event);
	}
	AuxEvent(const AuxEvent &) = delete;
	AuxEvent &operator=(const AuxEvent &) = delete;

	/* The area as mapping it would make it; its mapping is counted. */
	int alloc_aux(int nr_pages, bool writable, long watermark = 0)
	{
		int err = rb_alloc_aux(rb, event, 3, nr_pages, watermark, writable ? 1 : 0);
		if (!err)
			atomic_set(&rb->aux_mmap_count, 1);
		return err;
	}

	/* The AUX records since the last call: offset, size, flags. */
	int aux_records(u64 (*out)[3], int max)
	{
		struct perf_event_mmap_page *up = rb->user_page;
		u64 head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
		int n = 0;
		while (tail_ < head) {
			unsigned long off = tail_ & (up->data_size - 1);
			auto *h = (struct perf_event_header *)((char *)rb->data_pages[off >> PAGE_SHIFT] + (off & (PAGE_SIZE - 1)));
			if (!h->size)
				break;
			if (h->type == PERF_RECORD_AUX && n < max)
				memcpy(out[n++], h + 1, sizeof(out[0]));
			tail_ += h->size;
		}
		up->data_tail = tail_;
		return n;
	}

	struct perf_event *event = nullptr;
	struct perf_buffer *rb = nullptr;

private:
	u64 tail_ = 0;
};

/* Area sizes and PMU capabilities: what is allocated, refused, and how contiguous it is. */
void allocation_rules(struct ktest *t)
{
	struct row {
		const char *name;
		int caps;
		int nr_pages;
		bool writable;
		bool setup_fails;
		int err;
		int first_order; /* -1: single pages */
	};
	const row rows[] = {
		{ "scatter-gather, writable", 0, 8, true, false, 0, -1 },
		{ "contiguous, overwrite: one block", PERF_PMU_CAP_AUX_NO_SG, 8, false, false, 0, 3 },
		{ "contiguous, overwrite: one page is its own block", PERF_PMU_CAP_AUX_NO_SG, 1, false, false, 0, -1 },
		{ "double buffering, two chunks", PERF_PMU_CAP_AUX_NO_SG | PERF_PMU_CAP_AUX_SW_DOUBLEBUF, 8, true, false, 0, 2 },
		{ "double buffering needs two pages", PERF_PMU_CAP_AUX_NO_SG | PERF_PMU_CAP_AUX_SW_DOUBLEBUF, 1, true, false,
		  -EINVAL, -1 },
		{ "the PMU refuses the pages", 0, 4, true, true, -ENOMEM, -1 },
	};
	for (const row &r : rows) {
		AuxEvent ev;
		KTEST_ASSERT(t, ev.event && ev.rb);
		aux_pmu.capabilities = PERF_PMU_CAP_NO_INTERRUPT | r.caps;
		setup_fails = r.setup_fails;
		int frees_before = frees;
		int err = ev.alloc_aux(r.nr_pages, r.writable);
		setup_fails = false;
		aux_pmu.capabilities = PERF_PMU_CAP_NO_INTERRUPT;
		KTEST_CASE_EQ(t, r.name, err, r.err);
		if (err) {
			KTEST_CASE_EQ(t, r.name, ev.rb->aux_nr_pages, 0);
			KTEST_CASE_EQ(t, r.name, frees, frees_before);
			continue;
		}
		KTEST_CASE_EQ(t, r.name, ev.rb->aux_nr_pages, r.nr_pages);
		KTEST_CASE_EQ(t, r.name, the_priv.overwrite, !r.writable);
		struct page *first = virt_to_page(ev.rb->aux_pages[0]);
		KTEST_CASE_EQ(t, r.name, PagePrivate(first) ? (int)page_private(first) : -1, r.first_order);
		/* Half the area by default for a reader that drains it; the pages are where the mapping finds them. */
		if (r.writable)
			KTEST_CASE_EQ(t, r.name, ev.rb->aux_watermark, (long)r.nr_pages * (long)PAGE_SIZE / 2);
		KTEST_EXPECT(t, perf_mmap_to_page(ev.rb, 3) == first);
		KTEST_EXPECT(t, perf_mmap_to_page(ev.rb, 3 + (unsigned long)r.nr_pages) == nullptr);
		rb_free_aux(ev.rb);
		KTEST_CASE_EQ(t, r.name, frees, frees_before + 1);
		KTEST_CASE_EQ(t, r.name, ev.rb->aux_nr_pages, 0);
	}
	/* A PMU without an AUX writer has no AUX area. */
	AuxEvent ev;
	KTEST_ASSERT(t, ev.event && ev.rb);
	aux_pmu.setup_aux = nullptr;
	KTEST_EXPECT_EQ(t, ev.alloc_aux(4, true), -ENOTSUPP);
	aux_pmu.setup_aux = sim_setup_aux;
}

/* A writable area: begin gives the free space, skip and end move the head, end announces the data. */
void writer_protocol(struct ktest *t)
{
	AuxEvent ev;
	KTEST_ASSERT(t, ev.event && ev.rb);
	KTEST_ASSERT(t, ev.alloc_aux(4, true) == 0);
	const unsigned long area = 4 * PAGE_SIZE;
	struct perf_event_mmap_page *up = ev.rb->user_page;
	u64 rec[4][3];
	struct perf_output_handle h;

	KTEST_ASSERT(t, perf_aux_output_begin(&h, ev.event) == &the_priv);
	KTEST_EXPECT(t, perf_get_aux(&h) == &the_priv);
	KTEST_EXPECT_EQ(t, h.size, area - 1);
	KTEST_EXPECT_EQ(t, perf_aux_output_skip(&h, area), -ENOSPC);
	KTEST_EXPECT_EQ(t, perf_aux_output_skip(&h, 1000), 0);
	KTEST_EXPECT_EQ(t, up->aux_head, 1000);
	perf_aux_output_end(&h, 3000, false);
	KTEST_EXPECT(t, perf_get_aux(&h) == nullptr);
	KTEST_EXPECT_EQ(t, up->aux_head, 4000);
	KTEST_ASSERT(t, ev.aux_records(rec, 4) == 1);
	KTEST_EXPECT(t, rec[0][0] == 1000 && rec[0][1] == 3000 && rec[0][2] == 0);

	/* Nothing written and nothing lost: no record. */
	KTEST_ASSERT(t, perf_aux_output_begin(&h, ev.event));
	KTEST_EXPECT_EQ(t, h.size, area - 4000 - 1);
	perf_aux_output_end(&h, 0, false);
	KTEST_EXPECT_EQ(t, ev.aux_records(rec, 4), 0);

	/* Filled up to the reader's tail: the next begin finds no room and stops the event. */
	KTEST_ASSERT(t, perf_aux_output_begin(&h, ev.event));
	perf_aux_output_end(&h, h.size, false);
	KTEST_EXPECT_EQ(t, ev.aux_records(rec, 4), 1);
	KTEST_EXPECT(t, perf_aux_output_begin(&h, ev.event) == nullptr);
	KTEST_EXPECT(t, h.event == nullptr);
	irq_work_sync(&ev.event->pending);
	KTEST_EXPECT_EQ(t, (int)ev.event->state, (int)PERF_EVENT_STATE_OFF);

	/* The reader drains; a truncated end is announced and stops the event again. */
	perf_event_enable(ev.event);
	up->aux_tail = up->aux_head;
	KTEST_ASSERT(t, perf_aux_output_begin(&h, ev.event));
	KTEST_EXPECT_EQ(t, h.size, area - 1);
	perf_aux_output_end(&h, 100, true);
	KTEST_ASSERT(t, ev.aux_records(rec, 4) == 1);
	KTEST_EXPECT(t, rec[0][1] == 100 && rec[0][2] == PERF_AUX_FLAG_TRUNCATED);
	irq_work_sync(&ev.event->pending);
	KTEST_EXPECT_EQ(t, (int)ev.event->state, (int)PERF_EVENT_STATE_OFF);
	/* The writers' references are all back: only the mapping's is held. */
	KTEST_EXPECT_EQ(t, atomic_read(&ev.rb->aux_refcount), 1);
	KTEST_EXPECT_EQ(t, ev.rb->aux_nest, 0);

	/* The mapping is going away: writers get nothing. */
	atomic_set(&ev.rb->aux_mmap_count, 0);
	KTEST_EXPECT(t, perf_aux_output_begin(&h, ev.event) == nullptr);
}

/* An overwrite area: the PMU wraps by itself and reports its own head. */
void overwrite_reports_the_pmu_head(struct ktest *t)
{
	AuxEvent ev;
	KTEST_ASSERT(t, ev.event && ev.rb);
	KTEST_ASSERT(t, ev.alloc_aux(2, false) == 0);
	struct perf_output_handle h;
	u64 rec[2][3];
	KTEST_ASSERT(t, perf_aux_output_begin(&h, ev.event));
	KTEST_EXPECT_EQ(t, h.size, 0);
	h.head = 3 * 2 * PAGE_SIZE + 123; /* wrapped three times */
	perf_aux_output_end(&h, 2 * PAGE_SIZE, false);
	KTEST_EXPECT_EQ(t, ev.rb->user_page->aux_head, 3 * 2 * PAGE_SIZE + 123);
	KTEST_ASSERT(t, ev.aux_records(rec, 2) == 1);
	KTEST_EXPECT(t, rec[0][0] == 3 * 2 * PAGE_SIZE + 123 && rec[0][1] == 2 * PAGE_SIZE &&
			    rec[0][2] == PERF_AUX_FLAG_OVERWRITE);
}

/*
 * The AUX area mapped through the event's file goes only whole: a part of
 * it cannot be unmapped (the piece left behind at another offset would
 * never count as the area's last mapping), and once everything is unmapped
 * the user's locked pages are what they were.
 */
void aux_mapping_is_unmapped_whole(struct ktest *t)
{
	if (list_empty(&aux_pmu.entry))
		perf_pmu_register(&aux_pmu, "ktest_aux", (int)AUX_TYPE);
	ktest_perf::BoundHere bound;
	struct perf_event_attr attr = {};
	attr.type = AUX_TYPE;
	attr.size = sizeof(attr);
	long fd = ktest_perf::open_event(&attr, -1, (int)raw_smp_processor_id(), -1);
	KTEST_ASSERT(t, fd >= 0);
	struct mm_struct *mm = mm_alloc();
	struct file *file = fget((unsigned int)fd);
	if (!mm || !file) {
		ktest_fail(t, __FILE__, __LINE__, "no address space or file");
		if (file)
			fput(file);
		if (mm)
			mmput(mm);
		sys_close((unsigned int)fd);
		return;
	}
	arch_pick_mmap_layout(mm);
	use_mm(mm);
	struct user_struct *user = current_user();
	const long locked_before = atomic_long_read(&user->locked_vm);
	constexpr unsigned long P = PAGE_SIZE;
	unsigned long data = vm_mmap(file, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	KTEST_EXPECT(t, !IS_ERR_VALUE(data));
	auto *event = (struct perf_event *)file->private_data;
	if (!IS_ERR_VALUE(data) && event->rb) {
		event->rb->user_page->aux_offset = 2 * P;
		event->rb->user_page->aux_size = 4 * P;
		unsigned long aux = vm_mmap(file, 0, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 2 * P);
		KTEST_EXPECT(t, !IS_ERR_VALUE(aux));
		if (!IS_ERR_VALUE(aux)) {
			KTEST_EXPECT_EQ(t, vm_munmap(aux, P), -EINVAL);
			KTEST_EXPECT_EQ(t, vm_munmap(aux, 4 * P), 0);
		}
		KTEST_EXPECT_EQ(t, vm_munmap(data, 2 * P), 0);
	}
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->locked_vm), locked_before);
	fput(file);
	unuse_mm(mm);
	mmput(mm);
	sys_close((unsigned int)fd);
}

/* A mapping change made by a thread of its own in an address space: an mmap, or an munmap when len is 0. */
struct mapper {
	struct mm_struct *mm;
	struct file *file;
	unsigned long addr, len, pgoff_bytes;
	long result;
	bool done;
};

int mapper_fn(void *arg)
{
	auto *m = static_cast<mapper *>(arg);
	use_mm(m->mm);
	if (m->len)
		m->result = (long)vm_mmap(m->file, 0, m->len, PROT_READ | PROT_WRITE, MAP_SHARED, m->pgoff_bytes);
	else
		m->result = vm_munmap(m->addr, 2 * PAGE_SIZE);
	unuse_mm(m->mm);
	ktest_threads::set_done(m->done);
	return ktest_threads::park_until_stopped();
}

/*
 * An AUX mapping that waits for the event's mmap_mutex while the last
 * close of the buffer's data mapping (in another address space) has
 * lowered the buffer's mapping count to 0 and waits behind it: the AUX
 * mapping must be refused, not given a buffer being torn down; once both
 * are done the user's locked pages are what they were.
 */
void aux_mapping_refused_during_last_close(struct ktest *t)
{
	if (list_empty(&aux_pmu.entry))
		perf_pmu_register(&aux_pmu, "ktest_aux", (int)AUX_TYPE);
	ktest_threads::OnBootCpu on_cpu0;
	ktest_perf::BoundHere bound;
	struct perf_event_attr attr = {};
	attr.type = AUX_TYPE;
	attr.size = sizeof(attr);
	long fd = ktest_perf::open_event(&attr, -1, (int)raw_smp_processor_id(), -1);
	KTEST_ASSERT(t, fd >= 0);
	struct mm_struct *data_mm = mm_alloc(), *aux_mm = mm_alloc();
	struct file *file = fget((unsigned int)fd);
	constexpr unsigned long P = PAGE_SIZE;
	struct user_struct *user = current_user();
	const long locked_before = atomic_long_read(&user->locked_vm);
	unsigned long data = -ENOMEM;
	if (data_mm && aux_mm && file) {
		arch_pick_mmap_layout(data_mm);
		arch_pick_mmap_layout(aux_mm);
		use_mm(data_mm);
		data = vm_mmap(file, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		unuse_mm(data_mm);
	}
	KTEST_EXPECT(t, !IS_ERR_VALUE(data));
	auto *event = file ? (struct perf_event *)file->private_data : nullptr;
	if (!IS_ERR_VALUE(data) && event->rb) {
		event->rb->user_page->aux_offset = 2 * P;
		event->rb->user_page->aux_size = 4 * P;
		mapper aux = { aux_mm, file, 0, 4 * P, 2 * P, 0, false };
		mapper unmap = { data_mm, file, data, 0, 0, 0, false };
		mutex_lock(&event->mmap_mutex);
		struct task_struct *aux_thread = kthread_run(mapper_fn, &aux, "ktest_aux_map");
		struct task_struct *unmap_thread = nullptr;
		if (!IS_ERR(aux_thread)) {
			ktest_threads::OnBootCpu::pin(aux_thread);
			KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(aux_thread); }));
			unmap_thread = kthread_run(mapper_fn, &unmap, "ktest_aux_unmap");
			if (!IS_ERR(unmap_thread)) {
				ktest_threads::OnBootCpu::pin(unmap_thread);
				KTEST_EXPECT(t, ktest_threads::yield_until(
							[&] { return ktest_threads::is_asleep(unmap_thread); }));
				/* The close has decided it was the buffer's last mapping. */
				KTEST_EXPECT_EQ(t, atomic_read(&event->rb->mmap_count), 0);
			}
		}
		mutex_unlock(&event->mmap_mutex);
		if (!IS_ERR(aux_thread)) {
			KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(aux.done); }));
			kthread_stop(aux_thread);
			KTEST_EXPECT_EQ(t, aux.result, (long)-EINVAL);
		}
		if (!IS_ERR_OR_NULL(unmap_thread)) {
			KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(unmap.done); }));
			kthread_stop(unmap_thread);
			KTEST_EXPECT_EQ(t, unmap.result, 0L);
		}
	}
	if (file)
		fput(file);
	if (aux_mm)
		mmput(aux_mm);
	if (data_mm)
		mmput(data_mm);
	sys_close((unsigned int)fd);
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->locked_vm), locked_before);
}

} // namespace

KTEST_SUITE(perf_aux, KTEST_CASE(allocation_rules), KTEST_CASE(writer_protocol),
	    KTEST_CASE(overwrite_reports_the_pmu_head), KTEST_CASE(aux_mapping_is_unmapped_whole),
	    KTEST_CASE(aux_mapping_refused_during_last_close));
