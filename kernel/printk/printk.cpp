/*
 * The kernel log: every message becomes one record in a single ring.
 *
 * The writer formats into one static buffer, strips the level prefixes,
 * joins continuation fragments of one task in `cont` and stores records with
 * log_store(). Readers (consoles, syslog, /dev/kmsg, dumpers) walk the same
 * ring by sequence number and notice lost records when their sequence
 * number falls behind log_first_seq.
 *
 * Nothing here allocates: the static 128 KiB ring works from the first
 * instruction, so the earliest messages are kept for the first console.
 */
#define MODULE_PARAM_PREFIX "printk."
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/init.h>
#include <varno/console.h>
#include <varno/cpumask.h>
#include <varno/debug_locks.h>
#include <varno/delay.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/memblock.h>
#include <varno/nmi.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "internal.h"
#include <varno/atomic.h>

extern "C" {

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT, /* console_loglevel */
	MESSAGE_LOGLEVEL_DEFAULT, /* default_message_loglevel */
	CONSOLE_LOGLEVEL_MIN,     /* minimum_console_loglevel */
	CONSOLE_LOGLEVEL_DEFAULT, /* default_console_loglevel */
};

int oops_in_progress;
struct console *early_console;

DEFINE_RAW_SPINLOCK(logbuf_lock);

[[gnu::aligned(4)]] char __log_buf[LOG_BUF_LEN_STATIC];
char *log_buf = __log_buf;
u32 log_buf_len = LOG_BUF_LEN_STATIC;
__initdata u32 new_log_buf_len;

u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
u8 syslog_prev, console_prev;
size_t syslog_partial;

struct cont_line cont;

bool printk_time = true;
bool ignore_loglevel;
bool printk_killswitch;
int printk_delay_msec;
int boot_delay;
static u64 loops_per_msec;

atomic_t nmi_message_lost;

DEFINE_PER_CPU(printk_func_t, printk_func) = vprintk_default;
DEFINE_PER_CPU(int, printk_pending);
/* Lazy: readers and held-back console output can wait for the next tick. */
DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = {
	IRQ_WORK_LAZY, { nullptr }, wake_up_klogd_work_func
};

DECLARE_WAIT_QUEUE_HEAD(log_wait);

} /* extern "C" */

/* Settable at boot and, later, at run time. */
module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);

#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

static char textbuf[LOG_LINE_MAX];
static const char trunc_msg[] = "<truncated>";
#define TRUNC_MSG_LEN (sizeof(trunc_msg) - 1)

/* The processor inside the writer's critical section; ~0 when none. */
static unsigned int logbuf_cpu = ~0u;
static bool recursion_bug;
static unsigned long oops_timestamp;

/* ---- the ring ---- */

struct printk_log *log_from_idx(u32 idx)
{
	auto *msg = reinterpret_cast<struct printk_log *>(log_buf + idx);

	/* A zero header marks the end of the used part: go on at the start. */
	if (!msg->len)
		return reinterpret_cast<struct printk_log *>(log_buf);
	return msg;
}

u32 log_next(u32 idx)
{
	auto *msg = reinterpret_cast<struct printk_log *>(log_buf + idx);

	if (!msg->len) {
		msg = reinterpret_cast<struct printk_log *>(log_buf);
		return msg->len;
	}
	return idx + msg->len;
}

/* Room for msg_size bytes, always keeping 16 bytes for a wrap marker behind them. */
static bool logbuf_has_space(u32 msg_size)
{
	u32 free;

	if (log_next_idx > log_first_idx || log_first_seq == log_next_seq)
		free = max(log_buf_len - log_next_idx, log_first_idx);
	else
		free = log_first_idx - log_next_idx;
	return free >= (u64)msg_size + sizeof(struct printk_log);
}

int log_make_free_space(u32 msg_size)
{
	while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size)) {
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}
	if (clear_seq < log_first_seq) {
		clear_seq = log_first_seq;
		clear_idx = log_first_idx;
	}
	return logbuf_has_space(msg_size) ? 0 : -ENOMEM;
}

static u64 msg_used_size(u64 text_len, u64 dict_len, u32 *pad_len)
{
	u64 size = text_len + dict_len;

	*pad_len = (u32)(-size & 3);
	return sizeof(struct printk_log) + size + *pad_len;
}

