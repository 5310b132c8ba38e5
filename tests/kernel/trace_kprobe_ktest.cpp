/*
 * Kprobe events from inside: definitions written to "kprobe_events" (through
 * the tracing file system's own mount), the errors of malformed ones with
 * nothing left defined, and the values an event records from registers,
 * stack words, memory at a symbol and through a pointer, cut to their
 * types' widths.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/mount.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kallsyms.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/insn.h>
#include "ktest_user_page.h"
#include "../../fs/tracefs/internal.h"
#include "../../kernel/trace/trace.h"
#include <varno/slab.h>

struct kp_pair {
	long first;
	long second;
};

/* Named by the definitions below, so with unmangled symbols. */
extern "C" {
constinit volatile long kpev_global = -5;
constinit char kpev_name[] = "probe-me";
long kpev_target(long a, const struct kp_pair *p, long c);
}

noinline __attribute__((__noclone__)) long kpev_target(long a, const struct kp_pair *p, long c)
{
	asm volatile("" ::: "memory");
	return a + p->second + c;
}

namespace {

using ktest_user::KernelAccess;

struct file *open_kprobe_events(int flags)
{
	struct path path;

	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, "kprobe_events", 0, &path))
		return nullptr;
	struct file *f = dentry_open(&path, flags, current_cred());
	path_put(&path);
	return IS_ERR(f) ? nullptr : f;
}

long write_line(const char *line)
{
	struct file *f = open_kprobe_events(O_WRONLY | O_APPEND);

	if (!f)
		return -ENOENT;
	KernelAccess ka;
	loff_t pos = 0;
	long ret = f->f_op->write(f, line, strlen(line), &pos);
	fput(f);
	return ret;
}

/* The listing, or "(none)" when the file cannot be opened. */
const char *listing(void)
{
	static char buf[512];
	struct file *f = open_kprobe_events(O_RDONLY);

	if (!f)
		return "(none)";
	KernelAccess ka;
	long n, got = 0;
	while (got < (long)sizeof(buf) - 1 &&
	       (n = f->f_op->read(f, buf + got, sizeof(buf) - 1 - (size_t)got, &f->f_pos)) > 0)
		got += n;
	buf[got] = 0;
	fput(f);
	return buf;
}

struct trace_event_file *kprobe_file(const char *event)
{
	MutexGuard guard(event_mutex);
	return find_event_file(&global_trace, "kprobes", event);
}

