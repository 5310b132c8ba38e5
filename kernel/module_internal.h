/*
 * Shared between the module loader's files: the loader's working record and
 * the stages one file offers another.
 */
#pragma once
#include <varno/module.h>
#include <varno/moduleloader.h>

struct load_info {
	struct Elf_Ehdr *hdr;
	unsigned long len;
	struct Elf_Shdr *sechdrs;
	char *secstrings;
	char *strtab;
	unsigned long symoffs, stroffs;
	void *debug;
	unsigned int num_debug;
	unsigned long mod_kallsyms_init_off;
	struct {
		unsigned int sym, str, mod, vers, info, pcpu;
	} index;
};

/* Flags of finit_module. */
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2

/* delete_module's forced-removal flag (the same value as O_TRUNC). */
#define MODULE_FORCE_REMOVE 0x200

#ifdef __cplusplus
extern "C" {
#endif

extern struct blocking_notifier_head module_notify_list;

/* Address tree (module.cpp). */
void mod_tree_insert(struct module *mod);
void mod_tree_remove_init(struct module *mod);
void mod_tree_remove(struct module *mod);
void mod_update_bounds(struct module *mod);

void free_module(struct module *mod);
int module_unload_init(struct module *mod);

/* Exports and usage records (module_symbols.cpp). */
struct module *find_module_all_locked(const char *name, size_t len, bool even_unformed);
void module_unload_free(struct module *mod);
int try_to_force_load(struct module *mod, const char *reason);
int check_version(const struct Elf_Shdr *sechdrs, unsigned int versindex, const char *symname,
		  struct module *mod, const unsigned long *crc);
int check_modstruct_version(const struct load_info *info, struct module *mod);
const struct kernel_symbol *resolve_symbol_wait(struct module *mod, const struct load_info *info,
						const char *name, long *err);
int verify_exported_symbols(struct module *mod);
int strong_try_module_get(struct module *mod);
/* A live patch's kept ELF headers (klp_info). */
int copy_module_elf(struct module *mod, const struct load_info *info);
void free_module_elf(struct module *mod);

#ifdef __cplusplus
}
#endif
