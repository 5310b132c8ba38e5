/*
 * The "mmiotrace" tracer: selecting it switches the interception of
 * device-memory mappings and accesses on (enable_mmiotrace), and the
 * interception layer writes its records here. "trace_pipe" gives the
 * stream the study tools read: a version line, one line per PCI device
 * (one per read), then one line per event, with a mark whenever events
 * were lost.
 */
#include "trace.h"
#include <varno/atomic.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mmiotrace.h>
#include <varno/pci.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

/* The PCI device the next device line of a reader describes (holding a reference). */
struct header_iter {
	// Becomes null once pci_get_device has run out of devices; mmio_read then frees the whole
	// iterator, so a null private_data means there are no device lines left to give.
	struct pci_dev *dev;
};

// The array that receives the records, or null while the tracer is not selected. The recording
// functions read it once and do nothing when it is null.
constinit struct trace_array *mmio_trace_array;
// Set at the first loss noticed since the last reset, so the kernel log gets one warning while the
// stream still gets a mark for each loss.
constinit bool overrun_detected;
// The ring buffer's overrun count at the last look. That count accumulates, so new losses are the
// difference from this value.
constinit unsigned long prev_overruns;
// Records for which no ring buffer space could be reserved. Writers add to it and count_overruns
// takes the total away.
constinit atomic_t dropped_count;

void mmio_reset_data(struct trace_array *tr)
{
	overrun_detected = false;
	prev_overruns = 0;
	tracing_reset_online_cpus(&tr->trace_buffer);
}

// The array is published and the buffer emptied before interception starts, so the first
// intercepted access finds its destination and is not wiped by the reset.
int mmio_trace_init(struct trace_array *tr)
{
	pr_debug("in %s\n", __func__);
	mmio_trace_array = tr;
	mmio_reset_data(tr);
	enable_mmiotrace();
	return 0;
}

// Undoes mmio_trace_init in the opposite order: interception stops first, so the buffer is cleared
// and the pointer dropped after the source of records is switched off.
void mmio_trace_reset(struct trace_array *tr)
{
	pr_debug("in %s\n", __func__);
	disable_mmiotrace();
	mmio_reset_data(tr);
	mmio_trace_array = nullptr;
}

void mmio_trace_start(struct trace_array *tr)
{
	pr_debug("in %s\n", __func__);
	mmio_reset_data(tr);
}

// Writes one device line: position, ids, interrupt, seven start addresses, seven lengths and the
// driver name. Bus 1, devfn 0x10, vendor 0x1234, device 0x5678 and irq 11 begin it as "PCIDEV 0110
// 12345678 b".
void mmio_print_pcidev(struct trace_seq *s, const struct pci_dev *dev)
{
	const struct pci_driver *drv = dev->driver;

	trace_seq_printf(s, "PCIDEV %02x%02x %04x%04x %x", dev->bus->number, dev->devfn, dev->vendor, dev->device,
			 dev->irq);
	for (int i = 0; i < 7; i++) {
		resource_size_t start = dev->resource[i].start;
		// The low four flag bits are merged into the address: start 0xe0000000 with flag bits 0x8
		// prints as e0000008.
		trace_seq_printf(s, " %llx", (unsigned long long)(start | (dev->resource[i].flags & 0xf)));
	}
	for (int i = 0; i < 7; i++) {
		resource_size_t start = dev->resource[i].start, end = dev->resource[i].end;
		// The end address is inclusive, so 0x1000 to 0x1fff gives 1000. An empty slot with start
		// and end both 0 prints 0 rather than 1.
		trace_seq_printf(s, " %llx", (unsigned long long)(start < end ? end - start + 1 : 0));
	}
	if (drv)
		trace_seq_printf(s, " %s\n", drv->name);
	else
		trace_seq_puts(s, " \n");
}

void destroy_header_iter(struct header_iter *hiter)
{
	if (!hiter)
		return;
	pci_dev_put(hiter->dev);
	kfree(hiter);
}

// The version line waits in iter->seq for the first read to deliver it. If the allocation fails,
// the pipe still opens and simply has no device lines.
void mmio_pipe_open(struct trace_iterator *iter)
{
	trace_seq_puts(&iter->seq, "VERSION 20070824\n");
	auto *hiter = static_cast<struct header_iter *>(kzalloc(sizeof(struct header_iter), GFP_KERNEL));
	if (!hiter)
		return;
	// Starting from null yields the first device with a reference taken, which the iterator now
	// owns.
	hiter->dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	iter->private_data = hiter;
}

// Serves both close hooks. It releases the device reference when a reader leaves before the last
// device line, and the cleared pointer makes a repeated call do nothing.
void mmio_close(struct trace_iterator *iter)
{
	destroy_header_iter(static_cast<struct header_iter *>(iter->private_data));
	iter->private_data = nullptr;
}

