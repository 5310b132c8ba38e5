/*
 * Shared between the start-up sequence and the boot-option code: init's
 * program arrays, the initcall blacklist, and the option handlers.
 */
#pragma once
#include <varno/types.h>

/* Arguments and environment entries init may receive besides the fixed ones. */
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

#ifndef SMP_CACHE_BYTES
#define SMP_CACHE_BYTES 64
#endif

struct blacklist_entry {
	struct list_head next;
	char *buf;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern char *execute_command;
extern char *ramdisk_execute_command;
/* Set when init's arrays overflowed: "init" or "env", and the option that did not fit. */
extern const char *panic_later;
extern const char *panic_param;

extern struct list_head blacklisted_initcalls;

int repair_env_string(char *param, char *val, const char *unused, void *arg);
int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
void set_init_args(char *args);
int do_early_param(char *param, char *val, const char *unused, void *arg);

int set_debug_rodata(char *str);
int initcall_blacklist(char *str);
int rdinit_setup(char *str);
int init_setup(char *str);
int loglevel(char *str);
int quiet_kernel(char *str);
int debug_kernel(char *str);
int set_reset_devices(char *str);

int run_init_process(const char *init_filename);
int try_to_run_init_process(const char *init_filename);
void rest_init(void) __noreturn;
int kernel_init(void *unused);
void kernel_init_freeable(void);
void smp_setup_processor_id(void);
void thread_stack_cache_init(void);

#ifdef __cplusplus
}
#endif
