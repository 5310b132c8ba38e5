/*
 * Assertions and warnings.
 *
 * BUG() and the unformatted warnings compile to a single ud2 at the site plus
 * a 12-byte record in the "__bug_table" section; the invalid-opcode trap looks
 * the trapping address up in that table (report_bug) to recover the source
 * file, line and kind. Keeping the record out of line keeps the check itself
 * down to a compare, a branch and two bytes of code.
 *
 * Formatted warnings (WARN, WARN_ONCE, WARN_TAINT) call the warning slow path
 * instead: their message has to be printed between the report's "WARNING"
 * line and the stack dump, which a bare trap cannot carry.
 */
#pragma once
#include <varno/types.h>
#include <varno/kernel.h>

struct pt_regs;

/* bug_entry.flags */
#define BUGFLAG_WARNING      (1 << 0)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug)   ((bug)->flags >> 8)

/*
 * One record per site. Both addresses are stored relative to the record, so
 * the table needs no relocation and is half the size of absolute pointers.
 */
struct bug_entry {
	s32 bug_addr_disp; /* trapping instruction - this record */
	s32 file_disp;     /* NUL-terminated source path - this record; 0: none */
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12);
static_assert(__builtin_offsetof(struct bug_entry, file_disp) == 4);
static_assert(__builtin_offsetof(struct bug_entry, line) == 8);
static_assert(__builtin_offsetof(struct bug_entry, flags) == 10);

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)bug + bug->bug_addr_disp;
}

static inline const char *bug_file(const struct bug_entry *bug)
{
	return bug->file_disp ? (const char *)bug + bug->file_disp : nullptr;
}

/* The message and its arguments of a formatted warning. */
struct warn_args {
	const char *fmt;
	va_list args;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct bug_entry __start___bug_table[], __stop___bug_table[];

/* 1 when the two bytes at addr are the ud2 the assertions plant. */
int is_valid_bugaddr(unsigned long addr);
struct bug_entry *find_bug(unsigned long bugaddr);
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);

struct module;
struct elf64_hdr;
struct elf64_shdr;
/* A loaded module's records join the search when it is formed and leave when it goes (Elf_Ehdr, Elf_Shdr). */
void module_bug_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);

void __warn(const char *file, int line, void *caller, unsigned int taint,
	    struct pt_regs *regs, struct warn_args *args);
__printf(3, 4) __cold void warn_slowpath_fmt(const char *file, const int line,
					       const char *fmt, ...);
__printf(4, 5) __cold void warn_slowpath_fmt_taint(const char *file, const int line,
						     unsigned int taint, const char *fmt, ...);
__cold void warn_slowpath_null(const char *file, const int line);

#ifdef __cplusplus
}
#endif

/*
 * Plant the trapping instruction and its record. The file name goes into a
 * mergeable string section, so every site of one file shares one copy; it is
 * pasted into the assembly as text, which keeps the record free of absolute
 * addresses (the build strips the source-tree prefix from __FILE__).
 */
#define _BUG_FLAGS(ins, flags)                                                 \
	asm volatile("1:\t" ins "\n"                                           \
		     ".pushsection __bug_table,\"a\"\n"                        \
		     "\t.balign 4\n"                                           \
		     "2:\t.long 1b - 2b\n"                                     \
		     "\t.long 3f - 2b\n"                                       \
		     "\t.word %c0\n"                                           \
		     "\t.word %c1\n"                                           \
		     ".popsection\n"                                           \
		     ".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n"       \
		     "3:\t.asciz \"" __FILE__ "\"\n"                           \
		     ".popsection"                                             \
		     : : "i"(__LINE__), "i"(flags))

#define BUG()                                                                  \
	do {                                                                   \
		_BUG_FLAGS("ud2", 0);                                          \
		__builtin_unreachable();                                       \
	} while (0)

#define BUG_ON(condition)                                                      \
	do {                                                                   \
		if (unlikely(condition))                                       \
			BUG();                                                 \
	} while (0)

#define __WARN_FLAGS(flags) _BUG_FLAGS("ud2", BUGFLAG_WARNING | (flags))
#define __WARN_TAINT(taint) __WARN_FLAGS(BUGFLAG_TAINT(taint))
#define __WARN()            __WARN_TAINT(TAINT_WARN)

#define __WARN_printf(...) warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__)
#define __WARN_printf_taint(taint, ...)                                        \
	warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, __VA_ARGS__)

/* Each form yields the condition, so it can sit inside an if (). */
#define WARN_ON(condition) ({                                                  \
	int __ret_warn_on = !!(condition);                                     \
	if (unlikely(__ret_warn_on))                                           \
		__WARN();                                                      \
	unlikely(__ret_warn_on);                                               \
})

#define WARN(condition, ...) ({                                                \
	int __ret_warn_on = !!(condition);                                     \
	if (unlikely(__ret_warn_on))                                           \
		__WARN_printf(__VA_ARGS__);                                    \
	unlikely(__ret_warn_on);                                               \
})

#define WARN_TAINT(condition, taint, ...) ({                                   \
	int __ret_warn_on = !!(condition);                                     \
	if (unlikely(__ret_warn_on))                                           \
		__WARN_printf_taint(taint, __VA_ARGS__);                       \
	unlikely(__ret_warn_on);                                               \
})

/* The once-forms keep one flag per site; a race may let two reports out. */
#define WARN_ON_ONCE(condition) ({                                             \
	static bool __warned;                                                  \
	int __ret_warn_once = !!(condition);                                   \
	if (unlikely(__ret_warn_once && !__warned)) {                          \
		__warned = true;                                               \
		__WARN();                                                      \
	}                                                                      \
	unlikely(__ret_warn_once);                                             \
})

#define WARN_ONCE(condition, ...) ({                                           \
	static bool __warned;                                                  \
	int __ret_warn_once = !!(condition);                                   \
	if (unlikely(__ret_warn_once && !__warned)) {                          \
		__warned = true;                                               \
		__WARN_printf(__VA_ARGS__);                                    \
	}                                                                      \
	unlikely(__ret_warn_once);                                             \
})
