/*
 * Runtime power management on devices of the test's own: usage and
 * active-children counts, the order of idle, suspend and resume callbacks
 * across a parent and its child, why a suspend is refused, callback errors
 * and the error latch, a resume asked for while suspending, status setting,
 * forbid/allow; and (in its own single-processor boot under icount) the
 * autosuspend delay.
 */
#include <varno/ktest.h>
#include <varno/pm_runtime.h>
#include <varno/pm_qos.h>
#include <varno/pm_domain.h>
#include <varno/device.h>
#include <varno/async.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

/* ---- the callbacks' record ---- */

DEFINE_MUTEX(log_mutex);
char event_log[256];

void log_event(const char *what, struct device *dev)
{
	MutexGuard guard(log_mutex);
	size_t len = strlen(event_log);

	snprintf(event_log + len, sizeof(event_log) - len, "%s%s:%s", len ? " " : "", what,
		 dev_name(dev));
}

void log_reset(void)
{
	MutexGuard guard(log_mutex);
	event_log[0] = '\0';
}

/* A device whose callbacks log and return what the test sets. */
struct fake {
	struct device dev;
	int suspend_ret;
	int resume_ret;
	int idle_ret;
	struct completion *suspend_gate; /* the suspend callback waits for it, when set */
	struct completion suspend_entered;
	void (*on_resume)(struct fake *f); /* run by the resume callback, when set */
	char marks[16]; /* each callback's letter, upper case when it ran with the no-I/O allocation mark */
};

struct fake *to_fake(struct device *dev)
{
	return container_of(dev, struct fake, dev);
}

void mark_call(struct device *dev, char letter)
{
	struct fake *f = to_fake(dev);
	size_t len = strlen(f->marks);

	if (len + 1 < sizeof(f->marks))
		f->marks[len] = (current->flags & PF_ALLOC_NO_IO) ? letter : (char)(letter - 'A' + 'a');
}

int fake_runtime_suspend(struct device *dev)
{
	struct fake *f = to_fake(dev);

	log_event("S", dev);
	mark_call(dev, 'S');
	complete(&f->suspend_entered);
	if (f->suspend_gate)
		wait_for_completion(f->suspend_gate);
	return f->suspend_ret;
}

int fake_runtime_resume(struct device *dev)
{
	log_event("R", dev);
	mark_call(dev, 'R');
	if (to_fake(dev)->on_resume)
		to_fake(dev)->on_resume(to_fake(dev));
	return to_fake(dev)->resume_ret;
}

int fake_runtime_idle(struct device *dev)
{
	log_event("I", dev);
	mark_call(dev, 'I');
	return to_fake(dev)->idle_ret;
}

const struct dev_pm_ops fake_pm_ops = {
	.runtime_suspend = fake_runtime_suspend,
	.runtime_resume = fake_runtime_resume,
	.runtime_idle = fake_runtime_idle,
};

const struct device_type fake_type = {
	.name = "pm_fake",
	.pm = &fake_pm_ops,
};

void fake_release(struct device *dev) {}

/* An initialised (not registered) device with runtime PM enabled and suspended. */
void fake_init(struct fake *f, const char *name, struct fake *parent)
{
	memset(f, 0, sizeof(*f));
	init_completion(&f->suspend_entered);
	device_initialize(&f->dev);
	f->dev.type = &fake_type;
	f->dev.release = fake_release;
	f->dev.parent = parent ? &parent->dev : nullptr;
	dev_set_name(&f->dev, "%s", name);
	pm_runtime_enable(&f->dev);
}

void fake_done(struct fake *f)
{
	pm_runtime_disable(&f->dev);
	put_device(&f->dev);
}

/* Lets queued requests run. */
void flush_pm(void)
{
	flush_workqueue(pm_wq);
}

/* Resumed and left active: the idle check queued by the resume finds a reference and stops. */
void make_active(struct fake *f)
{
	pm_runtime_get_sync(&f->dev);
	flush_pm();
	pm_runtime_put_noidle(&f->dev);
}

bool usable(void)
{
	return scheduler_running && current != &init_task && pm_wq;
}

