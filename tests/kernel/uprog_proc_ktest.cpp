/*
 * The per-process /proc files from user programs: status, stat, statm and
 * the attribute files (tests/user/proc_self_status.c), maps, smaps,
 * pagemap and clear_refs (proc_self_maps.c), and mem, environ, cmdline and
 * auxv with their access rules and an exiting target (proc_self_mem.c), and
 * the ELF image of /proc/kcore (proc_kcore.c).
 */
#include <varno/ktest.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/errno.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const status_lines[] = {
	"proc_self_status: ids, state, threads and signal masks",
	"proc_self_status: resident size and statm",
	"proc_self_status: zombie stat and children",
	"proc_self_status: comm, oom adjustments, limits and the other attribute files",
	"proc_self_status: attribute writes at their edges",
	"proc_self_status: adjustments racing processes that share the memory",
	"proc_self_status: passed",
	nullptr,
};
const char *const maps_lines[] = {
	"proc_self_maps: lines after mmap, mprotect and munmap, file names, heap and stack",
	"proc_self_maps: smaps of private and shared pages",
	"proc_self_maps: pagemap and soft-dirty bits",
	"proc_self_maps: resumed reading while areas are added",
	"proc_self_maps: resumed reading after the area read last is unmapped",
	"proc_self_maps: a read into a bad buffer loses no areas",
	"proc_self_maps: passed",
	nullptr,
};
const char *const kcore_lines[] = { "proc_kcore: passed", nullptr };
const char *const mem_lines[] = {
	"proc_self_mem: mem reads and writes its own memory",
	"proc_self_mem: cmdline and environ across pages",
	"proc_self_mem: auxv",
	"proc_self_mem: prctl memory-map options",
	"proc_self_mem: environ and cmdline across a gap",
	"proc_self_mem: another user's memory files are refused",
	"proc_self_mem: files of an exiting process",
	"proc_self_mem: forced writes and addresses above the user range",
	"proc_self_mem: access decided at open",
	"proc_self_mem: passed",
	nullptr,
};

/*
 * A security module of the test's own refuses reading and setting the
 * scheduling of a task named "lsm-sched-no" (and of nothing else), so
 * that another task's timer slack shows that the module is asked.
 */
int sched_check(struct task_struct *p)
{
	return strcmp(p->comm, "lsm-sched-no") == 0 ? -EACCES : 0;
}

struct security_hook_list sched_hooks[] = {
	LSM_HOOK_INIT(task_getscheduler, sched_check),
	LSM_HOOK_INIT(task_setscheduler, sched_check),
};

const char *const slack_lines[] = { "proc_self_status: timer slack asks the security module", nullptr };

void timer_slack_asks_the_security_module(struct ktest *t)
{
	static bool installed;
	if (!installed) {
		security_add_hooks(sched_hooks, (int)ARRAY_SIZE(sched_hooks));
		installed = true;
	}
	static const char *const args[] = { "--slack", nullptr };
	check_run(t, { "proc_self_status", args, slack_lines });
}

void proc_self_status(struct ktest *t) { check_run(t, { "proc_self_status", nullptr, status_lines }); }
void proc_self_maps(struct ktest *t) { check_run(t, { "proc_self_maps", nullptr, maps_lines }); }
void proc_self_mem(struct ktest *t) { check_run(t, { "proc_self_mem", nullptr, mem_lines }); }
void proc_kcore(struct ktest *t) { check_run(t, { "proc_kcore", nullptr, kcore_lines }); }

} // namespace

KTEST_SUITE(uprog_proc, KTEST_CASE(proc_self_status), KTEST_CASE(proc_self_maps), KTEST_CASE(proc_self_mem),
	    KTEST_CASE(proc_kcore),
	    KTEST_CASE(timer_slack_asks_the_security_module));
