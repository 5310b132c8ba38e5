/*
 * Exported symbols: the export tables of the image and of the loaded
 * modules, their lookup, the interface-checksum comparison, the usage records
 * between modules, and run-time symbol references.
 */
#include <varno/module.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/moduleparam.h>
#include <varno/extable.h>
#include <asm/setup.h>
#include "module_internal.h"

extern "C" {
// Only the addresses of these arrays matter: stop minus start gives the entry count. The checksum
// tables have no end marker because entry i belongs to symbol i of the matching symbol table.
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const struct kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const unsigned long __start___kcrctab[], __start___kcrctab_gpl[];
}

/*
 * Does nothing; its checksum stands for the layout of the module record and
 * of the structures a module file embeds, and is compared first for every
 * module.
 */
void module_layout(void) {}

namespace {

// Never instantiated for its contents: the sizes and offsets are part of the type itself, so
// changing any one of them makes this_layout a different type for __export_crc.
template <unsigned long ModSize, unsigned long InitOff, unsigned long ExitOff,
	  unsigned long ParamSize, unsigned long SymSize, unsigned long VersSize,
	  unsigned long ExSize>
struct module_record_layout {};

using this_layout = module_record_layout<sizeof(struct module), offsetof(struct module, init),
					 offsetof(struct module, exit), sizeof(struct kernel_param),
					 sizeof(struct kernel_symbol),
					 sizeof(struct modversion_info),
					 sizeof(struct exception_table_entry)>;

} // namespace

[[gnu::section("__ksymtab_strings"), gnu::aligned(1)]] static const char __kstrtab_module_layout[] =
	"module_layout";
// Nothing refers to this entry by name, so used and retain keep the compiler and the linker from
// dropping it.
[[gnu::used, gnu::retain, gnu::section("___ksymtab+module_layout"), gnu::aligned(8)]]
static const struct kernel_symbol __ksymtab_module_layout = { (unsigned long)&module_layout,
							      __kstrtab_module_layout };
__EXPORT_SYMBOL_CRC(module_layout, "", __export_crc<this_layout>());

/* ---- lookup ---- */

bool each_symbol_section(bool (*fn)(const struct kernel_symbol *syms, const unsigned long *crcs,
				    unsigned int num, struct module *owner, void *data),
			 void *data)
{
	struct module *mod;

	// The image's own tables go first and carry a null owner, which callers read as "no module to
	// reference".
	if (fn(__start___ksymtab, __start___kcrctab, __stop___ksymtab - __start___ksymtab, nullptr,
	       data))
		return true;
	if (fn(__start___ksymtab_gpl, __start___kcrctab_gpl,
	       __stop___ksymtab_gpl - __start___ksymtab_gpl, nullptr, data))
		return true;

	// The list walk needs module_mutex held or preemption disabled; resolve_symbol does the first,
	// __symbol_get the second.
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (mod->num_syms && fn(mod->syms, mod->crcs, mod->num_syms, mod, data))
			return true;
		if (mod->num_gpl_syms && fn(mod->gpl_syms, mod->gpl_crcs, mod->num_gpl_syms, mod, data))
			return true;
	}
	return false;
}

namespace {

// The name goes in; the other three fields are filled only on a hit.
struct find_symbol_arg {
	const char *name;
	struct module *owner;
	const unsigned long *crc;
	const struct kernel_symbol *sym;
};

// A binary search, so each table must be sorted by name in strcmp order. With num = 5 and the
// match at index 3, mid is 2, then 4, then 3. An empty table fails at once.
bool find_in_table(const struct kernel_symbol *syms, const unsigned long *crcs, unsigned int num,
		   struct module *owner, void *data)
{
	auto *fsa = static_cast<find_symbol_arg *>(data);
	unsigned int lo = 0, hi = num;

	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		int c = strcmp(fsa->name, syms[mid].name);
		if (c < 0)
			hi = mid;
		else if (c > 0)
			lo = mid + 1;
		else {
			fsa->owner = owner;
			// The checksum shares the symbol's index. A table without checksums yields null, which
			// check_version accepts.
			fsa->crc = crcs ? &crcs[mid] : nullptr;
			fsa->sym = &syms[mid];
			return true;
		}
	}
	return false;
}

const char *module_name_of(const struct module *mod)
{
	return mod ? mod->name : "kernel";
}

} // namespace

