/*
 * Loaded modules as users and crash reports see them: the module listing
 * (/proc/modules), the "Modules linked in:" line of oops and warning
 * reports, and the show operations of a module directory's standard
 * attributes.
 *
 * The listing holds module_mutex from start to stop, so one read sees a
 * consistent list; print_modules runs in crash paths and takes no lock,
 * reading the list with preemption disabled.
 */
#include <varno/module_attrs.h>
#include <varno/module.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/proc_fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

/* Taint bits a module can carry, in the order their letters print. */
struct TaintLetter {
	unsigned int bit;
	char letter;
};
// Callers give module_flags an 8-byte buffer: '(', these four letters, one state sign, ')' and the
// NUL fill it exactly. A fifth letter needs larger buffers in m_show and print_modules.
constexpr TaintLetter MODULE_TAINT_LETTERS[] = {
	{ TAINT_OOT_MODULE, 'O' },
	{ TAINT_FORCED_MODULE, 'F' },
	{ TAINT_CRAP, 'C' },
	{ TAINT_LIVEPATCH, 'K' },
};

// Writes no terminator: the caller adds a NUL or a newline after the returned count. With the O
// and C bits set, buf holds "OC" and 2 comes back.
size_t module_flags_taint(const struct module *mod, char *buf)
{
	size_t l = 0;

	for (const TaintLetter &t : MODULE_TAINT_LETTERS)
		if (mod->taints & (1U << t.bit))
			buf[l++] = t.letter;
	return l;
}

const char *state_word(const struct module *mod)
{
	switch (mod->state) {
	case MODULE_STATE_GOING:
		return "Unloading";
	case MODULE_STATE_COMING:
		return "Loading";
	// An unformed module would read as "Live" too, but m_show drops it before asking.
	default:
		return "Live";
	}
}

/* " refcount " then the users, newest first, or "[permanent]," or "-". */
void print_unload_info(struct seq_file *m, struct module *mod)
{
	struct module_use *use;
	bool printed = false;

	seq_printf(m, " %i ", module_refcount(mod));
	list_for_each_entry(use, &mod->source_list, source_list) {
		printed = true;
		// The comma follows each name, so users a and b print as "a,b,".
		seq_printf(m, "%s,", use->source->name);
	}
	if (mod->init && !mod->exit) {
		printed = true;
		seq_puts(m, "[permanent],");
	}
	if (!printed)
		seq_puts(m, "-");
}

void *m_start(struct seq_file *m, loff_t *pos)
{
	// seq_file calls stop even when start returns null, so the lock is taken whatever the position
	// and m_stop releases it without a test.
	mutex_lock(&module_mutex);
	return seq_list_start(&modules, *pos);
}

void *m_next(struct seq_file *m, void *p, loff_t *pos)
{
	return seq_list_next(p, &modules, pos);
}

void m_stop(struct seq_file *m, void *p)
{
	mutex_unlock(&module_mutex);
}

int m_show(struct seq_file *m, void *p)
{
	// The iterator hands out the list node embedded in the record, not the record.
	struct module *mod = list_entry((struct list_head *)p, struct module, list);
	char buf[8];

	// An unformed entry is on the list to hold its name while the load goes on. module_flags would
	// hit its BUG_ON for it.
	if (mod->state == MODULE_STATE_UNFORMED)
		return 0;

	// The init part drops to 0 once initialisation is over: 16384 core and 4096 init bytes show as
	// 20480 while loading and 16384 when live.
	seq_printf(m, "%s %u", mod->name, mod->init_layout.size + mod->core_layout.size);
	print_unload_info(m, mod);
	seq_printf(m, " %s", state_word(mod));
	seq_printf(m, " 0x%pK", seq_kptr(m, mod->core_layout.base));
	// Only taints bring the flags out here. An untainted module that is still loading shows
	// "Loading" without the "(+)" that print_modules would give it.
	if (mod->taints)
		seq_printf(m, " %s", module_flags(mod, buf));
	seq_puts(m, "\n");
	return 0;
}

int modules_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &modules_op);
}

/* Attribute show operations: one value and a newline, as sysfs pages are filled. */
ssize_t show_version(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	// The string comes from the module file and may be longer than a page. scnprintf cuts it and
	// returns the bytes really stored, where the fixed-size numbers below can use sprintf.
	return scnprintf(buffer, PAGE_SIZE, "%s\n", mk->mod->version);
}

ssize_t show_srcversion(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", mk->mod->srcversion);
}

// A failed copy leaves null, which test_version then reports as no version at all.
void setup_version(struct module *mod, const char *s)
{
	mod->version = kstrdup(s, GFP_KERNEL);
}

void setup_srcversion(struct module *mod, const char *s)
{
	mod->srcversion = kstrdup(s, GFP_KERNEL);
}

int test_version(struct module *mod)
{
	return mod->version != nullptr;
}

int test_srcversion(struct module *mod)
{
	return mod->srcversion != nullptr;
}

void free_version(struct module *mod)
{
	kfree(mod->version);
	// Clearing the pointer makes test_version answer 0 and turns a repeated free into a kfree of
	// null. The loader's free_modinfo releases the same field.
	mod->version = nullptr;
}

