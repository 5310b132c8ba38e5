/*
 * Oops reports: each suite runs only when named on the command line, and its
 * boot test reads the report from the serial log. An oops in init ends the
 * machine (ktest=oops_die, ktest=oops_bug); one in another kernel thread
 * ends only that thread (ktest=oops_task).
 */
#include <varno/ktest.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/signal_types.h>
#include <varno/string.h>
#include <varno/kdebug.h>
#include <asm/kdebug.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include "ktest_threads.h"
#include <varno/delay.h>
#include <varno/sched/policy.h>
#include <varno/serial_8250.h>
#include <uapi/varno/sched.h>

namespace {

/* A kernel-mode frame at the caller's own code and stack. */
noinline struct pt_regs here_regs(void)
{
	struct pt_regs regs = {};
	regs.cs = 0x10;
	regs.ss = 0x18;
	regs.ip = (unsigned long)__builtin_return_address(0);
	regs.sp = (unsigned long)__builtin_frame_address(0);
	regs.flags = 0x2;
	return regs;
}

/*
 * A nested oops on the reporting processor goes ahead instead of waiting for
 * itself; a report a die notifier does not stop numbers its header. The last
 * report kills the running task, init, which ends the system.
 */
void die_reports(struct ktest *t)
{
	if (!ktest_named("oops_die"))
		KTEST_SKIP(t, "ends the machine: runs only as ktest=oops_die");

	/* Two nested reports one after the other inside an outer one. */
	unsigned long outer = oops_begin();
	unsigned long inner = oops_begin();
	oops_end(inner, nullptr, 0);
	inner = oops_begin();
	oops_end(inner, nullptr, 0);
	oops_end(outer, nullptr, 0);

	struct pt_regs regs = here_regs();
	unsigned long flags = oops_begin();
	KTEST_EXPECT_EQ(t, __die("ktest oops", &regs, 0x10004), 0);
	oops_end(flags, &regs, 0);

	printk(KERN_INFO "ktest: oops_die reached die\n");
	die("ktest oops", &regs, 5);
	KTEST_EXPECT(t, false); /* not reached */
}

void bug_traps(struct ktest *t)
{
	if (!ktest_named("oops_bug"))
		KTEST_SKIP(t, "ends the machine: runs only as ktest=oops_bug");
	printk(KERN_INFO "ktest: oops_bug reached BUG\n");
	BUG();
}

/*
 * A kernel thread that oopses in one of several ways, the trap its report
 * carries (-1: none in particular), the fault address (0: none), and the
 * exit code its death gives.
 */
struct oops_case {
	const char *name;
	void (*oops)(void);
	int trap_nr;
	unsigned long cr2;
	int exit_code;
};

constexpr unsigned long NULL_FIELD = 0x18; /* a member of a structure at address 0 */

void oops_by_bug(void) { BUG(); }

void oops_by_null_read(void)
{
	unsigned long addr = NULL_FIELD;

	asm volatile("" : "+r"(addr)); /* an address the compiler cannot see */
	(void)*reinterpret_cast<volatile int *>(addr);
}

void oops_by_die(void)
{
	struct pt_regs regs = here_regs();
	die("ktest thread oops", &regs, 0);
}

/*
 * Code on the stack, run with an ordinary user's credentials: the stack is
 * never executable, and the report names the user the task ran as.
 */
void oops_by_stack_exec_as_user(void)
{
	struct cred *cred = prepare_kernel_cred(nullptr);

	if (!cred)
		return;
	cred->uid = cred->euid = cred->fsuid = KUIDT_INIT(1000);
	override_creds(cred);
	u8 code[16] = { 0xc3 }; /* ret */
	asm volatile("" : : "r"(code) : "memory");
	reinterpret_cast<void (*)(void)>(code)();
}

constexpr int SIG_SEGV = 11;

constexpr struct oops_case oops_cases[] = {
	{ "BUG", oops_by_bug, X86_TRAP_UD, 0, SIG_SEGV },
	{ "NULL read", oops_by_null_read, X86_TRAP_PF, NULL_FIELD, SIGKILL },
	{ "die", oops_by_die, -1, 0, SIG_SEGV },
	{ "stack exec", oops_by_stack_exec_as_user, X86_TRAP_PF, 0, SIGKILL },
};

struct oops_thread_arg {
	const struct oops_case *c;
	bool started;
};

/* What the die chain was told of the oops of the test thread, and what its task held. */
struct oops_seen {
	struct task_struct *task;
	int events;
	int trapnr;
	unsigned long thread_trap_nr;
	unsigned long thread_cr2;
};
struct oops_seen oops_seen;

int oops_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	const auto *args = static_cast<const struct die_args *>(data);