/* ---- cases ---- */

void parent_and_child(struct ktest *t)
{
	static struct fake p, c;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&p, "rpm_p", nullptr);
	fake_init(&c, "rpm_c", &p);
	log_reset();

	/* Resuming the child resumes the parent first and counts the child as active. */
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&c.dev), 0);
	KTEST_EXPECT_STREQ(t, event_log, "R:rpm_p R:rpm_c");
	KTEST_EXPECT_EQ(t, atomic_read(&c.dev.power.usage_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);
	KTEST_EXPECT(t, pm_runtime_active(&p.dev));
	flush_pm();

	/* While the child holds a reference, neither may suspend. */
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&c.dev), -EAGAIN);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&p.dev), -EBUSY);
	KTEST_EXPECT_EQ(t, pm_runtime_get_if_in_use(&c.dev), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_get_if_in_use(&p.dev), 0);
	pm_runtime_put_noidle(&c.dev);

	/* The last reference: idle, suspend; then the parent is idle-checked and suspends. */
	log_reset();
	KTEST_EXPECT_EQ(t, pm_runtime_put_sync(&c.dev), 0);
	flush_pm();
	KTEST_EXPECT_STREQ(t, event_log, "I:rpm_c S:rpm_c I:rpm_p S:rpm_p");
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 0);
	KTEST_EXPECT(t, pm_runtime_suspended(&p.dev));
	KTEST_EXPECT(t, pm_runtime_suspended(&c.dev));

	/* A parent that ignores its children suspends under an active child. */
	pm_suspend_ignore_children(&p.dev, true);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&c.dev), 0);
	/* No reference: suspends (or the idle check the child's resume queued did already). */
	KTEST_EXPECT(t, pm_runtime_suspend(&p.dev) >= 0);
	KTEST_EXPECT(t, pm_runtime_suspended(&p.dev));
	KTEST_EXPECT(t, pm_runtime_active(&c.dev));
	pm_runtime_put_noidle(&c.dev);
	pm_suspend_ignore_children(&p.dev, false);

	fake_done(&c);
	fake_done(&p);
}

/* Why a synchronous suspend is refused, checked in this order. */
void suspend_refusals(struct ktest *t)
{
	static struct fake p, c;
	static struct dev_pm_qos_request req;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&p, "rpm_rp", nullptr);
	fake_init(&c, "rpm_rc", &p);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&c.dev), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&p.dev), 1); /* resumed with its child */
	flush_pm();
	KTEST_CASE_EQ(t, "already active", pm_runtime_resume(&p.dev), 1);

	/* Parent p: active child and one reference. */
	KTEST_CASE_EQ(t, "reference held", pm_runtime_suspend(&p.dev), -EAGAIN);
	pm_runtime_put_noidle(&p.dev);
	KTEST_CASE_EQ(t, "active child", pm_runtime_suspend(&p.dev), -EBUSY);

	/* Child c: a negative resume-latency limit forbids suspending at all. */
	pm_runtime_put_noidle(&c.dev);
	KTEST_EXPECT(t, dev_pm_qos_add_request(&c.dev, &req, DEV_PM_QOS_RESUME_LATENCY, -2) >= 0);
	KTEST_CASE_EQ(t, "negative latency", pm_runtime_suspend(&c.dev), -EPERM);
	dev_pm_qos_remove_request(&req);

	pm_runtime_disable(&c.dev);
	KTEST_CASE_EQ(t, "disabled", pm_runtime_suspend(&c.dev), -EACCES);
	KTEST_CASE_EQ(t, "disabled resume", pm_runtime_resume(&c.dev), -EACCES);
	pm_runtime_enable(&c.dev);

	KTEST_CASE_EQ(t, "suspends", pm_runtime_suspend(&c.dev), 0);
	KTEST_CASE_EQ(t, "already suspended", pm_runtime_suspend(&c.dev), 1);
	flush_pm();

	fake_done(&c);
	fake_done(&p);
}

