/*
 * Block I/O tracing: a trace attached to a request queue records every step
 * of its bios and requests (queueing, merging, allocation, insertion, issue
 * to the driver, completion, splitting, remapping) as a blk_io_trace
 * record. A trace set up by the block device's ioctls writes the records to
 * a relay channel, read from debugfs "block/<name>/trace<cpu>"; one made
 * through the disk's sysfs group "trace" records into the trace ring buffer
 * while the "blk" tracer is current, which prints the records as text (as
 * do ioctl traces while it is current).
 *
 * The tracer's option "blk_classic" prints the lines as the block tools do,
 * with device, CPU, time and pid in front instead of the core's columns.
 */
#include <varno/blkdev.h>
#include <varno/module.h>
#include <varno/blktrace_api.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/irqflags.h>
#include <varno/relay.h>
#include <varno/sprintf.h>
#include <varno/seq_file.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <stdarg.h>
#include <varno/ctype.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/trace_events_block.h>

#include "trace.h"

// Turns block tracepoint hits into trace records and manages the traces that receive them. A probe
// looks up its queue's trace, and __blk_add_trace() filters the event and writes it to the ring
// buffer while blk_tracer_enabled is set, otherwise to the trace's relay channel. Set-up by sysfs
// or ioctl publishes a finished trace under blk_trace_mutex and then takes a probe reference;
// teardown detaches the pointer, waits out the readers and only then frees. For text output,
// print_one_line() uses the action number to pick a name and a printer from two parallel tables.
DEFINE_TRACE(block_rq_abort);
DEFINE_TRACE(block_rq_insert);
DEFINE_TRACE(block_rq_issue);
DEFINE_TRACE(block_rq_requeue);
DEFINE_TRACE(block_rq_complete);
DEFINE_TRACE(block_bio_bounce);
DEFINE_TRACE(block_bio_complete);
EXPORT_SYMBOL_GPL(__tracepoint_block_bio_complete);
DEFINE_TRACE(block_bio_backmerge);
DEFINE_TRACE(block_bio_frontmerge);
DEFINE_TRACE(block_bio_queue);
DEFINE_TRACE(block_getrq);
DEFINE_TRACE(block_sleeprq);
DEFINE_TRACE(block_plug);
DEFINE_TRACE(block_unplug);
EXPORT_SYMBOL_GPL(__tracepoint_block_unplug);
DEFINE_TRACE(block_split);
EXPORT_SYMBOL_GPL(__tracepoint_block_split);
DEFINE_TRACE(block_bio_remap);
EXPORT_SYMBOL_GPL(__tracepoint_block_bio_remap);
DEFINE_TRACE(block_rq_remap);
EXPORT_SYMBOL_GPL(__tracepoint_block_rq_remap);

namespace {

// Trace array that receives the ring buffer records. Stop and reset leave it in place, so it is
// null only until the first init. Writers still test it, because they read the flag and the
// pointer separately.
constinit struct trace_array *blk_tr;
constinit bool blk_tracer_enabled;
// Number of published traces that hold the probes registered. The step from 0 to 1 registers them
// and the step back to 0 unregisters them.
constinit atomic_t blk_probes_ref;
// The debugfs directory "block" that the ioctl traces share. The first set-up creates it under
// blk_tree_mutex and it is then kept; a failed creation puts null back so that a later set-up
// tries again.
constinit struct dentry *blk_tree_root;
constinit DEFINE_MUTEX(blk_tree_mutex);
// Traces between start and stop, linked through running_list and guarded by running_trace_lock.
// trace_note_tsk() walks it to hand out process names.
constinit LIST_HEAD(running_trace_list);
/*
 * Raw: a record written from a completion in interrupt context may note a
 * process name, and a sleeping lock cannot be taken there.
 */
constinit raw_spinlock_t running_trace_lock = __RAW_SPIN_LOCK_UNLOCKED(running_trace_lock);
// Generation of trace starts, compared with each task's btrace_seq to decide whether its name must
// be noted again. It begins at 1, so a task still holding 0 counts as not yet noted.
constinit unsigned int blktrace_seq = 1;
/*
 * Serialises every change of a queue's trace: the sysfs attributes and the
 * ioctls, which a disk and its partitions (each with its own bd_mutex)
 * reach for one queue.
 */
constinit DEFINE_MUTEX(blk_trace_mutex);

// Indexed by whether the operation is a write: 0 gives the read category, 1 the write category.
constexpr unsigned ddir_act[2] = { BLK_TC_ACT(BLK_TC_READ), BLK_TC_ACT(BLK_TC_WRITE) };

/*
 * The queue's trace, for the probes (inside the tracepoints' sched read
 * section) and for holders of blk_trace_mutex. Other readers take it through
 * blk_trace_note(), inside an RCU read section.
 */
struct blk_trace *queue_trace(struct request_queue *q)
{
	return rcu_dereference(q->blk_trace);
}

/* Publishes a trace set up whole; -EBUSY when the queue has one. Under blk_trace_mutex. */
int publish_trace(struct request_queue *q, struct blk_trace *bt)
{
	lockdep_assert_held(&blk_trace_mutex);
	if (rcu_access_pointer(q->blk_trace))
		return -EBUSY;
	// The assignment orders the earlier stores before the pointer, so a probe that sees the trace
	// also sees its fields filled in. The trace must therefore be complete before this call.
	rcu_assign_pointer(q->blk_trace, bt);
	return 0;
}

/* Takes the queue's trace off it, for a teardown to wait out its readers. Under blk_trace_mutex. */
struct blk_trace *detach_trace(struct request_queue *q)
{
	lockdep_assert_held(&blk_trace_mutex);
	struct blk_trace *bt = rcu_dereference_protected(q->blk_trace, lockdep_is_held(&blk_trace_mutex));
	// Readers that fetched the pointer earlier may still be using the trace, so the caller has to
	// wait for them before freeing what this returns.
	RCU_INIT_POINTER(q->blk_trace, nullptr);
	return bt;
}

/* The record as the "blk" tracer keeps it: the common header where the relay record has magic, sequence and time. */
struct blk_trace_entry {
	struct trace_entry ent;
	u64 sector;
	u32 bytes;
	u32 action;
	u32 pid;
	u32 device;
	u32 cpu;
	u16 error;
	u16 pdu_len;
};
// blk_trace_event_print_binary() copies the part of an entry from sector onwards as if it were a
// blk_io_trace, and trace_note() sizes its ring buffer event by the relay record. Both need the
// two layouts to agree, so a field added to one must be matched in the other.
static_assert(sizeof(struct blk_trace_entry) == sizeof(struct blk_io_trace));
static_assert(__builtin_offsetof(struct blk_trace_entry, sector) == __builtin_offsetof(struct blk_io_trace, sector));

/* Room for length bytes in this CPU's relay buffer; interrupts are off. */
void *blk_relay_reserve(struct rchan *chan, size_t length)
{
	struct rchan_buf *buf = *this_cpu_ptr(chan->buf);

	// A record never straddles two sub-buffers. With sub-buffers of 4096 bytes, 48 bytes at offset
	// 4048 just fit, while at offset 4080 they force a switch. A result of 0 means that no
	// sub-buffer could be had, and the record is dropped.
	if (unlikely(buf->offset + length > chan->subbuf_size)) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			return nullptr;
	}
	// Computed after the possible switch, which moves the buffer on to a new data area and offset.
	void *reserved = static_cast<char *>(buf->data) + buf->offset;
	buf->offset += length;
	return reserved;
}

void __blk_add_trace_relay(struct blk_trace *bt, sector_t sector, unsigned bytes, unsigned what, int error,
			   int pdu_len, const void *pdu_data);

/* A note: a process name, a time stamp or a message. */
void trace_note(struct blk_trace *bt, pid_t pid, unsigned action, const void *data, size_t len)
{
	struct blk_io_trace *t;
	int cpu = (int)raw_smp_processor_id();

	// With the tracer enabled a note goes to the ring buffer and not to the relay channel, even if
	// the trace has one. In the relay branch the caller must have interrupts off, as all three
	// callers here do, because reserving and filling this CPU's buffer must not be interleaved
	// with another record.
	if (blk_tracer_enabled) {
		struct trace_array *tr = READ_ONCE(blk_tr);
		if (!tr)
			return;
		struct ring_buffer *buffer = tr->trace_buffer.buffer;
		// The mask drops bit 31, so the count stays non-negative as an int.
		int pc = (int)(preempt_count() & 0x7fffffff);
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_BLK, sizeof(*t) + len, 0, pc);
		if (!event)
			return;
		auto *e = static_cast<struct blk_trace_entry *>(ring_buffer_event_data(event));
		// The reserved space is not assumed to be zeroed, so fields with no meaning for a note are
		// cleared explicitly.
		e->sector = 0;
		e->bytes = 0;
		e->error = 0;
		e->device = bt->dev;
		e->action = action;
		e->pid = (u32)pid;
		e->cpu = (u32)cpu;
		e->pdu_len = (u16)len;
		memcpy(e + 1, data, len);
		__buffer_unlock_commit(buffer, event);
		return;
	}
	if (!bt->rchan)
		return;
	t = static_cast<struct blk_io_trace *>(blk_relay_reserve(bt->rchan, sizeof(*t) + len));
	if (!t)
		return;
	t->magic = BLK_IO_TRACE_MAGIC;
	// Notes carry sequence 0 and leave the per-CPU counter alone, so only event records are
	// numbered.
	t->sequence = 0;
	t->time = (u64)ktime_to_ns(ktime_get());
	t->sector = 0;
	t->bytes = 0;
	t->error = 0;
	t->device = bt->dev;
	t->action = action;
	t->pid = (u32)pid;
	t->cpu = (u32)cpu;
	t->pdu_len = (u16)len;
	memcpy(t + 1, data, len);
}

