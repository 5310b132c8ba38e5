/*
 * Consoles: the registered output drivers and the loop that feeds them the
 * log.
 *
 * There is no printing thread. Whoever holds the console lock prints every
 * pending record on every enabled console before letting go
 * (console_unlock), and re-checks after letting go, so a writer that failed
 * to get the lock can rely on the holder to print its record.
 *
 * Lock order: console lock, then logbuf_lock. Drivers are never called
 * under logbuf_lock, and always with interrupts on.
 */
#define MODULE_PARAM_PREFIX "printk."
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/cpu.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/init.h>
#include <varno/console.h>
#include <varno/cpumask.h>
#include <varno/migrate_disable.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/string.h>
#include "internal.h"
#include <varno/trace_events_printk.h>

DEFINE_TRACE(console);

extern "C" {

struct console *console_drivers;
DEFINE_SEMAPHORE(console_sem);
int console_locked;
int console_suspended;
int console_set_on_cmdline;
int nr_ext_console_drivers;
bool console_suspend_enabled = true;
int keep_bootcon;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;
/* While set, only this console gets output: it is replaying the log. */
struct console *exclusive_console;
u64 seen_seq;

} /* extern "C" */

module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

/* ---- the console lock ---- */

void console_lock(void)
{
	down(&console_sem);
	if (console_suspended)
		return;
	console_locked = 1;
}

int console_trylock(void)
{
	if (down_trylock(&console_sem))
		return 0;
	if (console_suspended) {
		up(&console_sem);
		return 0;
	}
	console_locked = 1;
	return 1;
}

int is_console_locked(void)
{
	return console_locked;
}

/* A yield point for drivers; this system preempts them anyway. */
void console_conditional_schedule(void)
{
}

/* ---- feeding the drivers ---- */

static bool have_callable_console(void)
{
	struct console *con;

	for_each_console(con)
		if ((con->flags & CONSOLE_ENABLED) && (con->flags & CONSOLE_ANYTIME))
			return true;
	return false;
}

/* A processor that is not online yet may only use consoles marked for it. */
static bool can_use_console(void)
{
	return cpu_online(raw_smp_processor_id()) || have_callable_console();
}

static void call_console_drivers(const char *ext_text, size_t ext_len, const char *text,
				 size_t len)
{
	struct console *con;

	/*
	 * Drivers may sleep: text from hard interrupts or NMIs stays in the ring
	 * only, unless an oops or a panic is reported from there, when the
	 * drivers write without their locks and the text may be the last sign.
	 */
	trace_console(text, len);
	if (!console_drivers || ((in_irq() || in_nmi()) && !oops_in_progress))
		return;

	if (!ext_text) {
		ext_text = "";
		ext_len = 0;
	}

	migrate_disable();
	for_each_console(con) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CONSOLE_ENABLED))
			continue;
		if (!con->write)
			continue;
		if (!cpu_online(raw_smp_processor_id()) && !(con->flags & CONSOLE_ANYTIME))
			continue;
		if (con->flags & CONSOLE_EXTENDED)
			con->write(con, ext_text, (unsigned)ext_len);
		else
			con->write(con, text, (unsigned)len);
	}
	migrate_enable();
}

/*
 * Whether a console would write what the printing loop renders; the caller
 * holds the console lock, which every change of the list or of a console's
 * flags takes. Without one (all stopped, say) the loop steps over the
 * records without rendering them: the text would go nowhere.
 */
static bool have_writing_console(void)
{
	struct console *con;

	for_each_console(con)
		if ((!exclusive_console || con == exclusive_console) && (con->flags & CONSOLE_ENABLED) &&
		    con->write)
			return true;
	return false;
}

/* Under logbuf_lock: the unprinted part of the continuation line. */
static size_t cont_print_text(char *text, size_t size)
{
	size_t textlen = 0;

	lockdep_assert_held(&logbuf_lock);

	if (cont.cons == 0 && (console_prev & LOG_NEWLINE)) {
		textlen += print_time(cont.ts_nsec, text);
		size -= textlen;
	}

	size_t len = cont.len - cont.cons;
	if (len > 0) {
		if (len + 1 > size)
			len = size - 1;
		memcpy(text + textlen, cont.buf + cont.cons, len);
		textlen += len;
		cont.cons = cont.len;
	}

	if (cont.flushed) {
		if (cont.flags & LOG_NEWLINE)
			text[textlen++] = '\n';
		/* The stored record already went by without LOG_NOCONS being printed. */
		cont.len = 0;
	}
	return textlen;
}

