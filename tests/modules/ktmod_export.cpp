/*
 * Test module: exports a function and a counter (GPL-only) and a layout
 * record, and keeps one object of each kind of module memory so the
 * loader's suites can check protections; the function holds a warning site.
 */
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/init.h>
#include <varno/bug.h>

extern "C" {
int ktmod_export_add(int a, int b);
int ktmod_export_calls;
/* The addresses of the module's parts, for the suites. */
struct ktmod_export_layout {
	void *text;
	const void *rodata;
	int *ro_after_init;
	int *data;
	int init_ran;
};
extern struct ktmod_export_layout ktmod_export_layout;
}

static const char ktmod_export_rodata[64] = "read-only data of ktmod_export";
[[gnu::section(".data..ro_after_init")]] static int ktmod_export_ro_after_init;
static int init_ret;
module_param(init_ret, int, 0444);

struct ktmod_export_layout ktmod_export_layout;

int ktmod_export_add(int a, int b)
{
	/* A warning site of the module's own: the suites find its record. */
	WARN_ON(a == -1 && b == -1);
	ktmod_export_calls++;
	return a + b;
}
/* Exports of both kinds: the GPL-only table is the loader's to read too. */
EXPORT_SYMBOL_GPL(ktmod_export_add);
EXPORT_SYMBOL_GPL(ktmod_export_calls);
EXPORT_SYMBOL(ktmod_export_layout);

static int __init ktmod_export_init(void)
{
	/* Writable until initialisation ends. */
	ktmod_export_ro_after_init = 42;
	ktmod_export_layout.text = (void *)&ktmod_export_add;
	ktmod_export_layout.rodata = ktmod_export_rodata;
	ktmod_export_layout.ro_after_init = &ktmod_export_ro_after_init;
	ktmod_export_layout.data = &ktmod_export_calls;
	ktmod_export_layout.init_ran = 1;
	return init_ret;
}

static void ktmod_export_exit(void)
{
	ktmod_export_layout.init_ran = 0;
}

module_init(ktmod_export_init);
module_exit(ktmod_export_exit);
MODULE_LICENSE("GPL");