/* The task's name, once per task and start, into every running trace. */
void trace_note_tsk(struct task_struct *tsk)
{
	unsigned long flags;

	// Stored before the list is walked: a trace start that raises the number after this read makes
	// the task stale again, and its name is noted once more.
	tsk->btrace_seq = READ_ONCE(blktrace_seq);
	// Keeps traces from joining or leaving the list during the walk, and turns interrupts off as
	// trace_note() needs for the relay buffer.
	raw_spin_lock_irqsave(&running_trace_lock, flags);
	struct blk_trace *bt;
	list_for_each_entry(bt, &running_trace_list, running_list)
		trace_note(bt, tsk->pid, BLK_TN_PROCESS, tsk->comm, sizeof(tsk->comm));
	raw_spin_unlock_irqrestore(&running_trace_lock, flags);
}

// Ties the two clocks together for whoever reads the trace: the payload is the wall-clock time as
// two 32-bit words, seconds and then nanoseconds, while the time field of the relay record comes
// from ktime_get().
void trace_note_time(struct blk_trace *bt)
{
	struct timespec64 now;
	unsigned long flags;
	u32 words[2];

	getnstimeofday64(&now);
	words[0] = (u32)now.tv_sec;
	words[1] = (u32)now.tv_nsec;
	local_irq_save(flags);
	trace_note(bt, 0, BLK_TN_TIMESTAMP, words, sizeof(words));
	local_irq_restore(flags);
}

// Writes one event record to the relay channel. A trace made through sysfs has no channel and also
// no sequence array, so the check on rchan has to come before anything else.
void __blk_add_trace_relay(struct blk_trace *bt, sector_t sector, unsigned bytes, unsigned what, int error,
			   int pdu_len, const void *pdu_data)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	if (!bt->rchan)
		return;
	// Runs before space for the event is reserved, so the name note is written ahead of the task's
	// first event since the last trace start.
	if (unlikely(tsk->btrace_seq != READ_ONCE(blktrace_seq)))
		trace_note_tsk(tsk);
	// Interrupts stay off from choosing the CPU until the payload is copied. Otherwise the task
	// could move to another CPU, or a completion on this one could write its own record between
	// the reservation and the fill.
	local_irq_save(flags);
	int cpu = (int)raw_smp_processor_id();
	auto *t = static_cast<struct blk_io_trace *>(blk_relay_reserve(bt->rchan, sizeof(struct blk_io_trace) +
										      (size_t)pdu_len));
	if (t) {
		t->magic = BLK_IO_TRACE_MAGIC;
		// Counted only once space was found, so a dropped record leaves no gap in this CPU's
		// numbers; losses show in the "dropped" counter instead.
		t->sequence = (u32)++bt->sequence[cpu];
		t->time = (u64)ktime_to_ns(ktime_get());
		t->cpu = (u32)cpu;
		t->pid = (u32)tsk->pid;
		t->sector = sector;
		t->bytes = bytes;
		t->action = what;
		t->device = bt->dev;
		t->error = (u16)error;
		t->pdu_len = (u16)pdu_len;
		if (pdu_len)
			memcpy(t + 1, pdu_data, (size_t)pdu_len);
	}
	local_irq_restore(flags);
}

// Common path of the event probes. It adds the categories to the action, applies the trace's mask,
// sector and pid filters, and then picks the destination. In what, the low BLK_TC_SHIFT bits hold
// the action number and the bits above them the categories.
void __blk_add_trace(struct blk_trace *bt, sector_t sector, unsigned bytes, unsigned op, unsigned op_flags,
		     unsigned what, int error, int pdu_len, const void *pdu_data)
{
	// The tracer being enabled also lets through traces that are not running, which is how a sysfs
	// trace, never started by ioctl, gets its records.
	if (unlikely(READ_ONCE(bt->trace_state) != Blktrace_running && !blk_tracer_enabled))
		return;
	what |= ddir_act[op_is_write(op) ? 1 : 0];
	if (op_flags & REQ_SYNC)
		what |= BLK_TC_ACT(BLK_TC_SYNC);
	if (op_flags & REQ_RAHEAD)
		what |= BLK_TC_ACT(BLK_TC_AHEAD);
	if (op_flags & REQ_META)
		what |= BLK_TC_ACT(BLK_TC_META);
	if (op_flags & REQ_PREFLUSH)
		what |= BLK_TC_ACT(BLK_TC_FLUSH);
	if (op_flags & REQ_FUA)
		what |= BLK_TC_ACT(BLK_TC_FUA);
	if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE)
		what |= BLK_TC_ACT(BLK_TC_DISCARD);
	if (op == REQ_OP_FLUSH)
		what |= BLK_TC_ACT(BLK_TC_FLUSH);

	// The mask is shifted up to line up with the category bits, and one shared bit is enough: a
	// synchronous write passes a mask that holds only "write", and also one that holds only
	// "sync". This has to follow the additions above, or the flag categories could not be matched.
	if (((unsigned)bt->act_mask << BLK_TC_SHIFT & what) == 0)
		return;
	// Sector 0 bypasses the range check, so events without a position, such as plugs and packet
	// commands, are kept whatever range was set.
	if (sector && (sector < bt->start_lba || sector > bt->end_lba))
		return;
	// The pid is that of the task running now. For a completion in interrupt context that is
	// whichever task was interrupted, not necessarily the one that issued the I/O.
	if (bt->pid && (u32)current->pid != bt->pid)
		return;
	if (!blk_tracer_enabled) {
		__blk_add_trace_relay(bt, sector, bytes, what, error, pdu_len, pdu_data);
		return;
	}

	struct trace_array *tr = READ_ONCE(blk_tr);
	if (!tr)
		return;
	// Remembers the name for this pid, which the text printers later look up with
	// trace_find_cmdline(); the record itself holds only the number.
	tracing_record_cmdline(current);
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	int pc = (int)(preempt_count() & 0x7fffffff);
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_BLK, sizeof(struct blk_trace_entry) + (unsigned)pdu_len, 0, pc);
	if (!event)
		return;
	auto *t = static_cast<struct blk_trace_entry *>(ring_buffer_event_data(event));
	t->cpu = raw_smp_processor_id();
	t->pid = (u32)current->pid;
	t->sector = sector;
	t->bytes = bytes;
	t->action = what;
	t->device = bt->dev;
	t->error = (u16)error;
	t->pdu_len = (u16)pdu_len;
	if (pdu_len)
		memcpy(t + 1, pdu_data, (size_t)pdu_len);
	// Commits the event to the buffer, so the fields and the payload have to be filled in before
	// this point.
	__buffer_unlock_commit(buffer, event);
}

// The operation sits in the bits from REQ_OP_SHIFT upwards; the mask keeps the flag bits below it.
unsigned rq_op_flags(struct request *rq)
{
	return rq->cmd_flags & ((1U << REQ_OP_SHIFT) - 1);
}

// Shared by the request probes. nr_bytes is a parameter because a completion may cover only part
// of the request, while the other probes pass its full size.
void blk_add_trace_rq(struct request_queue *q, struct request *rq, unsigned nr_bytes, unsigned what)
{
	struct blk_trace *bt = queue_trace(q);

	if (likely(!bt))
		return;
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
		/* A packet command's record carries the command bytes, which its line dumps. */
		what |= BLK_TC_ACT(BLK_TC_PC);
		// A packet command has no position on the disk, so it is recorded at sector 0 and escapes
		// the sector filter. Without a command buffer the payload length is 0 and nothing is
		// copied.
		__blk_add_trace(bt, 0, nr_bytes, req_op(rq), rq_op_flags(rq), what, rq->errors,
				rq->cmd ? rq->cmd_len : 0, rq->cmd);
	} else {
		what |= BLK_TC_ACT(BLK_TC_FS);
		__blk_add_trace(bt, blk_rq_pos(rq), nr_bytes, req_op(rq), rq_op_flags(rq), what, rq->errors, 0,
				nullptr);
	}
}

