/*
 * Real user programs (tests/user/<name>.c, musl, static) run as processes by the
 * runner of ktest_uprog.h: each must exit with status 0 after printing
 * its lines, in order, and nothing that says FAIL. "uprog" runs on 1 and on
 * 4 processors; "uprog_soak" runs the TLB stress program for a minute
 * (uprog_soak=<seconds> changes it).
 */
#include <varno/pagemap.h>
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/moduleparam.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/vmstat.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;
using ktest_uprog::ProgramCase;

// The three entries cover three ways to get anonymous memory: a new mapping, a mapping made again,
// and the program break. As in the lists below, nullptr ends the array, so a new entry goes before
// it.
const char *const demand_zero_lines[] = {
	"demand_zero: anonymous pages zero", "demand_zero: remapped pages zero", "demand_zero: break pages zero",
	nullptr,
};
// After a fork both processes share their pages read-only until one writes, and either may be
// first. Both directions are therefore expected, and nested forks add pages shared by more than
// two processes.
const char *const fork_cow_lines[] = {
	"fork_cow: child writes stay in the child", "fork_cow: parent writes stay in the parent",
	"fork_cow: nested forks keep their own copies", nullptr,
};
// Dropped pages come back differently: an anonymous page has no other copy and is refilled with
// zeros, while a file page is taken from the file again.
const char *const madv_free_lines[] = {
	"madv_free: anonymous pages read back zero", "madv_free: file mappings read the file again",
	"madv_free: locked areas refused, holes reported", nullptr,
};
const char *const shared_anon_lines[] = {
	"shared_anon: shared across fork, private stays private", "shared_anon: unmapped after use", nullptr,
};
const char *const procs_threads_lines[] = {
	"procs_threads: processes exited with their own status", "procs_threads: threads shared one address space",
	"procs_threads: fork beside running threads", nullptr,
};
const char *const mmap_errors_lines[] = {
	"mmap_errors: refused requests", "mmap_errors: fixed mapping replaces", "mmap_errors: address-space limit",
	"mmap_errors: map count limit", "mmap_errors: fault codes", nullptr,
};
const char *const mem_devices_lines[] = {
	"mem_devices: /dev/mem positions", "mem_devices: /dev/mem mappings",
	"mem_devices: a pipe spliced into /dev/null", "mem_devices: passed", nullptr,
};
// The two fault codes tell apart an address with no mapping (SEGV_MAPERR) and a mapping that
// forbids the access (SEGV_ACCERR). On an overflow the signal frame has no room on the same stack.
const char *const stack_growth_lines[] = {
	"stack_growth: grew within the limit", "stack_growth: beyond the limit is SEGV_MAPERR",
	"stack_growth: read-only write is SEGV_ACCERR", "stack_growth: overflow without a handler kills", nullptr,
};
// The first three entries stop at a trailing space and name no figure, so the list fixes which
// totals are reported but not their values.
const char *const tlb_stress_lines[] = { "tlb_stress: remaps ", "tlb_stress: checks ", "tlb_stress: forks ",
					 "tlb_stress: passed", nullptr };
