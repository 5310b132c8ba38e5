/*
 * Kernel objects: references on parents and sets, the one release at the
 * last put, naming and paths, renames and moves, set look-ups. The objects
 * are real sysfs directories (under a top object made per case).
 * kobject_warn holds the cases whose failure is reported with a warning.
 */
#include <varno/ktest.h>
#include <varno/kobject.h>
#include <varno/kernfs.h>
#include <varno/sysfs.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kthread.h>
#include <varno/err.h>
#include <varno/printk.h>
#include "ktest_threads.h"

namespace {

/* An embedding object whose release counts. */
struct Probe {
	struct kobject kobj;
	int *released;
};

void probe_release(struct kobject *kobj)
{
	Probe *p = container_of(kobj, Probe, kobj);
	++*p->released;
	kfree(p);
}

constinit const struct kobj_type probe_ktype = {
	.release = probe_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

Probe *new_probe(int *released)
{
	auto *p = (Probe *)kzalloc(sizeof(Probe), GFP_KERNEL);
	if (p) {
		p->released = released;
		kobject_init(&p->kobj, &probe_ktype);
	}
	return p;
}

unsigned int refs(struct kobject *k)
{
	return kref_read(&k->kref);
}

bool has_child(struct kobject *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(parent->sd, name);
	kernfs_put(kn);
	return kn != nullptr;
}

/* Adding holds the parent; the last put removes the directory, releases once, drops the parent. */
void lifetime(struct ktest *t)
{
	struct kobject *top = kobject_create_and_add("ktest_kobj_life", nullptr);
	KTEST_ASSERT(t, top);
	int released = 0;
	Probe *p = new_probe(&released);
	KTEST_ASSERT(t, p);

	unsigned int before = refs(top);
	KTEST_ASSERT(t, kobject_add(&p->kobj, top, "child%d", 1) == 0);
	KTEST_EXPECT_EQ(t, refs(top), before + 1);
	KTEST_EXPECT(t, p->kobj.state_in_sysfs);
	KTEST_EXPECT(t, has_child(top, "child1"));

	kobject_get(&p->kobj);
	kobject_put(&p->kobj);
	KTEST_EXPECT_EQ(t, released, 0);

	/* The last put deletes the forgotten directory itself. */
	kobject_put(&p->kobj);
	KTEST_EXPECT_EQ(t, released, 1);
	KTEST_EXPECT_EQ(t, refs(top), before);
	KTEST_EXPECT(t, !has_child(top, "child1"));
	kobject_put(top);
}

/* A set member without a parent lives in the set's directory and holds it twice. */
void kset_membership(struct ktest *t)
{
	struct kset *set = kset_create_and_add("ktest_kobj_set", nullptr, nullptr);
	KTEST_ASSERT(t, set);
	int released = 0;
	Probe *a = new_probe(&released), *b = new_probe(&released);
	KTEST_ASSERT(t, a && b);

	unsigned int before = refs(&set->kobj);
	a->kobj.kset = set;
	b->kobj.kset = set;
	KTEST_ASSERT(t, kobject_add(&a->kobj, nullptr, "a") == 0);
	KTEST_ASSERT(t, kobject_add(&b->kobj, nullptr, "b") == 0);
	KTEST_EXPECT(t, a->kobj.parent == &set->kobj);
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before + 4);
	KTEST_EXPECT(t, has_child(&set->kobj, "a"));

	struct kobject *found = kset_find_obj(set, "b");
	KTEST_EXPECT(t, found == &b->kobj);
	KTEST_EXPECT_EQ(t, refs(&b->kobj), 2u);
	kobject_put(found);
	KTEST_EXPECT(t, kset_find_obj(set, "c") == nullptr);

	/* A member being released is never found, even by its name. */
	atomic_set(&b->kobj.kref.refcount, 0);
	KTEST_EXPECT(t, kset_find_obj(set, "b") == nullptr);
	atomic_set(&b->kobj.kref.refcount, 1);

	kobject_del(&a->kobj);
	KTEST_EXPECT(t, a->kobj.parent == nullptr);
	KTEST_EXPECT(t, list_empty(&a->kobj.entry));
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before + 2);
	KTEST_EXPECT(t, !has_child(&set->kobj, "a"));
	/* A second del holds nothing of the set to drop. */
	kobject_del(&a->kobj);
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before + 2);
	kobject_put(&a->kobj);
	kobject_put(&b->kobj);
	KTEST_EXPECT_EQ(t, released, 2);
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before);
	kset_unregister(set);
}

