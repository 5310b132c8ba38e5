/*
 * The argument machinery kernel and user probe events share: the print
 * functions of the argument types, the fetch methods that do not depend on
 * whose memory is read (registers, the return value, the task name,
 * symbols, dereferences, bit fields), the parser of an argument's text into
 * a chain of fetch methods taken from the caller's type table, and the
 * assembly of the argument block of a record with its strings.
 */
#include "trace.h"
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace_probe.h"

namespace trace_probe {

/* --- printing --- */

#define DEFINE_BASIC_PRINT_TYPE_FUNC(tname, type, fmt)                          \
	int print_type_##tname(struct trace_seq *s, const char *name, void *data, void *) \
	{                                                                            \
		trace_seq_printf(s, " %s=" fmt, name, *static_cast<type *>(data));   \
		return !trace_seq_has_overflowed(s);                                  \
	}

DEFINE_BASIC_PRINT_TYPE_FUNC(u8, u8, "%u")
DEFINE_BASIC_PRINT_TYPE_FUNC(u16, u16, "%u")
DEFINE_BASIC_PRINT_TYPE_FUNC(u32, u32, "%u")
DEFINE_BASIC_PRINT_TYPE_FUNC(u64, u64, "%lu")
DEFINE_BASIC_PRINT_TYPE_FUNC(s8, s8, "%d")
DEFINE_BASIC_PRINT_TYPE_FUNC(s16, s16, "%d")
DEFINE_BASIC_PRINT_TYPE_FUNC(s32, s32, "%d")
DEFINE_BASIC_PRINT_TYPE_FUNC(s64, s64, "%ld")
DEFINE_BASIC_PRINT_TYPE_FUNC(x8, u8, "0x%x")
DEFINE_BASIC_PRINT_TYPE_FUNC(x16, u16, "0x%x")
DEFINE_BASIC_PRINT_TYPE_FUNC(x32, u32, "0x%x")
DEFINE_BASIC_PRINT_TYPE_FUNC(x64, u64, "0x%lx")
#undef DEFINE_BASIC_PRINT_TYPE_FUNC

/* The string at the record-relative location word data points at, bounded by the length it gives. */
int print_type_string(struct trace_seq *s, const char *name, void *data, void *ent)
{
	u32 loc = *static_cast<u32 *>(data);
	int len = (int)(loc >> 16);

	if (!len)
		trace_seq_printf(s, " %s=(fault)", name);
	else
		trace_seq_printf(s, " %s=\"%.*s\"", name, len, static_cast<const char *>(ent) + (loc & 0xffff));
	return !trace_seq_has_overflowed(s);
}

/* --- fetching --- */

namespace {

/* The location word a string fetch gets: room (high half) and where, relative to the word itself. */
inline char *rloc_dest(u32 *loc) { return reinterpret_cast<char *>(loc) + (*loc & 0xffff); }
inline int rloc_room(u32 loc) { return (int)(loc >> 16); }
inline u32 rloc_with_len(u32 loc, u32 len) { return (len << 16) | (loc & 0xffff); }

void read_kernel(unsigned long addr, void *dest, size_t size)
{
	if (!addr || probe_kernel_read(dest, reinterpret_cast<const void *>(addr), size))
		memset(dest, 0, size);
}

/* A kernel string into the room of the location word: the bytes with the terminator, 0 after a fault. */
void read_kernel_string(unsigned long addr, u32 *loc)
{
	int room = rloc_room(*loc);
	char *dst = rloc_dest(loc);
	long ret;

	if (!room)
		return;
	ret = addr ? strncpy_from_unsafe(dst, reinterpret_cast<const void *>(addr), room) : -EFAULT;
	if (ret < 0) {
		dst[0] = '\0';
		*loc = rloc_with_len(*loc, 0);
	} else {
		*loc = rloc_with_len(*loc, (u32)ret);
	}
}

/* A kernel string's bytes with its terminator, at most MAX_STRING_SIZE; 0 after a fault. */
u32 kernel_string_size(unsigned long addr)
{
	if (!addr)
		return 0;
	for (u32 n = 0; n < (u32)MAX_STRING_SIZE; n++) {
		char c;

		if (probe_kernel_read(&c, reinterpret_cast<const void *>(addr + n), 1))
			return 0;
		if (!c)
			return n + 1;
	}
	return MAX_STRING_SIZE;
}

unsigned long reg_value(struct pt_regs *regs, void *offset)
{
	unsigned long off = (unsigned long)offset;

	if (off > sizeof(struct pt_regs) - sizeof(unsigned long))
		return 0;
	return *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(regs) + off);
}

/* The address a dereference reads at: the inner value plus the offset, 0 for a null inner value. */
unsigned long deref_address(struct pt_regs *regs, struct deref_fetch_param *dprm)
{
	unsigned long addr = 0;

	call_fetch(&dprm->orig, regs, &addr);
	return addr ? addr + (unsigned long)dprm->offset : 0;
}

} // namespace

