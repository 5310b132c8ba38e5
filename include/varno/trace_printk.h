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
#ifdef __cplusplus
}
#endif

#define trace_printk(fmt, ...)  __trace_printk(_THIS_IP_, fmt, ##__VA_ARGS__)
#define trace_bprintk(fmt, ...) __trace_bprintk(_THIS_IP_, fmt, ##__VA_ARGS__)
#define trace_puts(str)         __trace_puts(_THIS_IP_, str, (int)__builtin_strlen(str))
