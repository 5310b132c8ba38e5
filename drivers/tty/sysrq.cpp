/*
 * The system-request key: a table of emergency actions indexed by key,
 * the dispatcher with its enable mask, /proc/sysrq-trigger, and an input
 * filter that sees Alt+SysRq+key on every keyboard before anything else
 * does (and a key combination that resets the machine).
 *
 * The table is read under RCU and changed under sysrq_key_table_lock,
 * followed by a grace period, so an action that a dispatch picked up is
 * finished with before its owner may go away.
 */
#define MODULE_PARAM_PREFIX "sysrq."

#include <varno/perf_event.h>
#include <varno/sysrq.h>
#include <varno/kbd_kern.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>
#include <varno/input.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/sysctl.h>
#include <varno/kstrtox.h>
#include <varno/uaccess.h>
#include <varno/rcupdate.h>
#include <varno/rcupdate_wait.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/policy.h>
#include <varno/signal.h>
#include <varno/reboot.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <varno/blkdev.h>
#include <varno/nmi.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/timer_list.h>
#include <varno/mutex.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ftrace_dump.h>
#include <varno/mmzone.h>
#include <varno/oom.h>
#include <varno/page_services.h>
#include <asm/irq_regs.h>
#include <asm/kdebug.h>

extern "C" {
constinit int sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
constinit bool sysrq_always_enabled;
}

namespace {

bool sysrq_on()
{
	return sysrq_enabled || sysrq_always_enabled;
}

bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

/* ---- actions ---- */

void sysrq_handle_loglevel(int key)
{
	int i = key - '0';

	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("sysrq: Loglevel set to %d\n", i);
	console_loglevel = i;
}
constexpr struct sysrq_key_op sysrq_loglevel_op = {
	sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel", SYSRQ_ENABLE_LOG,
};

void sysrq_handle_reboot(int)
{
	local_irq_enable();
	emergency_restart();
}
constexpr struct sysrq_key_op sysrq_reboot_op = {
	sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT,
};

void sysrq_handle_crash(int)
{
	/* The fault is taken outside the read section the dispatcher opened. */
	rcu_read_unlock();
	panic_on_oops = 1;
	__sync_synchronize();
	*static_cast<volatile char *>(nullptr) = 1;
}
constexpr struct sysrq_key_op sysrq_crash_op = {
	sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP,
};

/* Every process but kernel threads and init, forced. */
void send_sig_all(int sig)
{
	struct task_struct *p;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p->flags & PF_KTHREAD)
			continue;
		if (p->tgid == 1)
			continue;
		do_send_sig_info(sig, SEND_SIG_FORCED, p, true);
	}
	read_unlock(&tasklist_lock);
}

