/*
 * What the notification core's files share among themselves.
 */
#pragma once
#include <varno/fsnotify_backend.h>

/*
 * The first steps of freeing a mark (it stops being alive, its group hears
 * of it, it joins the destroy list) without scheduling the reaper. False
 * when the mark was already being freed.
 */
bool fsnotify_free_mark_no_reap(struct fsnotify_mark *mark);

/* OR of the masks of the marks on an object's list; the object's lock held. */
u32 fsnotify_recalc_mask(struct hlist_head *head);