/* Callback results: busy and again leave no error; others latch until the status is set. */
void callback_errors(struct ktest *t)
{
	static struct fake d;
	static const struct {
		const char *name;
		int suspend_ret;
		int result;
		int latched; /* runtime_error afterwards */
	} cases[] = {
		{ "busy", -EBUSY, -EBUSY, 0 },
		{ "again", -EAGAIN, -EAGAIN, 0 },
		{ "io", -EIO, -EIO, -EIO },
		{ "access turns io", -EACCES, -EIO, -EACCES },
	};

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	for (const auto &c : cases) {
		fake_init(&d, "rpm_err", nullptr);
		make_active(&d);
		d.suspend_ret = c.suspend_ret;
		KTEST_CASE_EQ(t, c.name, pm_runtime_suspend(&d.dev), c.result);
		KTEST_CASE_EQ(t, c.name, d.dev.power.runtime_error, c.latched);
		KTEST_CASE_EQ(t, c.name, d.dev.power.runtime_status, RPM_ACTIVE);
		if (c.latched) {
			/* Everything is refused until the status is set again. */
			d.suspend_ret = 0;
			KTEST_CASE_EQ(t, c.name, pm_runtime_suspend(&d.dev), -EINVAL);
			KTEST_CASE_EQ(t, c.name, pm_runtime_resume(&d.dev), -EINVAL);
			KTEST_CASE_EQ(t, c.name, pm_runtime_set_suspended(&d.dev), 0);
			KTEST_CASE_EQ(t, c.name, d.dev.power.runtime_error, 0);
		}
		fake_done(&d);
	}

	/* A resume callback's failure leaves the device suspended. */
	fake_init(&d, "rpm_rerr", nullptr);
	d.resume_ret = -EIO;
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), -EIO);
	KTEST_EXPECT(t, pm_runtime_status_suspended(&d.dev));
	pm_runtime_disable(&d.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_set_suspended(&d.dev), 0);
	put_device(&d.dev);
}

void idle_callback_decides(struct ktest *t)
{
	static struct fake d;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&d, "rpm_idle", nullptr);
	make_active(&d);

	d.idle_ret = -EBUSY;
	log_reset();
	KTEST_EXPECT_EQ(t, pm_runtime_idle(&d.dev), -EBUSY);
	KTEST_EXPECT_STREQ(t, event_log, "I:rpm_idle");
	KTEST_EXPECT(t, pm_runtime_active(&d.dev));

	d.idle_ret = 0;
	log_reset();
	KTEST_EXPECT_EQ(t, pm_runtime_idle(&d.dev), 0);
	KTEST_EXPECT_STREQ(t, event_log, "I:rpm_idle S:rpm_idle");
	KTEST_EXPECT(t, pm_runtime_suspended(&d.dev));

	/* A suspended device gets no idle call. */
	log_reset();
	KTEST_EXPECT_EQ(t, pm_runtime_idle(&d.dev), -EAGAIN);
	KTEST_EXPECT_STREQ(t, event_log, "");
	fake_done(&d);
}

struct suspend_call {
	struct device *dev;
	int result;
};

void run_suspend(void *data, async_cookie_t cookie)
{
	auto *c = static_cast<struct suspend_call *>(data);

	c->result = pm_runtime_suspend(c->dev);
}

/* A resume asked for while the device suspends runs right after the suspend, which reports -EAGAIN. */
void deferred_resume(struct ktest *t)
{
	static struct fake d;
	static struct completion gate;
	static struct suspend_call call;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&d, "rpm_defer", nullptr);
	make_active(&d);

	init_completion(&gate);
	d.suspend_gate = &gate;
	call = { &d.dev, 0 };
	log_reset();
	async_schedule(run_suspend, &call);
	wait_for_completion(&d.suspend_entered);
	KTEST_EXPECT_EQ(t, d.dev.power.runtime_status, RPM_SUSPENDING);

	/* Asynchronous: remembered, not waited for; from now on the resume takes precedence. */
	KTEST_EXPECT_EQ(t, pm_request_resume(&d.dev), 0);
	KTEST_EXPECT(t, d.dev.power.deferred_resume);
	KTEST_EXPECT_EQ(t, __pm_runtime_suspend(&d.dev, RPM_NOWAIT), -EAGAIN);
	/* Held, so the idle check after the resume does not suspend it again. */
	pm_runtime_get_noresume(&d.dev);

	complete(&gate);
	async_synchronize_full();
	KTEST_EXPECT_EQ(t, call.result, -EAGAIN);
	KTEST_EXPECT(t, pm_runtime_active(&d.dev));
	KTEST_EXPECT(t, !d.dev.power.deferred_resume);
	KTEST_EXPECT_STREQ(t, event_log, "S:rpm_defer R:rpm_defer");
	d.suspend_gate = nullptr;
	pm_runtime_put_noidle(&d.dev);
	flush_pm();
	fake_done(&d);
}