const char *const wait_stop_cont_lines[] = {
	"wait_stop_cont: every stop and continuation reported once, in order",
	"wait_stop_cont: racing stops and continuations reported as such",
	"wait_stop_cont: after the race a stop and continuation are reported once each", nullptr,
};
const char *const wait_tracer_lines[] = {
	"wait_tracer: the tracer collects first, then the real parent reaps",
	"wait_tracer: a tracer exiting during the collection leaves the tracee to its parent", nullptr,
};
// PTRACE_SYSEMU stops at the entry of a call and then skips the call, which is why its line
// expects 0 exit stops where PTRACE_SYSCALL has 7.
const char *const ptrace_syscall_lines[] = {
	"ptrace_syscall: PTRACE_SYSCALL with PTRACE_O_TRACESYSGOOD: 8 entry and 7 exit stops",
	"ptrace_syscall: PTRACE_SYSCALL: 8 entry and 7 exit stops",
	"ptrace_syscall: PTRACE_SYSEMU: 8 entry and 0 exit stops",
	"ptrace_syscall: a step over a call traps after it; emulated steps skip it", nullptr,
};
// On x86 a data watch is reported after the instruction that made the access, an execute
// breakpoint before its instruction runs. The second therefore has to be stepped past without
// firing again at the same address.
const char *const ptrace_hwbp_lines[] = {
	"ptrace_hwbp: a write watch stops the tracee after the store, DR6 names the slot",
	"ptrace_hwbp: an execute breakpoint stops before the instruction, which then runs", "ptrace_hwbp: passed",
	nullptr,
};
const char *const seccomp_filter_lines[] = {
	"seccomp_filter: strict mode", "seccomp_filter: verdicts", "seccomp_filter: the most restrictive verdict wins",
	"seccomp_filter: arguments, length and arch", "seccomp_filter: filters kept across fork and exec",
	"seccomp_filter: malformed filters refused", "seccomp_filter: no_new_privs or CAP_SYS_ADMIN required",
	"seccomp_filter: path limit", "seccomp_filter: tracer stops, changes and reads back",
	"seccomp_filter: thread synchronisation", "seccomp_filter: passed", nullptr,
};
const char *const dl_pi_futex_lines[] = {
	"dl_pi_futex: deadline waiter got the futex of a console writer",
	"dl_pi_futex: deadline waiter got it through a waiting middle process", nullptr,
};
// An iret to a 16-bit stack segment restores only the low 16 bits of the stack pointer. Without
// special handling, bits 16-31 would show the program part of a kernel stack address.
const char *const espfix_iret_lines[] = {
	"espfix_iret: bits 16-31 of the stack pointer are the program's own",
	"espfix_iret: a faulting return to a removed stack segment is SIGSEGV", "espfix_iret: passed", nullptr,
};
// A FIFO task that spins does not give way to ordinary tasks, so each spinner depends on its own
// timer signal to end.
const char *const rt_alarm_lines[] = { "rt_alarm: every processor's FIFO spinner ended by its own SIGALRM", nullptr };
const char *const user_mode_faults_lines[] = {
	"user_mode_faults: iretl low: SIGSEGV", "user_mode_faults: lretw low: SIGSEGV",
	"user_mode_faults: iretl high: SIGSEGV", "user_mode_faults: iretq kernel: SIGSEGV",
	"user_mode_faults: lretq kernel: SIGSEGV",
	"user_mode_faults: kernel iret with a data segment as code: SIGSEGV", "user_mode_faults: passed", nullptr,
};
const char *const posix_timers_lines[] = {
	"posix_timers: clock ids checked by every clock call",
	"posix_timers: unnotified timers read their time left",
	"posix_timers: timer table passed",
	"posix_timers: passed",
	nullptr,
};
// Times of a reaped child include its threads, even those that exited earlier, and the
// grandchildren it reaped itself. Each entry puts the spinning in a different one of these places,
// so a missing share shows up by name.
const char *const child_times_lines[] = {
	"child_times: the child itself spun",
	"child_times: a thread of the child spun and exited",
	"child_times: a thread of the child spun until the process exited",
	"child_times: a grandchild spun, reaped by the child",
	"child_times: passed",
	nullptr,
};
const char *const acct_records_lines[] = {
	"acct_records: refusals", "acct_records: children recorded", "acct_records: nested pid namespace",
	"acct_records: switching files and off", "acct_records: exits racing the switches",
	"acct_records: unmounting ends accounting",
	"acct_records: paused and resumed by free space", "acct_records: passed", nullptr,
};
const char *const perf_events_lines[] = {
	"perf_events: task-clock within 5% of the thread's CPU time",
	"perf_events: context switches of two ping-pong processes counted exactly",
	"perf_events: read formats, group reads and group control",
	"perf_events: groups shrink when members close, refresh refused for inherited events",
	"perf_events: an inherited counter adds its exited child's count",
	"perf_events: page-fault samples in the mapped ring point into the program's mappings",
	"perf_events: user call chains name the known callers",
	"perf_events: kernel call chains come before the user part",
	"perf_events: user registers and stack copies match the sampled frame",
	"perf_events: a backward ring holds the newest record at its head",
	"perf_events: breakpoint events fire on a watched word and a watched function",
	"perf_events: a frequency-mode event's period converges from 1",
	"perf_events: side-band records announce mappings, names, forks, exits and switches",
	"perf_events: sched:sched_switch raw records name this process",
	"perf_events: tracepoint filters count only matching records",
	"perf_events: a control-group event counts only the group's tasks",
	"perf_events: AUX mappings are refused where no AUX area can be",
	"perf_events: an inherit_stat copy leaves a READ record at exit",
	"perf_events: inherited counters of threads switching on one processor stay exact",
	"perf_events: an enable-on-exec event counts from the exec on",
	"perf_events: event_source devices give the software, tracepoint and breakpoint types",
	"perf_events: cpu-clock samples by timer at this program's addresses",
	"perf_events: a new period of a counting clock applies at once",
	"perf_events: a throttled clock is announced, let go at the tick and keeps counting",
	"perf_events: processor migrations counted",
	"perf_events: a group opened on an exited task still reads as a group",
	"perf_events: an inherited copy's overflows signal the event's owner",
	"perf_events: output redirection checks its target and ends with the target's last mapping",
	"perf_events: records name tasks in the creator's pid namespace",
	"perf_events: a reader woken every n samples is not woken by side-band records",
	"perf_events: refused attributes get their errors",
	"perf_events: an unprivileged user is refused per the paranoia levels",
	"perf_events: passed",
	nullptr,
};
// Arguments for the tlb_stress run of the ordinary suite. The program name is passed separately
// and is not part of the vector, which nullptr ends.
const char *const short_run[] = { "2", nullptr };


