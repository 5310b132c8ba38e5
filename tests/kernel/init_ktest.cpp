/*
 * Start-up as the image is linked: the option and parameter tables the
 * linker collected, the initcall level boundaries, and the state the level
 * loop runs in. The suite itself runs as a "late" initcall.
 */
#include <varno/ktest.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/sched.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/preempt.h>

static const struct obs_kernel_param *find_option(const char *str)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!strcmp(p->str, str))
			return p;
	}
	return nullptr;
}

static void startup_options_keep_their_order(struct ktest *t)
{
	static const struct {
		const char *str;
		int early;
	} expected[] = {
		{ "rodata=", 0 }, { "initcall_blacklist=", 0 }, { "rdinit=", 0 }, { "init=", 0 },
		{ "loglevel", 1 }, { "quiet", 1 }, { "debug", 1 }, { "reset_devices", 0 },
	};
	const struct obs_kernel_param *first = find_option(expected[0].str);

	KTEST_ASSERT(t, first != nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(expected); i++) {
		KTEST_ASSERT(t, first + i < __setup_end);
		KTEST_EXPECT_STREQ(t, first[i].str, expected[i].str);
		KTEST_EXPECT_EQ(t, first[i].early, expected[i].early);
		KTEST_EXPECT(t, first[i].setup_func != nullptr);
	}
}

static void initcall_debug_is_a_parameter(struct ktest *t)
{
	const struct kernel_param *found = nullptr;

	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (!strcmp(kp->name, "initcall_debug"))
			found = kp;
	}
	KTEST_ASSERT(t, found != nullptr);
	KTEST_EXPECT(t, found->ops == &param_ops_bool);
	KTEST_EXPECT_EQ(t, found->perm, 0644);
	KTEST_EXPECT_EQ(t, found->level, -1);
	KTEST_EXPECT(t, found->arg == &initcall_debug);
}

static void level_boundaries_are_ordered(struct ktest *t)
{
	initcall_t *bounds[] = {
		__initcall_start, __initcall0_start, __initcall1_start, __initcall2_start,
		__initcall3_start, __initcall4_start, __initcall5_start, __initcallrootfs_start,
		__initcall6_start, __initcall7_start, __initcall_end,
	};

	for (size_t i = 1; i < ARRAY_SIZE(bounds); i++)
		KTEST_EXPECT(t, bounds[i - 1] <= bounds[i]);
}

/* The level loop runs in process 1 before the system is declared running. */
static void initcalls_run_while_booting(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, system_state, SYSTEM_BOOTING);
	KTEST_EXPECT(t, static_key_initialized);
	KTEST_EXPECT(t, !early_boot_irqs_disabled);
	KTEST_EXPECT_EQ(t, strnlen(saved_command_line, COMMAND_LINE_SIZE),
			strnlen(boot_command_line, COMMAND_LINE_SIZE - 1));
	KTEST_EXPECT(t, !strncmp(saved_command_line, boot_command_line, COMMAND_LINE_SIZE - 1));
}

/*
 * What process 1 was allowed while the early initcalls ran, before the other
 * processors came up and sched_init_smp narrowed it to the scheduler's CPUs.
 */
static struct {
	pid_t pid;
	struct cpumask cpus;
	nodemask_t mems;
} early_process1;

static int __init record_early_process1(void)
{
	early_process1.pid = task_pid_nr(current);
	cpumask_copy(&early_process1.cpus, &current->cpus_allowed);
	early_process1.mems = current->mems_allowed;
	return 0;
}
early_initcall(record_early_process1);

/* The boot task was pinned to its processor and allowed no node; process 1 inherits neither. */
static void process1_may_run_and_allocate_anywhere(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, early_process1.pid, 1);
	KTEST_EXPECT(t, cpumask_equal(&early_process1.cpus, cpu_all_mask));
	KTEST_EXPECT(t, bitmap_equal(early_process1.mems.bits, node_states[N_MEMORY].bits, MAX_NUMNODES));
	KTEST_EXPECT(t, !nodes_empty(early_process1.mems));
}

/*
 * A parameter's set operation runs under the parameter lock and may sleep
 * (a charp value is copied with GFP_KERNEL): the lock must leave the caller
 * preemptible.
 */
static struct {
	int calls;
	bool preemptible;
} param_set_seen;

static int record_param_set(const char *val, const struct kernel_param *kp)
{
	param_set_seen.calls++;
	param_set_seen.preemptible = preemptible();
	return 0;
}

static void parameter_set_may_sleep(struct ktest *t)
{
	static const struct kernel_param_ops ops = { .flags = 0, .set = record_param_set, .get = nullptr,
						     .free = nullptr };
	static int value;
	const struct kernel_param kp = { .name = "ktest_param", .mod = nullptr, .ops = &ops, .perm = 0,
					 .level = -1, .flags = 0, .arg = &value };
	char args[] = "ktest_param=1";

	KTEST_ASSERT(t, preemptible());
	param_set_seen.calls = 0;
	param_set_seen.preemptible = false;
	KTEST_EXPECT(t, parse_args("ktest", args, &kp, 1, -1, -1, nullptr, nullptr) == nullptr);
	KTEST_EXPECT_EQ(t, param_set_seen.calls, 1);
	KTEST_EXPECT(t, param_set_seen.preemptible);
}

KTEST_SUITE(init,
	    KTEST_CASE(startup_options_keep_their_order),
	    KTEST_CASE(initcall_debug_is_a_parameter),
	    KTEST_CASE(level_boundaries_are_ordered),
	    KTEST_CASE(initcalls_run_while_booting),
	    KTEST_CASE(process1_may_run_and_allocate_anywhere),
	    KTEST_CASE(parameter_set_may_sleep));