void blk_add_trace_rq_abort(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ABORT);
}
void blk_add_trace_rq_insert(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_INSERT);
}
void blk_add_trace_rq_issue(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ISSUE);
}
void blk_add_trace_rq_requeue(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_REQUEUE);
}
void blk_add_trace_rq_complete(void *, struct request_queue *q, struct request *rq, unsigned int nr_bytes)
{
	blk_add_trace_rq(q, rq, nr_bytes, BLK_TA_COMPLETE);
}

// Shared by the bio probes; position, size, operation and flags are all taken from the bio as it
// stands when the tracepoint fires.
void blk_add_trace_bio(struct request_queue *q, struct bio *bio, unsigned what, int error)
{
	struct blk_trace *bt = queue_trace(q);

	if (likely(!bt))
		return;
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio_op(bio),
			bio->bi_opf & ((1U << REQ_OP_SHIFT) - 1), what, error, 0, nullptr);
}

void blk_add_trace_bio_bounce(void *, struct request_queue *q, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_BOUNCE, 0);
}
void blk_add_trace_bio_complete(void *, struct request_queue *q, struct bio *bio, int error)
{
	blk_add_trace_bio(q, bio, BLK_TA_COMPLETE, error);
}
void blk_add_trace_bio_backmerge(void *, struct request_queue *q, struct request *, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_BACKMERGE, 0);
}
void blk_add_trace_bio_frontmerge(void *, struct request_queue *q, struct request *, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_FRONTMERGE, 0);
}
void blk_add_trace_bio_queue(void *, struct request_queue *q, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_QUEUE, 0);
}

// The tracepoint can fire without a bio. The record then has no sector or size, and only the
// direction in rw says what kind of request was wanted.
void blk_add_trace_getrq_sleeprq(struct request_queue *q, struct bio *bio, int rw, unsigned what)
{
	if (bio) {
		blk_add_trace_bio(q, bio, what, 0);
		return;
	}
	struct blk_trace *bt = queue_trace(q);
	if (bt)
		__blk_add_trace(bt, 0, 0, (unsigned)rw, 0, what, 0, 0, nullptr);
}
void blk_add_trace_getrq(void *, struct request_queue *q, struct bio *bio, int rw)
{
	blk_add_trace_getrq_sleeprq(q, bio, rw, BLK_TA_GETRQ);
}
void blk_add_trace_sleeprq(void *, struct request_queue *q, struct bio *bio, int rw)
{
	blk_add_trace_getrq_sleeprq(q, bio, rw, BLK_TA_SLEEPRQ);
}

void blk_add_trace_plug(void *, struct request_queue *q)
{
	struct blk_trace *bt = queue_trace(q);

	if (bt)
		__blk_add_trace(bt, 0, 0, 0, 0, BLK_TA_PLUG, 0, 0, nullptr);
}

void blk_add_trace_unplug(void *, struct request_queue *q, unsigned int depth, bool explicit_unplug)
{
	struct blk_trace *bt = queue_trace(q);

	if (bt) {
		// The payload is stored as a 64-bit big-endian number, whatever the width of the argument;
		// get_pdu_int() swaps it back. A depth of 3 is stored as seven zero bytes followed by 03.
		u64 rpdu = __builtin_bswap64(depth);
		__blk_add_trace(bt, 0, 0, 0, 0, explicit_unplug ? BLK_TA_UNPLUG_IO : BLK_TA_UNPLUG_TIMER, 0,
				sizeof(rpdu), &rpdu);
	}
}

void blk_add_trace_split(void *, struct request_queue *q, struct bio *bio, unsigned int pdu)
{
	struct blk_trace *bt = queue_trace(q);

	if (bt) {
		// The same 64-bit big-endian form as for an unplug. blk_log_split() prints it after the
		// record's sector, as "sector / value".
		u64 rpdu = __builtin_bswap64(pdu);
		__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio_op(bio),
				bio->bi_opf & ((1U << REQ_OP_SHIFT) - 1), BLK_TA_SPLIT, bio->bi_error, sizeof(rpdu),
				&rpdu);
	}
}

u32 trace_dev(dev_t dev)
{
	return (u32)dev;
}

void blk_add_trace_bio_remap(void *, struct request_queue *q, struct bio *bio, dev_t dev, sector_t from)
{
	struct blk_trace *bt = queue_trace(q);

	if (likely(!bt))
		return;
	// The record itself describes the target of the mapping, and this payload the origin. Its
	// fields are big-endian, so a printer has to swap them, as blk_log_remap() does.
	struct blk_io_trace_remap r;
	r.device_from = __builtin_bswap32(trace_dev(dev));
	r.device_to = __builtin_bswap32(trace_dev(bio->bi_bdev->bd_dev));
	r.sector_from = __builtin_bswap64(from);
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio_op(bio),
			bio->bi_opf & ((1U << REQ_OP_SHIFT) - 1), BLK_TA_REMAP, bio->bi_error, sizeof(r), &r);
}

void blk_add_trace_rq_remap(void *, struct request_queue *q, struct request *rq, dev_t dev, sector_t from)
{
	struct blk_trace *bt = queue_trace(q);

	if (likely(!bt))
		return;
	struct blk_io_trace_remap r;
	r.device_from = __builtin_bswap32(trace_dev(dev));
	r.device_to = __builtin_bswap32(trace_dev(disk_devt(rq->rq_disk)));
	r.sector_from = __builtin_bswap64(from);
	// A request remap records only the direction and passes no flags, so the sync, meta and
	// similar categories are never set for it. The error is reduced to 0 or 1.
	__blk_add_trace(bt, blk_rq_pos(rq), blk_rq_bytes(rq), rq_data_dir(rq) ? REQ_OP_WRITE : REQ_OP_READ, 0,
			BLK_TA_REMAP, !!rq->errors, sizeof(r), &r);
}

// A probe that fails to register only warns and the rest are still tried; tracing then goes on
// without that event. A probe added here needs its counterpart in blk_unregister_tracepoints().
void blk_register_tracepoints(void)
{
	WARN_ON(register_trace_block_rq_abort(blk_add_trace_rq_abort, nullptr));
	WARN_ON(register_trace_block_rq_insert(blk_add_trace_rq_insert, nullptr));
	WARN_ON(register_trace_block_rq_issue(blk_add_trace_rq_issue, nullptr));
	WARN_ON(register_trace_block_rq_requeue(blk_add_trace_rq_requeue, nullptr));
	WARN_ON(register_trace_block_rq_complete(blk_add_trace_rq_complete, nullptr));
	WARN_ON(register_trace_block_bio_bounce(blk_add_trace_bio_bounce, nullptr));
	WARN_ON(register_trace_block_bio_complete(blk_add_trace_bio_complete, nullptr));
	WARN_ON(register_trace_block_bio_backmerge(blk_add_trace_bio_backmerge, nullptr));
	WARN_ON(register_trace_block_bio_frontmerge(blk_add_trace_bio_frontmerge, nullptr));
	WARN_ON(register_trace_block_bio_queue(blk_add_trace_bio_queue, nullptr));
	WARN_ON(register_trace_block_getrq(blk_add_trace_getrq, nullptr));
	WARN_ON(register_trace_block_sleeprq(blk_add_trace_sleeprq, nullptr));
	WARN_ON(register_trace_block_plug(blk_add_trace_plug, nullptr));
	WARN_ON(register_trace_block_unplug(blk_add_trace_unplug, nullptr));
	WARN_ON(register_trace_block_split(blk_add_trace_split, nullptr));
	WARN_ON(register_trace_block_bio_remap(blk_add_trace_bio_remap, nullptr));
	WARN_ON(register_trace_block_rq_remap(blk_add_trace_rq_remap, nullptr));
}

void blk_unregister_tracepoints(void)
{
	unregister_trace_block_rq_remap(blk_add_trace_rq_remap, nullptr);
	unregister_trace_block_bio_remap(blk_add_trace_bio_remap, nullptr);
	unregister_trace_block_split(blk_add_trace_split, nullptr);
	unregister_trace_block_unplug(blk_add_trace_unplug, nullptr);
	unregister_trace_block_plug(blk_add_trace_plug, nullptr);
	unregister_trace_block_sleeprq(blk_add_trace_sleeprq, nullptr);
	unregister_trace_block_getrq(blk_add_trace_getrq, nullptr);
	unregister_trace_block_bio_queue(blk_add_trace_bio_queue, nullptr);
	unregister_trace_block_bio_frontmerge(blk_add_trace_bio_frontmerge, nullptr);
	unregister_trace_block_bio_backmerge(blk_add_trace_bio_backmerge, nullptr);
	unregister_trace_block_bio_complete(blk_add_trace_bio_complete, nullptr);
	unregister_trace_block_bio_bounce(blk_add_trace_bio_bounce, nullptr);
	unregister_trace_block_rq_complete(blk_add_trace_rq_complete, nullptr);
	unregister_trace_block_rq_requeue(blk_add_trace_rq_requeue, nullptr);
	unregister_trace_block_rq_issue(blk_add_trace_rq_issue, nullptr);
	unregister_trace_block_rq_insert(blk_add_trace_rq_insert, nullptr);
	unregister_trace_block_rq_abort(blk_add_trace_rq_abort, nullptr);
	/* No probe may still be reading a trace about to be freed. */
	synchronize_sched();
}