void sysrq_handle_term(int)
{
	send_sig_all(SIGTERM);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
constexpr struct sysrq_key_op sysrq_term_op = {
	sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks", SYSRQ_ENABLE_SIGNAL,
};

void moom_callback(struct work_struct *)
{
	struct oom_control oc = {};

	oc.zonelist = node_zonelist(first_memory_node, GFP_KERNEL);
	oc.gfp_mask = GFP_KERNEL;
	oc.order = -1;
	MutexGuard guard(oom_lock);
	if (!out_of_memory(&oc))
		pr_info("sysrq: OOM request ignored because killer is disabled\n");
}
DECLARE_WORK(moom_work, moom_callback);

void sysrq_handle_moom(int)
{
	schedule_work(&moom_work);
}
constexpr struct sysrq_key_op sysrq_moom_op = {
	sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution", SYSRQ_ENABLE_SIGNAL,
};

void sysrq_handle_kill(int)
{
	send_sig_all(SIGKILL);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
constexpr struct sysrq_key_op sysrq_kill_op = {
	sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL,
};

void sysrq_handle_SAK(int)
{
	/* The work item exists only on an allocated console. */
	if (vc_cons[fg_console].d)
		schedule_work(&vc_cons[fg_console].SAK_work);
}
constexpr struct sysrq_key_op sysrq_SAK_op = {
	sysrq_handle_SAK, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD,
};

void sysrq_handle_showallcpus(int)
{
	if (!arch_trigger_cpumask_backtrace(cpu_online_mask, false)) {
		/* No back traces through NMIs: at least the processor we run on. */
		struct pt_regs *regs = in_irq() ? get_irq_regs() : nullptr;
		pr_info("CPU%d:\n", smp_processor_id());
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
}
constexpr struct sysrq_key_op sysrq_showallcpus_op = {
	sysrq_handle_showallcpus, "show-backtrace-all-active-cpus(l)",
	"Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_showmem(int)
{
	show_mem(0);
}
constexpr struct sysrq_key_op sysrq_showmem_op = {
	sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory", SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_thaw(int)
{
	emergency_thaw_all();
}
constexpr struct sysrq_key_op sysrq_thaw_op = {
	sysrq_handle_thaw, "thaw-filesystems(j)", "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL,
};

void sysrq_handle_unrt(int)
{
	normalize_rt_tasks();
}
constexpr struct sysrq_key_op sysrq_unrt_op = {
	sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks", SYSRQ_ENABLE_RTNICE,
};

void sysrq_handle_showregs(int)
{
	struct pt_regs *regs = in_irq() ? get_irq_regs() : nullptr;

	if (regs)
		show_regs(regs);
	perf_event_print_debug();
}
constexpr struct sysrq_key_op sysrq_showregs_op = {
	sysrq_handle_showregs, "show-registers(p)", "Show Regs", SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_show_timers(int)
{
	sysrq_timer_list_show();
}
constexpr struct sysrq_key_op sysrq_show_timers_op = {
	sysrq_handle_show_timers, "show-all-timers(q)",
	"Show clockevent devices & pending hrtimers (no others)", 0,
};

void sysrq_handle_unraw(int)
{
	vt_reset_unicode(fg_console);
}
constexpr struct sysrq_key_op sysrq_unraw_op = {
	sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
	SYSRQ_ENABLE_KEYBOARD,
};

void sysrq_handle_sync(int)
{
	emergency_sync();
}
constexpr struct sysrq_key_op sysrq_sync_op = {
	sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC,
};

void sysrq_handle_showstate(int)
{
	show_state_filter(0);
	show_workqueue_state();
}
constexpr struct sysrq_key_op sysrq_showstate_op = {
	sysrq_handle_showstate, "show-task-states(t)", "Show State", SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_mountro(int)
{
	emergency_remount();
}
constexpr struct sysrq_key_op sysrq_mountro_op = {
	sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O", SYSRQ_ENABLE_REMOUNT,
};

void sysrq_handle_showstate_blocked(int)
{
	show_state_filter(TASK_UNINTERRUPTIBLE);
}
constexpr struct sysrq_key_op sysrq_showstate_blocked_op = {
	sysrq_handle_showstate_blocked, "show-blocked-tasks(w)", "Show Blocked State",
	SYSRQ_ENABLE_DUMP,
};

void sysrq_ftrace_dump(int)
{
	ftrace_dump(DUMP_ALL);
}
constexpr struct sysrq_key_op sysrq_ftrace_dump_op = {
	sysrq_ftrace_dump, "dump-ftrace-buffer(z)", "Dump ftrace buffer", SYSRQ_ENABLE_DUMP,
};

/*
 * Slots: "0"-"9" then "a"-"z".
 */
constinit const struct sysrq_key_op *sysrq_key_table[36] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,			/* a */
	&sysrq_reboot_op,		/* b */
	&sysrq_crash_op,		/* c */
	nullptr,			/* d */
	&sysrq_term_op,			/* e */
	&sysrq_moom_op,			/* f */
	nullptr,			/* g */
	nullptr,			/* h: the help line */
	&sysrq_kill_op,			/* i */
	&sysrq_thaw_op,			/* j */
	&sysrq_SAK_op,			/* k */
	&sysrq_showallcpus_op,		/* l */
	&sysrq_showmem_op,		/* m */
	&sysrq_unrt_op,			/* n */
	nullptr,			/* o: power-off, registered by power management */
	&sysrq_showregs_op,		/* p */
	&sysrq_show_timers_op,		/* q */
	&sysrq_unraw_op,		/* r */
	&sysrq_sync_op,			/* s */
	&sysrq_showstate_op,		/* t */
	&sysrq_mountro_op,		/* u */
	nullptr,			/* v */
	&sysrq_showstate_blocked_op,	/* w */
	nullptr,			/* x */
	nullptr,			/* y */
	&sysrq_ftrace_dump_op,		/* z */
};

DEFINE_SPINLOCK(sysrq_key_table_lock);

int sysrq_key_table_key2index(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	return -1;
}

const struct sysrq_key_op *sysrq_get_key_op_rcu(int key)
{
	int i = sysrq_key_table_key2index(key);

	return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

int sysrq_swap_key_ops(int key, const struct sysrq_key_op *insert_op,
		       const struct sysrq_key_op *remove_op)
{
	int retval;
	int i = sysrq_key_table_key2index(key);

	spin_lock(&sysrq_key_table_lock);
	if (i < 0)
		retval = remove_op ? -1 : 0;
	else if (sysrq_key_table[i] == remove_op) {
		rcu_assign_pointer(sysrq_key_table[i], insert_op);
		retval = 0;
	} else {
		retval = -1;
	}
	spin_unlock(&sysrq_key_table_lock);

	/* A dispatch that picked up the old action is done with it afterwards. */
	synchronize_rcu();
	return retval;
}

} // namespace

extern "C" void __handle_sysrq(int key, bool check_mask)
{
	rcu_sysrq_start();
	rcu_read_lock();

	/* The header and the action line reach the console whatever its level. */
	int orig_log_level = console_loglevel;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("sysrq: SysRq : ");

	const struct sysrq_key_op *op = sysrq_get_key_op_rcu(key);
	if (op) {
		if (!check_mask || sysrq_on_mask(op->enable_mask)) {
			pr_cont("%s\n", op->action_msg);
			console_loglevel = orig_log_level;
			op->handler(key);
		} else {
			pr_cont("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		pr_cont("HELP : ");
		for (int i = 0; i < 36; i++) {
			const struct sysrq_key_op *o = rcu_dereference(sysrq_key_table[i]);
			if (!o)
				continue;
			int j;
			for (j = 0; j < i; j++)
				if (rcu_dereference(sysrq_key_table[j]) == o)
					break;
			if (j != i)
				continue;	/* listed at its first key */
			pr_cont("%s ", o->help_msg);
		}
		pr_cont("\n");
		console_loglevel = orig_log_level;
	}

	rcu_read_unlock();
	rcu_sysrq_end();
}

extern "C" void handle_sysrq(int key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}
EXPORT_SYMBOL(handle_sysrq);

extern "C" int register_sysrq_key(int key, const struct sysrq_key_op *op)
{
	return sysrq_swap_key_ops(key, op, nullptr);
}
EXPORT_SYMBOL(register_sysrq_key);

extern "C" int unregister_sysrq_key(int key, const struct sysrq_key_op *op)
{
	return sysrq_swap_key_ops(key, nullptr, op);
}
EXPORT_SYMBOL(unregister_sysrq_key);

/* ---- the keyboard filter ---- */

namespace {

constexpr int SYSRQ_KEY_RESET_MAX = 20;

constinit unsigned short sysrq_reset_seq[SYSRQ_KEY_RESET_MAX];
constinit unsigned int sysrq_reset_seq_len;
constinit unsigned int sysrq_reset_seq_version = 1;
constinit int sysrq_reset_downtime_ms;

/* One per input key code; see the US layout. */
struct XlateTable {
	unsigned char c[KEY_CNT];
};
constexpr XlateTable make_sysrq_xlate()
{
	XlateTable t{};
	const char low[] = "\0\0331234567890-=\177\tqwertyuiop[]\r\0asdfghjkl;'\x60\0\\zxcvbnm,./\0*\0 \0";
	for (unsigned int i = 0; i < sizeof(low) - 1; i++)
		t.c[i] = static_cast<unsigned char>(low[i]);
	for (unsigned int i = 0x3b; i <= 0x44; i++)
		t.c[i] = static_cast<unsigned char>(0x81 + (i - 0x3b));
	const char pad[] = "789-456+1230\177";
	for (unsigned int i = 0; i < sizeof(pad) - 1; i++)
		t.c[0x47 + i] = static_cast<unsigned char>(pad[i]);
	t.c[0x56] = 0x8b;
	t.c[0x57] = 0x8c;
	t.c[0x62] = '\r';
	t.c[0x64] = '/';
	return t;
}
constexpr XlateTable sysrq_xlate = make_sysrq_xlate();
static_assert(sysrq_xlate.c[0x3a] == 0 && sysrq_xlate.c[0x39] == ' ' && sysrq_xlate.c[0x23] == 'h');
static_assert(sysrq_xlate.c[0x53] == 0x7f && sysrq_xlate.c[0x14] == 't');

struct sysrq_state {
	struct input_handle handle;
	struct work_struct reinject_work;
	unsigned long key_down[BITS_TO_LONGS(KEY_CNT)];
	unsigned int alt;
	unsigned int alt_use;
	bool active;
	bool need_reinject;
	bool reinjecting;

	/* The reset key sequence. */
	bool reset_canceled;
	bool reset_requested;
	unsigned long reset_keybit[BITS_TO_LONGS(KEY_CNT)];
	int reset_seq_len;
	int reset_seq_cnt;
	unsigned int reset_seq_version;
	struct timer_list keyreset_timer;
};

void sysrq_reset_work_fn(struct work_struct *)
{
	/*
	 * The sync must be finished before the restart: emergency_sync() only
	 * queues its work, which a restart at once would never let run. A sync
	 * that hangs is cut short by the sequence pressed again ("b" first).
	 */
	ksys_sync();
	emergency_restart();
}
DECLARE_WORK(sysrq_reset_work, sysrq_reset_work_fn);

void sysrq_do_reset(struct sysrq_state *state)
{
	state->reset_requested = true;
	/* Syncing sleeps: the work item syncs and then restarts. */
	schedule_work(&sysrq_reset_work);
}

void sysrq_keyreset_timer_fn(struct timer_list *t)
{
	sysrq_do_reset(container_of(t, struct sysrq_state, keyreset_timer));
}

void sysrq_handle_reset_request(struct sysrq_state *state)
{
	if (state->reset_requested)
		__handle_sysrq(sysrq_xlate.c[KEY_B], false);

	if (sysrq_reset_downtime_ms)
		mod_timer(&state->keyreset_timer,
			  jiffies + msecs_to_jiffies(static_cast<unsigned int>(sysrq_reset_downtime_ms)));
	else
		sysrq_do_reset(state);
}

void sysrq_parse_reset_sequence(struct sysrq_state *state)
{
	state->reset_seq_len = 0;
	state->reset_seq_cnt = 0;
	memset(state->reset_keybit, 0, sizeof(state->reset_keybit));

	for (unsigned int i = 0; i < sysrq_reset_seq_len; i++) {
		unsigned short key = sysrq_reset_seq[i];
		if (key == KEY_RESERVED || key > KEY_MAX)
			break;
		set_bit(key, state->reset_keybit);
		state->reset_seq_len++;
		if (test_bit(key, state->key_down))
			state->reset_seq_cnt++;
	}

	/* Keys already held when the sequence changed do not count. */
	state->reset_canceled = state->reset_seq_cnt != 0;
	state->reset_seq_version = sysrq_reset_seq_version;
}

void sysrq_detect_reset_sequence(struct sysrq_state *state, unsigned int code, int value)
{
	if (!test_bit(code, state->reset_keybit)) {
		/* Another key while the sequence is (partly) held cancels it. */
		if (value && state->reset_seq_cnt) {
			state->reset_canceled = true;
			del_timer(&state->keyreset_timer);
		}
	} else if (value == 0) {
		del_timer(&state->keyreset_timer);
		if (state->reset_seq_cnt > 0 && --state->reset_seq_cnt == 0)
			state->reset_canceled = false;
	} else if (value == 1) {
		if (++state->reset_seq_cnt == state->reset_seq_len && !state->reset_canceled)
			sysrq_handle_reset_request(state);
	}
}

void sysrq_reinject_alt_sysrq(struct work_struct *work)
{
	struct sysrq_state *sysrq = container_of(work, struct sysrq_state, reinject_work);
	struct input_handle *handle = &sysrq->handle;
	unsigned int alt_code = sysrq->alt_use;

	if (sysrq->need_reinject) {
		/* Our own injected events must pass the filter untouched. */
		WRITE_ONCE(sysrq->reinjecting, true);
		__sync_synchronize();

		input_inject_event(handle, EV_KEY, alt_code, 1);
		input_inject_event(handle, EV_KEY, KEY_SYSRQ, 1);
		input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
		input_inject_event(handle, EV_KEY, KEY_SYSRQ, 0);
		input_inject_event(handle, EV_KEY, alt_code, 0);
		input_inject_event(handle, EV_SYN, SYN_REPORT, 1);

		__sync_synchronize();
		WRITE_ONCE(sysrq->reinjecting, false);
	}
}

bool sysrq_handle_keypress(struct sysrq_state *sysrq, unsigned int code, int value)
{
	bool was_active = sysrq->active;

	switch (code) {
	case KEY_LEFTALT:
	case KEY_RIGHTALT:
		if (!value) {
			if (sysrq->active && code == sysrq->alt_use)
				sysrq->active = false;
			sysrq->alt = KEY_RESERVED;
		} else if (value != 2) {
			sysrq->alt = code;
			sysrq->need_reinject = false;
		}
		break;

	case KEY_SYSRQ:
		if (value == 1 && sysrq->alt != KEY_RESERVED) {
			sysrq->active = true;
			sysrq->alt_use = sysrq->alt;
			sysrq->need_reinject = true;
		}
		/* The device must never report SysRq held while we own it. */
		if (sysrq->active)
			clear_bit(KEY_SYSRQ, sysrq->handle.dev->key);
		break;

	default:
		if (sysrq->active && value && value != 2) {
			sysrq->need_reinject = false;
			__handle_sysrq(code < KEY_CNT ? sysrq_xlate.c[code] : 0, true);
		}
		break;
	}

	bool suppress = sysrq->active;

	if (!sysrq->active) {
		if (sysrq->reset_seq_version != READ_ONCE(sysrq_reset_seq_version))
			sysrq_parse_reset_sequence(sysrq);

		if (code < KEY_CNT) {
			if (value)
				set_bit(code, sysrq->key_down);
			else
				clear_bit(code, sysrq->key_down);
		}

		if (was_active)
			schedule_work(&sysrq->reinject_work);

		if (code < KEY_CNT)
			sysrq_detect_reset_sequence(sysrq, code, value);
	} else if (value == 0 && code < KEY_CNT && test_and_clear_bit(code, sysrq->key_down)) {
		/* Pressed before SysRq mode began: its release belongs to the others. */
		suppress = false;
	}

	return suppress;
}

bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	struct sysrq_state *sysrq = static_cast<struct sysrq_state *>(handle->private_);

	if (READ_ONCE(sysrq->reinjecting))
		return false;

	switch (type) {
	case EV_SYN:
		return false;
	case EV_KEY:
		return sysrq_handle_keypress(sysrq, code, value);
	default:
		return sysrq->active;
	}
}

int sysrq_connect(struct input_handler *handler, struct input_dev *dev,
		  const struct input_device_id *)
{
	struct sysrq_state *sysrq = static_cast<struct sysrq_state *>(
		kzalloc(sizeof(*sysrq), GFP_KERNEL));
	if (!sysrq)
		return -ENOMEM;

	INIT_WORK(&sysrq->reinject_work, sysrq_reinject_alt_sysrq);
	sysrq->handle.dev = dev;
	sysrq->handle.handler = handler;
	sysrq->handle.name = "sysrq";
	sysrq->handle.private_ = sysrq;
	timer_setup(&sysrq->keyreset_timer, sysrq_keyreset_timer_fn, 0);

	int error = input_register_handle(&sysrq->handle);
	if (error) {
		pr_err("sysrq: Failed to register input sysrq handler, error %d\n", error);
		goto err_free;
	}
	error = input_open_device(&sysrq->handle);
	if (error) {
		pr_err("sysrq: Failed to open input device, error %d\n", error);
		goto err_unregister;
	}
	return 0;

err_unregister:
	input_unregister_handle(&sysrq->handle);
err_free:
	kfree(sysrq);
	return error;
}

void sysrq_disconnect(struct input_handle *handle)
{
	struct sysrq_state *sysrq = static_cast<struct sysrq_state *>(handle->private_);

	input_close_device(handle);
	cancel_work_sync(&sysrq->reinject_work);
	del_timer_sync(&sysrq->keyreset_timer);
	input_unregister_handle(handle);
	kfree(sysrq);
}

/* Keyboards with the key event type and a left Alt key. */
constexpr unsigned long bit_mask_long(unsigned int nr) { return 1ul << (nr % BITS_PER_LONG); }

const struct input_device_id sysrq_ids[] = {
	{
		.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT,
		.evbit = { bit_mask_long(EV_KEY) },
		.keybit = { [KEY_LEFTALT / BITS_PER_LONG] = bit_mask_long(KEY_LEFTALT) },
	},
	{},
};

} // namespace

extern "C" {
constinit struct input_handler sysrq_handler = {
	.private_ = nullptr,
	.event = nullptr,
	.events = nullptr,
	.filter = sysrq_filter,
	.match = nullptr,
	.connect = sysrq_connect,
	.disconnect = sysrq_disconnect,
	.start = nullptr,
	.legacy_minors = false,
	.minor = 0,
	.name = "sysrq",
	.id_table = sysrq_ids,
	.h_list = LIST_HEAD_INIT(sysrq_handler.h_list),
	.node = LIST_HEAD_INIT(sysrq_handler.node),
};
}

namespace {

constinit bool sysrq_handler_registered;

void sysrq_register_handler()
{
	int error = input_register_handler(&sysrq_handler);
	if (error)
		pr_err("sysrq: Failed to register input handler, error %d\n", error);
	else
		sysrq_handler_registered = true;
}

void sysrq_unregister_handler()
{
	if (sysrq_handler_registered) {
		input_unregister_handler(&sysrq_handler);
		sysrq_handler_registered = false;
	}
}

/* Each key of "sysrq.reset_seq"; a change makes every keyboard parse it again. */
int sysrq_reset_seq_param_set(const char *buffer, const struct kernel_param *kp)
{
	unsigned long val;
	int error = kstrtoul(buffer, 0, &val);

	if (error < 0)
		return error;
	if (val > KEY_MAX)
		return -EINVAL;
	*static_cast<unsigned short *>(kp->arg) = static_cast<unsigned short>(val);
	sysrq_reset_seq_version++;
	return 0;
}

} // namespace

extern "C" const struct kernel_param_ops param_ops_sysrq_reset_seq = {
	.flags = 0,
	.set = sysrq_reset_seq_param_set,
	.get = param_get_ushort,
	.free = nullptr,
};
#define param_check_sysrq_reset_seq(name, p) __param_check(name, p, unsigned short)

module_param_array_named(reset_seq, sysrq_reset_seq, sysrq_reset_seq, &sysrq_reset_seq_len, 0644);
module_param_named(sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

namespace {
/* Serialises the mask's writers: two enabling at once would register the filter twice. */
constinit DEFINE_MUTEX(sysrq_toggle_mutex);
}

extern "C" int sysrq_toggle_support(int enable_mask)
{
	MutexGuard guard(sysrq_toggle_mutex);
	bool was_enabled = sysrq_on();

	sysrq_enabled = enable_mask;
	if (was_enabled != sysrq_on()) {
		if (sysrq_on())
			sysrq_register_handler();
		else
			sysrq_unregister_handler();
	}
	return 0;
}

/* kernel.sysrq: the mask as a number; a write goes through sysrq_toggle_support. */
extern "C" int sysrq_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
				    size_t *lenp, loff_t *ppos)
{
	int tmp = sysrq_enabled;
	struct ctl_table t = *table;

	t.data = &tmp;
	int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sysrq_toggle_support(tmp);
}

/* ---- /proc/sysrq-trigger ---- */

namespace {

ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (count) {
		char c;
		if (get_user(c, buf))
			return -EFAULT;
		__handle_sysrq(c, false);
	}
	return static_cast<ssize_t>(count);
}

constinit const struct file_operations proc_sysrq_trigger_operations = {
	.llseek = noop_llseek,
	.write = write_sysrq_trigger,
};

int __init sysrq_always_enabled_setup(char *)
{
	sysrq_always_enabled = true;
	pr_info("sysrq: sysrq always enabled.\n");
	return 1;
}

int __init sysrq_init(void)
{
	if (!proc_create("sysrq-trigger", S_IWUSR, nullptr, &proc_sysrq_trigger_operations))
		pr_err("sysrq: Failed to register proc interface\n");
	if (sysrq_on())
		sysrq_register_handler();
	return 0;
}

} // namespace

__setup("sysrq_always_enabled", sysrq_always_enabled_setup);
device_initcall(sysrq_init);
