/*
 * The system-request key: registration of actions, the enable mask, the
 * help line, the log-level action and /proc/sysrq-trigger. The cases use
 * a counting action of their own on a key with no built-in action and
 * read the kernel log back.
 */
#include <varno/ktest.h>
#include <varno/sysrq.h>
#include <varno/printk.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/file.h>
#include <varno/fcntl.h>
#include <varno/err.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "ktest_log.h"

namespace {

constexpr int TEST_KEY = 'x';	/* no built-in action */

int calls;
int last_key;

void count_action(int key)
{
	calls++;
	last_key = key;
}

const struct sysrq_key_op count_op = { count_action, "ktest(x)", "Ktest action",
				       SYSRQ_ENABLE_SYNC };
const struct sysrq_key_op other_op = { count_action, "other(x)", "Other action",
				       SYSRQ_ENABLE_SYNC };

constexpr size_t LOG_SIZE = 8192;

struct LogText {
	char *text;
	char *dict;
};

/* The records logged since seq, or nothing when memory runs out. */
LogText log_since(u64 seq)
{
	LogText l = { static_cast<char *>(kmalloc(LOG_SIZE, GFP_KERNEL)),
		      static_cast<char *>(kmalloc(LOG_SIZE, GFP_KERNEL)) };
	if (l.text && l.dict) {
		ktest_log::since(seq, l.text, LOG_SIZE, l.dict, LOG_SIZE);
	} else if (l.text) {
		l.text[0] = '\0';
	}
	return l;
}

void log_free(LogText *l)
{
	kfree(l->text);
	kfree(l->dict);
}

int count_occurrences(const char *hay, const char *needle)
{
	int n = 0;
	size_t len = strlen(needle);
	for (const char *p = strstr(hay, needle); p; p = strstr(p + len, needle))
		n++;
	return n;
}

void register_and_unregister(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, register_sysrq_key(TEST_KEY, &count_op), 0);
	KTEST_EXPECT_EQ(t, register_sysrq_key(TEST_KEY, &other_op), -1);	/* slot taken */
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &other_op), -1);	/* not the holder */
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), 0);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), -1);	/* empty now */
	KTEST_EXPECT_EQ(t, register_sysrq_key(TEST_KEY, &other_op), 0);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &other_op), 0);
	/* A key with no slot. */
	KTEST_EXPECT_EQ(t, register_sysrq_key('#', &count_op), 0);
	KTEST_EXPECT_EQ(t, unregister_sysrq_key('#', &count_op), -1);
	/* Built-in slots are occupied. */
	KTEST_EXPECT_EQ(t, register_sysrq_key('s', &count_op), -1);
}

/* Who may run an action: the mask, the override and the check flag. */
void enable_mask(struct ktest *t)
{
	struct Case {
		int enabled;
		bool always;
		bool via_handle;	/* handle_sysrq instead of __handle_sysrq */
		bool check;
		bool runs;
		bool says_disabled;
	};
	static const Case cases[] = {
		{ SYSRQ_DEFAULT_ENABLE, false, false, true, true, false },
		{ SYSRQ_ENABLE_LOG, false, false, true, false, true },
		{ SYSRQ_ENABLE_LOG, false, false, false, true, false },
		{ 1, false, false, true, true, false },			/* 1: everything */
		{ SYSRQ_ENABLE_LOG, true, false, true, true, false },	/* always enabled */
		{ 0, false, true, true, false, false },			/* keyboard path off */
		{ SYSRQ_ENABLE_SYNC, false, true, true, true, false },
	};

	int saved_enabled = sysrq_enabled;
	bool saved_always = sysrq_always_enabled;
	KTEST_ASSERT(t, register_sysrq_key(TEST_KEY, &count_op) == 0);
	for (const Case &c : cases) {
		sysrq_enabled = c.enabled;
		sysrq_always_enabled = c.always;
		calls = 0;
		u64 seq = ktest_log::seq_now();
		if (c.via_handle)
			handle_sysrq(TEST_KEY);
		else
			__handle_sysrq(TEST_KEY, c.check);
		LogText l = log_since(seq);
		KTEST_EXPECT_EQ(t, calls, c.runs ? 1 : 0);
		if (c.runs) {
			KTEST_EXPECT_EQ(t, last_key, TEST_KEY);
			KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: SysRq : Ktest action"));
		}
		KTEST_EXPECT_EQ(t, l.text && strstr(l.text, "This sysrq operation is disabled.") != nullptr,
				c.says_disabled);
		log_free(&l);
	}
	sysrq_enabled = saved_enabled;
	sysrq_always_enabled = saved_always;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), 0);
}

/* A key with no action prints the help line, each action once, at its first key. */
void help_line(struct ktest *t)
{
	u64 seq = ktest_log::seq_now();
	__handle_sysrq('h', true);
	LogText l = log_since(seq);
	KTEST_ASSERT(t, l.text != nullptr);
	const char *help = strstr(l.text, "sysrq: SysRq : HELP : ");
	KTEST_EXPECT(t, help != nullptr);
	KTEST_EXPECT(t, strstr(l.text, "HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
				       "memory-full-oom-kill(f) kill-all-tasks(i) sak(k) ") != nullptr);
	KTEST_EXPECT_EQ(t, count_occurrences(l.text, "loglevel(0-9)"), 1);
	KTEST_EXPECT(t, strstr(l.text, "show-task-states(t) unmount(u) show-blocked-tasks(w) "
				       "dump-ftrace-buffer(z) ") != nullptr);
	log_free(&l);
}

/* The level action: its own confirmation gets through, then the level is the digit. */
void loglevel_action(struct ktest *t)
{
	int saved = console_loglevel;
	u64 seq = ktest_log::seq_now();
	__handle_sysrq('3', false);
	KTEST_EXPECT_EQ(t, console_loglevel, 3);
	console_loglevel = saved;
	LogText l = log_since(seq);
	KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: SysRq : Changing Loglevel"));
	KTEST_EXPECT(t, l.text && strstr(l.text, "sysrq: Loglevel set to 3"));
	log_free(&l);
}

/* /proc/sysrq-trigger: the first byte, without the mask, the whole length accepted. */
void trigger_file(struct ktest *t)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	if (!mnt)
		KTEST_SKIP(t, "no proc mount");
	struct file *f = file_open_root(mnt->mnt_root, mnt, "sysrq-trigger", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));

	int saved_enabled = sysrq_enabled;
	KTEST_ASSERT(t, register_sysrq_key(TEST_KEY, &count_op) == 0);
	sysrq_enabled = SYSRQ_ENABLE_LOG;	/* the mask would refuse the action */
	calls = 0;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, "x\n", 2, &pos), 2);
	KTEST_EXPECT_EQ(t, calls, 1);
	pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, "", 0, &pos), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
	sysrq_enabled = saved_enabled;
	KTEST_EXPECT_EQ(t, unregister_sysrq_key(TEST_KEY, &count_op), 0);
	fput(f);
}

KTEST_SUITE(sysrq, KTEST_CASE(register_and_unregister), KTEST_CASE(enable_mask),
	    KTEST_CASE(help_line), KTEST_CASE(loglevel_action), KTEST_CASE(trigger_file));

} // namespace