/* Setting the status directly: only while disabled; a child can't go active under a suspended parent. */
void set_status(struct ktest *t)
{
	static struct fake p, c;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&p, "rpm_sp", nullptr);
	fake_init(&c, "rpm_sc", &p);

	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&c.dev), -EAGAIN); /* enabled */
	pm_runtime_disable(&c.dev);
	KTEST_EXPECT_EQ(t, __pm_runtime_set_status(&c.dev, RPM_RESUMING), -EINVAL);
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&c.dev), -EBUSY); /* parent suspended and enabled */
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 0);

	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&p.dev), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&c.dev), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&c.dev), 0); /* no change, counted once */
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_set_suspended(&c.dev), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 0);

	/* Enabling an enabled device changes nothing. */
	pm_runtime_enable(&c.dev);
	pm_runtime_enable(&c.dev);
	KTEST_EXPECT_EQ(t, c.dev.power.disable_depth, 0);

	pm_runtime_put_noidle(&p.dev);
	flush_pm();
	fake_done(&c);
	fake_done(&p);
}

void forbid_and_allow(struct ktest *t)
{
	static struct fake d;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&d, "rpm_forbid", nullptr);

	pm_runtime_forbid(&d.dev);
	KTEST_EXPECT(t, pm_runtime_active(&d.dev));
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	pm_runtime_forbid(&d.dev); /* once only */
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), -EAGAIN);

	pm_runtime_allow(&d.dev);
	flush_pm();
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	KTEST_EXPECT(t, pm_runtime_suspended(&d.dev));
	fake_done(&d);
}

/*
 * Nested disables beyond what disable_depth holds stay disabled (the count
 * does not wrap to zero, which would enable runtime PM under its callers),
 * and each enable then undoes one level.
 */
void disable_nesting(struct ktest *t)
{
	static struct fake d;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&d, "rpm_nest", nullptr);
	for (int i = 1; i <= 8; i++) {
		pm_runtime_disable(&d.dev);
		KTEST_CASE_EQ(t, "disabled", pm_runtime_enabled(&d.dev), false);
	}
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 7);
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), -EACCES);
	for (int i = 1; i < 7; i++)
		pm_runtime_enable(&d.dev);
	KTEST_EXPECT(t, !pm_runtime_enabled(&d.dev));
	pm_runtime_enable(&d.dev);
	KTEST_EXPECT(t, pm_runtime_enabled(&d.dev));
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&d.dev), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_put_sync(&d.dev), 0);
	flush_pm();
	fake_done(&d);
}

/*
 * A child marked irq-safe while its resume waits for the parent's (as
 * pm_runtime_irq_safe from another task does, with its own reference on
 * the parent) still drops the parent reference its resume took: the
 * parent is held only by the irq-safe mark, and suspends once that goes.
 */
struct fake *irq_safe_child;

void mark_child_irq_safe(struct fake *parent)
{
	struct device *c = &irq_safe_child->dev;

	/* pm_runtime_irq_safe's reference; the parent is resuming, so without a wait. */
	pm_runtime_get_noresume(&parent->dev);
	spin_lock_irq(&c->power.lock);
	c->power.irq_safe = 1;
	spin_unlock_irq(&c->power.lock);
}