void malformed(struct ktest *t)
{
	static const struct {
		const char *line;
		long err;
	} cases[] = {
		{ "x kpev_target", -EINVAL },
		{ "p:", -EINVAL },
		{ "p:/ev kpev_target", -EINVAL },
		{ "p:grp/ kpev_target", -EINVAL },
		{ "p", -EINVAL },
		{ "p:ev", -EINVAL },
		{ "p:ev no_such_function_for_kprobes", -ENOENT },
		{ "p:ev kpev_target+x", -EINVAL },
		/* An offset past 32 bits, which the probe cannot hold: not cut to the function's start. */
		{ "p:ev kpev_target+0x100000000", -EINVAL },
		{ "p:ev kpev_target a=%nosuchreg", -EINVAL },
		{ "p:ev kpev_target a=%di:u7", -EINVAL },
		{ "p:ev kpev_target a=%di:string", -EINVAL },
		/* Bit fields: past the container, no width, no offset, a container of another width. */
		{ "p:ev kpev_target a=%di:b4@5/8", -EINVAL },
		{ "p:ev kpev_target a=%di:b0@1/8", -EINVAL },
		{ "p:ev kpev_target a=%di:b3@/8", -EINVAL },
		{ "p:ev kpev_target a=%di:b3@1/12", -EINVAL },
		{ "p:ev kpev_target a=%di:b3#1/8", -EINVAL },
		/* A width or offset so large that their sum, or the number itself, wraps into range. */
		{ "p:ev kpev_target a=%di:b18446744073709551615@2/64", -EINVAL },
		{ "p:ev kpev_target a=%di:b1@18446744073709551615/8", -EINVAL },
		{ "p:ev kpev_target a=%di:b18446744073709551617@0/8", -EINVAL },
		{ "p:ev kpev_target a=$stack:u32", -EINVAL },
		{ "p:ev kpev_target a=$stack2049", -EINVAL },
		{ "p:ev kpev_target a=$retval", -EINVAL },
		{ "p:ev kpev_target a=$comm:u32", -EINVAL },
		{ "p:ev kpev_target a=%di:string_size", -EINVAL },
		{ "p:ev kpev_target a=$stack0:string", -EINVAL },
		{ "p:ev kpev_target a=@+8", -EINVAL },
		{ "p:ev kpev_target a=@", -EINVAL },
		{ "p:ev kpev_target __probe_ip=%di", -EINVAL },
		{ "p:ev kpev_target common_pid=%di", -EINVAL },
		{ "p:ev kpev_target a=%di a=%si", -EINVAL },
		{ "p:ev kpev_target 1a=%di", -EINVAL },
		{ "p:ev kpev_target a=+8(%di", -EINVAL },
		{ "p:ev kpev_target a=di", -EINVAL },
		{ "p:ev.x kpev_target", -EINVAL },
		{ "p:ev entry_SYSCALL_64", -EINVAL },
		{ "-:nosuch", -ENOENT },
		{ "-:", -EINVAL },
		{ "-", -EINVAL },
		{ "r:ev kpev_target+4", -EINVAL },
		{ "r:ev 0xffffffff81000000", -EINVAL },
		{ "r", -EINVAL },
	};
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	KTEST_ASSERT(t, !strcmp(listing(), ""));
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.line, write_line(c.line), c.err);
		KTEST_CASE_EQ(t, c.line, strcmp(listing(), ""), 0);
		KTEST_CASE_EQ(t, c.line, kprobe_file("ev") == nullptr, true);
	}
	/* An argument past the maximum length. */
	char longarg[128];
	memset(longarg, 0, sizeof(longarg));
	strcpy(longarg, "p:ev kpev_target a=@");
	memset(longarg + strlen(longarg), '1', 70);
	KTEST_EXPECT_EQ(t, write_line(longarg), -ENOSPC);
	KTEST_EXPECT_STREQ(t, listing(), "");
	/* An offset inside an instruction: the first one longer than a byte, one byte in. */
	unsigned long off = 0;
	for (int i = 0; i < 8; i++) {
		struct insn insn;
		insn_init(&insn, reinterpret_cast<const char *>(kpev_target) + off, MAX_INSN_SIZE, 1);
		insn_get_length(&insn);
		if (insn.length > 1)
			break;
		off += insn.length ? insn.length : 1;
	}
	char inside[64];
	snprintf(inside, sizeof(inside), "p:ev kpev_target+%lu", off + 1);
	KTEST_EXPECT_EQ(t, write_line(inside), (long)-EINVAL);
	KTEST_EXPECT_STREQ(t, listing(), "");
	/* Arguments past the 128th are ignored. */
	static char many[2048];
	int len = snprintf(many, sizeof(many), "p:evmany kpev_target");
	for (int i = 0; i < 130; i++)
		len += snprintf(many + len, sizeof(many) - (size_t)len, " a%d=%%di", i);
	KTEST_EXPECT_EQ(t, write_line(many), (long)strlen(many));
	struct trace_event_file *f = kprobe_file("evmany");
	KTEST_EXPECT(t, f != nullptr);
	if (f) {
		KTEST_EXPECT(t, trace_find_event_field(f->event_call, "a127") != nullptr);
		KTEST_EXPECT(t, trace_find_event_field(f->event_call, "a128") == nullptr);
	}
	KTEST_EXPECT_EQ(t, write_line("-:evmany"), 8L);
	KTEST_EXPECT_STREQ(t, listing(), "");
}

