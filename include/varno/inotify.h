/*
 * inotify's limits, the rows of /proc/sys/fs/inotify: instances and watches
 * per user, records queued per instance.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;
#ifdef __cplusplus
}
#endif