u32 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict, size_t dict_len,
	      const char *text, size_t text_len)
{
	u32 pad_len;
	size_t trunc_len = 0;
	u64 size = msg_used_size(text_len, dict_len, &pad_len);

	/*
	 * A record the header cannot describe (len is 16 bits) is treated like
	 * one the ring cannot hold: cut the text, drop the dictionary.
	 */
	if (size > LOG_REC_MAX || log_make_free_space((u32)size)) {
		text_len = min_t(size_t, text_len, log_buf_len / 4);
		text_len = min_t(size_t, text_len, LOG_LINE_MAX);
		trunc_len = TRUNC_MSG_LEN;
		dict_len = 0;
		size = msg_used_size(text_len + trunc_len, 0, &pad_len);
		if (log_make_free_space((u32)size))
			return 0;
	}

	if (log_next_idx + size + sizeof(struct printk_log) > log_buf_len) {
		/* Not enough room before the end: mark the wrap and start over. */
		memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
		log_next_idx = 0;
	}

	auto *msg = reinterpret_cast<struct printk_log *>(log_buf + log_next_idx);
	char *body = log_buf + log_next_idx + sizeof(struct printk_log);
	memcpy(body, text, text_len);
	if (trunc_len) {
		memcpy(body + text_len, trunc_msg, trunc_len);
		text_len += trunc_len;
	}
	msg->text_len = (u16)text_len;
	if (dict_len)
		memcpy(body + text_len, dict, dict_len);
	msg->dict_len = (u16)dict_len;
	msg->facility = (u8)facility;
	msg->flags = flags & 0x1f;
	msg->level = level & 7;
	msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
	memset(body + text_len + dict_len, 0, pad_len);
	msg->len = (u16)size;

	log_next_idx += (u32)size;
	log_next_seq++;
	return (u32)text_len;
}

/* ---- continuation lines ---- */

void cont_flush(void)
{
	if (cont.flushed || !cont.len)
		return;
	if (cont.cons) {
		/*
		 * Part of the line is already on the consoles: store it whole but
		 * keep the buffer, the consoles print the rest from it.
		 */
		log_store(cont.facility, cont.level, cont.flags | LOG_NOCONS, cont.ts_nsec, nullptr, 0,
			  cont.buf, cont.len);
		cont.flushed = true;
	} else {
		log_store(cont.facility, cont.level, cont.flags, 0, nullptr, 0, cont.buf, cont.len);
		cont.len = 0;
	}
}

bool cont_add(int facility, int level, u8 flags, const char *text, size_t len)
{
	if (cont.len && cont.flushed)
		return false;

	/* Extended consoles want every fragment as a record of its own. */
	if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
		cont_flush();
		return false;
	}

	if (!cont.len) {
		cont.facility = (u8)facility;
		cont.level = (u8)level;
		cont.owner = current;
		cont.ts_nsec = local_clock();
		cont.flags = flags;
		cont.cons = 0;
		cont.flushed = false;
	}

	memcpy(cont.buf + cont.len, text, len);
	cont.len += len;

	if (flags & LOG_NEWLINE) {
		cont.flags |= LOG_NEWLINE;
		cont_flush();
	}
	if (cont.len > (sizeof(cont.buf) * 80) / 100)
		cont_flush();
	return true;
}

static size_t log_output(int facility, int level, u8 lflags, const char *dict, size_t dictlen,
			 const char *text, size_t text_len)
{
	if (cont.len) {
		/* A dictionary belongs to its own record: joining would lose it. */
		if (cont.owner == current && (lflags & LOG_CONT) && !dict) {
			if (cont_add(facility, level, lflags, text, text_len))
				return text_len;
		}
		cont_flush();
	}

	if (!text_len && (lflags & LOG_CONT))
		return 0;

	if (!(lflags & LOG_NEWLINE)) {
		if (cont_add(facility, level, lflags, text, text_len))
			return text_len;
	}
	return log_store(facility, level, lflags, 0, dict, dictlen, text, text_len);
}

/* ---- the writer ---- */

static void boot_delay_msec(int level)
{
	if (boot_delay == 0 || system_state != SYSTEM_BOOTING)
		return;
	if (level >= console_loglevel && !ignore_loglevel)
		return;

	unsigned long long k = loops_per_msec * (unsigned long long)boot_delay;
	unsigned long timeout = jiffies + msecs_to_jiffies((unsigned int)boot_delay);
	while (k) {
		k--;
		cpu_relax();
		/* The loop count is only an estimate: the tick is the real bound. */
		if (time_after(jiffies, timeout))
			break;
		touch_nmi_watchdog();
	}
}

