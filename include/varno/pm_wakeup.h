/*
 * STAND-IN for the wakeup sources of system suspend until power management
 * exists: a named source that can be held active and counts how often it
 * was activated. Nothing suspends yet, so holding one keeps nothing awake;
 * the calls and their pairing are what their users get right today.
 */
#pragma once
#include <varno/types.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/compiler.h>

struct wakeup_source {
	const char *name;
	bool active;
	unsigned long event_count; /* activations */
};

static inline struct wakeup_source *wakeup_source_register(const char *name)
{
	struct wakeup_source *ws = (struct wakeup_source *)kzalloc(sizeof(*ws), GFP_KERNEL);

	if (!ws)
		return nullptr;
	ws->name = kstrdup_const(name, GFP_KERNEL);
	if (!ws->name) {
		kfree(ws);
		return nullptr;
	}
	return ws;
}

static inline void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	kfree_const(ws->name);
	kfree(ws);
}

static inline void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	if (!READ_ONCE(ws->active))
		ws->event_count++;
	WRITE_ONCE(ws->active, true);
}

static inline void __pm_relax(struct wakeup_source *ws)
{
	if (ws)
		WRITE_ONCE(ws->active, false);
}