void names_and_paths(struct ktest *t)
{
	struct kobject *a = kobject_create_and_add("ktest_kobj_a", nullptr);
	KTEST_ASSERT(t, a);
	struct kobject *b = kobject_create_and_add("b", a);
	struct kobject *c = kobject_create_and_add("x/y", b);
	KTEST_ASSERT(t, b && c);
	KTEST_EXPECT_STREQ(t, kobject_name(c), "x!y");

	char *path = kobject_get_path(c, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, path, "/ktest_kobj_a/b/x!y");
	kfree(path);
	path = kobject_get_path(a, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, path, "/ktest_kobj_a");
	kfree(path);

	/* Renaming keeps the new name as given and moves the directory with it. */
	KTEST_EXPECT_EQ(t, kobject_rename(c, "z"), 0);
	KTEST_EXPECT_STREQ(t, kobject_name(c), "z");
	KTEST_EXPECT(t, has_child(b, "z") && !has_child(b, "x!y"));

	/* An object without a parent cannot be renamed; its count is unchanged. */
	unsigned int before = refs(a);
	KTEST_EXPECT_EQ(t, kobject_rename(a, "other"), -EINVAL);
	KTEST_EXPECT_EQ(t, refs(a), before);

	/* Moving c under a: the parent references follow. */
	unsigned int a_refs = refs(a), b_refs = refs(b);
	KTEST_EXPECT_EQ(t, kobject_move(c, a), 0);
	KTEST_EXPECT(t, c->parent == a);
	KTEST_EXPECT_EQ(t, refs(a), a_refs + 1);
	KTEST_EXPECT_EQ(t, refs(b), b_refs - 1);
	KTEST_EXPECT(t, has_child(a, "z") && !has_child(b, "z"));

	/* A nameless object on the way gives no path. */
	const char *saved = b->name;
	b->name = nullptr;
	KTEST_EXPECT(t, kobject_get_path(b, GFP_KERNEL) == nullptr);
	b->name = saved;

	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

/* The last put sends a missing "remove" event exactly once, and none when it went out. */
void remove_event_once(struct ktest *t)
{
	/* Events need a set on the object's way up: it names their subsystem. */
	struct kset *set = kset_create_and_add("ktest_kobj_evset", nullptr, nullptr);
	KTEST_ASSERT(t, set);
	struct kobject *k = kobject_create();
	KTEST_ASSERT(t, k);
	k->kset = set;
	KTEST_ASSERT(t, kobject_add(k, nullptr, "ktest_kobj_ev") == 0);
	kobject_uevent(k, KOBJ_ADD);
	u64 seq = uevent_seqnum;
	kobject_put(k);
	KTEST_EXPECT_EQ(t, uevent_seqnum, seq + 1);

	k = kobject_create();
	KTEST_ASSERT(t, k);
	k->kset = set;
	KTEST_ASSERT(t, kobject_add(k, nullptr, "ktest_kobj_ev") == 0);
	kobject_uevent(k, KOBJ_ADD);
	kobject_uevent(k, KOBJ_REMOVE);
	seq = uevent_seqnum;
	kobject_put(k);
	KTEST_EXPECT_EQ(t, uevent_seqnum, seq);
	kset_unregister(set);
	KTEST_EXPECT_EQ(t, uevent_seqnum, seq);
}

/* Re-initialising resets the count and keeps the owner's suppression. */
void reinit_keeps_suppress(struct ktest *t)
{
	if (!ktest_named("kobject_warn")) {
		t->skipped = "reports by design: run with ktest=kobject_warn";
		return;
	}
	if (!ktest_named("kobject_warn")) {
		t->skipped = "warns by design: run with ktest=kobject_warn";
		return;
	}
	int released = 0;
	Probe *p = new_probe(&released);
	KTEST_ASSERT(t, p);
	p->kobj.uevent_suppress = 1;
	kobject_get(&p->kobj);
	kobject_init(&p->kobj, &probe_ktype); /* reported, then done all the same */
	KTEST_EXPECT_EQ(t, refs(&p->kobj), 1u);
	KTEST_EXPECT(t, p->kobj.uevent_suppress);
	kobject_put(&p->kobj);
	KTEST_EXPECT_EQ(t, released, 1);
}

void ns_types(struct ktest *t)
{
	struct kobj_ns_type_operations ops = {};
	const enum kobj_ns_type bad[] = { KOBJ_NS_TYPE_NONE, KOBJ_NS_TYPES };
	for (enum kobj_ns_type type : bad) {
		ops.type = type;
		KTEST_EXPECT_EQ(t, kobj_ns_type_register(&ops), -EINVAL);
		KTEST_EXPECT_EQ(t, kobj_ns_type_registered(type), 0);
	}
	/* Nothing registered: mounting is allowed and there is no current tag. */
	if (!kobj_ns_type_registered(KOBJ_NS_TYPE_NET)) {
		KTEST_EXPECT(t, kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
		KTEST_EXPECT(t, kobj_ns_grab_current(KOBJ_NS_TYPE_NET) == nullptr);
	}
}

/* ---- cases that warn by design ---- */

/* Failed adds leave no parent reference, no set membership and no directory. */
void add_failures(struct ktest *t)
{
	if (!ktest_named("kobject_warn")) {
		t->skipped = "warns by design: run with ktest=kobject_warn";
		return;
	}
	struct kset *set = kset_create_and_add("ktest_kobj_dup", nullptr, nullptr);
	KTEST_ASSERT(t, set);
	int released = 0;
	Probe *a = new_probe(&released), *b = new_probe(&released), *e = new_probe(&released);
	KTEST_ASSERT(t, a && b && e);

	unsigned int before = refs(&set->kobj);
	a->kobj.kset = set;
	b->kobj.kset = set;
	KTEST_ASSERT(t, kobject_add(&a->kobj, nullptr, "same") == 0);
	KTEST_EXPECT_EQ(t, kobject_add(&b->kobj, nullptr, "same"), -EEXIST);
	KTEST_EXPECT(t, b->kobj.parent == nullptr);
	KTEST_EXPECT(t, !b->kobj.state_in_sysfs);
	KTEST_EXPECT(t, list_empty(&b->kobj.entry));
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before + 2);
	/* The failed add already left the set: a del after it drops nothing of it. */
	kobject_del(&b->kobj);
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before + 2);

	KTEST_EXPECT_EQ(t, kobject_add(&e->kobj, &set->kobj, "%s", ""), -EINVAL);
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before + 2);

	kobject_put(&e->kobj);
	kobject_put(&b->kobj);
	kobject_put(&a->kobj);
	KTEST_EXPECT_EQ(t, released, 3);
	KTEST_EXPECT_EQ(t, refs(&set->kobj), before);
	kset_unregister(set);
}

