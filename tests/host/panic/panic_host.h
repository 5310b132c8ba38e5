/*
 * The test side's view of the panic, warning, bug-table and exception-table
 * code: the kernel's types mirrored with plain types (kernel headers do not
 * mix with the host C++ library), and the kernel's names as host_prefix.h
 * renames them (panic is varno_panic).
 */
#pragma once
#include <stdint.h>
#include "fake_api.h"

struct pt_regs {
	unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax, ip, cs, flags, sp, ss;
};

struct bug_entry {
	int32_t bug_addr_disp;
	int32_t file_disp;
	uint16_t line;
	uint16_t flags;
};

struct exception_table_entry {
	int insn, fixup, handler;
};

struct warn_args;
struct host_atomic {
	int counter;
};

enum bug_trap_type { BUG_TRAP_TYPE_NONE = 0, BUG_TRAP_TYPE_WARN = 1, BUG_TRAP_TYPE_BUG = 2 };

constexpr unsigned TAINT_PROPRIETARY_MODULE = 0;
constexpr unsigned TAINT_DIE = 7;
constexpr unsigned TAINT_WARN = 9;
constexpr unsigned TAINT_FIRMWARE_WORKAROUND = 11;
constexpr int LOCKDEP_STILL_OK = 0;
constexpr int LOCKDEP_NOW_UNRELIABLE = 1;

extern "C" {
/* kernel/panic.cpp */
extern int panic_timeout, panic_on_oops, panic_on_warn, pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern int (*panic_blink)(int state);
extern struct host_atomic panic_cpu;
extern unsigned long tainted_mask;
extern unsigned long oops_id;
extern int pause_on_oops_flag;
extern int oops_in_progress;

[[noreturn]] void varno_panic(const char *fmt, ...);
void nmi_panic(struct pt_regs *regs, const char *msg);
[[noreturn]] void __stack_chk_fail(void);
void add_taint(unsigned int flag, int lockdep_ok);
int test_taint(unsigned int flag);
unsigned long get_taint(void);
const char *print_tainted(void);
void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args);
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...);
void warn_slowpath_fmt_taint(const char *file, int line, unsigned int taint, const char *fmt, ...);
void warn_slowpath_null(const char *file, int line);
bool oops_may_print(void);
void oops_enter(void);
void oops_exit(void);
void print_oops_end_marker(void);
int init_oops_id(void);
int oops_setup(char *s);

/* lib/bug.cpp */
struct bug_entry *find_bug(unsigned long bugaddr);
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);

/* lib/extable.cpp */
extern uint32_t main_extable_sort_needed;
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value);
void sort_main_extable(void);
const struct exception_table_entry *search_exception_tables(unsigned long addr);

/* fixtures.cpp */
extern const char *site_file;
extern int site_line;
int site_warn_on(int cond);
int site_warn_on_once(int cond);
void site_bug_on(int cond);
int site_warn(int cond, int value);
int site_warn_once(int cond);
int site_warn_taint(int cond);
extern const char fx_warn9_insn[], fx_warn11_insn[], fx_bug_insn[], fx_nofile_insn[],
	fx_norecord_insn[], fx_not_ud2[];
extern const char fx_ex_insn[], fx_ex_fixup[], fx_ex_handler[];
}

/* Addresses of an exception-table entry's three targets. */
inline unsigned long ex_insn(const exception_table_entry *e)
{
	return (unsigned long)&e->insn + e->insn;
}
inline unsigned long ex_fixup(const exception_table_entry *e)
{
	return (unsigned long)&e->fixup + e->fixup;
}
inline unsigned long ex_handler(const exception_table_entry *e)
{
	return (unsigned long)&e->handler + e->handler;
}

/* Every global of the code under test and every fake back to its boot value. */
inline void reset_kernel_state()
{
	fake_reset();
	tainted_mask = 0;
	panic_timeout = 0;
	panic_on_oops = 0;
	panic_on_warn = 0;
	pause_on_oops = 0;
	crash_kexec_post_notifiers = false;
	panic_blink = nullptr;
	panic_cpu.counter = -1;
	oops_id = 0;
	pause_on_oops_flag = 0;
	fake_on_panic_notifier = nullptr;
}

extern "C" int fake_notifier_chain_run(const int *priorities, const int *results, int n,
				       int unregister, int nr_to_call, int *nr_calls, char *order,
				       int *unregister_ret);
