/*
 * dma-buf with an exporter of the suite's own (two pages): the file's
 * seek, mmap bounds and sync ioctl, CPU access waiting on the buffer's
 * fences (a read on the writer only, a write on every reader), kernel
 * mappings counted, attachments in the debugfs listing, poll woken by a
 * reader's fence (and keeping the buffer while a poll is armed), and the
 * release dropping the embedded fences.
 */
#include <varno/ktest.h>
#include <varno/dma-buf.h>
#include <varno/seqno-fence.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/dma-buf.h>
#include <uapi/varno/poll.h>
#include "ktest_debugfs.h"
#include "ktest_threads.h"

namespace {

// Runs real dma-bufs against an exporter, fences and a sequence-number fence producer whose
// callbacks mostly just count their calls. Each case clears the counters it reads, exports a
// buffer, drives it through its file operations or the dma_buf functions, and compares the counts
// with what should have been forwarded. Cases end by dropping the last reference through put_now,
// since release counts mean something only once the deferred file put has run. The counters are
// plain globals shared by the cases, so the cases must run one at a time.
struct kt_exporter {
	struct page *pages[2];
	int attaches, detaches, releases, mmaps, vmaps, vunmaps, begins, ends;
	struct sg_table table;
};

kt_exporter exp;

int kt_attach(struct dma_buf *, struct device *, struct dma_buf_attachment *)
{
	exp.attaches++;
	return 0;
}
void kt_detach(struct dma_buf *, struct dma_buf_attachment *) { exp.detaches++; }
// The table stays zeroed and describes no memory; callers compare only its address, to see that
// the exporter's answer comes back unchanged.
struct sg_table *kt_map(struct dma_buf_attachment *, enum dma_data_direction) { return &exp.table; }
void kt_unmap(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction) {}
void kt_release(struct dma_buf *) { exp.releases++; }
int kt_begin(struct dma_buf *, enum dma_data_direction)
{
	exp.begins++;
	return 0;
}
int kt_end(struct dma_buf *, enum dma_data_direction)
{
	exp.ends++;
	return 0;
}
// Serves both kmap hooks. The bound is the two-page array, not the exported size, so any page
// number from 2 up gives null. The pointers come from page_address, which leaves nothing for a
// kunmap to undo.
void *kt_kmap(struct dma_buf *, unsigned long n) { return n < 2 ? page_address(exp.pages[n]) : nullptr; }
int kt_mmap(struct dma_buf *, struct vm_area_struct *)
{
	exp.mmaps++;
	return 0;
}
// Needs exp.pages[0] to be set, which only kernel_mappings_and_attachments does.
void *kt_vmap(struct dma_buf *)
{
	exp.vmaps++;
	return page_address(exp.pages[0]);
}
void kt_vunmap(struct dma_buf *, void *) { exp.vunmaps++; }

const struct dma_buf_ops kt_buf_ops = {
	.attach = kt_attach,
	.detach = kt_detach,
	.map_dma_buf = kt_map,
	.unmap_dma_buf = kt_unmap,
	.release = kt_release,
	.begin_cpu_access = kt_begin,
	.end_cpu_access = kt_end,
	.kmap_atomic = kt_kmap,
	.kunmap_atomic = nullptr,
	.kmap = kt_kmap,
	.kunmap = nullptr,
	.mmap = kt_mmap,
	.vmap = kt_vmap,
	.vunmap = kt_vunmap,
};

/* Fences of the suite. */
DEFINE_SPINLOCK(kt_lock);
int fence_releases;
const char *kt_name(struct fence *) { return "ktest"; }
// True says signalling is under way, so with no signaled hook in the table a fence stays pending
// until someone calls fence_signal on it.
bool kt_enable(struct fence *) { return true; }
void kt_fence_release(struct fence *f)
{
	fence_releases++;
	fence_free(f);
}
const struct fence_ops kt_fence_ops = {
	.get_driver_name = kt_name,
	.get_timeline_name = kt_name,
	.enable_signaling = kt_enable,
	.signaled = nullptr,
	.wait = fence_default_wait,
	.release = kt_fence_release,
	.fill_driver_data = nullptr,
	.fence_value_str = nullptr,
	.timeline_value_str = nullptr,
};

// Returns a fence with one reference owned by the caller, or null when memory runs out. Callers
// pass a freshly allocated context each time, so the fixed sequence number 1 never makes two
// fences comparable.
struct fence *new_fence(u64 context)
{
	auto *f = (struct fence *)kzalloc(sizeof(struct fence), GFP_KERNEL);
	if (f)
		fence_init(f, &kt_fence_ops, &kt_lock, context, 1);
	return f;
}

// The zeroed info names no reservation object, so the buffer gets the embedded one placed right
// behind it, which the first case checks as &buf[1]. The result may be an error pointer, never to
// be used before IS_ERR.
struct dma_buf *export_buf(size_t size = 2 * PAGE_SIZE)
{
	struct dma_buf_export_info info = {};
	info.exp_name = "ktest-exporter";
	info.ops = &kt_buf_ops;
	info.size = size;
	info.flags = O_RDWR;
	info.priv = &exp;
	return dma_buf_export(&info);
}

/* The last reference: a kernel thread's final put is deferred, so run it now. */
void put_now(struct dma_buf *buf)
{
	dma_buf_put(buf);
	flush_delayed_fput();
}

// Calls the handler directly with any command and flags, so refused combinations can be tried
// without a descriptor.
long sync_ioctl(struct dma_buf *buf, unsigned int cmd, u64 flags)
{
	struct dma_buf_sync sync = { flags };
	mm_segment_t old = get_fs();
	// The argument lies on the kernel stack, and the handler copies it as a user pointer; without
	// the wider limit that copy would fail. The old limit must be restored before returning.
	set_fs(KERNEL_DS);
	long ret = buf->file->f_op->unlocked_ioctl(buf->file, cmd, (unsigned long)&sync);
	set_fs(old);
	return ret;
}

struct later_signal {
	struct fence *fence;
};

// The sleep gives the starter time to block on the fence first. Parking afterwards keeps the
// thread alive for kthread_stop, and the starter's stop before returning keeps the argument on its
// stack valid.
int signal_later(void *arg)
{
	msleep(20);
	fence_signal(static_cast<struct later_signal *>(arg)->fence);
	return ktest_threads::park_until_stopped();
}

void file_seek_mmap_and_descriptors(struct ktest *t)
{
	exp = {};
	struct dma_buf *buf = export_buf();
	KTEST_ASSERT(t, !IS_ERR(buf));
	KTEST_EXPECT(t, buf->resv == (struct reservation_object *)&buf[1]);
	KTEST_EXPECT(t, buf->file->f_mode & FM_LSEEK);
	struct file *f = buf->file;

	// Only offset 0 from the start or the end is accepted: the end gives 8192 for two pages, while
	// a relative seek or a nonzero offset gives -EINVAL.
	static const struct {
		loff_t offset;
		int whence;
		loff_t want;
	} seeks[] = { { 0, SEEK_END, 2 * PAGE_SIZE }, { 0, SEEK_SET, 0 }, { 0, SEEK_CUR, -EINVAL },
		      { 1, SEEK_END, -EINVAL } };
	for (const auto &s : seeks)
		KTEST_CASE_EQ(t, "seek", f->f_op->llseek(f, s.offset, s.whence), s.want);

	/* An area past the buffer is refused; one inside reaches the exporter. */
	struct vm_area_struct vma = {};
	vma.vm_start = 0x10000000;
	vma.vm_end = vma.vm_start + 2 * PAGE_SIZE;
	// Two pages starting at page 1 would end at page 3 of a two-page buffer, hence -EINVAL; from
	// page 0 they end exactly at 2 and pass.
	vma.vm_pgoff = 1;
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -EINVAL);
	vma.vm_pgoff = 0;
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &vma), 0);
	// Here the offset is an argument: ~0UL plus two pages wraps around, which must be caught as an
	// overflow before the comparison with the size, as the wrapped sum of 1 would look in range.
	KTEST_EXPECT_EQ(t, dma_buf_mmap(buf, &vma, ~0UL), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, dma_buf_mmap(buf, &vma, 1), -EINVAL);
	// Unlike the direct file operation, dma_buf_mmap makes the area point at the buffer's file and
	// takes a reference for it, so the count is sampled just before.
	long count = atomic_long_read(&f->f_count);
	KTEST_EXPECT_EQ(t, dma_buf_mmap(buf, &vma, 0), 0);
	KTEST_EXPECT(t, vma.vm_file == f);
	KTEST_EXPECT_EQ(t, atomic_long_read(&f->f_count), count + 1);
	fput(f); /* the area's reference */
	// The two accepted calls, one by each route; the three refused ones never reached the
	// exporter.
	KTEST_EXPECT_EQ(t, exp.mmaps, 2);

	/* A descriptor for it, found again by number. */
	int fd = dma_buf_fd(buf, O_CLOEXEC);
	KTEST_ASSERT(t, fd >= 0);
	get_dma_buf(buf); /* the descriptor owns the export's reference */
	struct dma_buf *again = dma_buf_get(fd);
	KTEST_EXPECT(t, again == buf);
	if (!IS_ERR(again))
		dma_buf_put(again);
	KTEST_EXPECT_EQ(t, PTR_ERR(dma_buf_get(100000)), -EBADF);
	__close_fd(current->files, (unsigned int)fd);

	// Flushing first makes the zero meaningful: had closing the descriptor dropped the last
	// reference, the release would have run by now.
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, exp.releases, 0);
	put_now(buf);
	KTEST_EXPECT_EQ(t, exp.releases, 1);
}