// Returns the events lost since the previous call and consumes them. With prev_overruns 10, a
// buffer count of 14 and 3 dropped records it returns 7, and the next call starts from 14.
unsigned long count_overruns(struct trace_iterator *iter)
{
	// Reading and zeroing in one atomic step keeps an increment made by a writer at the same
	// moment from vanishing.
	unsigned long cnt = (unsigned long)atomic_xchg(&dropped_count, 0);
	unsigned long over = ring_buffer_overruns(iter->trace_buffer->buffer);

	// The buffer's count can be below the saved one after the buffer was reset; without this test
	// the unsigned difference would wrap to a huge number.
	if (over > prev_overruns)
		cnt += over - prev_overruns;
	prev_overruns = over;
	return cnt;
}

// One call gives either a loss mark or one device line. A mark goes first and leaves the iterator
// untouched, so the device line follows in a later call; 0 means there is nothing to give from
// here.
ssize_t mmio_read(struct trace_iterator *iter, struct file *, char __user *ubuf, size_t cnt, loff_t *)
{
	struct header_iter *hiter = static_cast<struct header_iter *>(iter->private_data);
	struct trace_seq *s = &iter->seq;
	unsigned long n = count_overruns(iter);

	if (n) {
		trace_seq_printf(s, "MARK 0.000000 Lost %lu events.\n", n);
		if (!overrun_detected)
			pr_warn("mmiotrace has lost events\n");
		overrun_detected = true;
	} else {
		if (!hiter)
			return 0;
		if (!hiter->dev) {
			/* A machine without PCI devices: no device lines. */
			destroy_header_iter(hiter);
			iter->private_data = nullptr;
			return 0;
		}
		mmio_print_pcidev(s, hiter->dev);
		// Passing the current device drops its reference and returns the next one with its own.
		// The line must therefore be printed before this call, and no separate pci_dev_put is
		// needed.
		hiter->dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, hiter->dev);
		if (!hiter->dev) {
			destroy_header_iter(hiter);
			iter->private_data = nullptr;
		}
	}
	ssize_t ret = trace_seq_to_user(s, ubuf, (int)cnt);
	return ret == -EBUSY ? 0 : ret;
}

/* A record's time as seconds and microseconds. */
void split_time(const struct trace_iterator *iter, unsigned long *secs, unsigned long *usec_rem)
{
	// Reduces to microseconds before splitting: 2000123456 ns becomes 2000123 us, so secs is 2 and
	// usec_rem 123, printed as 2.000123.
	unsigned long long t = ns2usecs(iter->ts);
	*usec_rem = (unsigned long)(t % USEC_PER_SEC);
	*secs = (unsigned long)(t / USEC_PER_SEC);
}

enum print_line_t mmio_print_rw(struct trace_iterator *iter)
{
	const auto *field = reinterpret_cast<const struct trace_mmiotrace_rw *>(iter->ent);
	const struct mmiotrace_rw *rw = &field->rw;
	struct trace_seq *s = &iter->seq;
	unsigned long secs, usec_rem;

	split_time(iter, &secs, &usec_rem);
	switch (rw->opcode) {
	case MMIO_READ:
		trace_seq_printf(s, "R %d %u.%06lu %d 0x%llx 0x%lx 0x%lx %d\n", rw->width, (unsigned)secs, usec_rem,
				 rw->map_id, (unsigned long long)rw->phys, rw->value, rw->pc, 0);
		break;
	case MMIO_WRITE:
		trace_seq_printf(s, "W %d %u.%06lu %d 0x%llx 0x%lx 0x%lx %d\n", rw->width, (unsigned)secs, usec_rem,
				 rw->map_id, (unsigned long long)rw->phys, rw->value, rw->pc, 0);
		break;
	case MMIO_UNKNOWN_OP:
		// The low three bytes of the value are shown separately, highest first: 0x8b0643 prints as
		// 8b,06,43.
		trace_seq_printf(s, "UNKNOWN %u.%06lu %d 0x%llx %02lx,%02lx,%02lx 0x%lx %d\n", (unsigned)secs, usec_rem,
				 rw->map_id, (unsigned long long)rw->phys, (rw->value >> 16) & 0xff,
				 (rw->value >> 8) & 0xff, rw->value & 0xff, rw->pc, 0);
		break;
	default:
		trace_seq_puts(s, "rw what?\n");
		break;
	}
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

enum print_line_t mmio_print_map(struct trace_iterator *iter)
{
	const auto *field = reinterpret_cast<const struct trace_mmiotrace_map *>(iter->ent);
	const struct mmiotrace_map *m = &field->map;
	struct trace_seq *s = &iter->seq;
	unsigned long secs, usec_rem;