static void console_cont_flush(char *text, size_t size)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	if (!cont.len)
		goto out;

	if (suppress_message_printing(cont.level)) {
		cont.cons = cont.len;
		if (cont.flushed)
			cont.len = 0;
		goto out;
	}

	/* Older records first; the line follows once they are out. */
	if (console_seq < log_next_seq && !cont.cons)
		goto out;

	{
		size_t len = cont_print_text(text, size);
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		call_console_drivers(nullptr, 0, text, len);
		return;
	}
out:
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

void console_unlock(void)
{
	static char ext_text[8192];
	static char text[LOG_LINE_MAX + PREFIX_MAX];
	bool wake_klogd = false;
	unsigned long flags;
	bool retry;

	if (console_suspended) {
		up(&console_sem);
		return;
	}

again:
	if (!can_use_console()) {
		console_locked = 0;
		up(&console_sem);
		return;
	}

	console_cont_flush(text, sizeof(text));
	const bool render = have_writing_console();

	for (;;) {
		struct printk_log *msg;
		size_t ext_len = 0;
		size_t len = 0;

		raw_spin_lock_irqsave(&logbuf_lock, flags);
		if (seen_seq != log_next_seq) {
			wake_klogd = true;
			seen_seq = log_next_seq;
		}

		if (console_seq < log_first_seq) {
			if (render)
				len = scnprintf(text, sizeof(text), "** %u printk messages dropped ** ",
						(unsigned)(log_first_seq - console_seq));
			console_seq = log_first_seq;
			console_idx = log_first_idx;
			console_prev = 0;
		}

		for (;;) {
			if (console_seq == log_next_seq)
				goto done; /* with logbuf_lock held */
			msg = log_from_idx(console_idx);
			if (!(msg->flags & LOG_NOCONS) && !suppress_message_printing(msg->level))
				break;
			/* Already shown as a fragment, or below the console level. */
			msg->flags = msg->flags & ~LOG_NOCONS;
			console_prev = msg->flags;
			console_idx = log_next(console_idx);
			console_seq++;
		}

		if (render) {
			len += msg_print_text(msg, console_prev, false, text + len, sizeof(text) - len);
			if (nr_ext_console_drivers) {
				ext_len = msg_print_ext_header(ext_text, sizeof(ext_text), msg, console_seq,
							       console_prev);
				ext_len += msg_print_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len,
							      log_dict(msg), msg->dict_len, log_text(msg),
							      msg->text_len);
			}
		}
		console_idx = log_next(console_idx);
		console_seq++;
		console_prev = msg->flags;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);

		if (render)
			call_console_drivers(ext_len ? ext_text : nullptr, ext_len, text, len);
	}
done:
	console_locked = 0;
	/* A replay ends when the log is exhausted. */
	exclusive_console = nullptr;
	raw_spin_unlock(&logbuf_lock);

	up(&console_sem);

	/*
	 * A record may have arrived after the last look but before the
	 * release, from a writer whose trylock failed against us.
	 */
	raw_spin_lock(&logbuf_lock);
	retry = console_seq != log_next_seq;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	if (retry && console_trylock())
		goto again;

	if (wake_klogd)
		wake_up_klogd();
}

/* ---- registration ---- */

static int _braille_register_console(struct console *con, struct console_cmdline *c)
{
	if (!c->brl_options)
		return 0;
	con->flags |= CONSOLE_BRAILLE;
	return braille_register_console(con, c->index, c->options, c->brl_options);
}

static bool console_name_is(const struct console *con, const char *name)
{
	return strncmp(con->name, name, sizeof(con->name)) == 0;
}

