/*
 * The image's symbol table: lookups by address and by name, symbol strings
 * for reports, and the symbol listing.
 *
 * The build links the table into the read-only data (tools/kallsyms.cpp,
 * tools/link_kallsyms.py): symbols sorted by address, each name a run of
 * byte-sized token numbers whose strings, concatenated, give the type letter
 * and the name; a marker every 256 symbols bounds a walk by position.
 * Addresses outside the image go to the loaded modules' own tables
 * (kernel/kallsyms_module.cpp).
 */
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/proc_fs.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/security.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <asm/vsyscall.h>

extern "C" {
extern char _stext[], _end[], _sinittext[], _einittext[];
}

namespace {

unsigned long sym_address(unsigned long i)
{
	int off = kallsyms_offsets[i];

	if (off >= 0)
		return (unsigned long)off;
	return kallsyms_relative_base - 1 - (unsigned long)(long)off;
}

/*
 * Expands the name at stream offset off into result (at most maxlen bytes
 * with the NUL), without its type letter; the offset of the next name.
 */
unsigned int expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	const u8 *data = &kallsyms_names[off];
	unsigned int len = *data++;

	off += len + 1;
	if (!maxlen)
		return off;
	/*
	 * A walk of the whole table expands every name: the type letter is
	 * passed over once, at the first token, and the room is one pointer
	 * comparison a character.
	 */
	char *const last = result + maxlen - 1;
	if (len) {
		const char *t = &kallsyms_token_table[kallsyms_token_index[*data++]] + 1;
		for (;;) {
			for (; *t; ++t) {
				if (result == last)
					goto done;
				*result++ = *t;
			}
			if (!--len)
				break;
			t = &kallsyms_token_table[kallsyms_token_index[*data++]];
		}
	}
done:
	*result = '\0';
	return off;
}

/* The type letter: the first character of the first token. */
char symbol_type(unsigned int off)
{
	return kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

/* The stream offset of symbol pos: from the marker before it, at most 255 entries on. */
unsigned int symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];

	for (unsigned long i = 0; i < (pos & 0xff); ++i)
		name += *name + 1;
	return (unsigned int)(name - kallsyms_names);
}

bool in_init_text(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

/*
 * The symbol an image address falls in (the first of its aliases), its size
 * (up to the next higher symbol, or to the end of the init text or the
 * image) and the offset into it.
 */
unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	unsigned long low = 0, high = kallsyms_num_syms, mid, start, end = 0;

	while (high - low > 1) {
		mid = low + (high - low) / 2;
		if (sym_address(mid) <= addr)
			low = mid;
		else
			high = mid;
	}
	start = sym_address(low);
	while (low && sym_address(low - 1) == start)
		--low;

	for (unsigned long i = low + 1; i < kallsyms_num_syms; ++i) {
		if (sym_address(i) > start) {
			end = sym_address(i);
			break;
		}
	}
	if (!end)
		end = in_init_text(addr) ? (unsigned long)_einittext : (unsigned long)_end;

	if (symbolsize)
		*symbolsize = end - start;
	if (offset)
		*offset = addr - start;
	return low;
}

/*
 * An image address with a symbol: inside the image, or in the gate page when
 * a symbol's extent reaches it (none does in this image, whose gate page is
 * mapped from an ordinary data page).
 */
bool image_symbol(unsigned long addr, unsigned long *pos, unsigned long *size, unsigned long *offset)
{
	unsigned long s, o;

	if (!is_ksym_addr(addr) || !kallsyms_num_syms)
		return false;
	*pos = get_symbol_pos(addr, &s, &o);
	if (o > s)
		return false;
	if (size)
		*size = s;
	if (offset)
		*offset = o;
	return true;
}

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	char *modname;
	const char *name;
	unsigned long offset, size;
	int len;

	address += symbol_offset;
	name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);

	if (name != buffer)
		strcpy(buffer, name);
	len = (int)strlen(buffer);
	offset -= symbol_offset;

	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

} // namespace