void sync_ioctl_and_cpu_access(struct ktest *t)
{
	exp = {};
	fence_releases = 0;
	struct dma_buf *buf = export_buf();
	KTEST_ASSERT(t, !IS_ERR(buf));

	// The end flag alone and no flags at all name neither reading nor writing. The last row
	// carries valid flags, so its -ENOTTY can come only from the command.
	static const struct {
		unsigned int cmd;
		u64 flags;
		long want;
	} bad[] = { { DMA_BUF_IOCTL_SYNC, DMA_BUF_SYNC_END, -EINVAL },
		    { DMA_BUF_IOCTL_SYNC, 0x8, -EINVAL },
		    { DMA_BUF_IOCTL_SYNC, 0, -EINVAL },
		    { 0x40086201, DMA_BUF_SYNC_READ, -ENOTTY } };
	for (const auto &c : bad)
		KTEST_CASE_EQ(t, "refused", sync_ioctl(buf, c.cmd, c.flags), c.want);
	KTEST_EXPECT_EQ(t, exp.begins, 0);

	/* A signalled writer and a reader still at work. */
	struct fence *writer = new_fence(fence_context_alloc(1));
	struct fence *reader = new_fence(fence_context_alloc(1));
	KTEST_ASSERT(t, writer && reader);
	// Signalled before it is attached, so a wait on the writer returns at once and only the reader
	// can hold anyone up.
	fence_signal(writer);
	{
		ww_mutex_lock(&buf->resv->lock, nullptr);
		reservation_object_add_excl_fence(buf->resv, writer);
		// A shared slot must be reserved before each shared fence is added, under the same lock,
		// because adding cannot fail.
		KTEST_EXPECT_EQ(t, reservation_object_reserve_shared(buf->resv), 0);
		reservation_object_add_shared_fence(buf->resv, reader);
		ww_mutex_unlock(&buf->resv->lock);
	}
	/* Reading waits for the writer only: at once. */
	KTEST_EXPECT_EQ(t, sync_ioctl(buf, DMA_BUF_IOCTL_SYNC, DMA_BUF_SYNC_READ), 0);
	KTEST_EXPECT_EQ(t, sync_ioctl(buf, DMA_BUF_IOCTL_SYNC, DMA_BUF_SYNC_READ | DMA_BUF_SYNC_END), 0);
	// Still pending, which shows that the read access did not wait for it.
	KTEST_EXPECT(t, !test_bit(FENCE_FLAG_SIGNALED_BIT, &reader->flags));
	/* Writing waits for the reader too. */
	struct later_signal ls = { reader };
	struct task_struct *p = kthread_run(signal_later, &ls, "ktest-dmabuf");
	KTEST_ASSERT(t, !IS_ERR(p));
	// Returns only once signal_later has signalled the reader, about 20 ms on; a write access that
	// skipped the readers would fail the next check.
	KTEST_EXPECT_EQ(t, sync_ioctl(buf, DMA_BUF_IOCTL_SYNC, DMA_BUF_SYNC_WRITE), 0);
	KTEST_EXPECT(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &reader->flags));
	kthread_stop(p);
	// Two begins, for the read and the write, and one end, as only the read was closed.
	KTEST_EXPECT_EQ(t, exp.begins, 2);
	KTEST_EXPECT_EQ(t, exp.ends, 1);

	fence_put(writer);
	fence_put(reader);
	// The reservation object took its own reference on each fence, so dropping the case's two
	// frees neither.
	KTEST_EXPECT_EQ(t, fence_releases, 0);
	put_now(buf);
	/* The embedded object let its fences go. */
	KTEST_EXPECT_EQ(t, fence_releases, 2);
}

