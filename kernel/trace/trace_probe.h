/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the kernel and user probe events share: the argument types and
 * their fetch methods, the argument parser, the argument block of a
 * record, the argument names a definition may use, the text of a recorded
 * argument, and the "kprobe_events"/"uprobe_events" command files' line
 * handling. Each kind passes its own type table: kernel or user reads of
 * the stack and of memory, and file offsets for user probes.
 */
#pragma once

#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include <varno/types.h>
#include <varno/uaccess.h>
#include "trace.h"

namespace trace_probe {

constexpr int MAX_TRACE_ARGS = 128;
constexpr int MAX_ARGSTR_LEN = 63;
constexpr int MAX_EVENT_NAME_LEN = 64;
constexpr int MAX_STACK_WORDS = 2048;
/* Strings: a location word (length << 16 | offset) in the fixed block, the bytes after it. */
constexpr int MAX_STRING_SIZE = 4096;

/* (saved registers, the method's parameter, where the value goes) */
typedef void (*fetch_func_t)(struct pt_regs *, void *, void *);
/* (text, argument name, the stored value, the record) → 0 once the text has overflowed */
typedef int (*print_type_func_t)(struct trace_seq *, const char *, void *, void *);

enum fetch_method {
	FETCH_MTD_reg,
	FETCH_MTD_stack,
	FETCH_MTD_retval,
	FETCH_MTD_comm,
	FETCH_MTD_memory,
	FETCH_MTD_symbol,
	FETCH_MTD_deref,
	FETCH_MTD_bitfield,
	FETCH_MTD_file_offset,
	FETCH_MTD_END,
};

struct fetch_param {
	fetch_func_t fn;
	void *data;
};

inline void call_fetch(const struct fetch_param *fprm, struct pt_regs *regs, void *dest)
{
	fprm->fn(regs, fprm->data, dest);
}

struct fetch_type {
	const char *name;
	size_t size;
	int is_signed;
	print_type_func_t print;
	const char *fmt;     /* in the event's print format */
	const char *fmttype; /* in the event's field list */
	fetch_func_t fetch[FETCH_MTD_END];
};

/* The value at an address computed by orig plus offset, read with the outer type's memory method. */
struct deref_fetch_param {
	struct fetch_param orig;
	long offset;
	fetch_func_t fetch;
	fetch_func_t fetch_size;
};

/*
 * A bit field of the container value orig fetches ("bWIDTH@OFFSET/CONTAINER"):
 * shifted left by hi_shift within the container, then right by low_shift.
 */
struct bitfield_fetch_param {
	struct fetch_param orig;
	unsigned char hi_shift;
	unsigned char low_shift;
};

/* A symbol argument's name and offset, and the address they resolved to (0: unknown). */
struct symbol_cache {
	char *symbol;
	long offset;
	unsigned long addr;
};

struct probe_arg {
	struct fetch_param fetch;
	struct fetch_param fetch_size; /* strings: their length */
	unsigned int offset;           /* in the argument block */
	char *name;
	char *comm; /* the argument as written */
	const struct fetch_type *type;
};

inline constexpr char DEFAULT_FETCH_TYPE[] = "x64";

#define DECLARE_FETCH_WIDTHS(method)                                    \
	void fetch_##method##_u8(struct pt_regs *, void *, void *);     \
	void fetch_##method##_u16(struct pt_regs *, void *, void *);    \
	void fetch_##method##_u32(struct pt_regs *, void *, void *);    \
	void fetch_##method##_u64(struct pt_regs *, void *, void *);
DECLARE_FETCH_WIDTHS(reg)
DECLARE_FETCH_WIDTHS(retval)
DECLARE_FETCH_WIDTHS(symbol)
DECLARE_FETCH_WIDTHS(deref)
DECLARE_FETCH_WIDTHS(bitfield)
#undef DECLARE_FETCH_WIDTHS
void fetch_comm_string(struct pt_regs *, void *, void *);
void fetch_comm_string_size(struct pt_regs *, void *, void *);
void fetch_symbol_string(struct pt_regs *, void *, void *);
void fetch_symbol_string_size(struct pt_regs *, void *, void *);
void fetch_deref_string(struct pt_regs *, void *, void *);
void fetch_deref_string_size(struct pt_regs *, void *, void *);
/* $stack: the probed context's stack pointer. */
void fetch_kernel_stack_address(struct pt_regs *, void *, void *);
void fetch_user_stack_address(struct pt_regs *, void *, void *);

int print_type_u8(struct trace_seq *, const char *, void *, void *);
int print_type_u16(struct trace_seq *, const char *, void *, void *);
int print_type_u32(struct trace_seq *, const char *, void *, void *);
int print_type_u64(struct trace_seq *, const char *, void *, void *);
int print_type_s8(struct trace_seq *, const char *, void *, void *);
int print_type_s16(struct trace_seq *, const char *, void *, void *);
int print_type_s32(struct trace_seq *, const char *, void *, void *);
int print_type_s64(struct trace_seq *, const char *, void *, void *);
int print_type_x8(struct trace_seq *, const char *, void *, void *);
int print_type_x16(struct trace_seq *, const char *, void *, void *);
int print_type_x32(struct trace_seq *, const char *, void *, void *);
int print_type_x64(struct trace_seq *, const char *, void *, void *);
int print_type_string(struct trace_seq *, const char *, void *, void *);

/*
 * One numeric row of a type table: the methods every table shares, with
 * the table's own stack and memory reads.
 */
#define ASSIGN_FETCH_TYPE(ptype, ftype, fmttype, sign, pfmt, stack_fn, memory_fn, file_offset_fn)                  \
	{ #ptype, sizeof(ftype), sign, trace_probe::print_type_##ptype, pfmt, fmttype,                              \
	  { trace_probe::fetch_reg_##ftype, stack_fn, trace_probe::fetch_retval_##ftype, nullptr, memory_fn,          \
	    trace_probe::fetch_symbol_##ftype, trace_probe::fetch_deref_##ftype, trace_probe::fetch_bitfield_##ftype, \
	    file_offset_fn } }

/* The type named type (the default one for null) in table; null when there is none. */
const struct fetch_type *find_fetch_type(const char *type, const struct fetch_type *ftbl);

unsigned long update_symbol_cache(struct symbol_cache *sc);
void free_symbol_cache(struct symbol_cache *sc);
struct symbol_cache *alloc_symbol_cache(const char *sym, long offset);
void update_deref_fetch_param(struct deref_fetch_param *data);
void free_deref_fetch_param(struct deref_fetch_param *data);

int traceprobe_split_symbol_offset(char *symbol, long *offset);
int traceprobe_parse_probe_arg(char *arg, unsigned *size, struct probe_arg *parg, bool is_return, bool is_kprobe,
			       const struct fetch_type *ftbl);
/*
 * The first word of a definition: 'p' (entry), 'r' (return) or '-'
 * (delete), then an optional ":[GROUP/]EVENT". Without a group the
 * group is default_group; without ":EVENT" the event is null. 0 or -EINVAL.
 */
struct probe_head {
	bool is_delete;
	bool is_return;
	char *event;
	char *group;
};
int traceprobe_parse_head(char *word, const char *default_group, struct probe_head *head);
/*
 * The argument words "[NAME=]FETCHARG[:TYPE]" into args (room for argc),
 * counting each one begun in *nr_args so that freeing the probe frees it;
 * a word without NAME is named "arg<i+1>". The first failure ends it.
 */
int traceprobe_parse_probe_args(struct probe_arg *args, int *nr_args, unsigned *size, int argc, char **argv,
				bool is_return, bool is_kprobe, const struct fetch_type *ftbl);
void traceprobe_update_arg(struct probe_arg *arg);
void traceprobe_free_probe_arg(struct probe_arg *arg);

/* The bytes the string arguments of this hit need after the fixed block. */
int __get_data_size(const struct probe_arg *args, int nr_args, struct pt_regs *regs);
/*
 * The arguments into data (the record's bytes after its head of ent_size):
 * values at their offsets, strings after the fixed block of size bytes
 * within maxlen bytes, each with a location word relative to the record.
 */
void store_trace_args(int ent_size, const struct probe_arg *args, int nr_args, unsigned size,
		      struct pt_regs *regs, u8 *data, int maxlen);

inline bool is_string_type(const struct fetch_type *t) { return t->print == print_type_string; }

inline constexpr const char *reserved_field_names[] = {
	"common_type", "common_flags", "common_preempt_count", "common_pid", "common_tgid",
	"__probe_ip",  "__probe_ret_ip", "__probe_func",
};

/* Letters, digits and '_', not starting with a digit. */
inline bool is_good_name(const char *name)
{
	if (!isalpha(*name) && *name != '_')
		return false;
	while (*++name != '\0')
		if (!isalpha(*name) && !isdigit(*name) && *name != '_')
			return false;
	return true;
}

/* 1 when name is reserved or taken by one of the first narg arguments. */
template <typename Arg> int traceprobe_conflict_field_name(const char *name, const Arg *args, int narg)
{
	for (const char *r : reserved_field_names)
		if (!strcmp(r, name))
			return 1;
	for (int i = 0; i < narg; i++)
		if (!strcmp(args[i].name, name))
			return 1;
	return 0;
}

/* The arguments of a record as " name=value" each, by their types' print functions. */
inline void print_args(struct trace_seq *s, const struct probe_arg *args, int nr_args, const u8 *data, const u8 *rec)
{
	for (int i = 0; i < nr_args; i++)
		if (!args[i].type->print(s, args[i].name, const_cast<u8 *>(data) + args[i].offset, const_cast<u8 *>(rec)))
			return;
}

/*
 * The event's print format: "\"<head> a=<fmt>...\"<head args>, REC->a...",
 * measured first (buf NULL), then written. The probe has `is_return`,
 * `nr_args`, `args` and `call`.
 */
template <typename Probe>
int probe_print_fmt(const Probe *p, const char *head, const char *head_args, char *buf, int len)
{
	int pos = 0;

#define LEN_OR_ZERO (len ? len - pos : 0)
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"%s", head);
	for (int i = 0; i < p->nr_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, " %s=%s", p->args[i].name, p->args[i].type->fmt);
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"%s", head_args);
	for (int i = 0; i < p->nr_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, is_string_type(p->args[i].type) ? ", __get_str(%s)" : ", REC->%s",
				p->args[i].name);
