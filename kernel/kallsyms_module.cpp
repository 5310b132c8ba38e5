/*
 * Symbols of loaded modules: each module keeps an ELF symbol table whose
 * information byte holds the symbol's type letter (the loader writes it, see
 * module_symbol_type). At load time the table is the full one in the init
 * region; after a successful initialisation the module's `kallsyms` pointer
 * names the reduced copy in its core region.
 *
 * Lookups by address run with preemption disabled and read that pointer
 * once; the walks over every symbol run under module_mutex.
 */
#include <varno/kallsyms.h>
#include <varno/module.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/preempt.h>
#include <varno/rculist.h>
#include <varno/string.h>

namespace {

const char *symname(const struct mod_kallsyms *ks, unsigned int i)
{
	return ks->strtab + ks->symtab[i].st_name;
}

/* Assembler-local labels and section mapping symbols name no code of their own. */
bool is_mapping_symbol(const char *s)
{
	if (s[0] == '.' && s[1] == 'L')
		return true;
	return s[0] == '$' && s[1] && strchr("axtd", s[1]) && (s[2] == '\0' || s[2] == '.');
}

/*
 * The symbol of mod that an address in it falls in: the highest one not above
 * it; its size runs to the next symbol above the address, or to the end of
 * the region's text.
 */
const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size,
			unsigned long *offset)
{
	const struct mod_kallsyms *ks = READ_ONCE(mod->kallsyms);
	const struct module_layout *layout =
		within_module_init(addr, mod) ? &mod->init_layout : &mod->core_layout;
	unsigned long base = (unsigned long)layout->base;
	unsigned long nextval = base + layout->text_size;
	unsigned int best = 0;

	/*
	 * An address in the region's data lies past the end of its text: there
	 * the bound is the end of the region, so the size never falls below the
	 * offset.
	 */
	if (addr >= nextval)
		nextval = base + layout->size;

	for (unsigned int i = 1; i < ks->num_symtab; ++i) {
		const Elf_Sym *sym = &ks->symtab[i];
		const char *name = symname(ks, i);

		if (sym->st_shndx == SHN_UNDEF || !name[0] || is_mapping_symbol(name))
			continue;
		if (sym->st_value <= addr && sym->st_value > ks->symtab[best].st_value)
			best = i;
		if (sym->st_value > addr && sym->st_value < nextval)
			nextval = sym->st_value;
	}
	if (!best)
		return nullptr;

	if (size)
		*size = nextval - ks->symtab[best].st_value;
	if (offset)
		*offset = addr - ks->symtab[best].st_value;
	return symname(ks, best);
}

/* Whether the module exports name with this value. */
bool is_exported(const char *name, unsigned long value, const struct module *mod)
{
	for (unsigned int i = 0; i < mod->num_syms; ++i)
		if (mod->syms[i].value == value && strcmp(mod->syms[i].name, name) == 0)
			return true;
	for (unsigned int i = 0; i < mod->num_gpl_syms; ++i)
		if (mod->gpl_syms[i].value == value && strcmp(mod->gpl_syms[i].name, name) == 0)
			return true;
	return false;
}

unsigned long mod_find_symname(struct module *mod, const char *name)
{
	const struct mod_kallsyms *ks = READ_ONCE(mod->kallsyms);

	for (unsigned int i = 0; i < ks->num_symtab; ++i)
		if (strcmp(name, symname(ks, i)) == 0 && ks->symtab[i].st_info != 'U')
			return ks->symtab[i].st_value;
	return 0;
}

} // namespace

extern "C" {

char module_symbol_type(const Elf_Sym *sym, const Elf_Shdr *sechdrs, const char *secstrings,
			unsigned int percpu_shndx)
{
	const Elf_Shdr *sec;

	if (ELF_ST_BIND(sym->st_info) == STB_WEAK)
		return ELF_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	if (sym->st_shndx == SHN_ABS || sym->st_shndx == percpu_shndx)
		return 'a';
	if (sym->st_shndx >= SHN_LORESERVE)
		return '?';
	sec = &sechdrs[sym->st_shndx];
	if (sec->sh_flags & SHF_EXECINSTR)
		return 't';
	if ((sec->sh_flags & SHF_ALLOC) && sec->sh_type != SHT_NOBITS)
		return (sec->sh_flags & SHF_WRITE) ? 'd' : 'r';
	if (sec->sh_type == SHT_NOBITS)
		return 'b';
	if (strncmp(secstrings + sec->sh_name, ".debug", 6) == 0)
		return 'n';
	return '?';
}

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf)
{
	const char *ret = nullptr;
	struct module *mod;

	preempt_disable();
	mod = __module_address(addr);
	if (mod) {
		if (modname)
			*modname = mod->name;
		ret = get_ksymbol(mod, addr, size, offset);
		if (ret) {
			strlcpy(namebuf, ret, KSYM_NAME_LEN);
			ret = namebuf;
		}
	}
	preempt_enable();
	return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !within_module(addr, mod))
			continue;
		const char *sym = get_ksymbol(mod, addr, nullptr, nullptr);
		if (!sym)
			break;
		strlcpy(symname, sym, KSYM_NAME_LEN);
		preempt_enable();
		return 0;
	}
	preempt_enable();
	return -ERANGE;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			       char *modname, char *name)
{
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !within_module(addr, mod))
			continue;
		const char *sym = get_ksymbol(mod, addr, size, offset);
		if (!sym)
			break;
		if (modname)
			strlcpy(modname, mod->name, MODULE_NAME_LEN);
		if (name)
			strlcpy(name, sym, KSYM_NAME_LEN);
		preempt_enable();
		return 0;
	}
	preempt_enable();
	return -ERANGE;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported)
{
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		const struct mod_kallsyms *ks = READ_ONCE(mod->kallsyms);
		if (symnum < ks->num_symtab) {
			const Elf_Sym *sym = &ks->symtab[symnum];

			*value = sym->st_value;
			*type = (char)sym->st_info;
			strlcpy(name, symname(ks, symnum), KSYM_NAME_LEN);
			strlcpy(module_name, mod->name, MODULE_NAME_LEN);
			*exported = is_exported(name, *value, mod);
			preempt_enable();
			return 0;
		}
		symnum -= ks->num_symtab;
	}
	preempt_enable();
	return -ERANGE;
}

/* "module:symbol" searches that module only; a plain name every formed module. */
unsigned long module_kallsyms_lookup_name(const char *name)
{
	struct module *mod;
	const char *colon;
	unsigned long ret = 0;

	preempt_disable();
	colon = strchr(name, ':');
	if (colon) {
		mod = find_module_all(name, (size_t)(colon - name), false);
		if (mod)
			ret = mod_find_symname(mod, colon + 1);
	} else {
		list_for_each_entry_rcu(mod, &modules, list) {
			if (mod->state == MODULE_STATE_UNFORMED)
				continue;
			ret = mod_find_symname(mod, name);
			if (ret)
				break;
		}
	}
	preempt_enable();
	return ret;
}

int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
				   void *data)
{
	struct module *mod;
	int ret;

	lockdep_assert_held(&module_mutex);
	list_for_each_entry(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		const struct mod_kallsyms *ks = mod->kallsyms;
		for (unsigned int i = 0; i < ks->num_symtab; ++i) {
			ret = fn(data, symname(ks, i), mod, ks->symtab[i].st_value);
			if (ret)
				return ret;
		}
	}
	return 0;
}

} // extern "C"