void records_arguments(struct ktest *t)
{
	static const struct kp_pair pair = { 0x1234, -2 };
	char line[200];

	snprintf(line, sizeof(line),
		 "p:kpev kpev_target a=%%di:s8 b=%%di:u16 pp=+8(%%si):s64 c=%%dx g=@kpev_global:s32 w=$stack0 sp=$stack\n");
	KTEST_ASSERT(t, write_line(line) == (long)strlen(line));
	KTEST_EXPECT_STREQ(t, listing(),
			   "p:kprobes/kpev kpev_target a=%di:s8 b=%di:u16 pp=+8(%si):s64 c=%dx g=@kpev_global:s32 "
			   "w=$stack0 sp=$stack\n");
	struct trace_event_file *file = kprobe_file("kpev");
	KTEST_ASSERT(t, file);
	{
		int nr_fields = 0;
		struct ftrace_event_field *field;
		list_for_each_entry(field, trace_get_fields(file->event_call), link)
			nr_fields++;
		KTEST_EXPECT_EQ(t, nr_fields, 8);
	}
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(file, 1, 0) == 0);
	}
	/* A defined event is busy while enabled. */
	KTEST_EXPECT_EQ(t, write_line("-:kpev"), -EBUSY);
	/* The reset sleeps; then one CPU, so that the records land in the buffer read below. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	long r = kpev_target(0x1ff, &pair, 7);
	struct ring_buffer_event *event =
		ring_buffer_consume(global_trace.trace_buffer.buffer, raw_smp_processor_id(), nullptr, nullptr);
	preempt_enable();
	KTEST_EXPECT_EQ(t, r, 0x1ff - 2 + 7);
	KTEST_ASSERT(t, event);
	const u8 *rec = static_cast<const u8 *>(ring_buffer_event_data(event));
	KTEST_EXPECT_EQ(t, reinterpret_cast<const struct trace_entry *>(rec)->type, file->event_call->event.type);
	unsigned long ip;
	memcpy(&ip, rec + 16, 8);
	KTEST_EXPECT_EQ(t, ip, (unsigned long)kpev_target);
	s8 a;
	u16 b;
	s64 pp, c;
	s32 g;
	u64 w, sp;
	const u8 *args = rec + 24;
	memcpy(&a, args, 1);
	memcpy(&b, args + 1, 2);
	memcpy(&pp, args + 3, 8);
	memcpy(&c, args + 11, 8);
	memcpy(&g, args + 19, 4);
	memcpy(&w, args + 23, 8);
	memcpy(&sp, args + 31, 8);
	KTEST_EXPECT_EQ(t, a, (s8)-1);
	KTEST_EXPECT_EQ(t, b, 0x1ff);
	KTEST_EXPECT_EQ(t, pp, -2);
	KTEST_EXPECT_EQ(t, c, 7);
	KTEST_EXPECT_EQ(t, g, -5);
	/* At the entry the stack top is the return address into this function, on this stack. */
	char sym[KSYM_SYMBOL_LEN];
	sprint_symbol(sym, (unsigned long)w);
	KTEST_EXPECT(t, strstr(sym, "records_arguments"));
	KTEST_EXPECT_EQ(t, sp & ~16383UL, (unsigned long)&sym & ~16383UL);
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 0, 0), 0);
	}
	KTEST_EXPECT_EQ(t, write_line("-:kpev"), 6);
	KTEST_EXPECT(t, kprobe_file("kpev") == nullptr);
	KTEST_EXPECT_STREQ(t, listing(), "");
	/* A removed definition's probe is gone too. */
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u8 *>(kpev_target) != 0xcc, true);
}

/* Bit fields of a register: each one's bits of its container, right-aligned. */
void records_bitfields(struct ktest *t)
{
	static const struct kp_pair pair = { 0, 0x5a };
	static const struct {
		const char *arg;
		unsigned size; /* of the container */
		u64 want;
	} fields[] = {
		{ "f6=+8(%si):b4@4/8", 1, 5 },   /* through the pointer: 0x5a, bits 4 to 7 */
		{ "f7=+8(%dx):b4@0/8", 1, 0 },   /* through a null pointer */
		{ "f1=%di:b3@5/8", 1, 7 },       /* 0xe5: bits 5 to 7 */
		{ "f2=%di:b4@0/16", 2, 5 },      /* 0xa1e5: bits 0 to 3 */
		{ "f3=%di:b1@63/64", 8, 1 },     /* the top bit */
		{ "f4=%di:b8@8/32", 4, 0xa1 },   /* 0x8000a1e5: bits 8 to 15 */
		{ "f5=%di:b0x10@0x10/64", 8, 0 }, /* bits 16 to 31 of 0x800000000000a1e5 */
	};
	const long di = (long)0x800000000000a1e5ULL;
	char line[256];
	int len = snprintf(line, sizeof(line), "p:kpbf kpev_target");

	for (const auto &f : fields)
		len += snprintf(line + len, sizeof(line) - (size_t)len, " %s", f.arg);
	len += snprintf(line + len, sizeof(line) - (size_t)len, "\n");
	KTEST_ASSERT(t, write_line(line) == (long)strlen(line));
	struct trace_event_file *file = kprobe_file("kpbf");
	KTEST_ASSERT(t, file);
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(file, 1, 0) == 0);
	}
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	kpev_target(di, &pair, 0);
	struct ring_buffer_event *event =
		ring_buffer_consume(global_trace.trace_buffer.buffer, raw_smp_processor_id(), nullptr, nullptr);
	preempt_enable();
	KTEST_EXPECT(t, event != nullptr);
	if (event) {
		const u8 *args = static_cast<const u8 *>(ring_buffer_event_data(event)) + 24;
		unsigned at = 0;
		for (const auto &f : fields) {
			u64 v = 0;
			memcpy(&v, args + at, f.size);
			at += f.size;
			KTEST_CASE_EQ(t, f.arg, v, f.want);
		}
	}
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 0, 0), 0);
	}
	KTEST_EXPECT_EQ(t, write_line("-:kpbf"), 6);
	KTEST_EXPECT_STREQ(t, listing(), "");
}