const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
					const unsigned long **crc)
{
	find_symbol_arg fsa = { name, nullptr, nullptr, nullptr };

	// On a miss neither *owner nor *crc is written, so callers must test the result before reading
	// them.
	if (each_symbol_section(find_in_table, &fsa)) {
		if (owner)
			*owner = fsa.owner;
		if (crc)
			*crc = fsa.crc;
		return fsa.sym;
	}
	pr_debug("Failed to find symbol %s\n", name);
	return nullptr;
}
EXPORT_SYMBOL_GPL(find_symbol);

/* ---- symbol versions ---- */

int try_to_force_load(struct module *mod, const char *reason)
{
	// Tested before the taint is added, so the warning appears only while the kernel does not yet
	// carry it.
	if (!test_taint(TAINT_FORCED_MODULE))
		pr_warn("%s: %s: kernel tainted.\n", mod->name, reason);
	add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
	mod->taints |= 1U << TAINT_FORCED_MODULE;
	return 0;
}

int check_version(const struct Elf_Shdr *sechdrs, unsigned int versindex, const char *symname,
		  struct module *mod, const unsigned long *crc)
{
	if (!crc)
		return 1;
	// Section index 0 means the module has no version table. try_to_force_load always returns 0,
	// so such a module is accepted, but tainted.
	if (versindex == 0)
		return try_to_force_load(mod, symname) == 0;

	const auto *versions = (const struct modversion_info *)sechdrs[versindex].sh_addr;
	unsigned int num = sechdrs[versindex].sh_size / sizeof(struct modversion_info);

	for (unsigned int i = 0; i < num; i++) {
		// The bound is the size of the record's name array, so a name that fills it without a
		// terminator is not read past its end. The first matching record decides.
		if (strncmp(versions[i].name, symname, sizeof(versions[i].name)) != 0)
			continue;
		if (versions[i].crc == *crc)
			return 1;
		pr_debug("Found checksum %lX vs module %lX\n", *crc, versions[i].crc);
		pr_warn("%s: disagrees about version of symbol %s\n", mod->name, symname);
		return 0;
	}
	// A version table that lacks the symbol is a refusal, unlike having no table at all.
	pr_warn("%s: no symbol version for %s\n", mod->name, symname);
	return 0;
}

int check_modstruct_version(const struct load_info *info, struct module *mod)
{
	const unsigned long *crc;

	// The lookup needs preemption off, but crc stays usable afterwards: the image exports
	// module_layout itself and its tables are searched first, so the pointer does not lead into a
	// module.
	preempt_disable();
	bool found = find_symbol("module_layout", nullptr, &crc) != nullptr;
	preempt_enable();
	BUG_ON(!found);
	return check_version(info->sechdrs, info->index.vers, "module_layout", mod, crc);
}

/* ---- usage records ---- */

int strong_try_module_get(struct module *mod)
{
	BUG_ON(mod && mod->state == MODULE_STATE_UNFORMED);
	// -EBUSY tells resolve_symbol_wait to try again, whereas -ENOENT ends its wait.
	if (mod && mod->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (try_module_get(mod))
		return 0;
	return -ENOENT;
}

int ref_module(struct module *a, struct module *b)
{
	struct module_use *use;

	if (!b)
		return 0;
	// One record and one reference serve each pair of modules: if a imports five symbols from b,
	// the last four calls return here.
	list_for_each_entry(use, &b->source_list, source_list) {
		if (use->source == a) {
			pr_debug("%s uses %s!\n", a->name, b->name);
			return 0;
		}
	}
	pr_debug("%s does not use %s!\n", a->name, b->name);

	// The reference is taken before the record exists, so a failed allocation has to give it back.
	int err = strong_try_module_get(b);
	if (err)
		return err;

	pr_debug("Allocating new usage for %s.\n", a->name);
	use = (struct module_use *)kmalloc(sizeof(*use), GFP_ATOMIC);
	if (!use) {
		pr_warn("%s: out of memory loading\n", a->name);
		module_put(b);
		return -ENOMEM;
	}
	use->source = a;
	use->target = b;
	// The same record hangs on two lists: b's source_list finds its users, a's target_list finds
	// what it uses.
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}
EXPORT_SYMBOL_GPL(ref_module);

void module_unload_free(struct module *mod)
{
	struct module_use *use, *tmp;

	mutex_lock(&module_mutex);
	// The safe variant fetches the next record in advance, since the body frees the current one.
	// Each module_put matches the reference taken in ref_module.
	list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
		struct module *i = use->target;
		pr_debug("%s unusing %s\n", mod->name, i->name);
		module_put(i);
		list_del(&use->source_list);
		list_del(&use->target_list);
		kfree(use);
	}
	mutex_unlock(&module_mutex);
}

/* ---- resolution of a module's undefined symbols ---- */

