/*
 * Delay accounting: per task, how long and how often it waited for block
 * I/O, for swap-in and for memory reclaim (kernel/delayacct.cpp). The
 * record is made at fork while accounting is on ("nodelayacct" switches it
 * off at boot) and freed with the task; the hooks below do nothing for a
 * task without one.
 */
#pragma once
#include <varno/types.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

/* task_delay_info.flags: the current I/O wait is a swap-in; the task waits for block I/O now. */
#define DELAYACCT_PF_SWAPIN 0x00000001
#define DELAYACCT_PF_BLKIO  0x00000002

struct task_delay_info {
	spinlock_t lock;          /* the totals and counts */
	unsigned int flags;       /* DELAYACCT_PF_*, the task's own */

	u64 blkio_start;          /* ns: the current block I/O or swap-in wait */
	u64 blkio_delay;          /* ns waited for block I/O */
	u64 swapin_delay;         /* ns waited for swap-in */
	u32 blkio_count;
	u32 swapin_count;

	u64 freepages_start;      /* ns: the current reclaim */
	u64 freepages_delay;      /* ns spent reclaiming */
	u32 freepages_count;
};

#ifdef __cplusplus
extern "C" {
#endif

extern int delayacct_on;
extern struct kmem_cache *delayacct_cache;

void delayacct_init(void);
void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(void);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
/* Block I/O and swap-in waits of tsk, in clock ticks of 1/100 s. */
u64 __delayacct_blkio_ticks(struct task_struct *tsk);

#ifdef __cplusplus
}
#endif

/* Whether p is waiting for block I/O right now (control-group task statistics). */
static inline bool delayacct_is_task_waiting_on_io(const struct task_struct *p)
{
	return p->delays && (__atomic_load_n(&p->delays->flags, __ATOMIC_RELAXED) & DELAYACCT_PF_BLKIO);
}

static inline void delayacct_set_flag(unsigned int flag)
{
	if (current->delays)
		current->delays->flags |= flag;
}

static inline void delayacct_clear_flag(unsigned int flag)
{
	if (current->delays)
		current->delays->flags &= ~flag;
}

/* Fork: the child's own record, or none while accounting is off. */
static inline void delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = nullptr;
	if (delayacct_on)
		__delayacct_tsk_init(tsk);
}

static inline void delayacct_tsk_free(struct task_struct *tsk)
{
	if (tsk->delays)
		kmem_cache_free(delayacct_cache, tsk->delays);
	tsk->delays = nullptr;
}

static inline void delayacct_blkio_start(void)
{
	if (current->delays)
		__delayacct_blkio_start();
}

static inline void delayacct_blkio_end(void)
{
	if (current->delays)
		__delayacct_blkio_end();
}

static inline void delayacct_freepages_start(void)
{
	if (current->delays)
		__delayacct_freepages_start();
}

static inline void delayacct_freepages_end(void)
{
	if (current->delays)
		__delayacct_freepages_end();
}

static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
	return tsk->delays ? __delayacct_blkio_ticks(tsk) : 0;
}
