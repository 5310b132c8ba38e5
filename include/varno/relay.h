/*
 * Relay channels: bulk records from the kernel to user space. A channel has
 * one buffer per processor (or one global buffer), each a ring of equally
 * sized sub-buffers in virtually contiguous memory. Writers append to their
 * processor's current sub-buffer without locks; a record that does not fit
 * closes it (its unused tail becomes padding) and the next one begins.
 * User space reads the buffers through files the channel's owner creates.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/wait.h>
#include <varno/irq_work.h>
#include <varno/preempt.h>
#include <varno/percpu.h>
#include <varno/irqflags.h>
#include <varno/string.h>

struct dentry;
struct file;
struct page;
struct rchan;

#define RELAYFS_CHANNEL_VERSION 7

/* One buffer of a channel. */
struct rchan_buf {
	void *start;			/* the mapped buffer */
	void *data;			/* the current sub-buffer */
	size_t offset;			/* bytes used in it; subbuf_size + 1: dropping */
	size_t subbufs_produced;
	size_t subbufs_consumed;
	struct rchan *chan;
	wait_queue_head_t read_wait;
	struct irq_work wakeup_work;
	struct dentry *dentry;		/* the buffer's file, NULL until created */
	struct kref kref;		/* the channel's and each open file's */
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;
	size_t *padding;		/* unused bytes at the end of each sub-buffer */
	size_t prev_padding;
	size_t bytes_consumed;		/* read from the oldest unconsumed sub-buffer */
	size_t early_bytes;		/* produced before the file existed */
	unsigned int cpu;
};

struct rchan_callbacks {
	/* Non-zero to take the new sub-buffer, 0 to drop records until the next switch. */
	int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf,
			    size_t prev_padding);
	void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
	void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent,
					  umode_t mode, struct rchan_buf *buf, int *is_global);
	int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
	u32 version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	const struct rchan_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig;
	struct rchan_buf **buf;		/* per-CPU slot */
	int is_global;
	struct list_head list;		/* on relay_channels */
	struct dentry *parent;
	int has_base_filename;
	char base_filename[255];
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct file_operations relay_file_operations;

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			 size_t n_subbufs, const struct rchan_callbacks *cb, void *private_data);
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_reset(struct rchan *chan);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed);
int relay_buf_full(struct rchan_buf *buf);
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
int relay_prepare_cpu(unsigned int cpu);
#ifdef __cplusplus
}
#endif

/* Appends a record to this processor's buffer; interrupts off while it is written. */
static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
	unsigned long flags;
	struct rchan_buf *buf;

	local_irq_save(flags);
	buf = *this_cpu_ptr(chan->buf);
	if (buf->offset + length > chan->subbuf_size) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			goto end;
	}
	memcpy(static_cast<char *>(buf->data) + buf->offset, data, length);
	buf->offset += length;
end:
	local_irq_restore(flags);
}

/* As relay_write with preemption off only: no writer may run in interrupts. */
static inline void __relay_write(struct rchan *chan, const void *data, size_t length)
{
	struct rchan_buf *buf;

	preempt_disable();
	buf = *this_cpu_ptr(chan->buf);
	if (buf->offset + length > chan->subbuf_size) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			goto end;
	}
	memcpy(static_cast<char *>(buf->data) + buf->offset, data, length);
	buf->offset += length;
end:
	preempt_enable();
}

/* Room for length bytes in the current sub-buffer, or NULL; preemption must be off. */
static inline void *relay_reserve(struct rchan *chan, size_t length)
{
	void *reserved = nullptr;
	struct rchan_buf *buf = *this_cpu_ptr(chan->buf);

	if (buf->offset + length > chan->subbuf_size) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			return nullptr;
	}
	reserved = static_cast<char *>(buf->data) + buf->offset;
	buf->offset += length;
	return reserved;
}