namespace {

const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info,
					   const char *name, char ownername[])
{
	struct module *owner;
	const struct kernel_symbol *sym;
	const unsigned long *crc;
	int err;

	// Held from the lookup through ref_module, so the owner found is the one that gets referenced.
	mutex_lock(&module_mutex);
	sym = find_symbol(name, &owner, &crc);
	if (!sym)
		goto unlock;
	if (!check_version(info->sechdrs, info->index.vers, name, mod, crc)) {
		sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
		goto getname;
	}
	err = ref_module(mod, owner);
	if (err)
		sym = (const struct kernel_symbol *)ERR_PTR(err);
getname:
	// Copied before unlocking, because the caller prints the name later, when the owner may be
	// gone. A missing symbol skips this and leaves the buffer alone.
	strscpy(ownername, module_name_of(owner), MODULE_NAME_LEN);
unlock:
	mutex_unlock(&module_mutex);
	return sym;
}

} // namespace

/* How long an importer waits for an exporter that is still initialising. */
#define RESOLVE_WAIT_TICKS (30 * HZ)

// A symbol nobody exports returns null with *err set to 0, so callers must check for null as well
// as for an error.
const struct kernel_symbol *resolve_symbol_wait(struct module *mod, const struct load_info *info,
						const char *name, long *err)
{
	const struct kernel_symbol *ksym;
	char owner[MODULE_NAME_LEN] = "";

	// The condition reruns the whole resolution on each wakeup and stops on anything but -EBUSY. A
	// timeout gives 0 and a signal a negative value; ksym then still holds -EBUSY from the last
	// attempt.
	long left = wait_event_interruptible_timeout(
		module_wq,
		!IS_ERR(ksym = resolve_symbol(mod, info, name, owner)) || PTR_ERR(ksym) != -EBUSY,
		RESOLVE_WAIT_TICKS);
	if (left <= 0) {
		pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
	}
	*err = IS_ERR(ksym) ? PTR_ERR(ksym) : 0;
	return ksym;
}

/* A newly formed module must not export a name someone already exports. */
int verify_exported_symbols(struct module *mod)
{
	const struct {
		const struct kernel_symbol *syms;
		unsigned int num;
	} tables[] = { { mod->gpl_syms, mod->num_gpl_syms }, { mod->syms, mod->num_syms } };

	for (const auto &table : tables)
		for (unsigned int i = 0; i < table.num; i++) {
			struct module *owner;
			// Only unformed modules are skipped by the lookup, so mod must still be unformed or
			// off the list, or it would find its own exports.
			if (find_symbol(table.syms[i].name, &owner, nullptr)) {
				pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
				       table.syms[i].name, module_name_of(owner));
				return -ENOEXEC;
			}
		}
	return 0;
}

/* ---- run-time references ---- */

void *__symbol_get(const char *symbol)
{
	struct module *owner;
	const struct kernel_symbol *sym;

	preempt_disable();
	sym = find_symbol(symbol, &owner, nullptr);
	// A null owner means the image, which cannot be unloaded, so no reference is needed.
	if (sym && owner) {
		/*
		 * Without module_mutex an unload may make the owner unformed
		 * right after the walk found it: a miss, like a coming owner,
		 * read once so the check and the reference agree.
		 */
		int state = __atomic_load_n(&owner->state, __ATOMIC_RELAXED);
		if (state == MODULE_STATE_UNFORMED || state == MODULE_STATE_COMING ||
		    !try_module_get(owner))
			sym = nullptr;
	}
	preempt_enable();
	return sym ? (void *)sym->value : nullptr;
}
EXPORT_SYMBOL_GPL(__symbol_get);

void __symbol_put(const char *symbol)
{
	struct module *owner;

	preempt_disable();
	// The caller must still hold the reference from __symbol_get, so the name has to be found.
	BUG_ON(!find_symbol(symbol, &owner, nullptr));
	module_put(owner);
	preempt_enable();
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void *addr)
{
	unsigned long a = (unsigned long)addr;

	// Image text, with _etext itself excluded, has no owning module and so no reference to drop.
	if (a >= (unsigned long)_stext && a < (unsigned long)_etext)
		return;
	preempt_disable();
	// The owner is sought by text address, so addr must lie in a module's code; anything else hits
	// the BUG_ON.
	struct module *mod = __module_text_address(a);
	BUG_ON(!mod);
	module_put(mod);
	preempt_enable();
}
EXPORT_SYMBOL_GPL(symbol_put_addr);

/* The tick count is the linker script's alias of jiffies_64's low word; drivers read it. */
EXPORT_SYMBOL(jiffies);