void kernel_mappings_and_attachments(struct ktest *t)
{
	exp = {};
	exp.pages[0] = alloc_page(GFP_KERNEL);
	exp.pages[1] = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, exp.pages[0] && exp.pages[1]);
	struct dma_buf *buf = export_buf(4096);
	KTEST_ASSERT(t, !IS_ERR(buf));

	// Both calls share one mapping: the exporter maps on the first only, and unmaps when the
	// second vunmap brings the count from 1 to 0.
	void *a = dma_buf_vmap(buf);
	void *b = dma_buf_vmap(buf);
	KTEST_EXPECT(t, a && a == b);
	KTEST_EXPECT_EQ(t, exp.vmaps, 1);
	dma_buf_vunmap(buf, a);
	KTEST_EXPECT_EQ(t, exp.vunmaps, 0);
	dma_buf_vunmap(buf, a);
	KTEST_EXPECT_EQ(t, exp.vunmaps, 1);
	// The buffer was exported as 4096 bytes, yet page 1 is expected: the number goes straight to
	// kt_kmap, which accepts 0 and 1.
	KTEST_EXPECT(t, dma_buf_kmap(buf, 1) == page_address(exp.pages[1]));

	// Never registered; the listing below shows it by the name set here. Being static, it is
	// cleared on each run.
	static struct device kt_dev;
	kt_dev = {};
	dev_set_name(&kt_dev, "ktest-importer");
	struct dma_buf_attachment *at = dma_buf_attach(buf, &kt_dev);
	KTEST_ASSERT(t, !IS_ERR(at));
	KTEST_EXPECT(t, dma_buf_map_attachment(at, DMA_TO_DEVICE) == &exp.table);
	dma_buf_unmap_attachment(at, &exp.table, DMA_TO_DEVICE);

	static char text[4096];
	// Must be read while the attachment exists, as the importer's name is expected. The totals
	// also assume this is the only dma-buf alive, so one left by another case or driver fails the
	// check.
	if (ktest_debugfs::mount() == 0 && ktest_debugfs::read_all("dma_buf/bufinfo", text, sizeof(text)) > 0) {
		KTEST_EXPECT(t, strstr(text, "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n"));
		KTEST_EXPECT(t, strstr(text, "00004096\t"));
		KTEST_EXPECT(t, strstr(text, "\tktest-exporter\n\tAttached Devices:\nktest-importer\nTotal 1 devices attached\n"));
		KTEST_EXPECT(t, strstr(text, "\nTotal 1 objects, 4096 bytes\n"));
	} else {
		ktest_fail(t, __FILE__, __LINE__, "dma_buf/bufinfo not readable");
	}
	dma_buf_detach(buf, at);
	KTEST_EXPECT_EQ(t, exp.attaches, 1);
	KTEST_EXPECT_EQ(t, exp.detaches, 1);
	put_now(buf);
	// The pages go only after the buffer, whose callbacks hand out their addresses.
	__free_page(exp.pages[0]);
	__free_page(exp.pages[1]);
}

