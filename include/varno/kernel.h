/* Kernel-wide helpers: min/max, alignment, panic and taint, formatted text. */
#pragma once
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

#define U8_MAX    ((u8)~0U)
#define S8_MAX    ((s8)(U8_MAX >> 1))
#define U16_MAX   ((u16)~0U)
#define S16_MAX   ((s16)(U16_MAX >> 1))
#define U32_MAX   ((u32)~0U)
#define S32_MAX   ((s32)(U32_MAX >> 1))
#define U64_MAX   ((u64)~0ULL)
#define S64_MAX   ((s64)(U64_MAX >> 1))
#define INT_MAX   ((int)(~0U >> 1))
#define INT_MIN   (-INT_MAX - 1)
#define UINT_MAX  (~0U)
#define LONG_MAX  ((long)(~0UL >> 1))
#define LONG_MIN  (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)

#define ALIGN(x, a)        (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a)   ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a)   (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define roundup(x, y)      ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y)    ((x) - ((x) % (y)))

#define min(a, b) ({ __typeof__(a) _a = (a); __typeof__(b) _b = (b); _a < _b ? _a : _b; })
#define max(a, b) ({ __typeof__(a) _a = (a); __typeof__(b) _b = (b); _a > _b ? _a : _b; })
#define min_t(t, a, b) ({ t _a = (a); t _b = (b); _a < _b ? _a : _b; })
#define max_t(t, a, b) ({ t _a = (a); t _b = (b); _a > _b ? _a : _b; })
#define clamp(v, lo, hi) min(max(v, lo), hi)
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, v, lo), hi)
#define swap(a, b) do { __typeof__(a) _t = (a); (a) = (b); (b) = _t; } while (0)
#define abs(x) ({ __typeof__(x) _x = (x); _x < 0 ? -_x : _x; })

#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)((n) & 0xffffffff))

/* Type-checked container_of: ptr must convert to a pointer to the member's type. */
#define container_of(ptr, type, member) ({                                     \
	const __typeof__(((type *)0)->member) *__mptr = (ptr);                 \
	((type *)((char *)__mptr - __builtin_offsetof(type, member))); })

#ifdef __cplusplus
extern "C" {
#endif
__printf(1, 2) __cold __noreturn void panic(const char *fmt, ...);
extern int panic_timeout;
extern int panic_on_oops;
extern int oops_in_progress;
void add_taint(unsigned int flag, int lockdep_ok);
int test_taint(unsigned int flag);
unsigned long get_taint(void);
const char *print_tainted(void);

/* The rest of the panic, oops and taint interface (kernel/panic.cpp). */
struct pt_regs;
struct atomic_notifier_head;
#define PANIC_CPU_INVALID -1
extern int panic_on_warn;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern atomic_t panic_cpu;
extern unsigned long tainted_mask;
extern int (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;
void nmi_panic(struct pt_regs *regs, const char *msg);
__noreturn void panic_smp_self_stop(void);
bool oops_may_print(void);
void oops_enter(void);
void oops_exit(void);
void print_oops_end_marker(void);

/* The tracer's switches: stop recording, or stop at the first warning when asked to. */
void tracing_off(void);
void disable_trace_on_warning(void);
#ifdef __cplusplus
}
#endif

#define LOCKDEP_STILL_OK  0
#define LOCKDEP_NOW_UNRELIABLE 1

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE      1
#define TAINT_CPU_OUT_OF_SPEC    2
#define TAINT_FORCED_RMMOD       3
#define TAINT_MACHINE_CHECK      4
#define TAINT_BAD_PAGE           5
#define TAINT_USER               6
#define TAINT_DIE                7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN               9
#define TAINT_CRAP               10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE         12
#define TAINT_UNSIGNED_MODULE    13
#define TAINT_SOFTLOCKUP         14
#define TAINT_LIVEPATCH          15
#define TAINT_FLAGS_COUNT        16
