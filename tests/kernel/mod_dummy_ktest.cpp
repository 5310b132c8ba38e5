/*
 * The dummy module's load when an interface's registration is refused
 * midway: the load fails with that error, the interfaces made before it and
 * the link kind are gone, and the module is not left loaded. Then a normal
 * load and unload for comparison.
 */
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "../../kernel/module_internal.h"
#include "../../net/core/dev_internal.h"

namespace {

struct module_image {
	const char *name;
	const u8 *start, *end;
};
extern "C" const struct module_image module_images[];

long load(const char *name, const char *args)
{
	for (const struct module_image *m = module_images; m->name; m++) {
		if (strcmp(m->name, name))
			continue;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		long ret = sys_init_module((void *)m->start, m->end - m->start, args);
		set_fs(old);
		return ret;
	}
	return -12345;
}

long unload(const char *name)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long ret = sys_delete_module(name, 0);
	set_fs(old);
	return ret;
}

bool loaded(const char *name)
{
	mutex_lock(&module_mutex);
	bool ret = find_module(name) != nullptr;
	mutex_unlock(&module_mutex);
	return ret;
}

bool have_dev(const char *name)
{
	RtnlGuard rtnl;
	return __dev_get_by_name(&init_net, name) != nullptr;
}

bool have_kind(const char *kind)
{
	RtnlGuard rtnl;
	return rtnl_link_ops_get(kind) != nullptr;
}

/* Refuses the registration of the n-th "dummy" interface (counting from 1). */
int refuse_at, dummies_seen;

int refuse_nth_dummy(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (event != NETDEV_REGISTER || strncmp(dev->name, "dummy", 5))
		return NOTIFIER_RESULT_DONE;
	return ++dummies_seen == refuse_at ? notifier_from_errno(-EBUSY) : NOTIFIER_RESULT_DONE;
}

struct notifier_block refuse_nb = { .notifier_call = refuse_nth_dummy };

void registration_refused_midway(struct ktest *t)
{
	KTEST_ASSERT(t, !loaded("dummy"));
	KTEST_ASSERT(t, register_netdevice_notifier(&refuse_nb) == 0);
	refuse_at = 3;
	dummies_seen = 0;
	KTEST_EXPECT_EQ(t, load("dummy", "numdummies=4"), -EBUSY);
	unregister_netdevice_notifier(&refuse_nb);
	KTEST_EXPECT_EQ(t, dummies_seen, 3);
	KTEST_EXPECT(t, !loaded("dummy"));
	KTEST_EXPECT(t, !have_dev("dummy0") && !have_dev("dummy1") && !have_dev("dummy2"));
	KTEST_EXPECT(t, !have_kind("dummy"));

	KTEST_EXPECT_EQ(t, load("dummy", "numdummies=2"), 0);
	KTEST_EXPECT(t, have_dev("dummy0") && have_dev("dummy1") && !have_dev("dummy2"));
	KTEST_EXPECT(t, have_kind("dummy"));
	KTEST_EXPECT_EQ(t, unload("dummy"), 0);
	KTEST_EXPECT(t, !have_dev("dummy0") && !have_dev("dummy1"));
	KTEST_EXPECT(t, !have_kind("dummy"));
}

} // namespace

KTEST_SUITE(mod_dummy, KTEST_CASE(registration_refused_midway));
