/*
 * The kernel symbol table: addresses to names and back, for the image (a
 * compressed table the build links into it) and for loaded modules (their
 * own symbol tables), and the symbol strings of reports ("%pS").
 */
#pragma once
#include <varno/types.h>
#include <varno/module_elf.h>

struct module;
struct seq_file;
struct cred;
struct seq_operations;
struct file_operations;

/* A symbol name with its NUL; longer names are cut. */
#define KSYM_NAME_LEN 128
/* A module name with its NUL. */
#define KSYM_MODULE_NAME_LEN 56
/* The longest text sprint_symbol writes: "name+0xoff/0xsize [module]" and the NUL. */
#define KSYM_SYMBOL_LEN 239

#ifdef __cplusplus
extern "C" {
#endif

/* The tables the build generates (tools/kallsyms.cpp). */
extern const unsigned long kallsyms_num_syms;
extern const unsigned long kallsyms_relative_base;
extern const int kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			char *modname, char *name);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
			    void *data);
/*
 * As kallsyms_on_each_symbol(), for a walk that wants few names: an image
 * symbol is expanded and given to fn only when start_ok() passes its first
 * two characters (the second is '\0' for a one-character name). The loaded
 * modules' symbols all go to fn.
 */
int kallsyms_on_each_symbol_starting(bool (*start_ok)(void *, char, char),
				     int (*fn)(void *, const char *, struct module *, unsigned long),
				     void *data);

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);

/* Whether an address is one the image's table covers. */
bool is_ksym_addr(unsigned long addr);

/* The per-open state of the symbol listing (/proc/kallsyms). */
struct kallsym_iter {
	loff_t pos;
	unsigned long value;
	unsigned int nameoff; /* offset of the next image symbol in kallsyms_names */
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[KSYM_MODULE_NAME_LEN];
	int exported;
};

/* The listing's sequential-file operations; the private area is a zeroed kallsym_iter. */
extern const struct seq_operations kallsyms_op;
/* The listing's file operations (/proc/kallsyms, mode 0444). */
extern const struct file_operations kallsyms_operations;
/* Sets the iterator to position pos (0 at open). */
void kallsyms_reset_iter(struct kallsym_iter *iter, loff_t pos);

/*
 * Whether kptr_restrict lets a holder of cred see kernel addresses: the
 * rule "%pK" applies to the current task, for other credentials (those a
 * file was opened with).
 */
bool kptr_restrict_allows(const struct cred *cred);
/*
 * A kernel address for "%pK" in a listing (/proc/kallsyms, /proc/modules):
 * NULL when the file's opener may not see addresses, so that a descriptor
 * opened without the right and handed to a privileged reader shows none;
 * %pK then checks the reader. A sequential file without a file passes the
 * address on.
 */
const void *seq_kptr(const struct seq_file *m, const void *ptr);

/* Module side: the symbol tables of loaded modules (kernel/kallsyms_module.cpp). */
/*
 * The type letter the loader stores in a module symbol's information byte;
 * percpu_shndx is the index of the module's per-CPU section (0: none).
 */
char module_symbol_type(const Elf_Sym *sym, const Elf_Shdr *sechdrs,
			const char *secstrings, unsigned int percpu_shndx);
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			       char *modname, char *name);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
				   void *data);

#ifdef __cplusplus
}
#endif
