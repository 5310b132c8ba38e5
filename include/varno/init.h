/*
 * Initialisation-only code and data, initcall registration and boot options.
 * Everything marked __init lives between __init_begin and __init_end and is
 * released by free_initmem(); nothing may refer to it afterwards.
 */
#pragma once
#include <varno/types.h>

#define __init        __section(".init.text") __cold notrace
#define __initdata    __section(".init.data")
#define __initconst   __section(".init.rodata")
#define __exit        __section(".exit.text") __used __cold notrace
#define __ref         __section(".ref.text") noinline
#define __refdata     __section(".ref.data")

#ifdef __cplusplus
extern "C" {
#endif

/* Longest command line the boot loader may hand over, NUL included. */
#define COMMAND_LINE_SIZE 2048

extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;
extern int reset_devices;
extern bool static_key_initialized;

/* Boundaries of the link-ordered initcall table (see kernel.lds). */
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[],
	__initcall5_start[], __initcallrootfs_start[], __initcall6_start[],
	__initcall7_start[], __initcall_end[];

extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern initcall_t __security_initcall_start[], __security_initcall_end[];

enum system_states {
	SYSTEM_BOOTING = 0,
	SYSTEM_RUNNING = 1,
	SYSTEM_HALT = 2,
	SYSTEM_POWER_OFF = 3,
	SYSTEM_RESTART = 4,
	SYSTEM_SUSPEND = 5,
};
extern enum system_states system_state;

int do_one_initcall(initcall_t fn);
bool initcall_blacklisted(initcall_t fn);
void start_kernel(void) __noreturn;
void parse_early_param(void);
void parse_early_options(char *cmdline);
void setup_arch(char **cmdline_p);
void prepare_namespace(void);
void free_initmem(void);
void mark_rodata_ro(void);
extern bool rodata_enabled;
extern bool initcall_debug;
extern bool early_boot_irqs_disabled;
extern void (*late_time_init)(void);

/* One registered boot option. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};
extern const struct obs_kernel_param __setup_start[], __setup_end[];

#ifdef __cplusplus
}
#endif

/*
 * Initcalls: one pointer per function in a link-ordered table. The linker
 * script orders the sections "early", 0 .. 7 (each plain then "s" for sync,
 * level 5 followed by the rootfs sub-list), console and security.
 */
#define __define_initcall(fn, id)                                              \
	[[gnu::used, gnu::retain, gnu::section(".initcall" #id ".init")]]      \
	constinit static initcall_t __initcall_##fn##id = fn

#define early_initcall(fn)         __define_initcall(fn, early)
#define pure_initcall(fn)          __define_initcall(fn, 0)
#define core_initcall(fn)          __define_initcall(fn, 1)
#define core_initcall_sync(fn)     __define_initcall(fn, 1s)
#define postcore_initcall(fn)      __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn)          __define_initcall(fn, 3)
#define arch_initcall_sync(fn)     __define_initcall(fn, 3s)
#define subsys_initcall(fn)        __define_initcall(fn, 4)
#define subsys_initcall_sync(fn)   __define_initcall(fn, 4s)
#define fs_initcall(fn)            __define_initcall(fn, 5)
#define fs_initcall_sync(fn)       __define_initcall(fn, 5s)
#define rootfs_initcall(fn)        __define_initcall(fn, rootfs)
#define device_initcall(fn)        __define_initcall(fn, 6)
#define device_initcall_sync(fn)   __define_initcall(fn, 6s)
#define late_initcall(fn)          __define_initcall(fn, 7)
#define late_initcall_sync(fn)     __define_initcall(fn, 7s)
#define __initcall(fn)             device_initcall(fn)

#define console_initcall(fn)                                                   \
	[[gnu::used, gnu::retain, gnu::section(".con_initcall.init")]]         \
	constinit static initcall_t __initcall_##fn##_con = fn
#define security_initcall(fn)                                                  \
	[[gnu::used, gnu::retain, gnu::section(".security_initcall.init")]]    \
	constinit static initcall_t __initcall_##fn##_sec = fn

/* Boot options: a (name, handler, early) entry in the option table. */
#define __setup_param(str, unique_id, fn, early)                               \
	__initconst static const char __setup_str_##unique_id[] = str;         \
	[[gnu::used, gnu::retain, gnu::section(".init.setup"), gnu::aligned(8)]] \
	constinit static const struct obs_kernel_param __setup_##unique_id = { \
		__setup_str_##unique_id, fn, early }

#define __setup(str, fn)     __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

/*
 * The compiler may emit one file's __setup entries in any order. Options
 * whose relative order matters (an entry that is a prefix of another) are
 * registered together, in order, as one block:
 *   __setup_block(name, { "rootwait", rootwait_setup, 0 }, { "ro", readonly, 0 });
 */
#define __setup_block(name, ...)                                               \
	[[gnu::used, gnu::retain, gnu::section(".init.setup"), gnu::aligned(8)]] \
	constinit static const struct obs_kernel_param name[] = { __VA_ARGS__ }