int woken;
// Runs in the waker's context in place of waking a task; the key carries the poll events, and only
// wakes that include POLLOUT count.
int count_wake(wait_queue_t *, unsigned int, int, void *key)
{
	if ((unsigned long)key & POLLOUT)
		woken++;
	return 0;
}

void poll_waits_for_the_readers(struct ktest *t)
{
	exp = {};
	struct dma_buf *buf = export_buf();
	KTEST_ASSERT(t, !IS_ERR(buf));
	// With no queueing function, poll only reports and arms the fence callback; the key selects
	// the events asked for. The wait entry is therefore put on buf->poll by hand below.
	poll_table pt = { nullptr, POLLOUT };

	KTEST_EXPECT_EQ(t, buf->file->f_op->poll(buf->file, &pt), (unsigned int)POLLOUT);
	struct fence *reader = new_fence(fence_context_alloc(1));
	KTEST_ASSERT(t, reader);
	ww_mutex_lock(&buf->resv->lock, nullptr);
	KTEST_EXPECT_EQ(t, reservation_object_reserve_shared(buf->resv), 0);
	reservation_object_add_shared_fence(buf->resv, reader);
	ww_mutex_unlock(&buf->resv->lock);

	wait_queue_t wait;
	init_waitqueue_func_entry(&wait, count_wake);
	add_wait_queue(&buf->poll, &wait);
	woken = 0;
	// The pending reader blocks writing, so nothing is ready and the shared callback is armed,
	// remembering POLLOUT as the event to wake for.
	KTEST_EXPECT_EQ(t, buf->file->f_op->poll(buf->file, &pt), 0u);
	KTEST_EXPECT_EQ(t, buf->cb_shared.active, (unsigned long)POLLOUT);
	/* Readable stays: there is no writer. */
	pt._key = POLLIN;
	KTEST_EXPECT_EQ(t, buf->file->f_op->poll(buf->file, &pt), (unsigned int)POLLIN);
	KTEST_EXPECT_EQ(t, woken, 0);
	// The fence runs its callbacks inside this call, so the wake is already counted and the
	// callback idle again on the next line.
	fence_signal(reader);
	KTEST_EXPECT_EQ(t, woken, 1);
	KTEST_EXPECT_EQ(t, buf->cb_shared.active, 0ul);
	pt._key = POLLOUT;
	// The reader is still in the reservation object, but once signalled it no longer holds back
	// POLLOUT.
	KTEST_EXPECT_EQ(t, buf->file->f_op->poll(buf->file, &pt), (unsigned int)POLLOUT);
	// The entry lives on this stack and must leave the queue before the function returns.
	remove_wait_queue(&buf->poll, &wait);
	fence_put(reader);
	put_now(buf);
}