void irq_safe_during_parent_resume(struct ktest *t)
{
	static struct fake p, c;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&p, "rpm_isp", nullptr);
	fake_init(&c, "rpm_isc", &p);
	irq_safe_child = &c;
	p.on_resume = mark_child_irq_safe;

	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&c.dev), 0);
	p.on_resume = nullptr;
	flush_pm();
	KTEST_EXPECT(t, c.dev.power.irq_safe);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);

	/* Torn down as on removal: the mark and its parent reference go. */
	pm_runtime_put_noidle(&c.dev);
	pm_runtime_disable(&c.dev);
	pm_runtime_reinit(&c.dev);
	flush_pm();
	KTEST_EXPECT(t, !c.dev.power.irq_safe);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 0);
	KTEST_EXPECT(t, pm_runtime_suspended(&p.dev));
	fake_done(&c);
	fake_done(&p);
}

/*
 * Removal waits for the request worker to be done with the device: a
 * worker whose suspend has finished still goes on to the parent's idle
 * check and retakes the device's lock afterwards, so a removal that only
 * waited for the suspending status to end returned (and the device could
 * be freed) while the worker was still to touch it. The parent's lock,
 * held here, keeps the worker in that step.
 */
struct remove_call {
	struct device *dev;
	bool done;
};

void run_remove(void *data, async_cookie_t cookie)
{
	auto *c = static_cast<struct remove_call *>(data);

	pm_runtime_remove(c->dev);
	WRITE_ONCE(c->done, true);
}

void remove_waits_for_worker(struct ktest *t)
{
	static struct fake p, c;
	static struct completion gate;
	static struct remove_call call;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&p, "rpm_rmp", nullptr);
	fake_init(&c, "rpm_rmc", &p);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&c.dev), 0);
	flush_pm();

	init_completion(&gate);
	c.suspend_gate = &gate;
	KTEST_EXPECT_EQ(t, pm_runtime_put(&c.dev), 0); /* the worker idles and suspends it */
	wait_for_completion(&c.suspend_entered);

	spin_lock_irq(&p.dev.power.lock);
	call = { &c.dev, false };
	async_schedule(run_remove, &call);
	msleep(20); /* the removal waits for the suspend to end */
	complete(&gate);
	msleep(50); /* the suspend is done; the worker waits for the parent's lock */
	KTEST_EXPECT_EQ(t, c.dev.power.runtime_status, RPM_SUSPENDED);
	KTEST_EXPECT(t, !READ_ONCE(call.done));
	spin_unlock_irq(&p.dev.power.lock);

	async_synchronize_full();
	KTEST_EXPECT(t, READ_ONCE(call.done));
	c.suspend_gate = nullptr;
	flush_pm();
	KTEST_EXPECT(t, pm_runtime_suspended(&p.dev));
	fake_done(&c);
	fake_done(&p);
}

/*
 * Unbalanced drops leave the usage count at zero, so the next reference
 * still holds the device active; an irq-safe device holds its parent once
 * however often it is marked.
 */