// Called after the trace is published. The callers hold blk_trace_mutex, so a second set-up cannot
// pass here while the first is still registering the probes.
void get_probe_ref(void)
{
	if (atomic_inc_return(&blk_probes_ref) == 1)
		blk_register_tracepoints();
}

/*
 * After a trace was detached from its queue: the probes go with the last
 * trace (their unregistering waits for running ones); while other traces
 * keep them, a probe on another CPU may still hold the detached trace, so
 * wait for it here as well before the trace is freed.
 */
void put_probe_ref(void)
{
	if (atomic_dec_and_test(&blk_probes_ref))
		blk_unregister_tracepoints();
	else
		synchronize_sched();
}

/* --- the "blk" tracer and its text --- */

int blk_tracer_init(struct trace_array *tr)
{
	// Stored before the flag is raised, so that writers that see the flag find an array to write
	// to.
	WRITE_ONCE(blk_tr, tr);
	blk_tracer_enabled = true;
	return 0;
}

// Start, stop and reset switch only the flag. While it is clear, events of running ioctl traces go
// to their relay channels again.
void blk_tracer_start(struct trace_array *) { blk_tracer_enabled = true; }
void blk_tracer_stop(struct trace_array *) { blk_tracer_enabled = false; }
void blk_tracer_reset(struct trace_array *) { blk_tracer_enabled = false; }

struct act_name {
	const char *act[2]; /* short, long */
};

// Indexed by the action number, the low bits of a record's action. The order must match both the
// action numbers and what2print below.
constinit const struct act_name what2act[] = {
	{ { "", "" } },
	{ { "Q", "queue" } },
	{ { "M", "backmerge" } },
	{ { "F", "frontmerge" } },
	{ { "G", "getrq" } },
	{ { "S", "sleeprq" } },
	{ { "R", "requeue" } },
	{ { "D", "issue" } },
	{ { "C", "complete" } },
	{ { "P", "plug" } },
	{ { "U", "unplug_io" } },
	{ { "UT", "unplug_timer" } },
	{ { "I", "insert" } },
	{ { "X", "split" } },
	{ { "B", "bounce" } },
	{ { "A", "remap" } },
};

// Valid only for entries of type TRACE_BLK, whose storage begins with the common header.
// blk_tracer_print_line() checks the type before it gets here.
const struct blk_trace_entry *te_blk_io_trace(const struct trace_entry *ent)
{
	return reinterpret_cast<const struct blk_trace_entry *>(ent);
}

// The payload follows the fixed record directly; its length is pdu_len.
const void *pdu_start(const struct blk_trace_entry *t)
{
	return t + 1;
}

/* The operation letters: flush, then discard/write/read/none, then fua, ahead, sync, meta. */
void fill_rwbs(char *rwbs, const struct blk_trace_entry *t)
{
	int i = 0;
	unsigned tc = t->action >> BLK_TC_SHIFT;

	if ((t->action & ~BLK_TC_ACT(BLK_TC_NOTIFY)) == BLK_TN_MESSAGE) {
		rwbs[i++] = 'N';
		goto out;
	}
	// F can appear twice with different meanings: before the operation it is a flush, after it a
	// forced unit access. A synchronous write with both reads "FWFS".
	if (tc & BLK_TC_FLUSH)
		rwbs[i++] = 'F';
	// Discard is tested before write so that a record carrying both categories shows D. With
	// neither, the size decides: a record with bytes is a read, an empty one shows N.
	if (tc & BLK_TC_DISCARD)
		rwbs[i++] = 'D';
	else if (tc & BLK_TC_WRITE)
		rwbs[i++] = 'W';
	else if (t->bytes)
		rwbs[i++] = 'R';
	else
		rwbs[i++] = 'N';
	if (tc & BLK_TC_FUA)
		rwbs[i++] = 'F';
	if (tc & BLK_TC_AHEAD)
		rwbs[i++] = 'A';
	if (tc & BLK_TC_SYNC)
		rwbs[i++] = 'S';
	if (tc & BLK_TC_META)
		rwbs[i++] = 'M';
out:
	rwbs[i] = '\0';
}

unsigned t_sec(const struct blk_trace_entry *t)
{
	// Bytes to sectors of 512: 4096 bytes give 8, and anything under 512 gives 0, which the
	// printers treat as having no size to show.
	return t->bytes >> 9;
}

// Prints the payload as hex in parentheses and shortens a tail of zeros. The bytes 12 00 00 00 00
// 00 print as "(12 00 ..) ": one zero is shown and the dots stand for the rest.
void blk_log_dump_pdu(struct trace_seq *s, const struct blk_trace_entry *t)
{
	const unsigned char *pdu_buf = static_cast<const unsigned char *>(pdu_start(t));
	int pdu_len = t->pdu_len, end, i;

	if (!pdu_len)
		return;
	/* Just after the last non-zero byte. */
	for (end = pdu_len - 1; end >= 0; end--)
		if (pdu_buf[end])
			break;
	// From the last non-zero byte to the position after it. For an all-zero payload the loop ends
	// at -1, so this gives 0 and the dump stops after the first byte.
	end++;
	trace_seq_putc(s, '(');
	for (i = 0; i < pdu_len; i++) {
		trace_seq_printf(s, "%s%02x", i == 0 ? "" : " ", pdu_buf[i]);
		// The dots appear only if more bytes follow this one. A single trailing zero is printed in
		// full, because end is then the last index.
		if (i == end && end != pdu_len - 1) {
			trace_seq_puts(s, " ..) ");
			return;
		}
	}
	trace_seq_puts(s, ") ");
}

// The common line layout: packet commands show size and command bytes, records with a size show
// "sector + sectors", and the rest only the process name looked up from the pid.
void blk_log_generic(struct trace_seq *s, const struct blk_trace_entry *t)
{
	char cmd[TASK_COMM_LEN];

	trace_find_cmdline((int)t->pid, cmd);
	if (t->action & BLK_TC_ACT(BLK_TC_PC)) {
		trace_seq_printf(s, "%u ", t->bytes);
		blk_log_dump_pdu(s, t);
		trace_seq_printf(s, "[%s]\n", cmd);
	} else if (t_sec(t)) {
		trace_seq_printf(s, "%llu + %u [%s]\n", (unsigned long long)t->sector, t_sec(t), cmd);
	} else {
		trace_seq_printf(s, "[%s]\n", cmd);
	}
}

void blk_log_with_error(struct trace_seq *s, const struct blk_trace_entry *t)
{
	// The record keeps the error in an unsigned 16-bit field, and the cast restores the sign: -5
	// is stored as 65531 and prints as -5.
	int error = (short)t->error;

	if (t->action & BLK_TC_ACT(BLK_TC_PC)) {
		blk_log_dump_pdu(s, t);
		trace_seq_printf(s, "[%d]\n", error);
	} else if (t_sec(t)) {
		trace_seq_printf(s, "%llu + %u [%d]\n", (unsigned long long)t->sector, t_sec(t), error);
	} else {
		trace_seq_printf(s, "%llu [%d]\n", (unsigned long long)t->sector, error);
	}
}

void blk_log_remap(struct trace_seq *s, const struct blk_trace_entry *t)
{
	struct blk_io_trace_remap r;

	// Copied out of the record, so the swaps below do not rely on the alignment of the payload or
	// change the buffer.
	memcpy(&r, pdu_start(t), sizeof(r));
	u32 from = __builtin_bswap32(r.device_from);
	trace_seq_printf(s, "%llu + %u <- (%d,%d) %llu\n", (unsigned long long)t->sector, t_sec(t), MAJOR(from),
			 MINOR(from), (unsigned long long)__builtin_bswap64(r.sector_from));
}

void blk_log_plug(struct trace_seq *s, const struct blk_trace_entry *t)
{
	char cmd[TASK_COMM_LEN];

	trace_find_cmdline((int)t->pid, cmd);
	trace_seq_printf(s, "[%s]\n", cmd);
}

// Undoes the byte swap of the unplug and split probes. It reads eight bytes regardless of pdu_len,
// so it may be used only for actions whose probe stores such a number.
u64 get_pdu_int(const struct blk_trace_entry *t)
{
	u64 v;

	memcpy(&v, pdu_start(t), sizeof(v));
	return __builtin_bswap64(v);
}

void blk_log_unplug(struct trace_seq *s, const struct blk_trace_entry *t)
{
	char cmd[TASK_COMM_LEN];

	trace_find_cmdline((int)t->pid, cmd);
	trace_seq_printf(s, "[%s] %llu\n", cmd, (unsigned long long)get_pdu_int(t));
}

void blk_log_split(struct trace_seq *s, const struct blk_trace_entry *t)
{
	char cmd[TASK_COMM_LEN];

	trace_find_cmdline((int)t->pid, cmd);
	trace_seq_printf(s, "%llu / %llu [%s]\n", (unsigned long long)t->sector, (unsigned long long)get_pdu_int(t),
			 cmd);
}