#define DEFINE_FETCH_WIDTH(type)                                                               \
	void fetch_reg_##type(struct pt_regs *regs, void *offset, void *dest)                  \
	{                                                                                      \
		*static_cast<type *>(dest) = (type)reg_value(regs, offset);                    \
	}                                                                                      \
	void fetch_retval_##type(struct pt_regs *regs, void *, void *dest)                     \
	{                                                                                      \
		*static_cast<type *>(dest) = (type)regs->ax;                    \
	}                                                                                      \
	void fetch_symbol_##type(struct pt_regs *, void *data, void *dest)                     \
	{                                                                                      \
		read_kernel(static_cast<struct symbol_cache *>(data)->addr, dest, sizeof(type)); \
	}                                                                                      \
	void fetch_deref_##type(struct pt_regs *regs, void *data, void *dest)                  \
	{                                                                                      \
		auto *dprm = static_cast<struct deref_fetch_param *>(data);                    \
		unsigned long addr = deref_address(regs, dprm);                                \
		if (addr)                                                                      \
			dprm->fetch(regs, reinterpret_cast<void *>(addr), dest);               \
		else                                                                           \
			*static_cast<type *>(dest) = 0;                                        \
	}                                                                                      \
	void fetch_bitfield_##type(struct pt_regs *regs, void *data, void *dest)               \
	{                                                                                      \
		auto *bprm = static_cast<struct bitfield_fetch_param *>(data);                 \
		type buf = 0;                                                                  \
		call_fetch(&bprm->orig, regs, &buf);                                           \
		buf = (type)(buf << bprm->hi_shift);                                           \
		buf = (type)(buf >> bprm->low_shift);                                          \
		*static_cast<type *>(dest) = buf;                                              \
	}

DEFINE_FETCH_WIDTH(u8)
DEFINE_FETCH_WIDTH(u16)
DEFINE_FETCH_WIDTH(u32)
DEFINE_FETCH_WIDTH(u64)
#undef DEFINE_FETCH_WIDTH

void fetch_kernel_stack_address(struct pt_regs *regs, void *, void *dest)
{
	*static_cast<unsigned long *>(dest) = regs->sp;
}

void fetch_user_stack_address(struct pt_regs *regs, void *, void *dest)
{
	*static_cast<unsigned long *>(dest) = regs->sp;
}

/* The task name, cut to the room; its length without the terminator. */
void fetch_comm_string(struct pt_regs *, void *, void *dest)
{
	u32 *loc = static_cast<u32 *>(dest);
	int room = rloc_room(*loc);

	if (!room)
		return;
	size_t len = strlcpy(rloc_dest(loc), current->comm, (size_t)room);
	if (len > (size_t)room - 1)
		len = (size_t)room - 1;
	*loc = rloc_with_len(*loc, (u32)len);
}

void fetch_comm_string_size(struct pt_regs *, void *, void *dest)
{
	*static_cast<u32 *>(dest) = (u32)strlen(current->comm) + 1;
}

void fetch_symbol_string(struct pt_regs *, void *data, void *dest)
{
	unsigned long addr = static_cast<struct symbol_cache *>(data)->addr;

	if (!addr) {
		*static_cast<u32 *>(dest) = 0;
		return;
	}
	read_kernel_string(addr, static_cast<u32 *>(dest));
}

void fetch_symbol_string_size(struct pt_regs *, void *data, void *dest)
{
	*static_cast<u32 *>(dest) = kernel_string_size(static_cast<struct symbol_cache *>(data)->addr);
}

void fetch_deref_string(struct pt_regs *regs, void *data, void *dest)
{
	auto *dprm = static_cast<struct deref_fetch_param *>(data);
	unsigned long addr = deref_address(regs, dprm);

	if (addr) {
		dprm->fetch(regs, reinterpret_cast<void *>(addr), dest);
	} else {
		u32 *loc = static_cast<u32 *>(dest);

		if (rloc_room(*loc))
			*rloc_dest(loc) = '\0';
		*loc = rloc_with_len(*loc, 0);
	}
}