void unbalanced_references(struct ktest *t)
{
	static struct fake p, d;
	static const struct {
		const char *what;
		int (*drop)(struct device *dev);
	} drops[] = {
		{ "put", [](struct device *dev) { return pm_runtime_put(dev); } },
		{ "put_sync", [](struct device *dev) { return pm_runtime_put_sync(dev); } },
		{ "put_autosuspend", [](struct device *dev) { return pm_runtime_put_autosuspend(dev); } },
		{ "put_sync_suspend", [](struct device *dev) { return pm_runtime_put_sync_suspend(dev); } },
	};

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&p, "rpm_unbal_p", nullptr);
	fake_init(&d, "rpm_unbal", &p);
	for (const auto &c : drops) {
		make_active(&d);
		KTEST_CASE_EQ(t, c.what, c.drop(&d.dev), -EINVAL);
		KTEST_CASE_EQ(t, c.what, atomic_read(&d.dev.power.usage_count), 0);
		KTEST_CASE_EQ(t, c.what, pm_runtime_get_sync(&d.dev), 1);
		KTEST_CASE_EQ(t, c.what, pm_runtime_suspend(&d.dev), -EAGAIN);
		KTEST_EXPECT(t, pm_runtime_active(&d.dev));
		KTEST_CASE_EQ(t, c.what, pm_runtime_put_sync_suspend(&d.dev), 0);
		KTEST_EXPECT(t, pm_runtime_suspended(&d.dev));
		flush_pm();
	}

	/* allow after a stray drop of forbid's reference keeps the count at zero */
	pm_runtime_forbid(&d.dev);
	pm_runtime_put_noidle(&d.dev);
	pm_runtime_allow(&d.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	flush_pm();

	/* ... and so does lifting a negative autosuspend delay after its reference was dropped */
	pm_runtime_use_autosuspend(&d.dev);
	pm_runtime_set_autosuspend_delay(&d.dev, -1);
	pm_runtime_put_noidle(&d.dev);
	pm_runtime_set_autosuspend_delay(&d.dev, 50);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	pm_runtime_dont_use_autosuspend(&d.dev);
	flush_pm();

	pm_runtime_irq_safe(&d.dev);
	pm_runtime_irq_safe(&d.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 1);
	pm_runtime_disable(&d.dev);
	pm_runtime_reinit(&d.dev); /* drops the parent's reference */
	flush_pm();
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 0);
	pm_runtime_enable(&d.dev);
	fake_done(&d);
	fake_done(&p);
}

/* A negative autosuspend delay holds one extra reference while autosuspend is in use. */
void autosuspend_negative_delay(struct ktest *t)
{
	static struct fake d;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&d, "rpm_neg", nullptr);
	pm_runtime_use_autosuspend(&d.dev);
	pm_runtime_set_autosuspend_delay(&d.dev, -1);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	KTEST_EXPECT(t, pm_runtime_active(&d.dev));
	pm_runtime_set_autosuspend_delay(&d.dev, -5); /* still negative: no second reference */
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	pm_runtime_dont_use_autosuspend(&d.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	flush_pm();

	/* Without autosuspend in use the expiry is always 0. */
	KTEST_EXPECT_EQ(t, pm_runtime_autosuspend_expiration(&d.dev), 0UL);
	fake_done(&d);
}

int domain_runtime_suspend(struct device *dev)
{
	log_event("DS", dev);
	return 0;
}

int driver_runtime_resume(struct device *dev)
{
	log_event("DR", dev);
	return 0;
}

/*
 * The table is chosen by presence (the domain's over the type's); a member
 * it lacks comes from the driver, never from the type below it.
 */
void callback_choice(struct ktest *t)
{
	static struct fake d;
	static struct dev_pm_domain domain;
	static const struct dev_pm_ops driver_pm = { .runtime_resume = driver_runtime_resume };
	static struct device_driver driver;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	domain = {};
	domain.ops.runtime_suspend = domain_runtime_suspend;
	driver = {};
	driver.name = "rpm_choice_drv";
	driver.pm = &driver_pm;

	fake_init(&d, "rpm_choice", nullptr);
	dev_pm_domain_set(&d.dev, &domain);
	d.dev.driver = &driver;
	log_reset();
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&d.dev), 0);
	flush_pm();
	/* No idle callback anywhere in reach: the last reference suspends at once. */
	KTEST_EXPECT_EQ(t, pm_runtime_put_sync(&d.dev), 0);
	KTEST_EXPECT_STREQ(t, event_log, "DR:rpm_choice DS:rpm_choice");

	/* Without the domain the type's table serves all three. */
	d.dev.driver = nullptr;
	dev_pm_domain_set(&d.dev, nullptr);
	log_reset();
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&d.dev), 0);
	flush_pm();
	KTEST_EXPECT_EQ(t, pm_runtime_put_sync(&d.dev), 0);
	KTEST_EXPECT_STREQ(t, event_log, "R:rpm_choice I:rpm_choice S:rpm_choice");
	fake_done(&d);
}

/* ---- autosuspend timing (single processor under icount) ---- */