/*
 * A poll armed on an unsignalled writer, then the last descriptor closed:
 * the buffer stays until the fence signals, and goes once it has.
 */
void poll_armed_then_closed(struct ktest *t)
{
	static const struct Case {
		const char *name;
		bool shared;
		unsigned long events;
	} cases[] = {
		{ "writer, readable", false, POLLIN },
		{ "reader, writable", true, POLLOUT },
	};
	for (const Case &c : cases) {
		exp = {};
		fence_releases = 0;
		struct dma_buf *buf = export_buf();
		KTEST_ASSERT(t, !IS_ERR(buf));
		struct fence *f = new_fence(fence_context_alloc(1));
		KTEST_ASSERT(t, f);
		ww_mutex_lock(&buf->resv->lock, nullptr);
		if (c.shared) {
			KTEST_EXPECT_EQ(t, reservation_object_reserve_shared(buf->resv), 0);
			reservation_object_add_shared_fence(buf->resv, f);
		} else {
			reservation_object_add_excl_fence(buf->resv, f);
		}
		ww_mutex_unlock(&buf->resv->lock);

		poll_table pt = { nullptr, c.events };
		KTEST_CASE_EQ(t, c.name, buf->file->f_op->poll(buf->file, &pt), 0u);
		struct dma_buf_poll_cb_t *dcb = c.shared ? &buf->cb_shared : &buf->cb_excl;
		KTEST_CASE_EQ(t, c.name, dcb->active != 0, true);
		// Drops the case's only reference, yet nothing is released: the armed callback holds the
		// buffer until its fence signals.
		put_now(buf);
		KTEST_CASE_EQ(t, c.name, exp.releases, 0);

		fence_signal(f);
		// The callback's put of the file is deferred like any other from a kernel thread, so it is
		// run here. From then on buf is gone and only f may be touched.
		flush_delayed_fput();
		KTEST_CASE_EQ(t, c.name, exp.releases, 1);
		fence_put(f);
		// One release means the buffer's reference went with it and the case's put was the last.
		KTEST_CASE_EQ(t, c.name, fence_releases, 1);
	}
}