void fetch_deref_string_size(struct pt_regs *regs, void *data, void *dest)
{
	auto *dprm = static_cast<struct deref_fetch_param *>(data);
	unsigned long addr = deref_address(regs, dprm);

	if (addr && dprm->fetch_size)
		dprm->fetch_size(regs, reinterpret_cast<void *>(addr), dest);
	else
		*static_cast<u32 *>(dest) = 0;
}

/* --- symbols and parameter records --- */

unsigned long update_symbol_cache(struct symbol_cache *sc)
{
	unsigned long a = kallsyms_lookup_name(sc->symbol);

	sc->addr = a ? a + (unsigned long)sc->offset : 0;
	return sc->addr;
}

void free_symbol_cache(struct symbol_cache *sc)
{
	if (!sc)
		return;
	kfree(sc->symbol);
	kfree(sc);
}

struct symbol_cache *alloc_symbol_cache(const char *sym, long offset)
{
	if (!sym || !*sym)
		return nullptr;
	auto *sc = static_cast<struct symbol_cache *>(kzalloc(sizeof(struct symbol_cache), GFP_KERNEL));
	if (!sc)
		return nullptr;
	sc->symbol = kstrdup(sym, GFP_KERNEL);
	if (!sc->symbol) {
		kfree(sc);
		return nullptr;
	}
	sc->offset = offset;
	update_symbol_cache(sc);
	return sc;
}

namespace {

#define FETCH_FUNCS_OF(method)                                                                  \
	fetch_##method##_u8, fetch_##method##_u16, fetch_##method##_u32, fetch_##method##_u64, \
		fetch_##method##_string, fetch_##method##_string_size
#define fetch_bitfield_string nullptr
#define fetch_bitfield_string_size nullptr
constexpr fetch_func_t deref_funcs[] = { FETCH_FUNCS_OF(deref) };
constexpr fetch_func_t symbol_funcs[] = { FETCH_FUNCS_OF(symbol) };
constexpr fetch_func_t bitfield_funcs[] = { fetch_bitfield_u8, fetch_bitfield_u16, fetch_bitfield_u32,
					    fetch_bitfield_u64 };
#undef fetch_bitfield_string
#undef fetch_bitfield_string_size
#undef FETCH_FUNCS_OF

template <size_t N> bool fetch_is(fetch_func_t fn, const fetch_func_t (&set)[N])
{
	for (fetch_func_t f : set)
		if (f == fn)
			return true;
	return false;
}

void free_fetch_param(struct fetch_param *f)
{
	if (fetch_is(f->fn, deref_funcs)) {
		free_deref_fetch_param(static_cast<struct deref_fetch_param *>(f->data));
	} else if (fetch_is(f->fn, bitfield_funcs)) {
		auto *bprm = static_cast<struct bitfield_fetch_param *>(f->data);

		free_fetch_param(&bprm->orig);
		kfree(bprm);
	} else if (fetch_is(f->fn, symbol_funcs)) {
		free_symbol_cache(static_cast<struct symbol_cache *>(f->data));
	}
	f->fn = nullptr;
	f->data = nullptr;
}

void update_fetch_param(struct fetch_param *f)
{
	if (fetch_is(f->fn, deref_funcs))
		update_deref_fetch_param(static_cast<struct deref_fetch_param *>(f->data));
	else if (fetch_is(f->fn, bitfield_funcs))
		update_fetch_param(&static_cast<struct bitfield_fetch_param *>(f->data)->orig);
	else if (fetch_is(f->fn, symbol_funcs))
		update_symbol_cache(static_cast<struct symbol_cache *>(f->data));
}

} // namespace

void update_deref_fetch_param(struct deref_fetch_param *data) { update_fetch_param(&data->orig); }

void free_deref_fetch_param(struct deref_fetch_param *data)
{
	if (!data)
		return;
	free_fetch_param(&data->orig);
	kfree(data);
}

/* Symbol caches are looked up again at every registration: a module may have come since. */
void traceprobe_update_arg(struct probe_arg *arg) { update_fetch_param(&arg->fetch); }

void traceprobe_free_probe_arg(struct probe_arg *arg)
{
	free_fetch_param(&arg->fetch);
	kfree(arg->name);
	kfree(arg->comm);
}

/* --- parsing --- */

