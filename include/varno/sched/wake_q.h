/*
 * Wake queues: collect tasks to wake while holding a lock, wake them after
 * releasing it. A queue lives on the collector's stack; each task can sit on
 * one queue of each kind (ordinary and sleeping-lock) at a time, and holds
 * a reference while queued.
 */
#pragma once
#include <varno/types.h>

struct task_struct;
struct wake_q_node;

#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)

struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

#define WAKE_Q(name) struct wake_q_head name = { WAKE_Q_TAIL, &name.first }
#define DEFINE_WAKE_Q(name) WAKE_Q(name)

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

static inline bool wake_q_empty(const struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

#ifdef __cplusplus
extern "C" {
#endif
void __wake_q_add(struct wake_q_head *head, struct task_struct *task, bool sleeper);
void __wake_up_q(struct wake_q_head *head, bool sleeper);
#ifdef __cplusplus
}
#endif

static inline void wake_q_add(struct wake_q_head *head, struct task_struct *task) { __wake_q_add(head, task, false); }
static inline void wake_q_add_sleeper(struct wake_q_head *head, struct task_struct *task) { __wake_q_add(head, task, true); }
static inline void wake_up_q(struct wake_q_head *head) { __wake_up_q(head, false); }
static inline void wake_up_q_sleeper(struct wake_q_head *head) { __wake_up_q(head, true); }
