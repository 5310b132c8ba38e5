/*
 * Control and inspection of the host fakes that stand around the panic,
 * warning and bug-table code (fakes.cpp, fixtures.cpp). Plain C types only:
 * included both by kernel-side sources and by the tests.
 */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Forget the log and the events, put every fake back to its start state. */
void fake_reset(void);
/* Everything printed since the reset, level prefixes included. */
const char *fake_log(void);
/* The neighbouring services called, in order, comma separated ("kmsg_dump 1,..."). */
const char *fake_events(void);
/* Add one event. */
__attribute__((format(printf, 1, 2))) void fake_event(const char *fmt, ...);
/* Also write the log and "@<event>" lines to fd, for tests that fork. */
void fake_mirror_to_fd(int fd);

int fake_irqs_disabled(void);
void fake_set_cpu(int cpu);
void fake_set_debug_locks(int on);
/* Busy waits and watchdog touches since the reset. */
unsigned long long fake_delay_us(void);
unsigned long fake_nmi_touches(void);
/* Whether the platform has a crash-dump stop of the other processors (event "crash_stop_other_cpus"). */
void fake_set_crash_stop(int on);

/* Called by the fakes of functions that must not return (tests jump out). */
extern void (*fake_on_restart)(void);
extern void (*fake_on_self_stop)(void);

/* A block on the panic notifier chain that records "notifier <event> <text>". */
void fake_register_panic_notifier(int priority);
extern void (*fake_on_panic_notifier)(const char *msg);

/* The fixtures (fixtures.cpp): warning and assertion sites, and the labels of the hand-made tables. */
extern const char *site_file;
extern int site_line;
int site_warn_on(int cond);
int site_warn_on_once(int cond);
void site_bug_on(int cond);
int site_warn(int cond, int value);
int site_warn_once(int cond);
int site_warn_taint(int cond);
extern const char fx_warn9_insn[], fx_warn11_insn[], fx_bug_insn[], fx_nofile_insn[],
	fx_norecord_insn[], fx_not_ud2[];
extern const char fx_ex_insn[], fx_ex_fixup[], fx_ex_handler[];
#ifdef __cplusplus
}
#endif