#undef LEN_OR_ZERO
	return pos;
}

template <typename Probe> int probe_set_print_fmt(Probe *p, const char *head, const char *head_args)
{
	int len = probe_print_fmt(p, head, head_args, nullptr, 0);
	char *fmt = static_cast<char *>(kmalloc((size_t)len + 1, GFP_KERNEL));

	if (!fmt)
		return -ENOMEM;
	probe_print_fmt(p, head, head_args, fmt, len + 1);
	p->call.print_fmt = fmt;
	return 0;
}

/*
 * The record's fields: the entry event's probe address, or a return
 * event's function and return address, then the arguments after a head of
 * head_size bytes. The probe has `fields` and `nr_fields` besides the above.
 */
template <typename Probe> int probe_build_fields(Probe *p, unsigned head_size)
{
	int nhead = p->is_return ? 2 : 1;

	p->fields = static_cast<struct ftrace_event_field *>(
		kcalloc((size_t)(p->nr_args + nhead), sizeof(struct ftrace_event_field), GFP_KERNEL));
	if (!p->fields)
		return -ENOMEM;
	if (p->is_return) {
		p->fields[0] = { "unsigned long", "__probe_func", 16, 8, 0, FILTER_OTHER };
		p->fields[1] = { "unsigned long", "__probe_ret_ip", 24, 8, 0, FILTER_OTHER };
	} else {
		p->fields[0] = { "unsigned long", "__probe_ip", 16, 8, 0, FILTER_OTHER };
	}
	for (int i = 0; i < p->nr_args; i++) {
		const auto *a = &p->args[i];

		p->fields[i + nhead] = { a->type->fmttype, a->name, (int)(head_size + a->offset), (int)a->type->size,
					 a->type->is_signed, FILTER_OTHER };
	}
	p->nr_fields = p->nr_args + nhead;
	return 0;
}

