/*
 * The architecture's side of the module loader: module memory, relocations
 * with addends, processor patching of module text, and the page protections
 * of a module's parts.
 */
#pragma once
#include <varno/module.h>

struct Elf_Ehdr;
struct Elf_Shdr;

#ifdef __cplusplus
extern "C" {
#endif

void *module_alloc(unsigned long size);
void module_memfree(void *base);
int module_frob_arch_sections(struct Elf_Ehdr *hdr, struct Elf_Shdr *sechdrs, char *secstrings,
			      struct module *mod);
unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section);
int apply_relocate_add(struct Elf_Shdr *sechdrs, const char *strtab, unsigned int symindex,
		       unsigned int relsec, struct module *me);
int module_finalize(const struct Elf_Ehdr *hdr, const struct Elf_Shdr *sechdrs, struct module *me);
void module_arch_cleanup(struct module *mod);
void module_enable_ro(const struct module *mod, bool after_init);
void module_disable_ro(const struct module *mod);
void module_enable_nx(const struct module *mod);
void module_disable_nx(const struct module *mod);
void module_lift_protection(const struct module_layout *layout);
void set_all_modules_text_rw(void);
void set_all_modules_text_ro(void);
extern unsigned long module_load_offset;

#ifdef __cplusplus
}
#endif