using blk_log_fn = void (*)(struct trace_seq *, const struct blk_trace_entry *);

// Indexed like what2act. Entry 0 is null because print_one_line() rejects action 0 before calling
// through the table.
constinit const blk_log_fn what2print[] = {
	nullptr, blk_log_generic, blk_log_generic, blk_log_generic, blk_log_generic, blk_log_generic,
	blk_log_with_error, blk_log_generic, blk_log_with_error, blk_log_plug, blk_log_unplug, blk_log_unplug,
	blk_log_generic, blk_log_split, blk_log_generic, blk_log_remap,
};
// Catches an entry added to only one of the tables; it cannot catch two entries in a different
// order.
static_assert(ARRAY_SIZE(what2print) == ARRAY_SIZE(what2act));

/* The action prefix; the classic form carries the CPU, time and pid the core's context columns would show. */
void blk_log_action(struct trace_iterator *iter, const char *act, bool classic)
{
	// Room for eight is enough: fill_rwbs() writes at most six letters and the terminator.
	char rwbs[8];
	const struct blk_trace_entry *t = te_blk_io_trace(iter->ent);

	fill_rwbs(rwbs, t);
	if (classic) {
		unsigned long long ts = iter->ts;
		// Splits the nanosecond stamp for the "seconds.nanoseconds" column: 5000001234 becomes 5
		// and 1234, printed as 5.000001234 because the fraction is padded to nine digits.
		unsigned long nsec = (unsigned long)(ts % NSEC_PER_SEC);
		unsigned long long sec = ts / NSEC_PER_SEC;

		trace_seq_printf(&iter->seq, "%3d,%-3d %2d %5d.%09lu %5u %2s %3s ", MAJOR(t->device),
				 MINOR(t->device), (int)t->cpu, (int)sec, nsec, (unsigned)iter->ent->pid, act, rwbs);
	} else {
		trace_seq_printf(&iter->seq, "%3d,%-3d %2s %3s ", MAJOR(t->device), MINOR(t->device), act, rwbs);
	}
}

// Prints one block record for both forms of the line; classic changes only the prefix written by
// blk_log_action().
enum print_line_t print_one_line(struct trace_iterator *iter, bool classic)
{
	const struct blk_trace_entry *t = te_blk_io_trace(iter->ent);
	unsigned what = t->action & ((1 << BLK_TC_SHIFT) - 1);
	// The conversion to bool makes this exactly 0 or 1, so it can index the short and long names.
	bool long_act = iter->tr->trace_flags & TRACE_ITER_VERBOSE;

	// Compared as a whole action with its category bits, and before the table lookup, because the
	// low bits alone would be taken for an ordinary event number. The text is written by length,
	// as the payload has no terminator.
	if (t->action == BLK_TN_MESSAGE) {
		blk_log_action(iter, long_act ? "message" : "m", classic);
		trace_seq_putmem(&iter->seq, pdu_start(t), t->pdu_len);
		// The bound protects both table lookups. The tables have 16 entries, so action number 16
		// prints as "Unknown action 10", in hex.
		trace_seq_putc(&iter->seq, '\n');
	} else if (unlikely(what == 0 || what >= ARRAY_SIZE(what2act))) {
		trace_seq_printf(&iter->seq, "Unknown action %x\n", what);
	} else {
		blk_log_action(iter, what2act[what].act[long_act], classic);
		what2print[what](&iter->seq, t);
	}
	// Reports a line that did not fit into the sequence buffer as partial rather than handled.
	return trace_seq_has_overflowed(&iter->seq) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

/* The tracer's one option: "blk_classic", the line as the block tools print it, without the core's columns. */
constexpr u32 TRACE_BLK_OPT_CLASSIC = 0x1;

constinit struct tracer_opt blk_tracer_opts[] = {
	{ "blk_classic", TRACE_BLK_OPT_CLASSIC },
	{ nullptr, 0 },
};

constinit struct tracer_flags blk_tracer_flags = {
	.val = 0,
	.opts = blk_tracer_opts,
};

// Whether the classic layout is chosen. The header and line printers both ask here, so they switch
// together.
bool blk_classic(void)
{
	return READ_ONCE(blk_tracer_flags.val) & TRACE_BLK_OPT_CLASSIC;
}

enum print_line_t blk_tracer_print_line(struct trace_iterator *iter)
{
	/* Only block records are ours to print; the others keep their own form. */
	if (!blk_classic() || iter->ent->type != TRACE_BLK)
		return TRACE_TYPE_UNHANDLED;
	// Other records were left as unhandled above. Block records take the same path when classic is
	// off, and blk_trace_event_print() then prints them behind the core's columns.
	return print_one_line(iter, true);
}

/* The classic columns' legend; the lines behind the core's columns keep the core's header. */
void blk_tracer_print_header(struct seq_file *m)
{
	if (!blk_classic()) {
		trace_default_header(m);
		return;
	}
	seq_puts(m, "# DEV   CPU TIMESTAMP     PID ACT FLG\n"
		    "#  |     |     |           |   |   |\n");
}

/* The classic line has its own columns: the core's context columns go while it is chosen. */
int blk_tracer_set_flag(struct trace_array *tr, u32, u32 bit, int set)
{
	if (bit == TRACE_BLK_OPT_CLASSIC) {
		if (set)
			tr->trace_flags &= ~TRACE_ITER_CONTEXT_INFO;
		else
			tr->trace_flags |= TRACE_ITER_CONTEXT_INFO;
	}
	return 0;
}

struct tracer blk_tracer = {
	.name = "blk",
	.init = blk_tracer_init,
	.reset = blk_tracer_reset,
	.start = blk_tracer_start,
	.stop = blk_tracer_stop,
	.update_thresh = nullptr,
	.open = nullptr,
	.close = nullptr,
	.print_header = blk_tracer_print_header,
	.print_line = blk_tracer_print_line,
	.flag_changed = nullptr,
	.next = nullptr,
	.enabled = 0,
	.ref = 0,
	.print_max = false,
	.allow_instances = false,
	.use_max_tr = false,
	.flags = &blk_tracer_flags,
	.set_flag = blk_tracer_set_flag,
};

constinit struct trace_event_functions trace_blk_event_funcs = {
	.trace = blk_trace_event_print, .raw = nullptr, .hex = nullptr, .binary = blk_trace_event_print_binary,
};
constinit struct trace_event trace_blk_event = { {}, {}, TRACE_BLK, &trace_blk_event_funcs };

int __init init_blk_tracer(void)
{
	// Here zero means failure, unlike register_tracer() below, where zero is success.
	if (!register_trace_event(&trace_blk_event)) {
		pr_warn("Warning: could not register block events\n");
		return 1;
	}
	if (register_tracer(&blk_tracer)) {
		pr_warn("Warning: could not register the block tracer\n");
		// Undoes the first registration, so the event type does not stay registered without its
		// tracer.
		unregister_trace_event(&trace_blk_event);
		return 1;
	}
	return 0;
}
device_initcall(init_blk_tracer);

/* --- the sysfs group "trace" --- */

constinit const char *const mask_maps[] = { "read", "write", "flush", "sync", "queue", "requeue", "issue",
					   "complete", "fs", "pc", "notify", "ahead", "meta", "discard",
					   "drv_data", "fua" };

// Turns a comma-separated list of category names into a mask, ignoring case: "read,sync" gives 1 |
// 8 = 9. Empty items are skipped, so an empty list gives 0. One unknown name makes the whole list
// fail with -EINVAL. It works on a copy because strsep() writes into the string.
int blk_trace_str2mask(const char *str)
{
	int mask = 0;
	char *buf = kstrdup(str, GFP_KERNEL);

	if (!buf)
		return -ENOMEM;
	char *s = strim(buf);
	while (1) {
		char *token = strsep(&s, ",");
		if (!token)
			break;
		if (*token == '\0')
			continue;
		unsigned i;
		for (i = 0; i < ARRAY_SIZE(mask_maps); i++) {
			if (strcasecmp(token, mask_maps[i]) == 0) {
				mask |= 1 << i;
				break;
			}
		}
		// The search ran off the end of the table without a match.
		if (i == ARRAY_SIZE(mask_maps)) {
			mask = -EINVAL;
			break;
		}
	}
	kfree(buf);
	return mask;
}

// The reverse of blk_trace_str2mask(): 9 prints as "read,sync" and a newline. The result is not
// terminated with a NUL, so the returned length is what counts; an empty mask gives just the
// newline.
ssize_t blk_trace_mask2str(char *buf, int mask)
{
	char *p = buf;

	for (unsigned i = 0; i < ARRAY_SIZE(mask_maps); i++)
		if (mask & (1 << i))
			p += sprintf(p, "%s%s", (p == buf) ? "" : ",", mask_maps[i]);
	*p++ = '\n';
	return p - buf;
}

/* The queue and the partition a disk or partition device stands for. */
struct request_queue *blk_trace_get_queue(struct device *dev, struct hd_struct **part)
{
	int partno = 0;
	struct gendisk *disk = get_gendisk(dev->devt, &partno);

