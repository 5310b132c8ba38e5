/*
 * Simple work: one kernel thread, "kswork", that runs queued events in
 * process context. Queueing takes only a raw lock and a simple-wait wake-up,
 * so it is safe with interrupts disabled and under other raw locks, where a
 * work queue (whose locks sleep in this build) cannot be used.
 *
 * The thread exists only while someone holds a reference: take one with
 * swork_get() before the first swork_queue() and drop it with swork_put().
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct swork_event;

/* Bit in swork_event::flags while the event is queued. */
#define SWORK_EVENT_PENDING	1

struct swork_event {
	struct list_head item;
	unsigned long flags;
	void (*func)(struct swork_event *);
};

#ifdef __cplusplus
extern "C" {
#endif
int swork_get(void);
void swork_put(void);
bool swork_queue(struct swork_event *sev);
#ifdef __cplusplus
}
#endif

static inline void INIT_SWORK(struct swork_event *event, void (*func)(struct swork_event *))
{
	event->flags = 0;
	event->func = func;
	INIT_LIST_HEAD(&event->item);
}