static void printk_delay(void)
{
	for (int m = printk_delay_msec; m > 0; m--) {
		__const_udelay(1000 * 0x10c7UL); /* one millisecond */
		touch_nmi_watchdog();
	}
}

/*
 * A fault inside the writer during an oops would otherwise deadlock on our
 * own locks; reset them, at most once per 30 seconds so a storm of faults
 * cannot keep breaking a lock another processor legitimately holds.
 */
static void zap_locks(void)
{
	if (time_after_eq(jiffies, oops_timestamp) &&
	    !time_after(jiffies, oops_timestamp + 30 * HZ))
		return;

	oops_timestamp = jiffies;
	debug_locks_off();
	raw_spin_lock_init(&logbuf_lock);
	sema_init(&console_sem, 1);
}

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args)
{
	static const char recursion_msg[] = "BUG: recent printk recursion!";
	bool in_sched = false;
	unsigned long flags;
	int printed_len = 0;

	if (unlikely(printk_killswitch)) {
		va_list ap;
		va_copy(ap, args);
		early_vprintk(fmt, ap);
		va_end(ap);
		return 1;
	}

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	boot_delay_msec(level);
	printk_delay();

	local_irq_save(flags);
	unsigned int this_cpu = smp_processor_id();

	if (unlikely(logbuf_cpu == this_cpu)) {
		/*
		 * Re-entered from our own critical section (a fault or a message
		 * from inside the writer): drop this message, unless an oops is
		 * being reported, when getting it out matters more than the lock.
		 */
		if (!oops_in_progress) {
			recursion_bug = true;
			local_irq_restore(flags);
			return 0;
		}
		zap_locks();
	}

	raw_spin_lock(&logbuf_lock);
	logbuf_cpu = this_cpu;

	if (unlikely(recursion_bug)) {
		recursion_bug = false;
		printed_len += log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, recursion_msg,
					 sizeof(recursion_msg) - 1);
	}

	int lost = atomic_xchg(&nmi_message_lost, 0);
	if (unlikely(lost > 0)) {
		size_t len = scnprintf(textbuf, sizeof(textbuf),
				       "BAD LUCK: lost %d message(s) from NMI context!", lost);
		printed_len += log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, textbuf, len);
	}

	char *text = textbuf;
	size_t text_len;
	{
		va_list ap;
		va_copy(ap, args);
		text_len = vscnprintf(text, sizeof(textbuf), fmt, ap);
		va_end(ap);
	}

	u8 lflags = 0;
	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		lflags |= LOG_NEWLINE;
	}

	/* User-space writes carry a facility; their prefixes are literal text. */
	if (facility == 0) {
		while (text_len >= 2) {
			int kern_level = printk_get_level(text);
			if (!kern_level)
				break;
			switch (kern_level) {
			case '0' ... '7':
				if (level == LOGLEVEL_DEFAULT)
					level = kern_level - '0';
				lflags |= LOG_PREFIX;
				break;
			case 'd':
				lflags |= LOG_PREFIX;
				break;
			case 'c':
				lflags |= LOG_CONT;
				break;
			}
			text_len -= 2;
			text += 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;

	if (dict)
		lflags |= LOG_PREFIX | LOG_NEWLINE;

	printed_len += (int)log_output(facility, level, lflags, dict, dictlen, text, text_len);

	logbuf_cpu = ~0u;
	raw_spin_unlock(&logbuf_lock);
	local_irq_restore(flags);

	/*
	 * Console drivers may sleep: print from here only where we may too.
	 * Otherwise the record waits for the next holder of the console lock.
	 */
	if (!in_sched && preempt_count() == 0 && !irqs_disabled()) {
		if (console_trylock())
			console_unlock();
	}
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
	return vprintk_default(fmt, args);
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = this_cpu_read(printk_func)(fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(printk);

int printk_deferred(const char *fmt, ...)
{
	va_list args;

	preempt_disable();
	va_start(args, fmt);
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	va_end(args);
	AtomicRef(*this_cpu_ptr(&printk_pending)).fetch_or(PRINTK_PENDING_OUTPUT, MemoryOrder::Relaxed);
	irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	preempt_enable();
	return r;
}

void early_vprintk(const char *fmt, va_list args)
{
	struct console *con = early_console;

	if (con && con->write) {
		char buf[512];
		int n = vscnprintf(buf, sizeof(buf), fmt, args);
		con->write(con, buf, (unsigned)n);
	}
}

void early_printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	early_vprintk(fmt, args);
	va_end(args);
}

void printk_kill(void)
{
	printk_killswitch = true;
}

void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

/* ---- reader wake-up ---- */

void wake_up_klogd(void)
{
	preempt_disable();
	if (waitqueue_active(&log_wait)) {
		AtomicRef(*this_cpu_ptr(&printk_pending)).fetch_or(PRINTK_PENDING_WAKEUP,
								   MemoryOrder::Relaxed);
		irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	}
	preempt_enable();
}

void wake_up_klogd_work_func(struct irq_work *work)
{
	int pending = AtomicRef(*this_cpu_ptr(&printk_pending)).exchange(0, MemoryOrder::SeqCst);

	if (pending & PRINTK_PENDING_OUTPUT) {
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

/* ---- the two text renderings of a record ---- */

size_t print_time(u64 ts, char *buf)
{
	if (!printk_time)
		return 0;

	unsigned long rem_nsec = (unsigned long)(ts % 1000000000);
	unsigned long secs = (unsigned long)(ts / 1000000000);
	char tmp[PREFIX_MAX];
	char *out = buf ? buf : tmp;
	/* Counting needs only the width, which the microseconds never change. */
	return scnprintf(out, PREFIX_MAX, "[%5lu.%06lu] ", secs, rem_nsec / 1000);
}

/* "<facility*8+level>" for syslog, then the time; without buf only the length. */
static size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf)
{
	char tmp[2 * PREFIX_MAX];
	char *out = buf ? buf : tmp;
	size_t len = 0;

	if (syslog)
		len += scnprintf(out, PREFIX_MAX, "<%u>", (unsigned)((msg->facility << 3) | msg->level));
	len += print_time(msg->ts_nsec, out + len);
	return len;
}

size_t msg_print_text(const struct printk_log *msg, u8 prev, bool syslog, char *buf, size_t size)
{
	const char *text = log_text(msg);
	size_t text_size = msg->text_len;
	bool prefix = true;
	bool newline = true;
	size_t len = 0;

	if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
		prefix = false;

	if (msg->flags & LOG_CONT) {
		if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
			prefix = false;
		if (!(msg->flags & LOG_NEWLINE))
			newline = false;
	}

	do {
		const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
		size_t text_len;

		if (next) {
			text_len = next - text;
			next++;
			text_size -= next - text;
		} else {
			text_len = text_size;
		}

		if (buf) {
			if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len)
				break;
			if (prefix)
				len += print_prefix(msg, syslog, buf + len);
			memcpy(buf + len, text, text_len);
			len += text_len;
			if (next || newline)
				buf[len++] = '\n';
		} else {
			if (prefix)
				len += print_prefix(msg, syslog, nullptr);
			len += text_len;
			if (next || newline)
				len++;
		}

		prefix = true;
		text = next;
	} while (text);

	return len;
}

size_t msg_print_ext_header(char *buf, size_t size, const struct printk_log *msg, u64 seq, u8 prev)
{
	u64 ts_usec = msg->ts_nsec / 1000;
	char cont_char = '-';

	if (msg->flags & LOG_CONT)
		cont_char = (prev & LOG_CONT) ? '+' : 'c';

	return scnprintf(buf, size, "%u,%llu,%llu,%c;", (unsigned)((msg->facility << 3) | msg->level),
			 (unsigned long long)seq, (unsigned long long)ts_usec, cont_char);
}

/* Appends c, or its \xNN escape when it is not plain printable text. */
static char *ext_put(char *p, char *e, unsigned char c)
{
	if (c < ' ' || c >= 127 || c == '\\') {
		p += scnprintf(p, e - p, "\\x%02x", c);
	} else if (p < e) {
		*p++ = (char)c;
	}
	return p;
}

size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len,
			  const char *text, size_t text_len)
{
	char *p = buf, *e = buf + size;

	for (size_t i = 0; i < text_len; i++)
		p = ext_put(p, e, (unsigned char)text[i]);
	if (p < e)
		*p++ = '\n';

	if (dict_len) {
		bool line = true;

		for (size_t i = 0; i < dict_len; i++) {
			unsigned char c = (unsigned char)dict[i];

			if (line) {
				if (p < e)
					*p++ = ' ';
				line = false;
			}
			if (c == '\0') {
				if (p < e)
					*p++ = '\n';
				line = true;
				continue;
			}
			p = ext_put(p, e, c);
		}
		if (!line && p < e)
			*p++ = '\n';
	}
	return p - buf;
}

/* ---- ring size and crash-dump description ---- */

char *log_buf_addr_get(void)
{
	return log_buf;
}

u32 log_buf_len_get(void)
{
	return log_buf_len;
}

void log_buf_kexec_setup(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf", (unsigned long)&log_buf);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf_len", (unsigned long)&log_buf_len);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_first_idx", (unsigned long)&log_first_idx);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "clear_idx", (unsigned long)&clear_idx);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_next_idx", (unsigned long)&log_next_idx);
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "printk_log",
			      (unsigned long)sizeof(struct printk_log));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "ts_nsec",
			      (unsigned long)__builtin_offsetof(struct printk_log, ts_nsec));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "len",
			      (unsigned long)__builtin_offsetof(struct printk_log, len));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "text_len",
			      (unsigned long)__builtin_offsetof(struct printk_log, text_len));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "dict_len",
			      (unsigned long)__builtin_offsetof(struct printk_log, dict_len));
}