void autosuspend_delay(struct ktest *t)
{
	static struct fake d;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	fake_init(&d, "rpm_auto", nullptr);
	pm_runtime_set_autosuspend_delay(&d.dev, 200);
	pm_runtime_use_autosuspend(&d.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&d.dev), 0);

	pm_runtime_mark_last_busy(&d.dev);
	unsigned long busy = d.dev.power.last_busy;
	KTEST_EXPECT_EQ(t, pm_runtime_put_autosuspend(&d.dev), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_autosuspend_expiration(&d.dev), busy + msecs_to_jiffies(200));

	msleep(100);
	KTEST_EXPECT(t, pm_runtime_active(&d.dev));
	/* Marked busy again: the delay starts over. */
	pm_runtime_mark_last_busy(&d.dev);
	msleep(150);
	KTEST_EXPECT(t, pm_runtime_active(&d.dev));
	msleep(150);
	flush_pm();
	KTEST_EXPECT(t, pm_runtime_suspended(&d.dev));

	/* A delay of a second or more expires on a whole-second boundary. */
	pm_runtime_set_autosuspend_delay(&d.dev, 1500);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&d.dev), 0);
	pm_runtime_mark_last_busy(&d.dev);
	unsigned long e = pm_runtime_autosuspend_expiration(&d.dev);
	KTEST_EXPECT_EQ(t, e % HZ, 0UL);
	KTEST_EXPECT(t, time_after_eq(e, d.dev.power.last_busy + msecs_to_jiffies(1500) - HZ / 2));
	pm_runtime_put_noidle(&d.dev);
	flush_pm();
	fake_done(&d);
}

/*
 * A device whose power changes must not wait for I/O to it: its suspend and
 * resume callbacks (not its idle callback) run with the task's no-I/O
 * allocation mark, and the caller's own mark is as it was afterwards.
 */
void noio_callbacks(struct ktest *t)
{
	static struct fake f;
	static const struct {
		const char *what;
		bool noio_device, caller_marked;
		const char *marks;
	} cases[] = {
		{ "plain device", false, false, "ris" },
		{ "memalloc_noio device", true, false, "RiS" },
		{ "caller already marked", false, true, "RIS" },
		{ "both", true, true, "RIS" },
	};

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	for (const auto &c : cases) {
		fake_init(&f, "rpm_noio", nullptr);
		pm_runtime_set_memalloc_noio(&f.dev, c.noio_device);
		if (c.caller_marked)
			current->flags |= PF_ALLOC_NO_IO;
		KTEST_CASE_EQ(t, c.what, pm_runtime_get_sync(&f.dev), 0);
		KTEST_CASE_EQ(t, c.what, !!(current->flags & PF_ALLOC_NO_IO), c.caller_marked);
		/* The idle check the resume queued finds the reference and calls nothing. */
		flush_pm();
		KTEST_CASE_EQ(t, c.what, pm_runtime_put_sync(&f.dev), 0);
		KTEST_CASE_EQ(t, c.what, !!(current->flags & PF_ALLOC_NO_IO), c.caller_marked);
		current->flags &= ~PF_ALLOC_NO_IO;
		if (strcmp(f.marks, c.marks))
			ktest_fail(t, __FILE__, __LINE__, "%s: callbacks \"%s\", want \"%s\"", c.what, f.marks,
				   c.marks);
		pm_runtime_set_memalloc_noio(&f.dev, false);
		fake_done(&f);
	}
}

}  // namespace

KTEST_SUITE(pm_runtime, KTEST_CASE(parent_and_child), KTEST_CASE(suspend_refusals),
	    KTEST_CASE(callback_errors), KTEST_CASE(idle_callback_decides), KTEST_CASE(deferred_resume),
	    KTEST_CASE(set_status), KTEST_CASE(forbid_and_allow), KTEST_CASE(unbalanced_references), KTEST_CASE(autosuspend_negative_delay),
	    KTEST_CASE(disable_nesting), KTEST_CASE(irq_safe_during_parent_resume),
	    KTEST_CASE(remove_waits_for_worker),
	    KTEST_CASE(callback_choice), KTEST_CASE(noio_callbacks));
KTEST_SUITE(pm_autosuspend, KTEST_CASE(autosuspend_delay));
