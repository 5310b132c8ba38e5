/*
 * System-call events from inside: the number table built from the
 * system-call table and the handlers' descriptions, the refused numbers,
 * and the fields and print format of one call's events.
 */
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/trace_syscalls.h>
#include <varno/tracing.h>
#include <asm/syscall.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

extern "C" struct syscall_metadata *const __start_syscalls_metadata[];
extern "C" struct syscall_metadata *const __stop_syscalls_metadata[];

namespace {

void number_table(struct ktest *t)
{
	static const struct {
		int nr;
		const char *name;
	} cases[] = {
		{ 0, "sys_read" }, { 1, "sys_write" }, { 39, "sys_getpid" }, { 257, "sys_openat" },
		/* Unassigned, out of range and x32 numbers have no name. */
		{ -1, nullptr }, { 548, nullptr }, { 100000, nullptr }, { 547, nullptr },
	};
	for (const auto &c : cases) {
		const char *name = get_syscall_name(c.nr);

		if (!c.name)
			KTEST_CASE_EQ(t, "no name", name == nullptr, true);
		else
			KTEST_CASE_EQ(t, c.name, name && !strcmp(name, c.name), true);
	}
}

/*
 * The metadata of a handler by the plain rule: its symbol's name from the
 * fourth character, the first match in section order, none for the
 * not-implemented handler.
 */
const struct syscall_metadata *meta_by_walk(unsigned long handler)
{
	char str[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	char *modname;
	const char *name = kallsyms_lookup(handler, &size, &offset, &modname, str);

	if (!name || strlen(name) < 3 || !strcmp(name + 3, "_ni_syscall"))
		return nullptr;
	for (struct syscall_metadata *const *p = __start_syscalls_metadata; p < __stop_syscalls_metadata; p++)
		if ((*p)->name && strlen((*p)->name) >= 3 && !strcmp((*p)->name + 3, name + 3))
			return *p;
	return nullptr;
}

/* Every number of the table, against the walk of the whole section. */
void number_table_whole(struct ktest *t)
{
	int named = 0, wrong = 0;

	for (int nr = 0; nr < NR_syscalls_64; nr++) {
		const struct syscall_metadata *want = meta_by_walk((unsigned long)sys_call_table[nr]);
		const char *name = get_syscall_name(nr);

		named += name != nullptr;
		if (name != (want ? want->name : nullptr)) {
			if (!wrong++)
				KTEST_CASE_EQ(t, "first mismatch's number", nr, -1);
		}
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, named > 300, true);
}

void read_events(struct ktest *t)
{
	struct trace_event_file *enter, *exit;
	{
		MutexGuard guard(event_mutex);
		enter = find_event_file(&global_trace, "syscalls", "sys_enter_read");
		exit = find_event_file(&global_trace, "syscalls", "sys_exit_read");
	}
	KTEST_ASSERT(t, enter && exit);
	struct trace_event_call *call = enter->event_call;
	/* The fields in the order of definition: the list has the last one first. */
	const struct ftrace_event_field *defined[5] = {};
	int nr_fields = 0;
	struct ftrace_event_field *field;
	list_for_each_entry_reverse(field, trace_get_fields(call), link)
		if (nr_fields < 5)
			defined[nr_fields++] = field;
	KTEST_EXPECT_EQ(t, nr_fields, 4);
	static const struct {
		const char *type, *name;
		int offset, size, is_signed;
	} fields[] = {
		{ "int", "__syscall_nr", 16, 4, 1 },
		{ "unsigned int", "fd", 24, 8, 0 },
		{ "char *", "buf", 32, 8, 0 },
		{ "size_t", "count", 40, 8, 0 },
	};
	for (int i = 0; i < 4 && i < nr_fields; i++) {
		const struct ftrace_event_field *f = defined[i];

		KTEST_CASE_EQ(t, fields[i].name, strcmp(f->type, fields[i].type), 0);
		KTEST_CASE_EQ(t, fields[i].name, strcmp(f->name, fields[i].name), 0);
		KTEST_CASE_EQ(t, fields[i].name, f->offset, fields[i].offset);
		KTEST_CASE_EQ(t, fields[i].name, f->size, fields[i].size);
		KTEST_CASE_EQ(t, fields[i].name, f->is_signed, fields[i].is_signed);
	}
	KTEST_EXPECT_STREQ(t, call->print_fmt,
			   "\"fd: 0x%08lx, buf: 0x%08lx, count: 0x%08lx\", ((unsigned long)(REC->fd)), "
			   "((unsigned long)(REC->buf)), ((unsigned long)(REC->count))");
	KTEST_EXPECT_STREQ(t, exit->event_call->print_fmt, "\"0x%lx\", REC->ret");
	/* A call without arguments prints two quotes. */
	struct trace_event_file *getpid;
	{
		MutexGuard guard(event_mutex);
		getpid = find_event_file(&global_trace, "syscalls", "sys_enter_getpid");
	}
	KTEST_ASSERT(t, getpid);
	KTEST_EXPECT_STREQ(t, getpid->event_call->print_fmt, "\"\"");
	/* Not a 64-bit call: no event. */
	MutexGuard guard(event_mutex);
	KTEST_EXPECT(t, !find_event_file(&global_trace, "syscalls", "sys_enter_ni_syscall"));
	/* Calls whose handlers live beside their helpers have their events too. */
	static const char *const handled_beside[] = { "sys_enter_reboot", "sys_exit_reboot", "sys_enter_sysctl",
						      "sys_enter_kexec_load" };
	for (const char *name : handled_beside)
		KTEST_CASE_EQ(t, name, find_event_file(&global_trace, "syscalls", name) != nullptr, true);
}

/*
 * Which saved numbers the enter event takes as its call: only a 64-bit
 * number of the table. The 64-bit dispatch reads the whole register, so a
 * number whose low half names getppid but with higher bits set ran no
 * handler and must not show as getppid; nor an x32 number.
 */
void numbers_past_the_table(struct ktest *t)
{
	constexpr unsigned long GETPPID = 110;
	static const struct {
		const char *name;
		unsigned long orig_ax;
		bool recorded;
	} cases[] = {
		{ "getppid", GETPPID, true },
		{ "bit 32 set", (1UL << 32) | GETPPID, false },
		{ "bit 63 set", (1UL << 63) | GETPPID, false },
		{ "x32", 0x40000000UL | GETPPID, false },
	};
	constexpr size_t SIZE = 16384;
	const char *enable = "events/syscalls/sys_enter_getppid/enable";
	char was[8];
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, get_syscall_name((int)GETPPID) && !strcmp(get_syscall_name((int)GETPPID), "sys_getppid"));
	ktest_tracefs::read(enable, was, sizeof(was));
	KTEST_EXPECT_EQ(t, ktest_tracefs::write(enable, "1"), 1L);
	tracing_on();
	for (const auto &c : cases) {
		struct pt_regs regs = {};

		regs.orig_ax = c.orig_ax;
		regs.di = 0x5a;
		ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
		trace_sys_enter(&regs, (long)c.orig_ax);
		ktest_tracefs::read("trace", buf, SIZE);
		KTEST_CASE_EQ(t, c.name, strstr(buf, "sys_getppid()") != nullptr, c.recorded);
	}
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	ktest_tracefs::write(enable, was[0] == '1' ? "1" : "0");
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_syscalls,
	    KTEST_CASE(number_table),
	    KTEST_CASE(number_table_whole),
	    KTEST_CASE(read_events),
	    KTEST_CASE(numbers_past_the_table));