	if (!disk)
		return nullptr;
	/* The attribute's own device keeps the disk meanwhile. */
	struct module *owner = disk->fops->owner;
	struct request_queue *q = disk->queue;
	*part = partno ? disk_get_part(disk, partno) : &disk->part0;
	// If the numbered partition is not found, the whole-disk entry is used, so a caller that gets
	// a queue also gets a partition pointer.
	if (!*part)
		*part = &disk->part0;
	put_disk(disk);
	module_put(owner);
	return q;
}

// Sets the filter to the partition's own sectors, counted from the start of the disk because the
// probes see absolute positions. Without a partition the range is unlimited.
void default_lba_range(struct blk_trace *bt, struct hd_struct *part)
{
	if (part) {
		bt->start_lba = part->start_sect;
		bt->end_lba = part->start_sect + part->nr_sects;
	} else {
		bt->start_lba = 0;
		bt->end_lba = ~0ULL;
	}
}

// Builds a trace for the sysfs interface. It has no relay channel, sequence array or debugfs
// files, so its records can go only to the ring buffer. It starts with every category on and no
// pid filter.
int blk_trace_setup_queue(struct request_queue *q, struct device *dev, struct hd_struct *part)
{
	auto *bt = static_cast<struct blk_trace *>(kzalloc(sizeof(struct blk_trace), GFP_KERNEL));

	if (!bt)
		return -ENOMEM;
	/* The schedulers' notes are formatted in these, whichever way the trace was set up. */
	bt->msg_data = static_cast<char *>(kcalloc(nr_cpu_ids, BLK_TN_MAX_MSG, GFP_KERNEL));
	if (!bt->msg_data) {
		kfree(bt);
		return -ENOMEM;
	}
	bt->dev = (u32)dev->devt;
	bt->act_mask = (u16)-1;
	default_lba_range(bt, part);
	// A queue that already has a trace gets -EBUSY. Nobody else has seen the new one yet, so it
	// can be freed at once without waiting for readers.
	if (publish_trace(q, bt)) {
		kfree(bt->msg_data);
		kfree(bt);
		return -EBUSY;
	}
	// Taken only after publishing succeeded, so the count matches the traces that a teardown will
	// later detach.
	get_probe_ref();
	return 0;
}

/* Frees what of a trace exists, files first so that no reader reaches freed buffers. */
void blk_trace_free(struct blk_trace *bt)
{
	if (bt->msg_file)
		debugfs_remove(bt->msg_file);
	if (bt->dropped_file)
		debugfs_remove(bt->dropped_file);
	if (bt->rchan)
		relay_close(bt->rchan);
	if (bt->dir)
		debugfs_remove(bt->dir);
	// sequence and msg_data may be null here, for a sysfs trace or a set-up that failed half-way;
	// kfree() accepts that.
	kfree(bt->sequence);
	kfree(bt->msg_data);
	kfree(bt);
}

/*
 * A detached trace goes: the probes with the last one. The probes read it
 * in sched read sections, which put_probe_ref() waits for; the schedulers'
 * notes and the drivers' data read it in preemptible ones (blk_trace_note),
 * which only a grace period of that flavour waits for.
 */
void blk_trace_free_detached(struct blk_trace *bt)
{
	put_probe_ref();
	synchronize_rcu();
	blk_trace_free(bt);
}

int blk_trace_remove(struct request_queue *q);
ssize_t sysfs_blk_trace_attr_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t sysfs_blk_trace_attr_store(struct device *dev, struct device_attribute *attr, const char *buf,
				   size_t count);

constinit struct device_attribute dev_attr_enable = __ATTR(enable, 0644, sysfs_blk_trace_attr_show,
							   sysfs_blk_trace_attr_store);
constinit struct device_attribute dev_attr_act_mask = __ATTR(act_mask, 0644, sysfs_blk_trace_attr_show,
							     sysfs_blk_trace_attr_store);
constinit struct device_attribute dev_attr_pid = __ATTR(pid, 0644, sysfs_blk_trace_attr_show,
							sysfs_blk_trace_attr_store);
constinit struct device_attribute dev_attr_start_lba = __ATTR(start_lba, 0644, sysfs_blk_trace_attr_show,
							      sysfs_blk_trace_attr_store);
constinit struct device_attribute dev_attr_end_lba = __ATTR(end_lba, 0644, sysfs_blk_trace_attr_show,
							    sysfs_blk_trace_attr_store);

constinit struct attribute *blk_trace_attrs[] = { &dev_attr_enable.attr, &dev_attr_act_mask.attr,
						 &dev_attr_pid.attr, &dev_attr_start_lba.attr,
						 &dev_attr_end_lba.attr, nullptr };

constinit struct attribute_group blk_trace_attr_group = {
	.name = "trace",
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = blk_trace_attrs,
	.bin_attrs = nullptr,
};

ssize_t sysfs_blk_trace_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct hd_struct *part = nullptr;
	struct request_queue *q = blk_trace_get_queue(dev, &part);

	if (!q)
		return -ENXIO;
	// Held until return, so the trace cannot be torn down while its fields are being printed.
	MutexGuard guard(blk_trace_mutex);
	struct blk_trace *bt = queue_trace(q);

	// Answered before the test for a missing trace, because "enable" must read 0 then, while the
	// other attributes read "disabled".
	if (attr == &dev_attr_enable)
		return sprintf(buf, "%u\n", bt ? 1U : 0U);
	if (!bt)
		return sprintf(buf, "disabled\n");
	if (attr == &dev_attr_act_mask)
		return blk_trace_mask2str(buf, bt->act_mask);
	if (attr == &dev_attr_pid)
		return sprintf(buf, "%u\n", bt->pid);
	if (attr == &dev_attr_start_lba)
		return sprintf(buf, "%llu\n", (unsigned long long)bt->start_lba);
	return sprintf(buf, "%llu\n", (unsigned long long)bt->end_lba);
}

ssize_t sysfs_blk_trace_attr_store(struct device *dev, struct device_attribute *attr, const char *buf,
				   size_t count)
{
	unsigned long long value;
	int ret = -EINVAL;

	if (count == 0)
		return -EINVAL;
	if (attr == &dev_attr_act_mask) {
		if (sscanf(buf, "%llx", &value) != 1) {
			ret = blk_trace_str2mask(buf);
			if (ret < 0)
				return ret;
			value = (unsigned long long)ret;
		}
	} else if (sscanf(buf, "%llu", &value) != 1) {
		return -EINVAL;
	}

	struct hd_struct *part = nullptr;
	struct request_queue *q = blk_trace_get_queue(dev, &part);
	if (!q)
		return -ENXIO;
	// Taken after the input is parsed, and held over the lookup and the change, so the trace found
	// here stays attached while it is altered.
	MutexGuard guard(blk_trace_mutex);
	struct blk_trace *bt = queue_trace(q);

	if (attr == &dev_attr_enable) {
		// Any non-zero value enables. Enabling a queue that already has a trace returns -EBUSY,
		// and disabling one that has none returns -EINVAL.
		if (value)
			return blk_trace_setup_queue(q, dev, part) ?: (ssize_t)count;
		/* As a tear-down: a running trace set up by ioctl leaves the running list first. */
		return blk_trace_remove(q) ?: (ssize_t)count;
	}
	// Setting a filter on a queue without a trace creates the trace first with the default
	// filters, and so also enables it.
	if (!bt) {
		ret = blk_trace_setup_queue(q, dev, part);
		if (ret)
			return ret;
		bt = queue_trace(q);
	}
	// The mask is cut to 16 bits and the pid to 32. Running probes read these fields without the
	// mutex, so a change takes effect from some event onwards, not at a defined point.
	if (attr == &dev_attr_act_mask)
		bt->act_mask = (u16)value;
	else if (attr == &dev_attr_pid)
		bt->pid = (u32)value;
	else if (attr == &dev_attr_start_lba)
		bt->start_lba = value;
	else
		bt->end_lba = value;
	return (ssize_t)count;
}

} // namespace

/* The text of a block record after the core's context columns. */
enum print_line_t blk_trace_event_print(struct trace_iterator *iter, int, struct trace_event *)
{
	return print_one_line(iter, false);
}