const struct fetch_type *find_fetch_type(const char *type, const struct fetch_type *ftbl)
{
	if (!type)
		type = DEFAULT_FETCH_TYPE;
	/* A bit field takes the unsigned type of its container. */
	if (type[0] == 'b' && isdigit(type[1])) {
		const char *slash = strchr(type, '/');
		unsigned long bits;

		if (!slash || kstrtoul(slash + 1, 0, &bits))
			return nullptr;
		switch (bits) {
		case 8: return find_fetch_type("u8", ftbl);
		case 16: return find_fetch_type("u16", ftbl);
		case 32: return find_fetch_type("u32", ftbl);
		case 64: return find_fetch_type("u64", ftbl);
		default: return nullptr;
		}
	}
	for (int i = 0; ftbl[i].name; i++)
		if (!strcmp(type, ftbl[i].name))
			return &ftbl[i];
	return nullptr;
}

namespace {

/* The length method of the string method orig_fn: the same method of "string_size". */
fetch_func_t get_fetch_size_function(const struct fetch_type *type, fetch_func_t orig_fn,
				     const struct fetch_type *ftbl)
{
	const struct fetch_type *size_type = find_fetch_type("string_size", ftbl);

	if (!is_string_type(type) || !size_type)
		return nullptr;
	for (int i = 0; i < FETCH_MTD_END; i++)
		if (type->fetch[i] == orig_fn)
			return size_type->fetch[i];
	return nullptr;
}

int parse_probe_vars(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return, bool is_kprobe)
{
	unsigned long param;

	if (!strcmp(arg, "retval")) {
		if (!is_return)
			return -EINVAL;
		f->fn = t->fetch[FETCH_MTD_retval];
		return 0;
	}
	if (!strncmp(arg, "stack", 5)) {
		if (arg[5] == '\0') {
			if (strcmp(t->name, DEFAULT_FETCH_TYPE))
				return -EINVAL;
			f->fn = is_kprobe ? fetch_kernel_stack_address : fetch_user_stack_address;
			return 0;
		}
		if (!isdigit(arg[5]) || kstrtoul(arg + 5, 10, &param))
			return -EINVAL;
		if (is_kprobe && param > (unsigned long)MAX_STACK_WORDS)
			return -EINVAL;
		f->fn = t->fetch[FETCH_MTD_stack];
		f->data = reinterpret_cast<void *>(param);
		return 0;
	}
	if (!strcmp(arg, "comm")) {
		if (strcmp(t->name, "string") && strcmp(t->name, "string_size"))
			return -EINVAL;
		f->fn = t->fetch[FETCH_MTD_comm];
		return 0;
	}
	return -EINVAL;
}

int parse_probe_arg(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return, bool is_kprobe,
		    const struct fetch_type *ftbl)
{
	unsigned long param;
	long offset;
	int ret = 0;

	switch (arg[0]) {
	case '%': {
		int off = regs_query_register_offset(arg + 1);

		if (off < 0)
			return -EINVAL;
		f->fn = t->fetch[FETCH_MTD_reg];
		f->data = reinterpret_cast<void *>((unsigned long)off);
		break;
	}
	case '$':
		ret = parse_probe_vars(arg + 1, t, f, is_return, is_kprobe);
		if (ret)
			return ret;
		break;
	case '@':
		if (isdigit(arg[1])) {
			if (kstrtoul(arg + 1, 0, &param))
				return -EINVAL;
			f->fn = t->fetch[FETCH_MTD_memory];
			f->data = reinterpret_cast<void *>(param);
		} else if (arg[1] == '+') {
			/* An offset in the probed file: user probes only. */
			if (is_kprobe || kstrtol(arg + 2, 0, &offset))
				return -EINVAL;
			f->fn = t->fetch[FETCH_MTD_file_offset];
			f->data = reinterpret_cast<void *>(offset);
		} else {
			/* Symbols are the kernel's: a user probe has none. */
			if (!is_kprobe)
				return -EINVAL;
			if (traceprobe_split_symbol_offset(arg + 1, &offset))
				return -EINVAL;
			struct symbol_cache *sc = alloc_symbol_cache(arg + 1, offset);
			if (!sc)
				return arg[1] ? -ENOMEM : -EINVAL;
			f->fn = t->fetch[FETCH_MTD_symbol];
			f->data = sc;
			if (!f->fn) {
				free_symbol_cache(sc);
				f->data = nullptr;
			}
		}
		break;
	case '+':
	case '-': {
		char *tmp = strchr(arg, '(');

		if (!tmp)
			break;
		*tmp = '\0';
		if (kstrtol(arg, 0, &offset))
			return -EINVAL;
		arg = tmp + 1;
		tmp = strrchr(arg, ')');
		if (!tmp)
			break;
		*tmp = '\0';
		const struct fetch_type *t2 = find_fetch_type(nullptr, ftbl);
		auto *dprm = static_cast<struct deref_fetch_param *>(kzalloc(sizeof(struct deref_fetch_param), GFP_KERNEL));
		if (!dprm)
			return -ENOMEM;
		dprm->offset = offset;
		dprm->fetch = t->fetch[FETCH_MTD_memory];
		/* A string's length method; a "string_size" argument's own method already is one. */
		dprm->fetch_size = strcmp(t->name, "string_size") ? get_fetch_size_function(t, dprm->fetch, ftbl)
								  : dprm->fetch;
		ret = parse_probe_arg(arg, t2, &dprm->orig, is_return, is_kprobe, ftbl);
		if (ret) {
			kfree(dprm);
			return ret;
		}
		f->fn = t->fetch[FETCH_MTD_deref];
		f->data = dprm;
		if (!f->fn || !dprm->fetch) {
			free_deref_fetch_param(dprm);
			f->fn = nullptr;
			f->data = nullptr;
		}
		break;
	}
	default:
		break;
	}
	if (!f->fn) {
		pr_info("%s type has no corresponding fetch method.\n", t->name);
		return -EINVAL;
	}
	return 0;
}

/*
 * The number of a bit field's text at s, up to the character end: the
 * text after end, or null when there is no end, no number, or one that
 * does not fit in an unsigned long (which must not wrap into range).
 */
const char *bitfield_number(const char *s, char end, unsigned long *val)
{
	const char *e = strchr(s, end);
	char num[MAX_ARGSTR_LEN + 1];

	if (!e || e == s || (size_t)(e - s) >= sizeof(num))
		return nullptr;
	memcpy(num, s, (size_t)(e - s));
	num[e - s] = '\0';
	return kstrtoul(num, 0, val) ? nullptr : e + 1;
}

/* "bWIDTH@OFFSET/CONTAINER" around the fetch already in f. */
int __parse_bitfield_probe_arg(const char *bf, const struct fetch_type *t, struct fetch_param *f)
{
	unsigned long bw, bo;

	if (*bf != 'b')
		return 0;
	auto *bprm = static_cast<struct bitfield_fetch_param *>(kzalloc(sizeof(struct bitfield_fetch_param), GFP_KERNEL));
	if (!bprm)
		return -ENOMEM;
	bprm->orig = *f;
	f->fn = t->fetch[FETCH_MTD_bitfield];
	f->data = bprm;
	bf = bitfield_number(bf + 1, '@', &bw);
	if (!bf || bw == 0)
		return -EINVAL;
	if (!bitfield_number(bf, '/', &bo))
		return -EINVAL;
	/* Each compared on its own: a huge width or offset must not wrap their sum back into range. */
	const unsigned long bits = 8 * t->size;
	if (bw > bits || bo > bits - bw)
		return -EINVAL;
	bprm->hi_shift = (unsigned char)(bits - (bw + bo));
	bprm->low_shift = (unsigned char)(bprm->hi_shift + bo);
	return 0;
}

} // namespace

