/*
 * Host versions of the services the pointer extensions call, with controls
 * for the tests: the running task and its rights, softirq context, the
 * preemption count behind hard-interrupt and NMI context, and clocks.
 */
#include "services_env.h"

#include "host_prefix.h"
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include "host_unprefix.h"

namespace {
struct cred test_cred;
struct task_struct test_task;
bool task_has_syslog;
bool serving_softirq;
}

extern "C" {
int __preempt_count;
struct task_struct *current_task;

bool in_serving_softirq(void)
{
	return serving_softirq;
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return t == &test_task && cap == CAP_SYSLOG && task_has_syslog;
}

const char *__clk_get_name(const struct clk *clk)
{
	return clk ? clk->name : nullptr;
}

unsigned long clk_get_rate(struct clk *clk)
{
	return clk ? clk->rate : 0;
}
}

void set_test_task(bool has_syslog, unsigned int uid, unsigned int euid, unsigned int gid,
		   unsigned int egid)
{
	test_cred = {};
	test_cred.uid.val = uid;
	test_cred.euid.val = euid;
	test_cred.gid.val = gid;
	test_cred.egid.val = egid;
	test_task.cred = &test_cred;
	current_task = &test_task;
	task_has_syslog = has_syslog;
}

void set_test_context(TestContext ctx)
{
	__preempt_count = 0;
	serving_softirq = false;
	switch (ctx) {
	case TestContext::Task:
		break;
	case TestContext::HardIrq:
		__preempt_count = HARDIRQ_OFFSET;
		break;
	case TestContext::Softirq:
		serving_softirq = true;
		break;
	case TestContext::Nmi:
		__preempt_count = NMI_OFFSET + HARDIRQ_OFFSET;
		break;
	}
}