/* A stream of blk_io_trace records: the relay format, with the record's time stamp. */
enum print_line_t blk_trace_event_print_binary(struct trace_iterator *iter, int, struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	const struct blk_trace_entry *t = te_blk_io_trace(iter->ent);
	const int offset = __builtin_offsetof(struct blk_io_trace, sector);
	struct blk_io_trace old;

	// Only the fields before sector are built here, because the ring buffer entry has its common
	// header in their place. The sequence is always 0, and the time is the one the iterator holds
	// for the entry.
	old.magic = BLK_IO_TRACE_MAGIC;
	old.sequence = 0;
	old.time = iter->ts;
	trace_seq_putmem(s, &old, (unsigned)offset);
	// Copies the rest of the record and its payload in one piece, which relies on the layout
	// checks beside blk_trace_entry.
	trace_seq_putmem(s, reinterpret_cast<const char *>(t) + offset, sizeof(old) - (unsigned)offset + t->pdu_len);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

/* Driver data attached to a request: the payload of a "drv_data" record. */
extern "C" void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len)
{
	/* A driver's call, outside any probe's section: the trace is read in one of its own. */
	blk_trace_note(q, [&](struct blk_trace *bt) {
		// A packet command has no position, so it is recorded at sector 0, as in
		// blk_add_trace_rq().
		sector_t sector = rq->cmd_type == REQ_TYPE_BLOCK_PC ? 0 : blk_rq_pos(rq);
		__blk_add_trace(bt, sector, blk_rq_bytes(rq), 0, 0, BLK_TA_DRV_DATA, rq->errors, (int)len, data);
	});
}
EXPORT_SYMBOL_GPL(blk_add_driver_data);

/*
 * The command bytes of a packet-command request for the block layer's trace
 * events, up to the last non-zero one ("..": zeros were left out); empty
 * for any other request. buf holds three characters per command byte.
 */
extern "C" void blk_dump_cmd(char *buf, struct request *rq)
{
	int len = rq->cmd_len;
	const unsigned char *cmd = rq->cmd;

	// The buffer is a valid empty string on every early return.
	buf[0] = 0;
	if (rq->cmd_type != REQ_TYPE_BLOCK_PC || !len || !cmd)
		return;
	int end;
	for (end = len - 1; end >= 0; end--)
		if (cmd[end])
			break;
	// The index after the last non-zero byte, or 0 for an all-zero command. As in
	// blk_log_dump_pdu(), one zero is shown before the dots.
	end++;
	char *p = buf;
	for (int i = 0; i < len; i++) {
		// The first byte takes two characters and the later ones three, so a full dump of n bytes
		// with its terminator needs exactly 3n. A shortened dump prints at most n - 1 bytes plus
		// three characters of dots, which again comes to 3n.
		p += sprintf(p, "%s%02x", i == 0 ? "" : " ", cmd[i]);
		if (i == end && end != len - 1) {
			strcpy(p, " ..");
			return;
		}
	}
}
EXPORT_SYMBOL_GPL(blk_dump_cmd);

/* The operation letters the block layer's trace events show (at most 7 and a NUL). */
extern "C" void blk_fill_rwbs(char *rwbs, unsigned int op, unsigned int op_flags)
{
	int i = 0;

	if (op_flags & REQ_PREFLUSH)
		rwbs[i++] = 'F';
	// Works from the operation itself, unlike fill_rwbs(), which sees only the category bits of a
	// record. It can therefore tell a secure erase, "DE", from a plain discard, "D".
	switch (op) {
	case REQ_OP_WRITE:
	case REQ_OP_WRITE_SAME:
		rwbs[i++] = 'W';
		break;
	case REQ_OP_DISCARD:
		rwbs[i++] = 'D';
		break;
	case REQ_OP_SECURE_ERASE:
		rwbs[i++] = 'D';
		rwbs[i++] = 'E';
		break;
	case REQ_OP_FLUSH:
		rwbs[i++] = 'F';
		break;
	case REQ_OP_READ:
		rwbs[i++] = 'R';
		break;
	default:
		rwbs[i++] = 'N';
	}
	if (op_flags & REQ_FUA)
		rwbs[i++] = 'F';
	if (op_flags & REQ_RAHEAD)
		rwbs[i++] = 'A';
	if (op_flags & REQ_SYNC)
		rwbs[i++] = 'S';
	if (op_flags & REQ_META)
		rwbs[i++] = 'M';
	rwbs[i] = '\0';
}
EXPORT_SYMBOL_GPL(blk_fill_rwbs);

int blk_trace_init_sysfs(struct device *dev)
{
	return sysfs_create_group(&dev->kobj, &blk_trace_attr_group);
}

void blk_trace_remove_sysfs(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &blk_trace_attr_group);
}

namespace {

/* --- traces set up by ioctl: relay channel and debugfs files --- */

ssize_t blk_dropped_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
	auto *bt = static_cast<struct blk_trace *>(filp->private_data);
	// Enough for the ten digits of the largest 32-bit count, the newline and the terminator.
	char buf[16];

	snprintf(buf, sizeof(buf), "%u\n", (unsigned)atomic_read(&bt->dropped));
	return simple_read_from_buffer(buffer, count, ppos, buf, strlen(buf));
}

} // namespace

// Formats a message into this CPU's slot of msg_data and records it as a note with pid 0. It is
// dropped if the trace is not running and the tracer is off, or if the mask leaves out "notify".
// The caller must keep the trace from being freed during the call.
__printf(2, 3) void __trace_note_message(struct blk_trace *bt, const char *fmt, ...)
{
	unsigned long flags;
	va_list args;

	if (unlikely(READ_ONCE(bt->trace_state) != Blktrace_running && !blk_tracer_enabled))
		return;
	if (!(bt->act_mask & BLK_TC_NOTIFY))
		return;
	// Interrupts are off from choosing the slot until the note is copied, so neither a move to
	// another CPU nor a message from an interrupt can overwrite the text.
	local_irq_save(flags);
	char *buf = bt->msg_data + raw_smp_processor_id() * BLK_TN_MAX_MSG;
	va_start(args, fmt);
	// Returns the length actually stored, so an overlong message is truncated and the note never
	// reads past the slot.
	int n = vscnprintf(buf, BLK_TN_MAX_MSG, fmt, args);
	va_end(args);
	trace_note(bt, 0, BLK_TN_MESSAGE, buf, (size_t)n);
	local_irq_restore(flags);
}

namespace {

ssize_t blk_msg_write(struct file *filp, const char __user *buffer, size_t count, loff_t *ppos)
{
	auto *bt = static_cast<struct blk_trace *>(filp->private_data);

	// Leaves room for the terminator: the longest accepted message has BLK_TN_MAX_MSG - 1 bytes. A
	// longer one is refused, not truncated.
	if (count >= BLK_TN_MAX_MSG)
		return -EINVAL;
	char *msg = static_cast<char *>(memdup_user_nul(buffer, count));
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	// Passed through "%s", so percent signs in the user's text are not taken as format directives.
	__trace_note_message(bt, "%s", msg);
	kfree(msg);
	return (ssize_t)count;
}

int blk_open_private(struct inode *inode, struct file *filp)
{
	// The inode carries the trace pointer that was given to debugfs_create_file().
	filp->private_data = inode->i_private;
	return 0;
}

constinit const struct file_operations blk_dropped_fops = {
	.read = blk_dropped_read,
	.open = blk_open_private,
};

constinit const struct file_operations blk_msg_fops = {
	.write = blk_msg_write,
	.open = blk_open_private,
};

/* A full relay buffer drops new records, counted, rather than overwriting unread ones. */
int blk_subbuf_start_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	// A return of 1 lets relay move on to the next sub-buffer. A 0 refuses the switch, and
	// blk_relay_reserve() then fails and the writer drops its record.
	if (!relay_buf_full(buf))
		return 1;
	auto *bt = static_cast<struct blk_trace *>(buf->chan->private_data);
	atomic_inc(&bt->dropped);
	return 0;
}

