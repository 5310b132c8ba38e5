/*
 * trace_printk: debugging text into the top-level trace, cheap enough for
 * hot paths. The per-CPU scratch buffers it formats into are made by
 * trace_printk_init_buffers(); until then the calls record nothing.
 */
#pragma once
#include <varno/types.h>
#include <stdarg.h>

#ifndef _THIS_IP_
#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })
#endif

#ifdef __cplusplus
extern "C" {
#endif
void trace_printk_init_buffers(void);
__printf(2, 3) int __trace_printk(unsigned long ip, const char *fmt, ...);
__printf(2, 3) int __trace_bprintk(unsigned long ip, const char *fmt, ...);
int __trace_puts(unsigned long ip, const char *str, int size);
int __trace_bputs(unsigned long ip, const char *str);
__printf(2, 0) int trace_vprintk(unsigned long ip, const char *fmt, va_list args);
__printf(2, 0) int trace_vbprintk(unsigned long ip, const char *fmt, va_list args);
/*
 * The binary form records the address of its format, which readers of raw
 * records look up in "printk_formats": every site lists its format in the
 * table "__trace_printk_fmt" and records what the table entry holds (in a
 * module, the loader's kept copy, which outlives the module).
 */
__printf(2, 0) int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list args);
__printf(2, 0) int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list args);
int __trace_bprintk_entry(unsigned long ip, const char *const *fmt_entry, ...);
#ifdef __cplusplus
}
#endif

static inline __printf(1, 2) void trace_printk_check_format(const char *, ...) {}

#define trace_printk(fmt, ...)  __trace_printk(_THIS_IP_, fmt, ##__VA_ARGS__)
#define trace_bprintk(fmt, ...)                                                                  \
	({                                                                                       \
		[[gnu::used, gnu::section("__trace_printk_fmt")]] static const char *trace_printk_fmt_ = fmt; \
		if (0)                                                                           \
			trace_printk_check_format(fmt, ##__VA_ARGS__);                           \
		__trace_bprintk_entry(_THIS_IP_, &trace_printk_fmt_, ##__VA_ARGS__);            \
	})
#define trace_puts(str)         __trace_puts(_THIS_IP_, str, (int)__builtin_strlen(str))