void register_console(struct console *newcon)
{
	struct console *bcon = nullptr;
	struct console *con;
	unsigned long flags;

	for_each_console(con) {
		if (WARN(con == newcon, "console '%s%d' already registered\n", con->name, con->index))
			return;
	}

	if (console_drivers && (console_drivers->flags & CONSOLE_BOOT))
		bcon = console_drivers;

	if (newcon->flags & CONSOLE_BOOT) {
		for_each_console(con) {
			if (!(con->flags & CONSOLE_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name,
					newcon->index);
				return;
			}
		}
	}

	if (preferred_console < 0 || bcon || !console_drivers)
		preferred_console = selected_console;

	/* No "console=" choice: take every console while no real device console is listed. */
	if (preferred_console < 0) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (newcon->setup == nullptr || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CONSOLE_ENABLED;
			if (newcon->device) {
				newcon->flags |= CONSOLE_IS_DEVICE;
				preferred_console = 0;
			}
		}
	}

	struct console_cmdline *c = console_cmdline;
	for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (!console_name_is(newcon, c->name))
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = (short)c->index;
			if (_braille_register_console(newcon, c))
				return;
			if (newcon->setup && newcon->setup(newcon, c->options) != 0)
				break;
		}
		newcon->flags |= CONSOLE_ENABLED;
		if (i == selected_console) {
			newcon->flags |= CONSOLE_IS_DEVICE;
			preferred_console = i;
		}
		break;
	}

	if (!(newcon->flags & CONSOLE_ENABLED))
		return;

	const bool real_device =
		(newcon->flags & (CONSOLE_IS_DEVICE | CONSOLE_BOOT)) == CONSOLE_IS_DEVICE;

	/* The log already went to the boot console, often the same device. */
	if (bcon && real_device)
		newcon->flags &= ~CONSOLE_REPLAY;

	console_lock();
	if ((newcon->flags & CONSOLE_IS_DEVICE) || console_drivers == nullptr) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CONSOLE_IS_DEVICE;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}

	if (newcon->flags & CONSOLE_EXTENDED)
		if (!nr_ext_console_drivers++)
			pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");

	if (newcon->flags & CONSOLE_REPLAY) {
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		console_seq = syslog_seq;
		console_idx = syslog_idx;
		console_prev = syslog_prev;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		exclusive_console = newcon;
	}

	/*
	 * A real device console that takes over from the boot consoles gets
	 * the records no console has shown yet on its own: the boot consoles
	 * are about to go, and they often drive the same port, where the
	 * backlog would appear twice.
	 */
	const bool takes_over = bcon && real_device && !keep_bootcon;
	if (takes_over)
		for_each_console(con)
			if (con->flags & CONSOLE_BOOT)
				con->flags &= ~CONSOLE_ENABLED;
	console_unlock();
	console_sysfs_notify();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_BOOT) ? "boot" : "",
		newcon->name, newcon->index);

	if (takes_over) {
		/* The first real device console takes over from the boot consoles. */
		struct console *next;
		for (con = console_drivers; con; con = next) {
			next = con->next;
			if (con->flags & CONSOLE_BOOT)
				unregister_console(con);
		}
	}
}

int unregister_console(struct console *con)
{
	int res = 1;

	pr_info("%sconsole [%s%d] disabled\n", (con->flags & CONSOLE_BOOT) ? "boot" : "", con->name,
		con->index);

	if (con->flags & CONSOLE_BRAILLE)
		return braille_unregister_console(con);

	console_lock();
	if (console_drivers == con) {
		console_drivers = con->next;
		res = 0;
	} else if (console_drivers) {
		for (struct console *prev = console_drivers, *a = prev->next; a;
		     prev = a, a = a->next) {
			if (a == con) {
				prev->next = a->next;
				res = 0;
				break;
			}
		}
	}

	if (!res) {
		if (con->flags & CONSOLE_EXTENDED)
			nr_ext_console_drivers--;
		/* The device console role passes to the new head. */
		if (console_drivers != nullptr && (con->flags & CONSOLE_IS_DEVICE))
			console_drivers->flags |= CONSOLE_IS_DEVICE;
	}

	con->flags &= ~CONSOLE_ENABLED;
	console_unlock();
	console_sysfs_notify();
	return res;
}