void free_srcversion(struct module *mod)
{
	kfree(mod->srcversion);
	mod->srcversion = nullptr;
}

ssize_t show_initstate(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	const char *state;

	switch (mk->mod->state) {
	case MODULE_STATE_LIVE:
		state = "live";
		break;
	case MODULE_STATE_COMING:
		state = "coming";
		break;
	case MODULE_STATE_GOING:
		state = "going";
		break;
	default:
		/* The directory exists only between the end of loading and the start of freeing. */
		return -EINVAL;
	}
	return sprintf(buffer, "%s\n", state);
}

ssize_t show_coresize(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	return sprintf(buffer, "%u\n", mk->mod->core_layout.size);
}

ssize_t show_initsize(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	return sprintf(buffer, "%u\n", mk->mod->init_layout.size);
}

ssize_t show_taint(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	size_t l = module_flags_taint(mk->mod, buffer);

	// The returned length delimits the text, so no NUL is written. An untainted module gives a
	// lone newline and length 1.
	buffer[l++] = '\n';
	return (ssize_t)l;
}

ssize_t show_refcnt(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
	return sprintf(buffer, "%i\n", module_refcount(mk->mod));
}

constexpr u16 MODE_0444 = 0444;

struct module_attribute modinfo_version = { "version", MODE_0444, show_version, nullptr,
					    setup_version, test_version, free_version };
struct module_attribute modinfo_srcversion = { "srcversion", MODE_0444, show_srcversion, nullptr,
					       setup_srcversion, test_srcversion, free_srcversion };
// Members left out are null: this attribute and those below have no store, setup, test or free
// step, and read the record afresh at each show.
struct module_attribute modinfo_initstate = { "initstate", MODE_0444, show_initstate };
struct module_attribute modinfo_coresize = { "coresize", MODE_0444, show_coresize };
struct module_attribute modinfo_initsize = { "initsize", MODE_0444, show_initsize };
struct module_attribute modinfo_taint = { "taint", MODE_0444, show_taint };
struct module_attribute modinfo_refcnt = { "refcnt", MODE_0444, show_refcnt };

} // namespace

extern "C" {

// Returns buf so that the call can stand as a printf argument. A live module with the O bit gives
// "(O)", an untainted one that is loading "(+)", an untainted live one the empty string.
char *module_flags(struct module *mod, char *buf)
{
	size_t bx = 0;

	BUG_ON(mod->state == MODULE_STATE_UNFORMED);
	if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
		buf[bx++] = '(';
		bx += module_flags_taint(mod, buf + bx);
		if (mod->state == MODULE_STATE_GOING)
			buf[bx++] = '-';
		if (mod->state == MODULE_STATE_COMING)
			buf[bx++] = '+';
		buf[bx++] = ')';
	}
	buf[bx] = '\0';
	return buf;
}

constinit const struct seq_operations modules_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

/* /proc/modules, readable by everyone. */
constinit const struct file_operations proc_modules_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

static int __init proc_modules_init(void)
{
	proc_create("modules", 0, nullptr, &proc_modules_operations);
	return 0;
}
device_initcall(proc_modules_init);

// The null entry marks the end; a new attribute goes before it.
constinit struct module_attribute *const modinfo_attrs[] = {
	&modinfo_version, &modinfo_srcversion, &modinfo_initstate, &modinfo_coresize,
	&modinfo_initsize, &modinfo_taint, &modinfo_refcnt, nullptr,
};

ssize_t module_sect_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	// The generic attribute is embedded in a per-section record, so one show function serves every
	// section and finds the address from the attribute it was called with.
	const struct module_sect_attr *sattr = container_of(mattr, struct module_sect_attr, mattr);

	return sprintf(buf, "0x%pK\n", (void *)sattr->address);
}

/* Reads stay inside the section, whatever offset and count the reader asks for. */
ssize_t module_notes_read(const struct module_note_attr *attr, char *buf, loff_t pos, size_t count)
{
	// Tested before the cast below, which would turn a negative offset into a huge one.
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= attr->size)
		return 0;
	// The subtraction can't wrap, since pos is below size here. With size 36, pos 32 and count 16,
	// 4 bytes are copied, and the next read at 36 returns 0.
	if (count > attr->size - (size_t)pos)
		count = attr->size - (size_t)pos;
	memcpy(buf, (const char *)attr->data + pos, count);
	return (ssize_t)count;
}

void print_modules(void)
{
	struct module *mod;
	char buf[8];

	printk(KERN_DEFAULT "Modules linked in:");
	// Unlinking a module waits in synchronize_sched for sections like this one, so an entry met in
	// the walk is not freed under it.
	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		// module_flags would raise a BUG on such an entry, in the middle of a report.
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s%s", mod->name, module_flags(mod, buf));
	}
	preempt_enable();
	// An empty name means there is nothing to report, and the bracket is left out.
	if (last_unloaded_module[0])
		pr_cont(" [last unloaded: %s]", last_unloaded_module);
	pr_cont("\n");
}

} // extern "C"
