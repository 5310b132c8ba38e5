/* The task the memory-type reports name: the one running the test. */
#include "host_prefix.h"
#include <varno/sched.h>
#include "host_unprefix.h"
#include <cstring>

static struct task_struct tester_task = [] {
	struct task_struct t = {};
	std::strcpy(t.comm, "pat_tester");
	t.pid = 4242;
	return t;
}();
struct task_struct *current_task = &tester_task;