/* An object whose release writes its letter to a shared log, to see the order of releases. */
struct Logged {
	struct kobject kobj;
	char letter;
	char *log;
};

void logged_release(struct kobject *kobj)
{
	Logged *l = container_of(kobj, Logged, kobj);
	l->log[strlen(l->log)] = l->letter;
	kfree(l);
}

constinit const struct kobj_type logged_ktype = {
	.release = logged_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

Logged *new_logged(char letter, char *log)
{
	auto *l = (Logged *)kzalloc(sizeof(Logged), GFP_KERNEL);
	if (l) {
		l->letter = letter;
		l->log = log;
		kobject_init(&l->kobj, &logged_ktype);
	}
	return l;
}

/* A parent held only by its child is released after the child's release, not before it. */
void child_released_before_parent(struct ktest *t)
{
	char log[4] = {};
	Logged *p = new_logged('p', log);
	Logged *c = new_logged('c', log);
	KTEST_ASSERT(t, p && c);
	KTEST_ASSERT(t, kobject_add(&p->kobj, kernel_kobj, "ktest_kobj_order") == 0);
	KTEST_ASSERT(t, kobject_add(&c->kobj, &p->kobj, "child") == 0);
	kobject_put(&p->kobj);
	KTEST_EXPECT_STREQ(t, log, "");
	kobject_put(&c->kobj);
	KTEST_EXPECT_STREQ(t, log, "cp");
}

/* Renames and moves above a leaf, made by another thread while the leaf's path is built. */
struct PathChurn {
	struct kobject *tops[2];
	struct kobject *mid;
};

const char *const churn_names[2] = {"m", "mid_renamed_to_a_much_longer_name_0123456789"};

int path_churn_thread(void *data)
{
	auto *c = (PathChurn *)data;
	for (unsigned i = 0; !kthread_should_stop(); i++) {
		if (i & 1)
			kobject_move(c->mid, c->tops[(i >> 1) & 1]);
		else
			kobject_rename(c->mid, churn_names[(i >> 1) & 1]);
	}
	return 0;
}

/*
 * A path built while a name on the way grows or shrinks, or the way itself
 * changes, is one of the paths the object really had: never a path with a
 * hole, a stale name or bytes written before its buffer.
 */
void path_during_rename_and_move(struct ktest *t)
{
	PathChurn c = {};
	c.tops[0] = kobject_create_and_add("ktest_kobj_t", nullptr);
	c.tops[1] = kobject_create_and_add("ktest_kobj_other_top", nullptr);
	KTEST_ASSERT(t, c.tops[0] && c.tops[1]);
	c.mid = kobject_create_and_add(churn_names[0], c.tops[0]);
	KTEST_ASSERT(t, c.mid);
	struct kobject *leaf = kobject_create_and_add("leaf", c.mid);
	KTEST_ASSERT(t, leaf);

	char expected[4][96];
	for (int i = 0; i < 4; i++)
		snprintf(expected[i], sizeof(expected[i]), "/%s/%s/leaf", kobject_name(c.tops[i >> 1]),
			 churn_names[i & 1]);

	struct task_struct *thread = kthread_run(path_churn_thread, &c, "ktest-kobj-path");
	KTEST_ASSERT(t, !IS_ERR(thread));
	int bad = 0, none = 0;
	for (int n = 0; n < 20000; n++) {
		char *path = kobject_get_path(leaf, GFP_KERNEL);
		if (!path) {
			none++;
			continue;
		}
		bool known = false;
		for (int i = 0; i < 4; i++)
			known |= !strcmp(path, expected[i]);
		if (!known && !bad++)
			pr_err("ktest: kobject: unexpected path '%s'\n", path);
		kfree(path);
	}
	kthread_stop(thread);
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, none, 0);

	kobject_put(leaf);
	kobject_put(c.mid);
	kobject_put(c.tops[1]);
	kobject_put(c.tops[0]);
}

} // namespace

KTEST_SUITE(kobject, KTEST_CASE(lifetime), KTEST_CASE(kset_membership), KTEST_CASE(names_and_paths),
	    KTEST_CASE(remove_event_once), KTEST_CASE(ns_types), KTEST_CASE(child_released_before_parent),
	    KTEST_CASE(path_during_rename_and_move));
KTEST_SUITE(kobject_warn, KTEST_CASE(add_failures), KTEST_CASE(reinit_keeps_suppress));
