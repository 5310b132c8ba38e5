/*
 * System sleep: how the current suspend and resume reach the machine.
 */
#pragma once
#include <varno/types.h>

/* Bits of pm_suspend_global_flags. */
#define PM_SUSPEND_FLAG_FW_SUSPEND 0x01 /* the suspend goes through platform firmware */
#define PM_SUSPEND_FLAG_FW_RESUME 0x02  /* the resume comes back through it */

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int pm_suspend_global_flags;

/* Where suspend-to-idle stands: processors entering it take the deepest freeze-capable state. */
enum freeze_state {
	FREEZE_STATE_NONE,
	FREEZE_STATE_ENTER,
	FREEZE_STATE_WAKE,
};
extern enum freeze_state suspend_freeze_state;

static inline bool idle_should_freeze(void)
{
	return __builtin_expect(suspend_freeze_state == FREEZE_STATE_ENTER, 0);
}

typedef int suspend_state_t;
#define PM_SUSPEND_ON		0
#define PM_SUSPEND_FREEZE	1
#define PM_SUSPEND_STANDBY	2
#define PM_SUSPEND_MEM		3
#define PM_SUSPEND_MIN		PM_SUSPEND_FREEZE
#define PM_SUSPEND_MAX		4

/* What the platform does around standby and suspend-to-RAM; every member may be null. */
struct platform_suspend_ops {
	int (*valid)(suspend_state_t state);
	int (*begin)(suspend_state_t state);
	int (*prepare)(void);
	int (*prepare_late)(void);
	int (*enter)(suspend_state_t state);
	void (*wake)(void);
	void (*finish)(void);
	bool (*suspend_again)(void);
	void (*end)(void);
	void (*recover)(void);
};

/* What the platform does around suspend-to-idle. */
struct platform_freeze_ops {
	int (*begin)(void);
	int (*prepare)(void);
	void (*restore)(void);
	void (*end)(void);
};

/* Events on the power-management notifier chain. */
#define PM_EV_HIBERNATE_PREPARE	1
#define PM_EV_HIBERNATE_POST	2
#define PM_EV_SUSPEND_PREPARE	3
#define PM_EV_SUSPEND_POST	4
#define PM_EV_RESTORE_PREPARE	5
#define PM_EV_RESTORE_POST	6

struct notifier_block;
struct mutex;

extern bool pm_in_action;
extern struct mutex pm_mutex;

void suspend_set_ops(const struct platform_suspend_ops *ops);
void freeze_set_ops(const struct platform_freeze_ops *ops);
int suspend_valid_only_mem(suspend_state_t state);
int pm_suspend(suspend_state_t state);
int suspend_devices_and_enter(suspend_state_t state);
void freeze_wake(void);
void arch_suspend_disable_irqs(void);
void arch_suspend_enable_irqs(void);

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
void lock_system_sleep(void);
void unlock_system_sleep(void);

/* The task freezer of system transitions. */
extern unsigned int freeze_timeout_msecs;
int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);

/* Hibernation: writes an image and powers off; 0 after resume or an error. */
int hibernate(void);
bool hibernation_available(void);

void pm_prepare_console(void);
void pm_restore_console(void);
#ifdef __cplusplus
}
#endif

/* What the platform does around hibernation; all but recover are required. */
struct platform_hibernation_ops {
	int (*begin)(void);
	void (*end)(void);
	int (*pre_snapshot)(void);
	void (*finish)(void);
	int (*prepare)(void);
	int (*enter)(void);
	void (*leave)(void);
	int (*pre_restore)(void);
	void (*restore_cleanup)(void);
	void (*recover)(void);
};

/* Hibernation: where a loaded image page lies and where it belongs. */
struct pbe {
	void *address;
	void *orig_address;
	struct pbe *next;
};

#ifdef __cplusplus
extern "C" {
#endif
struct page;
extern struct pbe *restore_pblist;
void __register_nosave_region(unsigned long b, unsigned long e, int km);
static inline void register_nosave_region(unsigned long b, unsigned long e)
{
	__register_nosave_region(b, e, 0);
}
void swsusp_set_page_free(struct page *page);
void swsusp_unset_page_free(struct page *page);
int swsusp_page_is_forbidden(struct page *page);
unsigned long get_safe_page(gfp_t gfp_mask);
int swsusp_save(void);
bool system_entering_hibernation(void);
void hibernation_set_ops(const struct platform_hibernation_ops *ops);

/* The architecture under hibernation. */
int pfn_is_nosave(unsigned long pfn);
int swsusp_arch_suspend(void);
int swsusp_arch_resume(void);
int arch_hibernation_header_save(void *addr, unsigned int max_size);
int arch_hibernation_header_restore(void *addr);
int hibernate_resume_nonboot_cpu_disable(void);
void save_processor_state(void);
void restore_processor_state(void);
#ifdef __cplusplus
}
#endif