	if (val == DIE_OOPS && current == READ_ONCE(oops_seen.task)) {
		oops_seen.events++;
		oops_seen.trapnr = args->trapnr;
		oops_seen.thread_trap_nr = current->thread.trap_nr;
		oops_seen.thread_cr2 = current->thread.cr2;
	}
	return NOTIFIER_RESULT_DONE;
}

struct notifier_block oops_nb = { .notifier_call = oops_notify };

int oops_thread(void *data)
{
	auto *arg = static_cast<struct oops_thread_arg *>(data);

	printk(KERN_INFO "ktest: oops_task: %s in %s[%d]\n", arg->c->name, current->comm,
	       current->pid);
	WRITE_ONCE(arg->started, true);
	arg->c->oops();
	return -1; /* not reached */
}

/*
 * The oops kills the thread that caused it, with the signal as its exit
 * code, and nothing else: the thread's stopper learns the code, and the
 * suite (and the system) go on. The die chain hears of the trap the thread
 * took, which its thread state also holds with the fault address.
 */
void thread_oops_ends_the_thread(struct ktest *t)
{
	if (!ktest_named("oops_task"))
		KTEST_SKIP(t, "reports oopses: runs only as ktest=oops_task");

	KTEST_ASSERT(t, register_die_notifier(&oops_nb) == 0);
	for (const struct oops_case &c : oops_cases) {
		struct oops_thread_arg arg = { &c, false };
		struct task_struct *k = kthread_create(oops_thread, &arg, "ktest_oops");

		KTEST_ASSERT(t, !IS_ERR(k));
		get_task_struct(k);
		oops_seen = {};
		WRITE_ONCE(oops_seen.task, k);
		wake_up_process(k);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(arg.started); }));
		int code = kthread_stop(k);
		if (code != c.exit_code)
			ktest_fail(t, __FILE__, __LINE__, "%s: exit code %d, expected %d", c.name, code,
				   c.exit_code);
		KTEST_EXPECT(t, k->flags & PF_EXITING);
		KTEST_EXPECT_EQ(t, oops_seen.events, 1);
		if (c.trap_nr >= 0) {
			if (oops_seen.trapnr != c.trap_nr || oops_seen.thread_trap_nr != (unsigned long)c.trap_nr)
				ktest_fail(t, __FILE__, __LINE__, "%s: trap %d (thread %lu), expected %d",
					   c.name, oops_seen.trapnr, oops_seen.thread_trap_nr, c.trap_nr);
		}
		if (c.cr2)
			KTEST_EXPECT_EQ(t, oops_seen.thread_cr2, c.cr2);
		put_task_struct(k);
	}
	unregister_die_notifier(&oops_nb);
}

} // namespace

namespace {

int held_port;

/* Takes the console port's lock and keeps it, spinning, until the machine ends. */
int hold_console_port(void *arg)
{
	auto *port = static_cast<struct uart_port *>(arg);

	spin_lock(&port->lock);
	WRITE_ONCE(held_port, 1);
	for (;;)
		cpu_relax();
	return 0;
}

/*
 * A panic while a preempted task holds the console port's lock: the panic's
 * last messages still reach the console, without waiting for a holder that
 * will never run again and without warnings about it.
 */
void panic_with_console_port_held(struct ktest *t)
{
	if (!ktest_named("panic_console"))
		KTEST_SKIP(t, "ends the machine: runs only as ktest=panic_console");
	struct uart_8250_port *up = serial8250_get_port(0);
	KTEST_ASSERT(t, up);
	/* Above the holder, which then stays preempted with the lock. */
	struct sched_param fifo = { .sched_priority = 50 };
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	struct task_struct *holder = kthread_run(hold_console_port, &up->port, "ktest_port_holder");
	KTEST_ASSERT(t, !IS_ERR(holder));
	while (!READ_ONCE(held_port))
		msleep(1);
	panic("ktest: panic while the console port is held");
}

} // namespace

KTEST_SUITE(oops_die, KTEST_CASE(die_reports));
KTEST_SUITE(oops_bug, KTEST_CASE(bug_traps));
KTEST_SUITE(oops_task, KTEST_CASE(thread_oops_ends_the_thread));
KTEST_SUITE(panic_console, KTEST_CASE(panic_with_console_port_held));