extern "C" {

bool is_ksym_addr(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr <= (unsigned long)_end) ||
	       in_gate_area_no_mm(addr);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	unsigned long pos;

	namebuf[KSYM_NAME_LEN - 1] = '\0';
	namebuf[0] = '\0';

	if (image_symbol(addr, &pos, symbolsize, offset)) {
		expand_symbol(symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = nullptr;
		return namebuf;
	}
	if (is_ksym_addr(addr))
		return nullptr;
	return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long pos;

	if (is_ksym_addr(addr))
		return image_symbol(addr, &pos, symbolsize, offset) && pos != 0;
	return !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	unsigned long pos;

	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';

	if (image_symbol(addr, &pos, nullptr, nullptr)) {
		expand_symbol(symbol_offset(pos), symname, KSYM_NAME_LEN);
		return 0;
	}
	if (is_ksym_addr(addr))
		return -ERANGE;
	return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			char *modname, char *name)
{
	unsigned long pos;

	name[0] = '\0';
	name[KSYM_NAME_LEN - 1] = '\0';

	if (image_symbol(addr, &pos, size, offset)) {
		expand_symbol(symbol_offset(pos), name, KSYM_NAME_LEN);
		modname[0] = '\0';
		return 0;
	}
	if (is_ksym_addr(addr))
		return -ERANGE;
	return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

unsigned long kallsyms_lookup_name(const char *name)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned long i = 0; i < kallsyms_num_syms; ++i) {
		off = expand_symbol(off, namebuf, sizeof(namebuf));
		if (strcmp(namebuf, name) == 0)
			return sym_address(i);
	}
	return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
			    void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	int ret;

	for (unsigned long i = 0; i < kallsyms_num_syms; ++i) {
		off = expand_symbol(off, namebuf, sizeof(namebuf));
		ret = fn(data, namebuf, nullptr, sym_address(i));
		if (ret)
			return ret;
	}
	return module_kallsyms_on_each_symbol(fn, data);
}

/*
 * The first three characters of each token (fewer for a shorter one): with
 * them a name's start is read from its first tokens alone.
 */
struct token_starts {
	char c[256][3];
	u8 len[256];
};

static void note_token_starts(struct token_starts *ts)
{
	for (unsigned int i = 0; i < 256; ++i) {
		const char *t = &kallsyms_token_table[kallsyms_token_index[i]];
		u8 n = 0;

		while (n < 3 && t[n]) {
			ts->c[i][n] = t[n];
			++n;
		}
		ts->len[i] = n;
	}
}

/*
 * The first two characters of the name at stream offset off (after its type
 * character), without expanding the rest; '\0' stands for a missing one.
 */
static void name_start(const struct token_starts *ts, unsigned int off, char *c0, char *c1)
{
	const u8 *data = &kallsyms_names[off];
	unsigned int len = *data++;
	char got[3] = { '\0', '\0', '\0' };
	unsigned int n = 0;

	/* Mostly the first token holds the type and both characters. */
	if (len && ts->len[*data] == 3) {
		*c0 = ts->c[*data][1];
		*c1 = ts->c[*data][2];
		return;
	}
	for (; len && n < 3; --len, ++data)
		for (unsigned int j = 0; j < ts->len[*data] && n < 3; ++j)
			got[n++] = ts->c[*data][j];
	*c0 = got[1];
	*c1 = got[2];
}

int kallsyms_on_each_symbol_starting(bool (*start_ok)(void *, char, char),
				     int (*fn)(void *, const char *, struct module *, unsigned long),
				     void *data)
{
	char namebuf[KSYM_NAME_LEN];
	struct token_starts ts;
	unsigned int off = 0;
	int ret;

	note_token_starts(&ts);
	for (unsigned long i = 0; i < kallsyms_num_syms; ++i) {
		char c0, c1;

		name_start(&ts, off, &c0, &c1);
		if (!start_ok(data, c0, c1)) {
			off += kallsyms_names[off] + 1u;
			continue;
		}
		off = expand_symbol(off, namebuf, sizeof(namebuf));
		ret = fn(data, namebuf, nullptr, sym_address(i));
		if (ret)
			return ret;
	}
	return module_kallsyms_on_each_symbol(fn, data);
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 1);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 0);
}

