/*
 * Message dumpers: the list of registered dumpers, the call of each on a
 * dying or stopping system, and the iterator a dumper uses to read the log.
 *
 * The list is read under RCU so that kmsg_dump() on a crashing processor
 * takes no sleeping lock; changes are serialised by dump_list_lock.
 */
#define MODULE_PARAM_PREFIX "printk."
#include <varno/kmsg_dump.h>
#include <varno/spinlock.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/moduleparam.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "internal.h"

namespace {
constinit LIST_HEAD(dump_list);
constinit DEFINE_SPINLOCK(dump_list_lock);
bool always_kmsg_dump;
} // namespace
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EBUSY;

	if (!dumper->dump)
		return -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}
EXPORT_SYMBOL_GPL(kmsg_dump_register);

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	/* A dump in progress may still be walking past this dumper. */
	synchronize_rcu();
	return err;
}
EXPORT_SYMBOL_GPL(kmsg_dump_unregister);

void kmsg_dump(enum kmsg_dump_reason reason)
{
	struct kmsg_dumper *dumper;
	unsigned long flags;

	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;

	rcu_read_lock();
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		if (dumper->max_reason && reason > dumper->max_reason)
			continue;

		dumper->active = true;
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		dumper->cur_seq = clear_seq;
		dumper->cur_idx = clear_idx;
		dumper->next_seq = log_next_seq;
		dumper->next_idx = log_next_idx;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);

		dumper->dump(dumper, reason);
		dumper->active = false;
	}
	rcu_read_unlock();
}

namespace {
/* Records dropped from the ring while the dumper waited are skipped. */
void kmsg_dump_catch_up(struct kmsg_dumper *dumper)
{
	if (dumper->cur_seq < log_first_seq) {
		dumper->cur_seq = log_first_seq;
		dumper->cur_idx = log_first_idx;
	}
}
} // namespace

bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
			       size_t *len)
{
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out;

	kmsg_dump_catch_up(dumper);
	/* The end of the whole log, not of the window: lines keep coming. */
	if (dumper->cur_seq >= log_next_seq)
		goto out;

	l = msg_print_text(log_from_idx(dumper->cur_idx), 0, syslog, line, size);
	dumper->cur_idx = log_next(dumper->cur_idx);
	dumper->cur_seq++;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_line_nolock);

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
			size_t *len)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return ret;
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_line);

bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size,
			  size_t *len)
{
	unsigned long flags;
	u64 seq, next_seq;
	u32 idx, next_idx;
	u8 prev = 0;
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	kmsg_dump_catch_up(dumper);
	if (dumper->cur_seq >= dumper->next_seq) {
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		goto out;
	}

	/* The whole window, in the longer (syslog) form. */
	seq = dumper->cur_seq;
	idx = dumper->cur_idx;
	while (seq < dumper->next_seq) {
		const struct printk_log *msg = log_from_idx(idx);

		l += msg_print_text(msg, prev, true, nullptr, 0);
		idx = log_next(idx);
		prev = msg->flags;
		seq++;
	}

	/*
	 * Drop the oldest records until the rest fits. The renderer needs one
	 * byte beyond the text, so the kept total must stay below size: a
	 * record that only just fitted would be cut off and, with the window
	 * end moved past it, never handed out.
	 */
	seq = dumper->cur_seq;
	idx = dumper->cur_idx;
	prev = 0;
	while (l >= size && seq < dumper->next_seq) {
		const struct printk_log *msg = log_from_idx(idx);

		l -= msg_print_text(msg, prev, true, nullptr, 0);
		idx = log_next(idx);
		prev = msg->flags;
		seq++;
	}

	/* The next call returns the records before the first one kept. */
	next_seq = seq;
	next_idx = idx;

	l = 0;
	while (seq < dumper->next_seq) {
		const struct printk_log *msg = log_from_idx(idx);

		l += msg_print_text(msg, prev, syslog, buf + l, size - l);
		idx = log_next(idx);
		prev = msg->flags;
		seq++;
	}

	dumper->next_seq = next_seq;
	dumper->next_idx = next_idx;
	ret = true;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
out:
	if (len)
		*len = l;
	return ret;
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_buffer);

void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
	dumper->cur_seq = clear_seq;
	dumper->cur_idx = clear_idx;
	dumper->next_seq = log_next_seq;
	dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	kmsg_dump_rewind_nolock(dumper);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}
EXPORT_SYMBOL_GPL(kmsg_dump_rewind);