/* SYM+OFFS: the text is cut at the '+'. */
int traceprobe_split_symbol_offset(char *symbol, long *offset)
{
	if (!offset)
		return -EINVAL;
	char *tmp = strchr(symbol, '+');
	if (tmp) {
		unsigned long off;
		int ret = kstrtoul(tmp + 1, 0, &off);

		if (ret)
			return ret;
		*tmp = '\0';
		*offset = (long)off;
	} else {
		*offset = 0;
	}
	return 0;
}

/* ARG[:TYPE] into parg, placed at *size in the argument block. */
int traceprobe_parse_probe_arg(char *arg, unsigned *size, struct probe_arg *parg, bool is_return, bool is_kprobe,
			       const struct fetch_type *ftbl)
{
	if (strlen(arg) > MAX_ARGSTR_LEN) {
		pr_info("Argument is too long.: %s\n", arg);
		return -ENOSPC;
	}
	parg->comm = kstrdup(arg, GFP_KERNEL);
	if (!parg->comm) {
		pr_info("Failed to allocate memory for command '%s'.\n", arg);
		return -ENOMEM;
	}
	char *t = strchr(arg, ':');
	if (t)
		*t++ = '\0';
	/* The task name is a string unless a type says otherwise. */
	else if (!strcmp(arg, "$comm"))
		t = const_cast<char *>("string");
	parg->type = find_fetch_type(t, ftbl);
	if (!parg->type) {
		pr_info("Unsupported type: %s\n", t);
		return -EINVAL;
	}
	parg->offset = *size;
	*size += (unsigned)parg->type->size;
	int ret = parse_probe_arg(arg, parg->type, &parg->fetch, is_return, is_kprobe, ftbl);
	if (ret >= 0 && t)
		ret = __parse_bitfield_probe_arg(t, parg->type, &parg->fetch);
	if (ret >= 0) {
		parg->fetch_size.fn = get_fetch_size_function(parg->type, parg->fetch.fn, ftbl);
		parg->fetch_size.data = parg->fetch.data;
	}
	return ret;
}