/* A producer behind a sequence-number fence: each of its operations counts its calls. */
struct seqno_calls {
	int enables, polls, waits, releases;
} sq;
const char *sq_driver(struct fence *) { return "sq-driver"; }
const char *sq_timeline(struct fence *) { return "sq-timeline"; }
bool sq_enable(struct fence *)
{
	sq.enables++;
	return true;
}
bool sq_signaled(struct fence *)
{
	sq.polls++;
	return true;
}
// Returning one less than it was given makes the result recognisable: a wait of 10 must come back
// as 9, proving the producer's value is passed on.
signed long sq_wait(struct fence *, bool, signed long timeout)
{
	sq.waits++;
	return timeout - 1;
}
void sq_release(struct fence *f)
{
	sq.releases++;
	fence_free(f);
}

void seqno_fence_hands_all_to_the_producer(struct ktest *t)
{
	static const struct Case {
		const char *name;
		bool polls, releases;
	} cases[] = {
		{ "full producer", true, true },
		{ "no poll, no release", false, false },
	};
	for (const Case &c : cases) {
		// A table local to the loop body; the fence using it is put before the iteration ends.
		const struct fence_ops ops = {
			.get_driver_name = sq_driver,
			.get_timeline_name = sq_timeline,
			.enable_signaling = sq_enable,
			.signaled = c.polls ? sq_signaled : nullptr,
			.wait = sq_wait,
			.release = c.releases ? sq_release : nullptr,
			.fill_driver_data = nullptr,
			.fence_value_str = nullptr,
			.timeline_value_str = nullptr,
		};
		exp = {};
		sq = {};
		struct dma_buf *buf = export_buf();
		KTEST_ASSERT(t, !IS_ERR(buf));
		// The fence pins its buffer, so the file count must rise by one at init and return to this
		// value on the final put, with or without a producer release hook.
		long files = atomic_long_read(&buf->file->f_count);
		auto *f = (struct seqno_fence *)kzalloc(sizeof(struct seqno_fence), GFP_KERNEL);
		KTEST_ASSERT(t, f);
		seqno_fence_init(f, &kt_lock, buf, (u32)fence_context_alloc(1), 8, 5, SEQNO_FENCE_WAIT_GEQUAL, &ops);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&buf->file->f_count), files + 1);
		KTEST_EXPECT(t, to_seqno_fence(&f->base) == f);
		KTEST_EXPECT_STREQ(t, f->base.ops->get_driver_name(&f->base), "sq-driver");
		KTEST_EXPECT_STREQ(t, f->base.ops->get_timeline_name(&f->base), "sq-timeline");

		fence_enable_sw_signaling(&f->base);
		KTEST_CASE_EQ(t, c.name, sq.enables, 1);
		KTEST_CASE_EQ(t, c.name, fence_wait_timeout(&f->base, false, 10), 9L);
		KTEST_CASE_EQ(t, c.name, sq.waits, 1);
		/* Polling answers the producer's poll, or "not yet" without one. */
		KTEST_CASE_EQ(t, c.name, fence_is_signaled(&f->base), c.polls);
		KTEST_CASE_EQ(t, c.name, sq.polls, c.polls ? 1 : 0);
		// With a poll hook, fence_is_signaled has already signalled the fence; without one it is
		// still pending, so it is signalled here before the last put.
		if (!c.polls)
			fence_signal(&f->base);

		fence_put(&f->base);
		KTEST_CASE_EQ(t, c.name, sq.releases, c.releases ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&buf->file->f_count), files);
		put_now(buf);
	}
}

} // namespace

KTEST_SUITE(dma_buf, KTEST_CASE(file_seek_mmap_and_descriptors), KTEST_CASE(sync_ioctl_and_cpu_access),
	    KTEST_CASE(kernel_mappings_and_attachments), KTEST_CASE(poll_waits_for_the_readers),
	    KTEST_CASE(poll_armed_then_closed),
	    KTEST_CASE(seqno_fence_hands_all_to_the_producer));