/* ---- console selection from the command line ---- */

static int __add_preferred_console(char *name, int idx, char *options, char *brl_options)
{
	struct console_cmdline *c = console_cmdline;
	int i;

	for (i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			if (!brl_options)
				selected_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	if (!brl_options)
		selected_console = i;
	strscpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->brl_options = brl_options;
	c->index = idx;
	return 0;
}

int add_preferred_console(char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options, nullptr);
}

/* "brl," or "brl=<options>," in front of the console name. */
static int _braille_console_setup(char **str, char **brl_options)
{
	static char no_options[] = "";

	if (!strncmp(*str, "brl,", 4)) {
		*brl_options = no_options;
		*str += 4;
	} else if (!strncmp(*str, "brl=", 4)) {
		*brl_options = *str + 4;
		*str = strchr(*brl_options, ',');
		if (!*str) {
			pr_err("braille: need port name after brl=\n");
			return -EINVAL;
		}
		*((*str)++) = 0;
	}
	return 0;
}

int __init console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4]; /* 4 for "ttyS" */
	char *brl_options = nullptr;

	if (!str)
		return 1;
	if (_braille_console_setup(&str, &brl_options))
		return 1;

	/* A bare unit number names a serial port. */
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = 0;

	char *options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	char *s;
	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	int idx = 0;
	for (char *d = s; *d >= '0' && *d <= '9'; d++)
		idx = idx * 10 + (*d - '0');
	*s = 0;

	__add_preferred_console(buf, idx, options, brl_options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

int __init keep_bootcon_setup(char *str)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

/* ---- other console services ---- */

struct tty_driver *console_device(int *index)
{
	struct console *c;
	struct tty_driver *driver = nullptr;

	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

void console_stop(struct console *con)
{
	console_lock();
	con->flags &= ~CONSOLE_ENABLED;
	console_unlock();
}

void console_start(struct console *con)
{
	console_lock();
	con->flags |= CONSOLE_ENABLED;
	console_unlock();
}

void console_unblank(void)
{
	struct console *c;

	if (in_irq() || in_nmi())
		return;

	/* During an oops the holder may be the processor that died. */
	if (oops_in_progress) {
		if (down_trylock(&console_sem) != 0)
			return;
	} else {
		down(&console_sem);
	}

	console_locked = 1;
	for_each_console(c)
		if ((c->flags & CONSOLE_ENABLED) && c->unblank)
			c->unblank();
	console_unlock();
}

/* A panicking processor prints even when another holds the lock. */
void console_flush_on_panic(void)
{
	console_trylock();
	console_unlock();
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	up(&console_sem);
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down(&console_sem);
	console_suspended = 0;
	console_unlock();
}

/* Hotplug: print what was held back while a processor could not use the consoles. */
int console_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	switch (action) {
	case CPU_ONLINE:
	case CPU_UP_CANCELED:
	case CPU_DOWN_FAILED:
	case CPU_DEAD:
		console_lock();
		console_unlock();
		break;
	}
	return 1;
}

static constinit struct notifier_block console_cpu_nb = { console_cpu_notify, nullptr, 0 };

extern "C" char __init_begin[], __init_end[];

static bool init_section_intersects(const void *p, size_t size)
{
	auto start = reinterpret_cast<unsigned long>(p);
	auto end = start + size - 1;
	auto lo = reinterpret_cast<unsigned long>(__init_begin);
	auto hi = reinterpret_cast<unsigned long>(__init_end);

	return (start >= lo && start < hi) || (end >= lo && end < hi);
}

/* Boot consoles whose structure goes away with the init memory must go first. */
int __init printk_late_init(void)
{
	struct console *con, *next;

	for (con = console_drivers; con; con = next) {
		next = con->next;
		if (!keep_bootcon && (con->flags & CONSOLE_BOOT) &&
		    init_section_intersects(con, sizeof(*con)))
			unregister_console(con);
	}
	register_cpu_notifier(&console_cpu_nb);
	return 0;
}
late_initcall(printk_late_init);