/*
 * Strings: at a symbol, through a pointer, the task name, and a string's
 * length; stored after the fixed values, each found through its location
 * word, and printed quoted ("(fault)" for one that cannot be read).
 */
void records_strings(struct ktest *t)
{
	static const struct kp_pair pair = { 0, 0 };
	static const char text[] = "deref text";
	static const char line[] = "p:kpstr kpev_target s=@kpev_name:string n=@kpev_name:string_size "
				   "d=+0(%dx):string c=$comm dn=+0(%dx):string_size\n";
	static const struct {
		const char *name;
		long c;     /* the pointer behind d */
		const char *d; /* its text, or null: unreadable */
	} calls[] = {
		{ "a string behind the pointer", (long)text, text },
		{ "a null pointer", 0, nullptr },
	};

	KTEST_ASSERT(t, write_line(line) == (long)strlen(line));
	struct trace_event_file *file = kprobe_file("kpstr");
	KTEST_ASSERT(t, file);
	const struct ftrace_event_field *sf = trace_find_event_field(file->event_call, "s");
	KTEST_EXPECT(t, sf && !strcmp(sf->type, "__data_loc char[]") && sf->size == 4);
	KTEST_EXPECT(t, strstr(file->event_call->print_fmt, "__get_str(s)") != nullptr);
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(file, 1, 0) == 0);
	}
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	static u8 rec[256];
	for (const auto &c : calls) {
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		preempt_disable();
		kpev_target(1, &pair, c.c);
		struct ring_buffer_event *event =
			ring_buffer_consume(global_trace.trace_buffer.buffer, raw_smp_processor_id(), nullptr, nullptr);
		unsigned len = event ? ring_buffer_event_length(event) : 0;
		if (event && len <= sizeof(rec))
			memcpy(rec, ring_buffer_event_data(event), len);
		preempt_enable();
		KTEST_CASE_EQ(t, c.name, !!event, true);
		KTEST_CASE_EQ(t, c.name, len <= sizeof(rec), true);
		if (!event || len > sizeof(rec))
			continue;
		/* The fixed block after the 24-byte head: s, n, d, c and dn, four bytes each. */
		u32 loc[5];
		memcpy(loc, rec + 24, sizeof(loc));
		KTEST_CASE_EQ(t, c.name, loc[1], (u32)sizeof(kpev_name));
		KTEST_CASE_EQ(t, c.name, loc[0] >> 16, (u32)sizeof(kpev_name));
		KTEST_CASE_EQ(t, c.name, loc[0] & 0xffff, 24U + (u32)sizeof(loc));
		KTEST_CASE_EQ(t, c.name, strcmp(reinterpret_cast<const char *>(rec + (loc[0] & 0xffff)), kpev_name), 0);
		KTEST_CASE_EQ(t, c.name, loc[2] >> 16, c.d ? (u32)strlen(c.d) + 1 : 0U);
		KTEST_CASE_EQ(t, c.name, loc[4], c.d ? (u32)strlen(c.d) + 1 : 0U);
		KTEST_CASE_EQ(t, c.name, strcmp(reinterpret_cast<const char *>(rec + (loc[3] & 0xffff)), current->comm), 0);
		if (!iter)
			continue;
		/* The text line. */
		memset(iter, 0, sizeof(*iter));
		iter->tr = &global_trace;
		iter->ent = reinterpret_cast<struct trace_entry *>(rec);
		iter->ent_size = (int)len;
		trace_seq_init(&iter->seq);
		trace_event_read_lock();
		struct trace_event *te = ftrace_find_event(iter->ent->type);
		enum print_line_t ret = te ? te->funcs->trace(iter, 0, te) : TRACE_TYPE_UNHANDLED;
		trace_event_read_unlock();
		KTEST_CASE_EQ(t, c.name, ret, TRACE_TYPE_HANDLED);
		char want[128];
		snprintf(want, sizeof(want), " s=\"probe-me\" n=9 d=%s%s%s c=\"%s\" dn=%u\n", c.d ? "\"" : "",
			 c.d ? c.d : "(fault)", c.d ? "\"" : "", current->comm, c.d ? (unsigned)strlen(c.d) + 1 : 0U);
		iter->seq.buffer[trace_seq_used(&iter->seq)] = 0;
		const char *got = reinterpret_cast<const char *>(iter->seq.buffer);
		if (!strstr(got, want))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\" in it", c.name, got, want);
	}
	kfree(iter);
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 0, 0), 0);
	}
	KTEST_EXPECT_EQ(t, write_line("-:kpstr"), 7);
	KTEST_EXPECT_STREQ(t, listing(), "");
}