int blk_remove_buf_file_callback(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

struct dentry *blk_create_buf_file_callback(const char *filename, struct dentry *parent, umode_t mode,
					    struct rchan_buf *buf, int *)
{
	return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

constinit const struct rchan_callbacks blk_relay_callbacks = {
	.subbuf_start = blk_subbuf_start_callback,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = blk_create_buf_file_callback,
	.remove_buf_file = blk_remove_buf_file_callback,
};

void blk_trace_cleanup(struct blk_trace *bt)
{
	blk_trace_free_detached(bt);
}

// Builds the ioctl form of a trace: relay channel, debugfs directory, and the "dropped" and "msg"
// files. It runs under blk_trace_mutex and publishes last, so no probe sees a half-built trace.
// The name is written back into buts for the caller to hand to user space.
int do_blk_trace_setup(struct request_queue *q, const char *name, dev_t dev, struct block_device *bdev,
		       struct blk_user_trace_setup *buts)
{
	if (!buts->buf_size || !buts->buf_nr)
		return -EINVAL;
	/* Before the directory: a second trace's would collide with the first one's. */
	if (queue_trace(q))
		return -EBUSY;
	strscpy(buts->name, name, sizeof(buts->name));
	/* The name is a directory name: no path separators. */
	for (char *p = buts->name; *p; p++)
		if (*p == '/')
			*p = '_';

	auto *bt = static_cast<struct blk_trace *>(kzalloc(sizeof(struct blk_trace), GFP_KERNEL));
	if (!bt)
		return -ENOMEM;
	int ret = -ENOMEM;
	bt->sequence = static_cast<unsigned long *>(kcalloc(nr_cpu_ids, sizeof(unsigned long), GFP_KERNEL));
	bt->msg_data = static_cast<char *>(kcalloc(nr_cpu_ids, BLK_TN_MAX_MSG, GFP_KERNEL));
	if (!bt->sequence || !bt->msg_data)
		goto err;
	{
		// blk_trace_mutex already serialises the ioctl path; this one covers just the creation of
		// the shared directory. Leaving the block by goto releases it as well.
		MutexGuard guard(blk_tree_mutex);
		if (!blk_tree_root) {
			blk_tree_root = debugfs_create_dir("block", nullptr);
			if (IS_ERR_OR_NULL(blk_tree_root)) {
				blk_tree_root = nullptr;
				ret = -ENOENT;
				goto err;
			}
		}
	}
	ret = -ENOENT;
	bt->dir = debugfs_create_dir(buts->name, blk_tree_root);
	if (IS_ERR_OR_NULL(bt->dir)) {
		// An error pointer must not stay in the trace, because blk_trace_free() removes whatever
		// is not null. The same holds for the two files below.
		bt->dir = nullptr;
		goto err;
	}
	bt->dev = (u32)dev;
	atomic_set(&bt->dropped, 0);
	INIT_LIST_HEAD(&bt->running_list);

	ret = -EIO;
	bt->dropped_file = debugfs_create_file("dropped", 0444, bt->dir, bt, &blk_dropped_fops);
	if (IS_ERR_OR_NULL(bt->dropped_file)) {
		bt->dropped_file = nullptr;
		goto err;
	}
	bt->msg_file = debugfs_create_file("msg", 0222, bt->dir, bt, &blk_msg_fops);
	if (IS_ERR_OR_NULL(bt->msg_file)) {
		bt->msg_file = nullptr;
		goto err;
	}
	// The trace is passed as the channel's private data, which is how blk_subbuf_start_callback()
	// finds the counter of dropped records.
	bt->rchan = relay_open("trace", bt->dir, buts->buf_size, buts->buf_nr, &blk_relay_callbacks, bt);
	if (!bt->rchan)
		goto err;

	// A mask of 0 from the user means all categories.
	bt->act_mask = buts->act_mask ? buts->act_mask : (u16)-1;
	default_lba_range(bt, bdev ? bdev->bd_part : nullptr);
	// Zero means "not given" for both limits, and the partition's range set above then stays.
	// Values that are given count from the start of the disk, not of the partition.
	if (buts->start_lba)
		bt->start_lba = buts->start_lba;
	if (buts->end_lba)
		bt->end_lba = buts->end_lba;
	bt->pid = buts->pid;
	// Set up but not yet running: until BLKTRACESTART, events pass only if the tracer is enabled.
	bt->trace_state = Blktrace_setup;
	ret = publish_trace(q, bt);
	if (ret)
		goto err;
	get_probe_ref();
	return 0;
err:
	// Up to here no probe has seen the trace and no probe reference was taken, so it is freed
	// directly, without the waits of blk_trace_free_detached().
	blk_trace_free(bt);
	return ret;
}

int blk_trace_setup(struct request_queue *q, const char *name, dev_t dev, struct block_device *bdev,
		    char __user *arg)
{
	struct blk_user_trace_setup buts;

	if (copy_from_user(&buts, arg, sizeof(buts)))
		return -EFAULT;
	int ret = do_blk_trace_setup(q, name, dev, bdev, &buts);
	if (ret)
		return ret;
	// User space needs the name to find the debugfs directory. If it cannot be delivered, the
	// trace, already published by now, has to go through the full detach and wait.
	if (copy_to_user(arg, &buts, sizeof(buts))) {
		struct blk_trace *bt = detach_trace(q);
		if (bt)
			blk_trace_cleanup(bt);
		return -EFAULT;
	}
	return 0;
}

int compat_blk_trace_setup(struct request_queue *q, const char *name, dev_t dev, struct block_device *bdev,
			   char __user *arg)
{
	struct compat_blk_user_trace_setup cbuts;
	// Zeroed first, since the fields are then copied one by one from the 32-bit layout.
	struct blk_user_trace_setup buts = {};

	if (copy_from_user(&cbuts, arg, sizeof(cbuts)))
		return -EFAULT;
	buts.act_mask = cbuts.act_mask;
	buts.buf_size = cbuts.buf_size;
	buts.buf_nr = cbuts.buf_nr;
	buts.start_lba = cbuts.start_lba;
	buts.end_lba = cbuts.end_lba;
	buts.pid = cbuts.pid;
	int ret = do_blk_trace_setup(q, name, dev, bdev, &buts);
	if (ret)
		return ret;
	// Only the name goes back, to the start of the user's structure; the other fields are not
	// written back.
	if (copy_to_user(arg, buts.name, sizeof(buts.name))) {
		struct blk_trace *bt = detach_trace(q);
		if (bt)
			blk_trace_cleanup(bt);
		return -EFAULT;
	}
	return 0;
}

/*
 * Tear-down: a running trace is stopped first, so that no trace is left
 * on the running list, writable and never freed, once the queue lost it.
 */
int blk_trace_remove(struct request_queue *q)
{
	struct blk_trace *bt = queue_trace(q);

	if (!bt)
		return -EINVAL;
	if (bt->trace_state == Blktrace_running)
		blk_trace_startstop(q, 0);
	bt = detach_trace(q);
	if (!bt)
		return -EINVAL;
	blk_trace_cleanup(bt);
	return 0;
}

} // namespace

// Moves a trace between running and stopped. Both callers in the ioctl and teardown paths hold
// blk_trace_mutex, which keeps the state test and the change together. A queue without a trace, or
// a step the state does not allow, gives -EINVAL.
int blk_trace_startstop(struct request_queue *q, int start)
{
	struct blk_trace *bt = queue_trace(q);
	unsigned long flags;

	if (!bt)
		return -EINVAL;
	if (start) {
		// A stopped trace may be started again, but a running one may not: adding it a second time
		// would corrupt the running list.
		if (bt->trace_state != Blktrace_setup && bt->trace_state != Blktrace_stopped)
			return -EINVAL;
		// Makes the number stored in the tasks stale, so their names are noted again for the trace
		// now starting. With the number going from 1 to 2, a task that holds 1 is noted at its
		// next relay record.
		__atomic_fetch_add(&blktrace_seq, 1, __ATOMIC_SEQ_CST);
		smp_mb();
		WRITE_ONCE(bt->trace_state, Blktrace_running);
		raw_spin_lock_irqsave(&running_trace_lock, flags);
		list_add(&bt->running_list, &running_trace_list);
		raw_spin_unlock_irqrestore(&running_trace_lock, flags);
		trace_note_time(bt);
		return 0;
	}
	if (bt->trace_state != Blktrace_running)
		return -EINVAL;
	// The state changes before the trace leaves the list and the channel is flushed, so new events
	// are already being turned away by then.
	WRITE_ONCE(bt->trace_state, Blktrace_stopped);
	raw_spin_lock_irqsave(&running_trace_lock, flags);
	list_del_init(&bt->running_list);
	raw_spin_unlock_irqrestore(&running_trace_lock, flags);
	// Hands over the partly filled sub-buffers, so readers also get the last records before the
	// stop.
	if (bt->rchan)
		relay_flush(bt->rchan);
	return 0;
}

int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, char __user *arg)
{
	// Falls back to the disk's queue if the block device has none of its own set.
	struct request_queue *q = bdev->bd_queue ? bdev->bd_queue : (bdev->bd_disk ? bdev->bd_disk->queue : nullptr);
	char b[BDEVNAME_SIZE];

	if (!q)
		return -ENXIO;
	// The order is bd_mutex, then blk_trace_mutex. The second lock is needed because a disk and
	// its partitions have separate bd_mutexes but share one queue, and thus one trace.
	MutexGuard guard(bdev->bd_mutex);
	MutexGuard trace_guard(blk_trace_mutex);
	switch (cmd) {
	case BLKTRACESETUP:
		// The device name becomes the name of the trace's debugfs directory.
		bdevname(bdev, b);
		return blk_trace_setup(q, b, bdev->bd_dev, bdev, arg);
	case BLKTRACESETUP32:
		bdevname(bdev, b);
		return compat_blk_trace_setup(q, b, bdev->bd_dev, bdev, arg);
	case BLKTRACESTART:
		return blk_trace_startstop(q, 1);
	case BLKTRACESTOP:
		return blk_trace_startstop(q, 0);
	case BLKTRACETEARDOWN:
		return blk_trace_remove(q);
	default:
		return -ENOTTY;
	}
}

/* The queue goes away: so does its trace. */
void blk_trace_shutdown(struct request_queue *q)
{
	// A quick way out without the mutex for a queue that is not traced. blk_trace_remove() looks
	// again under the lock, so a trace removed in between is harmless.
	if (!queue_trace(q))
		return;
	MutexGuard guard(blk_trace_mutex);
	(void)blk_trace_remove(q);
}
