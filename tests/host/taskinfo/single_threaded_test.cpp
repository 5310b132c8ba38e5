/*
 * current_is_single_threaded over fake process tables: the current process
 * and other processes whose threads use our address space, another one, or
 * none (exiting).
 */
#include <gtest/gtest.h>

#include <vector>

#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/sched/mm.h>
#include "host_unprefix.h"
#include "taskinfo/taskinfo_fakes.h"

extern "C" {
DECLARE_PER_CPU(struct task_struct *, current_task);
}

namespace {

constexpr taskinfo_mm NONE = TASKINFO_NO_MM, OURS = TASKINFO_OUR_MM, OTHER = TASKINFO_OTHER_MM;

struct Proc {
	bool kthread;
	std::vector<taskinfo_mm> threads; /* in thread-list order, the first leads */
};

TEST(SingleThreaded, ProcessTables)
{
	struct Case {
		const char *name;
		int live;               /* live threads of the current group */
		taskinfo_mm current_mm; /* NONE: a kernel thread */
		int users;              /* of our address space */
		std::vector<Proc> others;
		bool expect;
	} cases[] = {
		{ "another live thread in the group", 2, OURS, 1, {}, false },
		{ "sole user", 1, OURS, 1, { { false, { OTHER } } }, true },
		{ "kernel thread has no address space", 1, NONE, 0, { { false, { NONE, OTHER } } }, true },
		{ "kernel thread with a live sibling", 2, NONE, 0, {}, false },
		{ "only a temporary user", 1, OURS, 2, { { false, { OTHER } }, { false, { OTHER, OTHER } } }, true },
		{ "another process maps it", 1, OURS, 2, { { false, { OTHER } }, { false, { OURS } } }, false },
		{ "kernel threads are skipped", 1, OURS, 2, { { true, { OURS } } }, true },
		{ "exiting threads passed over", 1, OURS, 2, { { false, { NONE, NONE, OURS } } }, false },
		{ "one thread with an address space speaks for its process", 1, OURS, 2,
		  { { false, { OTHER, OURS } } }, true },
	};
	for (const Case &c : cases) {
		taskinfo_reset_processes(c.users);
		for (const Proc &p : c.others)
			taskinfo_add_process(p.kthread, p.threads.data(), (int)p.threads.size(),
					     (int)p.threads.size());
		this_cpu_write(current_task, taskinfo_add_process(false, &c.current_mm, 1, c.live));

		EXPECT_EQ(c.expect, current_is_single_threaded()) << c.name;
		this_cpu_write(current_task, nullptr);
	}
	taskinfo_free_processes();
}

} // namespace
