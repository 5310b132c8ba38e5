/* What the event core and its ring buffer share. */
#pragma once
#include <varno/perf_event.h>
#include <varno/rcupdate.h>

struct ctl_table;

/*
 * A ring buffer: the control page and a power-of-two number of data
 * pages. Records are written by the processor the events it serves run on
 * (a task's events follow the task, a processor's stay there), always with
 * interrupts off, so a writer is never raced by another writer.
 */
struct perf_buffer {
	atomic_t refcount;
	struct rcu_head rcu_head;
	int nr_pages;
	long watermark;
	/* The AUX area (aux_nr_pages 0: none). */
	long aux_watermark;
	unsigned long aux_head;
	int aux_nest;
	unsigned long aux_wakeup;
	unsigned long aux_pgoff;
	int aux_nr_pages;
	int aux_overwrite;
	atomic_t aux_mmap_count;
	long aux_mmap_locked;
	void (*free_aux)(void *);
	atomic_t aux_refcount;
	void **aux_pages;
	void *aux_priv;
	int overwrite;          /* a read-only mapping: no tail to respect */
	int paused;
	unsigned long head;
	int nest;		/* writers in progress here: an NMI may write inside another writer */
	unsigned long wakeup;   /* head at the last wake-up */
	unsigned long lost;     /* records dropped since the last LOST record */
	unsigned long events;   /* records since the last wake-up */
	int poll;               /* poll bits raised for the readers */
	atomic_t mmap_count;
	struct user_struct *mmap_user; /* charged mmap_locked pages of locked memory */
	long mmap_locked;
	spinlock_t event_lock;
	struct list_head event_list;
	struct perf_event_mmap_page *user_page;
	void *data_pages[];
};

extern "C" {
struct perf_buffer *ring_buffer_get(struct perf_event *event);
void ring_buffer_put(struct perf_buffer *rb);
void ring_buffer_attach(struct perf_event *event, struct perf_buffer *rb);
void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
			       struct perf_event *event);
void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				 struct perf_sample_data *sample);
void perf_output_wakeup(struct perf_output_handle *handle);
/* Copies user memory into the record without sleeping; the bytes copied before the first fault. */
unsigned int perf_output_copy_user(struct perf_output_handle *handle, const void __user *src, unsigned int len);
int perf_event_max_stack_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos);
/* Context exchange at a switch-out: whether two task contexts are equivalent, both locked. */
bool context_equiv(struct perf_event_context *ctx1, struct perf_event_context *ctx2);
/* The inherit_stat counts and times of two equivalent contexts exchanged, so that they follow the tasks. */
void perf_event_sync_stat(struct perf_event_context *ctx, struct perf_event_context *next_ctx);
}

/* The pages of mapped ring buffers: zeroed, on the node of the buffer's processor. */
void *perf_mmap_alloc_page(int cpu);
void perf_mmap_free_page(void *addr);

