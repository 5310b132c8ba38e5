/*
 * Restart, halt and power-off: the machine-independent entry points, the
 * state the "reboot=" option sets for the x86 methods, and the notifier
 * chains drivers hook into.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/types.h>
#include <varno/notifier.h>
#include <uapi/varno/reboot.h>


struct pid;

enum reboot_mode {
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

enum reboot_type {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

/* Events on reboot_notifier_list. */
#define REBOOT_EVENT_RESTART   1 /* data: the command text or NULL */
#define REBOOT_EVENT_HALT      2
#define REBOOT_EVENT_POWER_OFF 3

#define POWEROFF_CMD_LEN 256

extern "C" {
extern int C_A_D;
extern struct pid *cad_pid;
extern enum reboot_mode reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;
extern void (*pm_power_off_prepare)(void);
extern char poweroff_cmd[POWEROFF_CMD_LEN];

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

void migrate_to_reboot_cpu(void);
void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void emergency_restart(void);

void ctrl_alt_del(void);
int orderly_poweroff(bool force);
int orderly_reboot(void);

/* The reboot system call; no entry point reaches it yet. */
long SYSC_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);
long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);

/* Platform hooks (x86: arch/x86/kernel/reboot.cpp). */
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_emergency_restart(void);
}
