/* What the system-sleep files share: test levels, the sysfs root, the notifier chain. */
#pragma once
#include <varno/suspend.h>
#include <varno/kobject.h>

/* Where a test transition stops: the step of that name, then wait and undo. */
enum {
	TEST_NONE,
	TEST_CORE,
	TEST_CPUS,
	TEST_PLATFORM,
	TEST_DEVICES,
	TEST_FREEZER,
	__TEST_AFTER_LAST,
};
#define TEST_FIRST TEST_NONE
#define TEST_MAX (__TEST_AFTER_LAST - 1)

extern int pm_test_level;
extern const char *const pm_tests[__TEST_AFTER_LAST];
extern struct kobject *power_kobj;
extern const char *pm_labels[];
extern const char *pm_states[PM_SUSPEND_MAX];
extern unsigned int pm_test_delay;

int __pm_notifier_call_chain(unsigned long val, int nr_to_call, int *nr_calls);
int pm_notifier_call_chain(unsigned long val);
/* Whether a test stop at @level applies (after waiting pm_test_delay seconds). */
bool suspend_test(int level);
void pm_states_init(void);
/* The suspend state a "state" write names, PM_SUSPEND_MAX for "disk", PM_SUSPEND_ON for none. */
suspend_state_t decode_state(const char *buf, size_t n);
