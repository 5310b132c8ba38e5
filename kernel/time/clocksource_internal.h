/*
 * Clocksource registry internals the in-kernel and host tests drive
 * directly: the selection, the watchdog pass and its demotion step, the
 * end-of-boot step and the handlers behind the sysfs files.
 */
#pragma once
#include <varno/clocksource.h>

#define CS_NAME_LEN 32

#ifdef __cplusplus
extern "C" {
#endif

/* The watchdog timer's function; the data word is unused. */
void clocksource_watchdog(unsigned long data);
/* The kwatchdog thread's body (takes clocksource_mutex). */
int clocksource_watchdog_kthread(void *data);
int clocksource_done_booting(void);
int init_jiffies_clocksource(void);

/* Registry views for tests and the sysfs files, all under clocksource_mutex. */
struct clocksource *clocksource_current(void);
struct clocksource *clocksource_current_watchdog(void);
/* Reruns the selection (not skipping the current one). */
void clocksource_reselect(void);

/* The sysfs handlers: the written length, or a negative error. */
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);
/* The override a "clocksource=" or sysfs write left, "" for none. */
const char *clocksource_override_name(void);

#ifdef __cplusplus
}
#endif
