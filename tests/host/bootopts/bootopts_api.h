/*
 * The boot-option interface as the host test sees it, restated with host
 * types (kernel headers cannot share a translation unit with the C++
 * library); the record layout is checked against the kernel's in the test.
 */
#pragma once
#include <cstddef>
#include <cstdint>

#include "../params/params_api.h"

#define COMMAND_LINE_SIZE 2048
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

extern "C" {
extern char boot_command_line[COMMAND_LINE_SIZE];
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern char *execute_command;
extern char *ramdisk_execute_command;
extern const char *panic_later;
extern const char *panic_param;
extern bool rodata_enabled;
extern int reset_devices;

int repair_env_string(char *param, char *val, const char *unused, void *arg);
int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
int do_early_param(char *param, char *val, const char *unused, void *arg);
void parse_early_options(char *cmdline);
void parse_early_param(void);

int set_debug_rodata(char *str);
int initcall_blacklist(char *str);
int rdinit_setup(char *str);
int init_setup(char *str);
int loglevel(char *str);
int quiet_kernel(char *str);
int debug_kernel(char *str);
int set_reset_devices(char *str);

int cmdline_find_option_bool(const char *cmdline, const char *option);
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
}