/* The class's field definition: the fields of the probe's table. */
template <typename Probe> int probe_event_define_fields(struct trace_event_call *call)
{
	Probe *p = static_cast<Probe *>(call->data);

	return trace_event_define_field_table(call, p->fields, p->nr_fields);
}

/* Each probe event is a class of its own: its group is the system, its fields its own. */
template <typename Probe>
void probe_init_class(Probe *p, int (*reg)(struct trace_event_call *, enum trace_reg, void *),
		      int (*define_fields)(struct trace_event_call *))
{
	p->class_.system = p->group;
	p->class_.probe = nullptr;
	p->class_.perf_probe = nullptr;
	p->class_.reg = reg;
	p->class_.define_fields = define_fields;
	p->class_.get_fields = nullptr;
	INIT_LIST_HEAD(&p->class_.fields);
	p->class_.raw_init = trace_event_raw_init;
	p->call.class_ = &p->class_;
	p->call.data = p;
}

/* Words of a line: split at white space, at most max of them. */
inline int split_words(char *line, char **argv, int max)
{
	int argc = 0;

	while (*line) {
		line = skip_spaces(line);
		if (!*line)
			break;
		/* Words past the most a definition takes are ignored. */
		if (argc == max)
			break;
		argv[argc++] = line;
		while (*line && !isspace(*line))
			line++;
		if (*line)
			*line++ = '\0';
	}
	return argc;
}