// The braces fill a ProgramCase in the order program, arguments, expected lines; a null second
// member means the program gets no arguments. The one-line cases below follow the same pattern.
void demand_zero(struct ktest *t) { check_run(t, { "demand_zero", nullptr, demand_zero_lines }); }
void fork_cow(struct ktest *t) { check_run(t, { "fork_cow", nullptr, fork_cow_lines }); }
void shared_anon(struct ktest *t) { check_run(t, { "shared_anon", nullptr, shared_anon_lines }); }
void madv_free(struct ktest *t) { check_run(t, { "madv_free", nullptr, madv_free_lines }); }
void procs_threads(struct ktest *t) { check_run(t, { "procs_threads", nullptr, procs_threads_lines }); }
void mmap_errors(struct ktest *t) { check_run(t, { "mmap_errors", nullptr, mmap_errors_lines }); }
void mem_devices(struct ktest *t) { check_run(t, { "mem_devices", nullptr, mem_devices_lines }); }
void stack_growth(struct ktest *t) { check_run(t, { "stack_growth", nullptr, stack_growth_lines }); }
void tlb_stress(struct ktest *t) { check_run(t, { "tlb_stress", short_run, tlb_stress_lines }); }
void wait_stop_cont(struct ktest *t) { check_run(t, { "wait_stop_cont", nullptr, wait_stop_cont_lines }); }
void wait_tracer(struct ktest *t) { check_run(t, { "wait_tracer", nullptr, wait_tracer_lines }); }
void ptrace_syscall(struct ktest *t) { check_run(t, { "ptrace_syscall", nullptr, ptrace_syscall_lines }); }
void ptrace_hwbp(struct ktest *t) { check_run(t, { "ptrace_hwbp", nullptr, ptrace_hwbp_lines }); }
void espfix_iret(struct ktest *t) { check_run(t, { "espfix_iret", nullptr, espfix_iret_lines }); }
void seccomp_filters(struct ktest *t) { check_run(t, { "seccomp_filter", nullptr, seccomp_filter_lines }); }
void dl_pi_futex(struct ktest *t) { check_run(t, { "dl_pi_futex", nullptr, dl_pi_futex_lines }); }
void rt_alarm(struct ktest *t) { check_run(t, { "rt_alarm", nullptr, rt_alarm_lines }); }
void user_mode_faults(struct ktest *t) { check_run(t, { "user_mode_faults", nullptr, user_mode_faults_lines }); }
void posix_timers(struct ktest *t) { check_run(t, { "posix_timers", nullptr, posix_timers_lines }); }
void child_times(struct ktest *t) { check_run(t, { "child_times", nullptr, child_times_lines }); }
void acct_records(struct ktest *t) { check_run(t, { "acct_records", nullptr, acct_records_lines }); }
void perf_events(struct ktest *t) { check_run(t, { "perf_events", nullptr, perf_events_lines }); }