/*
 * Only a larger power of two is taken. Requests beyond the largest power of
 * two a 32-bit length can hold are ignored rather than wrapped to a tiny size.
 */
void log_buf_len_update(u64 size)
{
	if (!size || size > (1ULL << 31))
		return;
	u64 pow2 = 1;
	while (pow2 < size)
		pow2 <<= 1;
	if (pow2 > log_buf_len)
		new_log_buf_len = (u32)pow2;
}

int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

static void __init log_buf_add_cpu(void)
{
	unsigned int possible = num_possible_cpus();

	if (possible <= 1)
		return;

	unsigned int cpu_extra = (possible - 1) * LOG_CPU_MAX_BUF_LEN;
	/* Small machines are served by the static ring. */
	if (cpu_extra <= LOG_BUF_LEN_STATIC / 2)
		return;

	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", LOG_CPU_MAX_BUF_LEN);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", LOG_BUF_LEN_STATIC);
	log_buf_len_update((u64)cpu_extra + LOG_BUF_LEN_STATIC);
}

void __init setup_log_buf(int early)
{
	if (log_buf != __log_buf)
		return;

	if (!early && !new_log_buf_len)
		log_buf_add_cpu();

	if (!new_log_buf_len)
		return;

	char *new_buf;
	if (early)
		new_buf = static_cast<char *>(memblock_virt_alloc(new_log_buf_len, 4));
	else
		new_buf = static_cast<char *>(memblock_virt_alloc_nopanic(new_log_buf_len, 4));

	if (unlikely(!new_buf)) {
		pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
		return;
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	log_buf_len = new_log_buf_len;
	log_buf = new_buf;
	new_log_buf_len = 0;
	/* Every index stays valid: the old ring is the start of the new one. */
	u32 free = LOG_BUF_LEN_STATIC - log_next_idx;
	memcpy(log_buf, __log_buf, LOG_BUF_LEN_STATIC);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	pr_info("log_buf_len: %d bytes\n", log_buf_len);
	pr_info("early log buf free: %d(%d%%)\n", free, (free * 100) / LOG_BUF_LEN_STATIC);
}

/* ---- boot options ---- */

int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

int __init boot_delay_setup(char *str)
{
	unsigned long lpj = preset_lpj ? preset_lpj : 1000000;

	loops_per_msec = (u64)lpj / 1000 * HZ;
	if (str)
		get_option(&str, &boot_delay);
	/* A negative delay would spin for ever; treat it like an excessive one. */
	if (boot_delay > 10 * 1000 || boot_delay < 0)
		boot_delay = 0;

	pr_debug("boot_delay: %u, preset_lpj: %ld, lpj: %lu, HZ: %d, loops_per_msec: %llu\n",
		 boot_delay, preset_lpj, lpj, HZ, (unsigned long long)loops_per_msec);
	return 0;
}
early_param("boot_delay", boot_delay_setup);

int __init force_early_printk_setup(char *str)
{
	printk_killswitch = true;
	return 0;
}
early_param("force_early_printk", force_early_printk_setup);