/* One definition line, split into words and handed to `create` under `lock`; an empty line does nothing. */
template <typename Create> int run_command(char *line, struct mutex *lock, Create create)
{
	constexpr int MAX_WORDS = MAX_TRACE_ARGS + 2;
	char **argv = static_cast<char **>(kmalloc_array(MAX_WORDS, sizeof(char *), GFP_KERNEL));

	if (!argv)
		return -ENOMEM;
	int argc = split_words(line, argv, MAX_WORDS);
	int ret = argc;
	if (argc > 0) {
		MutexGuard guard(*lock);
		ret = create(argc, argv);
	} else if (argc == 0) {
		ret = 0;
	}
	kfree(argv);
	return ret;
}

/*
 * A write to a command file: line by line (at most 4095 bytes each), a '#'
 * starting a comment; the first line that fails ends the write with its error.
 */
template <typename Command>
ssize_t traceprobe_probes_write(const char __user *buffer, size_t count, loff_t *ppos, Command command)
{
	constexpr size_t WRITE_BUFSIZE = 4096;
	char *kbuf = static_cast<char *>(kmalloc(WRITE_BUFSIZE, GFP_KERNEL));
	size_t done = 0;
	int ret = 0;

	if (!kbuf)
		return -ENOMEM;
	while (done < count) {
		size_t size = count - done;

		if (size >= WRITE_BUFSIZE)
			size = WRITE_BUFSIZE - 1;
		if (copy_from_user(kbuf, buffer + done, size)) {
			ret = -EFAULT;
			break;
		}
		kbuf[size] = '\0';
		char *nl = strchr(kbuf, '\n');
		if (nl) {
			*nl = '\0';
			size = (size_t)(nl - kbuf) + 1;
		} else if (done + size < count) {
			pr_warn("Line length is too long: Should be less than %d\n", (int)WRITE_BUFSIZE);
			ret = -EINVAL;
			break;
		}
		done += size;
		char *comment = strchr(kbuf, '#');
		if (comment)
			*comment = '\0';
		ret = command(kbuf);
		if (ret)
			break;
	}
	kfree(kbuf);
	if (ret)
		return ret;
	*ppos += (loff_t)done;
	return (ssize_t)done;
}

/*
 * A truncating open's deletion: every probe on list (linked by its `list`)
 * under lock, or none (-EBUSY) while busy says one is in use; a failed
 * delete stops it with its error.
 */
template <typename Probe, typename Busy, typename Unregister, typename Free>
int release_all_probes(struct list_head *list, struct mutex *lock, Busy busy, Unregister unregister_probe,
		       Free free_probe)
{
	Probe *p;

	MutexGuard guard(*lock);
	list_for_each_entry(p, list, list)
		if (busy(p))
			return -EBUSY;
	while (!list_empty(list)) {
		p = list_entry(list->next, Probe, list);
		int ret = unregister_probe(p);
		if (ret)
			return ret;
		free_probe(p);
	}
	return 0;
}

/* Opening a command file: a write with truncation deletes every probe first (release_all). */
template <typename Release>
int probe_events_open(struct file *file, const struct seq_operations *ops, Release release_all)
{
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		int ret = release_all();

		if (ret < 0)
			return ret;
	}
	return seq_open(file, ops);
}

} // namespace trace_probe