// Returns the free-page count once pages waiting in deferred queues are back. The steps run in the
// order pages travel: RCU callbacks drop their references, then the LRU batches, then the
// per-processor free lists. Another order could leave pages in a stage already emptied.
long free_pages_settled(void)
{
	// One barrier waits for the callbacks queued before it. Such a callback may queue a further
	// one, which the second barrier waits for.
	rcu_barrier();
	rcu_barrier();
	// Pages sitting in per-processor LRU batches are kept alive by the batch's reference, so they
	// are not free until it is drained.
	lru_add_drain_all();
	// Pages on the per-processor free lists are not in NR_FREE_PAGES; draining moves them to the
	// buddy allocator, where they count. A null zone means all zones.
	drain_all_pages(nullptr);
	// Signed, so that the subtraction in runs_leave_no_pages can go below zero when more pages are
	// free afterwards.
	return (long)global_page_state(NR_FREE_PAGES);
}

/*
 * Programs that map, fork and exit give every page back: after a first run
 * has filled the caches, three more runs of each may not cost more than a
 * little slab growth (a leaked address space of any of them is hundreds of
 * pages).
 */
void runs_leave_no_pages(struct ktest *t)
{
	static const ProgramCase cases[] = {
		{ "demand_zero", nullptr, demand_zero_lines },
		{ "fork_cow", nullptr, fork_cow_lines },
	};
	// The allowance covers all three measured runs of one program together, which is 16 pages a
	// run on average.
	constexpr long SLACK = 48;

	for (const auto &c : cases) {
		// The warm-up run is made for each program separately, right before its own baseline, so
		// caches filled by one program are not charged to the next.
		check_run(t, c);
		const long before = free_pages_settled();
		for (int i = 0; i < 3; i++)
			check_run(t, c);
		// With 10000 pages free before and 9960 after, lost is 40 and passes; with 9940 it is 60
		// and fails. A gain gives a negative number and passes.
		const long lost = before - free_pages_settled();
		// Exactly 48 pages still pass. The failure names the program, since both share this line,
		// and the loop goes on to the next one.
		if (lost > SLACK)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld pages fewer free after 3 runs", c.program, lost);
	}
}

// Checks that a program which cannot be found is reported by the runner as a negative errno, which
// cannot be mistaken for an exit status of 0.
void runner_refuses_unknown(struct ktest *t)
{
	ktest_uprog::Runner runner;
	ktest_uprog::Result r = {};
	// The runner has to be set up before run is called; otherwise an error from run would say
	// nothing about the missing program.
	KTEST_ASSERT(t, runner.ok());
	KTEST_EXPECT_EQ(t, runner.run("no_such_program", nullptr, &r), -ENOENT);
}


void tlb_stress_soak(struct ktest *t)
{
	// Keeps the long run out of a run of all suites: the case skips itself unless uprog_soak was
	// asked for by name.
	if (!ktest_named("uprog_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	ktest_uprog::check_soak(t, "tlb_stress", tlb_stress_lines);
}

} // namespace

/* mprotect_split waits for mprotect: add it here when the call is built. */
KTEST_SUITE(uprog, KTEST_CASE(runner_refuses_unknown), KTEST_CASE(demand_zero), KTEST_CASE(fork_cow),
	    KTEST_CASE(shared_anon), KTEST_CASE(madv_free), KTEST_CASE(procs_threads), KTEST_CASE(mmap_errors),
	    KTEST_CASE(mem_devices), KTEST_CASE(stack_growth), KTEST_CASE(tlb_stress), KTEST_CASE(wait_stop_cont),
	    KTEST_CASE(wait_tracer), KTEST_CASE(ptrace_syscall), KTEST_CASE(ptrace_hwbp),
	    KTEST_CASE(seccomp_filters), KTEST_CASE(dl_pi_futex),
	    KTEST_CASE(rt_alarm), KTEST_CASE(user_mode_faults), KTEST_CASE(espfix_iret), KTEST_CASE(posix_timers),
	    KTEST_CASE(child_times), KTEST_CASE(acct_records), KTEST_CASE(perf_events), KTEST_CASE(runs_leave_no_pages));
// A suite of its own, because tlb_stress_soak asks ktest_named for this very name. Renaming one
// without the other would make the case skip even when it is requested.
KTEST_SUITE(uprog_soak, KTEST_CASE(tlb_stress_soak));
