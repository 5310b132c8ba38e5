/*
 * The system-request key: emergency actions run from the keyboard (Alt +
 * SysRq + key), a serial break, the hypervisor console or
 * /proc/sysrq-trigger.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

struct ctl_table;

/* Enable bits of sysrq_enabled and of each action's enable_mask. */
constexpr int SYSRQ_DEFAULT_ENABLE = 0x1b6;
constexpr int SYSRQ_ENABLE_ALL = 0x1;		/* as a whole mask value: every action */
constexpr int SYSRQ_ENABLE_LOG = 0x0002;
constexpr int SYSRQ_ENABLE_KEYBOARD = 0x0004;
constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;

struct sysrq_key_op {
	void (*handler)(int key);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

extern "C" {

extern int sysrq_enabled;		/* the mask; 0 turns the keyboard path off */
extern bool sysrq_always_enabled;	/* "sysrq_always_enabled": overrides the mask */

void handle_sysrq(int key);
void __handle_sysrq(int key, bool check_mask);
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
int sysrq_toggle_support(int enable_mask);
/* The handler of kernel.sysrq. */
int sysrq_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos);

}
