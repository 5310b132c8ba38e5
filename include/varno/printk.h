/* The kernel log: printk and its level prefixes. */
#pragma once
#include <varno/types.h>

#define KERN_SOH       "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG     KERN_SOH "0"
#define KERN_ALERT     KERN_SOH "1"
#define KERN_CRIT      KERN_SOH "2"
#define KERN_ERR       KERN_SOH "3"
#define KERN_WARNING   KERN_SOH "4"
#define KERN_NOTICE    KERN_SOH "5"
#define KERN_INFO      KERN_SOH "6"
#define KERN_DEBUG     KERN_SOH "7"
#define KERN_DEFAULT   KERN_SOH "d"
#define KERN_CONT      KERN_SOH "c"

#define LOGLEVEL_SCHED   -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG   0
#define LOGLEVEL_ALERT   1
#define LOGLEVEL_CRIT    2
#define LOGLEVEL_ERR     3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE  5
#define LOGLEVEL_INFO    6
#define LOGLEVEL_DEBUG   7

#define CONSOLE_LOGLEVEL_SILENT  0
#define CONSOLE_LOGLEVEL_MIN     1
#define CONSOLE_LOGLEVEL_QUIET   4
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_DEBUG   10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define MESSAGE_LOGLEVEL_DEFAULT 4

#ifdef __cplusplus
extern "C" {
#endif

extern int console_printk[4];
#define console_loglevel         (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

__printf(1, 2) __cold int printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(5, 0) int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
				const char *fmt, va_list args);
__printf(1, 2) __cold int printk_deferred(const char *fmt, ...);
__printf(1, 2) void early_printk(const char *fmt, ...);

void console_verbose(void);

struct console;
/* The one output of early_printk(); set by the early-console code. */
extern struct console *early_console;
extern int oops_in_progress;
extern int printk_delay_msec;

typedef __printf(1, 0) int (*printk_func_t)(const char *fmt, va_list args);
__printf(1, 0) int vprintk_default(const char *fmt, va_list args);

/* NMI-safe printing: per-processor buffers copied into the log later. */
__printf(1, 0) int vprintk_nmi(const char *fmt, va_list args);
void printk_nmi_enter(void);
void printk_nmi_exit(void);
void printk_nmi_flush(void);
void printk_nmi_flush_on_panic(void);
void printk_nmi_init(void);
__printf(5, 6) __cold int printk_emit(int facility, int level, const char *dict, size_t dictlen,
				      const char *fmt, ...);
__printf(1, 0) void early_vprintk(const char *fmt, va_list args);
void printk_kill(void);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void log_buf_kexec_setup(void);
void setup_log_buf(int early);
void wake_up_klogd(void);

/* Oops helpers and stack dumps. */
void dump_stack(void);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
void bust_spinlocks(int yes);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
int __printk_ratelimit(const char *func);

/* The "printk_devkmsg" row of /proc/sys/kernel: "on", "off" or "ratelimit", and its handler. */
struct ctl_table;
extern char devkmsg_log_str[];
int devkmsg_sysctl_set_loglvl(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
/* How %pK prints: 0 the address, 1 zeros unless the reader may see it, 2 always zeros. */
extern int kptr_restrict;

#ifdef __cplusplus
}
#endif

#define printk_ratelimit() __printk_ratelimit(__func__)

/* The level character of a leading level prefix, or 0 when there is none. */
static inline int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		switch (buffer[1]) {
		case '0' ... '7':
		case 'd':
		case 'c':
			return buffer[1];
		}
	}
	return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
	return printk_get_level(buffer) ? buffer + 2 : buffer;
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...)   printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...)   printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...)    printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...)     printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...)    printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
/* The message the first time only, through print (each call site keeps its own flag). */
#define __pr_once(print, fmt, ...)                     \
	({                                             \
		static bool __printed_once;            \
		if (!__printed_once) {                 \
			__printed_once = true;         \
			print(fmt, ##__VA_ARGS__);     \
		}                                      \
	})
#define pr_warn_once(fmt, ...) __pr_once(pr_warn, fmt, ##__VA_ARGS__)
#define pr_err_once(fmt, ...)  __pr_once(pr_err, fmt, ##__VA_ARGS__)
#define pr_warning           pr_warn
#define pr_notice(fmt, ...)  printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...)    printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...)    printk(KERN_CONT fmt, ##__VA_ARGS__)
/* Checks the format and arguments, prints nothing. */
#define no_printk(fmt, ...) ({ if (0) printk(fmt, ##__VA_ARGS__); 0; })

/*
 * Debug messages always print in a file that defines DEBUG; elsewhere each
 * site is switched at run time by dynamic debug. Host test builds have no
 * descriptor section, so there the sites stay silent. pr_devel is for
 * development only and never reaches a production log.
 */
#if defined(DEBUG)
#define pr_debug(fmt, ...)   printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#elif defined(__VARNO_HOST_TEST)
#define pr_debug(fmt, ...)   no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#include <varno/dynamic_debug.h>
#define pr_debug(fmt, ...)   dynamic_pr_debug(fmt, ##__VA_ARGS__)
#endif
#ifdef DEBUG
#define pr_devel(fmt, ...)   printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_devel(fmt, ...)   no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#endif