	split_time(iter, &secs, &usec_rem);
	switch (m->opcode) {
	case MMIO_PROBE:
		trace_seq_printf(s, "MAP %u.%06lu %d 0x%llx 0x%lx 0x%lx 0x%lx %d\n", (unsigned)secs, usec_rem, m->map_id,
				 (unsigned long long)m->phys, m->virt, m->len, 0UL, 0);
		break;
	case MMIO_UNPROBE:
		trace_seq_printf(s, "UNMAP %u.%06lu %d 0x%lx %d\n", (unsigned)secs, usec_rem, m->map_id, 0UL, 0);
		break;
	default:
		trace_seq_puts(s, "map what?\n");
		break;
	}
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Prints what mmio_trace_printk stored, with the same time format as the access lines.
enum print_line_t mmio_print_mark(struct trace_iterator *iter)
{
	const auto *print = reinterpret_cast<const struct print_entry *>(iter->ent);
	struct trace_seq *s = &iter->seq;
	unsigned long secs, usec_rem;

	split_time(iter, &secs, &usec_rem);
	/* The message carries its own line end. */
	trace_seq_printf(s, "MARK %u.%06lu %s", (unsigned)secs, usec_rem, print->buf);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

enum print_line_t mmio_print_line(struct trace_iterator *iter)
{
	// The type decides which structure iter->ent is read as; the printers called here do not check
	// it again.
	switch (iter->ent->type) {
	case TRACE_MMIO_RW:
		return mmio_print_rw(iter);
	case TRACE_MMIO_MAP:
		return mmio_print_map(iter);
	case TRACE_PRINT:
		return mmio_print_mark(iter);
	default:
		return TRACE_TYPE_HANDLED; /* consumed without output */
	}
}

constinit struct tracer mmio_tracer = {
	.name = "mmiotrace",
	.init = mmio_trace_init,
	.reset = mmio_trace_reset,
	.start = mmio_trace_start,
	.close = mmio_close,
	.print_line = mmio_print_line,
	.pipe_open = mmio_pipe_open,
	.pipe_close = mmio_close,
	.read = mmio_read,
};

int init_mmio_trace(void)
{
	return register_tracer(&mmio_tracer);
}
device_initcall(init_mmio_trace);

// Reserves space in the ring buffer, fills the record in place and commits it. When nothing can be
// reserved the record is only counted, and mmio_read later reports it as lost.
void __trace_mmiotrace_rw(struct trace_array *tr, struct mmiotrace_rw *rw)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_MMIO_RW,
								    sizeof(struct trace_mmiotrace_rw), 0, preempt_count());
	if (!event) {
		atomic_inc(&dropped_count);
		return;
	}
	auto *entry = static_cast<struct trace_mmiotrace_rw *>(ring_buffer_event_data(event));
	entry->rw = *rw;
	__buffer_unlock_commit(buffer, event);
}

void __trace_mmiotrace_map(struct trace_array *tr, struct mmiotrace_map *map)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_MMIO_MAP,
								    sizeof(struct trace_mmiotrace_map), 0, preempt_count());
	if (!event) {
		atomic_inc(&dropped_count);
		return;
	}
	auto *entry = static_cast<struct trace_mmiotrace_map *>(ring_buffer_event_data(event));
	entry->map = *map;
	__buffer_unlock_commit(buffer, event);
}

} // namespace

/* The caller runs with preemption disabled. */
void mmio_trace_rw(struct mmiotrace_rw *rw)
{
	// A single read makes the test and the use see the same pointer even if mmio_trace_reset
	// clears it in between.
	struct trace_array *tr = READ_ONCE(mmio_trace_array);
	if (tr)
		__trace_mmiotrace_rw(tr, rw);
}

void mmio_trace_mapping(struct mmiotrace_map *map)
{
	struct trace_array *tr = READ_ONCE(mmio_trace_array);
	if (!tr)
		return;
	// Unlike mmio_trace_rw, this function does not rely on its caller for this: reserve and commit
	// must happen on one CPU.
	preempt_disable();
	__trace_mmiotrace_map(tr, map);
	preempt_enable();
}

/*
 * A driver's marker: a print record (address 0) in the traced array. It is
 * formatted here rather than through trace_vprintk, whose per-CPU buffers
 * exist only once trace_printk was used: allocating them takes the lock the
 * tracer is selected under.
 */
int mmio_trace_printk(const char *fmt, va_list args)
{
	struct trace_array *tr = READ_ONCE(mmio_trace_array);
	char text[256];

	if (!tr)
		return 0;
	// vscnprintf returns the length actually stored, at most 255 here, so len + 1 bytes stay
	// inside text even when a long message is cut.
	int len = vscnprintf(text, sizeof(text), fmt, args);
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	preempt_disable();
	// Room for the header, the text and its terminating zero: a message of 5 characters asks for 6
	// bytes beyond the header.
	struct ring_buffer_event *event = trace_buffer_lock_reserve(
		buffer, TRACE_PRINT, sizeof(struct print_entry) + (unsigned long)len + 1, 0, preempt_count());
	if (event) {
		auto *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
		entry->ip = 0;
		// The terminator is copied too, because mmio_print_mark prints the text with %s.
		memcpy(entry->buf, text, (size_t)len + 1);
		__buffer_unlock_commit(buffer, event);
	} else {
		atomic_inc(&dropped_count);
	}
	preempt_enable();
	return len;
}
