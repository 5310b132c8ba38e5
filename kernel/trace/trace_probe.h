/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the kernel and user probe events share: the argument types, the
 * argument names a definition may use, the text of a recorded argument,
 * and the "kprobe_events"/"uprobe_events" command files' line handling.
 * Each kind keeps its own fetch methods (kernel or user memory, symbols or
 * file offsets); an argument is any structure with `name`, `comm`, `type`,
 * `offset` and `bitfield` members.
 */
#pragma once

#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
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

struct fetch_type {
	const char *name;
	unsigned size;
	int is_signed;
	const char *fmt;     /* in the event's print format */
	const char *fmttype; /* in the event's field list */
	char conv;           /* in the trace: 'u' unsigned, 'd' signed, 'x' hexadecimal */
};

/* Strings: a location word (length << 16 | offset) in the fixed block, the bytes after it. */
constexpr int MAX_STRING_SIZE = 4096;

inline constexpr struct fetch_type probe_fetch_types[] = {
	{ "string", 4, 1, "\\\"%s\\\"", "__data_loc char[]", 's' },
	{ "string_size", 4, 0, "%u", "u32", 'u' },
	{ "u8", 1, 0, "%u", "u8", 'u' },     { "u16", 2, 0, "%u", "u16", 'u' },   { "u32", 4, 0, "%u", "u32", 'u' },
	{ "u64", 8, 0, "%Lu", "u64", 'u' },  { "s8", 1, 1, "%d", "s8", 'd' },     { "s16", 2, 1, "%d", "s16", 'd' },
	{ "s32", 4, 1, "%d", "s32", 'd' },   { "s64", 8, 1, "%Ld", "s64", 'd' },  { "x8", 1, 0, "0x%x", "u8", 'x' },
	{ "x16", 2, 0, "0x%x", "u16", 'x' }, { "x32", 4, 0, "0x%x", "u32", 'x' }, { "x64", 8, 0, "0x%Lx", "u64", 'x' },
};
inline constexpr char DEFAULT_FETCH_TYPE[] = "x64";

inline const struct fetch_type *find_fetch_type(const char *type)
{
	if (!type)
		type = DEFAULT_FETCH_TYPE;
	for (const auto &t : probe_fetch_types)
		if (!strcmp(t.name, type))
			return &t;
	return nullptr;
}

/*
 * A bit field of the fetched container value ("bWIDTH@OFFSET/CONTAINER"):
 * shifted left by hi_shift within the container, then right by low_shift.
 */
struct bitfield_fetch_param {
	bool on;
	u8 hi_shift;
	u8 low_shift;
};

/* The container type of a bit-field type text: u8, u16, u32 or u64; null for another width. */
inline const struct fetch_type *find_bitfield_type(const char *type)
{
	const char *slash = strchr(type, '/');
	unsigned long bits;

	if (!slash || kstrtoul(slash + 1, 0, &bits))
		return nullptr;
	switch (bits) {
	case 8: return find_fetch_type("u8");
	case 16: return find_fetch_type("u16");
	case 32: return find_fetch_type("u32");
	case 64: return find_fetch_type("u64");
	default: return nullptr;
	}
}

/* WIDTH (non-zero), "@", OFFSET, "/" of a bit-field type: the shifts within a container of container_bits. */
inline int parse_bitfield_fetch(const char *type, unsigned container_bits, struct bitfield_fetch_param *bf)
{
	char *tail;
	unsigned long width = simple_strtoul(type + 1, &tail, 0);

	if (!width || *tail != '@')
		return -EINVAL;
	const char *at = tail + 1;
	unsigned long offset = simple_strtoul(at, &tail, 0);
	if (tail == at || *tail != '/')
		return -EINVAL;
	if (width + offset > container_bits)
		return -EINVAL;
	bf->on = true;
	bf->hi_shift = (u8)(container_bits - (width + offset));
	bf->low_shift = (u8)(bf->hi_shift + offset);
	return 0;
}

/* The value an argument records: its bit field when it has one. */
inline unsigned long bitfield_value(const struct bitfield_fetch_param &bf, unsigned long v, unsigned size)
{
	if (!bf.on)
		return v;
	unsigned bits = 8 * size;
	u64 mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
	u64 x = ((u64)v << bf.hi_shift) & mask;
	return (unsigned long)(x >> bf.low_shift);
}

/*
 * ARG[:TYPE] into a, placed at *size in the argument block; `parse`
 * (text, type) sets up the kind's fetch method.
 */
template <typename Arg, typename Parse> int parse_probe_arg_typed(char *arg, unsigned *size, Arg *a, Parse parse)
{
	char *type = strchr(arg, ':');

	if (strlen(arg) > MAX_ARGSTR_LEN) {
		pr_info("Argument is too long.: %s\n", arg);
		return -ENOSPC;
	}
	a->comm = kstrdup(arg, GFP_KERNEL);
	if (!a->comm) {
		pr_info("Failed to allocate memory for command '%s'.\n", arg);
		return -ENOMEM;
	}
	if (type)
		*type++ = '\0';
	/* The task name is a string unless a type says otherwise. */
	if (!type && !strcmp(arg, "$comm"))
		type = const_cast<char *>("string");
	bool bitfield = type && type[0] == 'b' && isdigit(type[1]);
	a->type = bitfield ? find_bitfield_type(type) : find_fetch_type(type);
	if (!a->type) {
		pr_info("Unsupported type: %s\n", type);
		return -EINVAL;
	}
	if (bitfield) {
		int ret = parse_bitfield_fetch(type, 8 * a->type->size, &a->bitfield);
		if (ret)
			return ret;
	}
	a->offset = *size;
	*size += a->type->size;
	return parse(arg, a->type);
}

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

/*
 * The arguments of a record as " name=value" each, in their types' bases;
 * a string from its location in the record rec.
 */
template <typename Arg>
void print_args(struct trace_seq *s, const Arg *args, int nr_args, const u8 *data, const u8 *rec = nullptr)
{
	for (int i = 0; i < nr_args; i++) {
		const Arg *a = &args[i];
		u64 v = 0;

		memcpy(&v, data + a->offset, a->type->size);
		if (a->type->conv == 's') {
			unsigned len = (unsigned)(v >> 16), off = (unsigned)(v & 0xffff);

			if (!len || !rec)
				trace_seq_printf(s, " %s=(fault)", a->name);
			else
				trace_seq_printf(s, " %s=\"%.*s\"", a->name, (int)len, reinterpret_cast<const char *>(rec + off));
		} else if (a->type->conv == 'd') {
			/* Sign-extended from its width. */
			int shift = 64 - 8 * (int)a->type->size;
			long long sv = (long long)(v << shift) >> shift;

			trace_seq_printf(s, " %s=%lld", a->name, sv);
		} else if (a->type->conv == 'x') {
			trace_seq_printf(s, " %s=0x%llx", a->name, (unsigned long long)v);
		} else {
			trace_seq_printf(s, " %s=%llu", a->name, (unsigned long long)v);
		}
		if (trace_seq_has_overflowed(s))
			return;
	}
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
		pos += snprintf(buf + pos, LEN_OR_ZERO, p->args[i].type->conv == 's' ? ", __get_str(%s)" : ", REC->%s",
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
 * head_size bytes. The probe has `fields` besides the above.
 */
template <typename Probe> int probe_define_fields(Probe *p, unsigned head_size)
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
	p->call.fields = p->fields;
	p->call.nr_fields = p->nr_args + nhead;
	return 0;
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

} // namespace trace_probe