int traceprobe_parse_head(char *word, const char *default_group, struct probe_head *head)
{
	*head = { false, false, nullptr, nullptr };
	if (word[0] == '-')
		head->is_delete = true;
	else if (word[0] == 'r')
		head->is_return = true;
	else if (word[0] != 'p') {
		pr_info("Probe definition must be started with 'p', 'r' or '-'.\n");
		return -EINVAL;
	}
	if (word[1] == ':') {
		head->event = &word[2];
		char *slash = strchr(head->event, '/');
		if (slash) {
			head->group = head->event;
			head->event = slash + 1;
			*slash = '\0';
			if (!*head->group) {
				pr_info("Group name is not specified\n");
				return -EINVAL;
			}
		}
		if (!*head->event) {
			pr_info("Event name is not specified\n");
			return -EINVAL;
		}
	}
	if (!head->group)
		head->group = const_cast<char *>(default_group);
	return 0;
}

int traceprobe_parse_probe_args(struct probe_arg *args, int *nr_args, unsigned *size, int argc, char **argv,
				bool is_return, bool is_kprobe, const struct fetch_type *ftbl)
{
	for (int i = 0; i < argc; i++) {
		char *arg = strchr(argv[i], '=');
		struct probe_arg *a = &args[i];

		if (arg) {
			*arg++ = '\0';
			a->name = kstrdup(argv[i], GFP_KERNEL);
		} else {
			char name[MAX_EVENT_NAME_LEN];

			arg = argv[i];
			snprintf(name, sizeof(name), "arg%d", i + 1);
			a->name = kstrdup(name, GFP_KERNEL);
		}
		(*nr_args)++;
		if (!a->name) {
			pr_info("Failed to allocate argument[%d] name.\n", i);
			return -ENOMEM;
		}
		if (!is_good_name(a->name)) {
			pr_info("Invalid argument[%d] name: %s\n", i, a->name);
			return -EINVAL;
		}
		if (traceprobe_conflict_field_name(a->name, args, i)) {
			pr_info("Argument[%d] name '%s' conflicts with another field.\n", i, argv[i]);
			return -EINVAL;
		}
		int ret = traceprobe_parse_probe_arg(arg, size, a, is_return, is_kprobe, ftbl);
		if (ret) {
			pr_info("Parse error at argument[%d]. (%d)\n", i, ret);
			return ret;
		}
	}
	return 0;
}

/* --- the argument block --- */

int __get_data_size(const struct probe_arg *args, int nr_args, struct pt_regs *regs)
{
	int ret = 0;

	for (int i = 0; i < nr_args; i++) {
		if (!is_string_type(args[i].type))
			continue;
		u32 len = 0;

		if (args[i].fetch_size.fn)
			call_fetch(&args[i].fetch_size, regs, &len);
		ret += (int)len;
	}
	return ret;
}

void store_trace_args(int ent_size, const struct probe_arg *args, int nr_args, unsigned size,
		      struct pt_regs *regs, u8 *data, int maxlen)
{
	u32 end = size;

	for (int i = 0; i < nr_args; i++) {
		const struct probe_arg *a = &args[i];

		if (is_string_type(a->type)) {
			u32 *dl = reinterpret_cast<u32 *>(data + a->offset);

			/* Room and place, relative to the word itself, then relative to the record. */
			*dl = ((u32)maxlen << 16) | ((end - a->offset) & 0xffff);
			call_fetch(&a->fetch, regs, dl);
			u32 len = *dl >> 16;
			end += len;
			maxlen -= (int)len;
			*dl = (*dl & 0xffff0000U) | ((*dl + (u32)ent_size + a->offset) & 0xffff);
		} else {
			call_fetch(&a->fetch, regs, data + a->offset);
		}
	}
}

} // namespace trace_probe