/* A return event: the caller's address, the function and the result. */
void records_return(struct ktest *t)
{
	static const struct kp_pair pair = { 1, 2 };
	const char *line = "r:kpret kpev_target ret=$retval:s64 low=$retval:u8";

	KTEST_ASSERT(t, write_line(line) == (long)strlen(line));
	KTEST_EXPECT_STREQ(t, listing(), "r:kprobes/kpret kpev_target ret=$retval:s64 low=$retval:u8\n");
	struct trace_event_file *file = kprobe_file("kpret");
	KTEST_ASSERT(t, file);
	KTEST_EXPECT_STREQ(t, file->event_call->print_fmt,
			   "\"(%lx <- %lx) ret=%Ld low=%u\", REC->__probe_func, REC->__probe_ret_ip, REC->ret, REC->low");
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(file, 1, 0) == 0);
	}
	/* The reset sleeps; then one CPU, so that the records land in the buffer read below. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	long r = kpev_target(-300, &pair, 1);
	struct ring_buffer_event *event =
		ring_buffer_consume(global_trace.trace_buffer.buffer, raw_smp_processor_id(), nullptr, nullptr);
	preempt_enable();
	KTEST_EXPECT_EQ(t, r, -297);
	KTEST_ASSERT(t, event);
	const u8 *rec = static_cast<const u8 *>(ring_buffer_event_data(event));
	unsigned long func, ret_ip;
	s64 ret;
	u8 low;
	memcpy(&func, rec + 16, 8);
	memcpy(&ret_ip, rec + 24, 8);
	memcpy(&ret, rec + 32, 8);
	memcpy(&low, rec + 40, 1);
	KTEST_EXPECT_EQ(t, func, (unsigned long)kpev_target);
	char sym[KSYM_SYMBOL_LEN];
	sprint_symbol(sym, ret_ip);
	KTEST_EXPECT(t, strstr(sym, "records_return"));
	KTEST_EXPECT_EQ(t, ret, -297);
	KTEST_EXPECT_EQ(t, low, (u8)-297);
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 0, 0), 0);
	}
	KTEST_EXPECT_EQ(t, write_line("-:kpret"), 7);
	KTEST_EXPECT_STREQ(t, listing(), "");
}

/* A write-open with truncation: 0 when every definition went, else the open's error. */
long truncate_events(void)
{
	struct path path;

	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, "kprobe_events", 0, &path))
		return -ENOENT;
	struct file *f = dentry_open(&path, O_WRONLY | O_TRUNC, current_cred());
	path_put(&path);
	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

/* Truncating open: refused with every definition kept while one is enabled, all of them gone after. */
void truncating_open(struct ktest *t)
{
	static const char both[] = "p:kprobes/kptr1 kpev_target\np:kprobes/kptr2 kpev_target\n";

	KTEST_ASSERT(t, write_line("p:kptr1 kpev_target\n") == 20);
	KTEST_ASSERT(t, write_line("p:kptr2 kpev_target\n") == 20);
	KTEST_EXPECT_STREQ(t, listing(), both);
	struct trace_event_file *file = kprobe_file("kptr2");
	KTEST_ASSERT(t, file);
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(file, 1, 0) == 0);
	}
	KTEST_EXPECT_EQ(t, truncate_events(), (long)-EBUSY);
	KTEST_EXPECT_STREQ(t, listing(), both);
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 0, 0), 0);
	}
	KTEST_EXPECT_EQ(t, truncate_events(), 0L);
	KTEST_EXPECT_STREQ(t, listing(), "");
	KTEST_EXPECT(t, kprobe_file("kptr1") == nullptr && kprobe_file("kptr2") == nullptr);
}

} // namespace

KTEST_SUITE(trace_kprobe,
	    KTEST_CASE(malformed),
	    KTEST_CASE(records_arguments),
	    KTEST_CASE(records_bitfields),
	    KTEST_CASE(records_strings),
	    KTEST_CASE(records_return),
	    KTEST_CASE(truncating_open));