/*
 * A return address is looked up one byte back: a call that ends a function
 * returns to the first byte of the next one.
 */
int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];

	sprint_symbol(buffer, address);
	printk(fmt, buffer);
}
#pragma GCC diagnostic pop

} // extern "C"

/* The symbol listing: image symbols at positions 0 to N - 1, module symbols after them. */
namespace {

/* Fills the iterator from the image symbol at iter->pos; the length of its entry. */
unsigned int get_ksymbol_core(struct kallsym_iter *iter)
{
	unsigned int off = iter->nameoff;

	iter->module_name[0] = '\0';
	iter->exported = 0;
	iter->value = sym_address((unsigned long)iter->pos);
	iter->type = symbol_type(off);
	off = expand_symbol(off, iter->name, KSYM_NAME_LEN);
	return off - iter->nameoff;
}

bool get_ksymbol_mod(struct kallsym_iter *iter)
{
	return module_get_kallsym((unsigned int)(iter->pos - (loff_t)kallsyms_num_syms), &iter->value,
				  &iter->type, iter->name, iter->module_name, &iter->exported) >= 0;
}

/* Moves the iterator to the symbol at pos; false past the last one. */
bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
	if (pos < 0)
		return false;
	if (pos >= (loff_t)kallsyms_num_syms) {
		iter->pos = pos;
		return get_ksymbol_mod(iter);
	}
	/* Reading on costs one expansion; anything else restarts at a marker. */
	if (pos != iter->pos)
		kallsyms_reset_iter(iter, pos);
	iter->nameoff += get_ksymbol_core(iter);
	iter->pos++;
	return true;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)m->private_;

	return update_iter(iter, *pos) ? iter : nullptr;
}

void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
	++*pos;
	return update_iter((struct kallsym_iter *)m->private_, *pos) ? p : nullptr;
}

void s_stop(struct seq_file *m, void *p)
{
}

int s_show(struct seq_file *m, void *p)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)m->private_;

	if (!iter->name[0])
		return 0;
	if (iter->module_name[0]) {
		char type = iter->exported ? (char)toupper(iter->type) : (char)tolower(iter->type);

		seq_printf(m, "%pK %c %s\t[%s]\n", seq_kptr(m, (void *)iter->value), type, iter->name,
			   iter->module_name);
	} else {
		seq_printf(m, "%pK %c %s\n", seq_kptr(m, (void *)iter->value), iter->type, iter->name);
	}
	return 0;
}

int kallsyms_open(struct inode *inode, struct file *file)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)__seq_open_private(
		file, &kallsyms_op, sizeof(*iter));

	if (!iter)
		return -ENOMEM;
	kallsyms_reset_iter(iter, 0);
	return 0;
}

} // namespace

extern "C" {

constinit const struct seq_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

/* The file operations of /proc/kallsyms (mode 0444). */
constinit const struct file_operations kallsyms_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

static int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
	return 0;
}
device_initcall(kallsyms_init);

void kallsyms_reset_iter(struct kallsym_iter *iter, loff_t pos)
{
	iter->name[0] = '\0';
	iter->pos = pos;
	iter->nameoff = pos < (loff_t)kallsyms_num_syms ? symbol_offset((unsigned long)pos) : 0;
}

bool kptr_restrict_allows(const struct cred *cred)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return true;
	case 1:
		/* As for %pK: the syslog capability, and no set-ID identity held for someone else. */
		return security_capable_noaudit(cred, &init_user_ns, CAP_SYSLOG) == 0 &&
		       uid_eq(cred->euid, cred->uid) && gid_eq(cred->egid, cred->gid);
	default:
		return false;
	}
}

const void *seq_kptr(const struct seq_file *m, const void *ptr)
{
	if (m->file && !kptr_restrict_allows(m->file->f_cred))
		return nullptr;
	return ptr;
}

} // extern "C"
