/*
 * What the firmware loader's in-kernel tests reach beyond <varno/firmware.h>:
 * the sleep notifier (the tests call it directly), the
 * search directories, the "firmware_class.path" buffer, the count of
 * names kept for sleep and the count of loads waiting for an agent.
 */
#pragma once
#include <varno/types.h>

struct notifier_block;

/* Events of the system-sleep notifier chain. */
enum : unsigned long {
	PM_HIBERNATION_PREPARE = 1,
	PM_POST_HIBERNATION = 2,
	PM_SUSPEND_PREPARE = 3,
	PM_POST_SUSPEND = 4,
	PM_RESTORE_PREPARE = 5,
	PM_POST_RESTORE = 6,
};

extern "C" {
extern int loading_timeout;
int fw_pm_notify(struct notifier_block *notify_block, unsigned long mode, void *unused);
/* The i-th search directory (the first is "firmware_class.path"), null past the last. */
const char *firmware_search_dir(unsigned int i);
/* The 256-byte buffer behind "firmware_class.path". */
char *firmware_path_param(void);
int firmware_cached_names(void);
int firmware_pending_loads(void);
}
