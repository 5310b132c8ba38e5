/*
 * Trust in lock debugging. Once anything goes badly wrong (an oops, a lock
 * reset during one) the lock checks are switched off for good, so they do
 * not bury the real report under follow-on complaints.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
extern int debug_locks;
extern int debug_locks_silent;
/* 1 when this call switched lock debugging off (and made the console verbose). */
int debug_locks_off(void);
#ifdef __cplusplus
}
#endif
