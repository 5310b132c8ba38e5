/*
 * Sevarno's costs in ns per operation (guest instructions under icount),
 * for a boot with "security=sevarno" (tools/fastpath_bench.sh boots one):
 *
 *   sevarno_open_close  open and close of a cached 5-component path from a
 *                       user program (tests/user/vfs_bench.c), first with
 *                       no policy loaded (the floor), then with the test
 *                       policy loaded, in the same boot;
 *   sevarno_avc_hit     a permission check the access vector cache answers
 *                       (avc_has_perm), beside its floor: the call of an
 *                       empty function with the same arguments.
 *
 * A policy cannot be unloaded: whichever case runs first measures the
 * open+close floor before it loads the policy. Boots without the module
 * report 0 and say why.
 */
#include <varno/ktest.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include "ktest_image_file.h"
#include "ktest_uprog.h"
#include "../../security/sevarno/include/avc.h"
#include "../../security/sevarno/include/classmap.h"
#include "../../security/sevarno/include/objsec.h"
#include "../../security/sevarno/include/security.h"

namespace {

constexpr int kChecks = 20000;

bool module_active(const struct kbench *b)
{
	if (sevarno_enabled)
		return true;
	pr_info("kbench: %s: skipped: the boot did not choose security=sevarno\n", b->name);
	kbench_report(b, "ns", 0);
	return false;
}

/* open+close with no policy loaded; 0 when a policy came before the benchmarks. */
constinit u64 open_close_floor = 0;

/*
 * Loads the test policy the image carries (tests/e2e/sevarno/test.te),
 * once, after measuring open_close_floor: 0 or an error.
 */
int load_policy_once()
{
	if (ss_initialized)
		return 0;
	open_close_floor = ktest_uprog::bench_result("vfs_bench", "open_close");
	const struct ktest_image_entry *img = uprog_images;
	while (img->name && strcmp(img->name, "sevarno_bench.pol"))
		img++;
	if (!img->name)
		return -ENOENT;
	const size_t len = (size_t)(img->end - img->start);
	/* The loader may rewrite its buffer; the image is read-only. */
	void *data = vmalloc(len);
	if (!data)
		return -ENOMEM;
	memcpy(data, img->start, len);
	const int err = security_load_policy(data, len);
	vfree(data);
	return err;
}

void bench_open_close(const struct kbench *b)
{
	if (!module_active(b))
		return;
	const int err = load_policy_once();
	if (err) {
		pr_info("kbench: %s: the policy did not load (%d)\n", b->name, err);
		kbench_report(b, "ns/pair", 0);
		return;
	}
	const u64 floor = open_close_floor;
	if (!floor)
		pr_info("kbench: %s: no floor: a policy was loaded before the benchmarks\n", b->name);
	const u64 with = ktest_uprog::bench_result("vfs_bench", "open_close");
	pr_info("kbench: %s: %llu ns/pair without a policy\n", b->name, (unsigned long long)floor);
	if (floor)
		pr_info("kbench: %s: ratio to no policy %llu.%02llu (goal 1.2)\n", b->name,
			(unsigned long long)(with * 100 / floor / 100), (unsigned long long)(with * 100 / floor % 100));
	kbench_report(b, "ns/pair", floor && with ? with : 0);
}

noinline int empty_check(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *ad)
{
	asm volatile("" : : "r"(ssid), "r"(tsid), "r"(tclass), "r"(requested), "r"(ad) : "memory");
	return 0;
}

void bench_avc_hit(const struct kbench *b)
{
	if (!module_active(b))
		return;
	const int err = load_policy_once();
	if (err) {
		pr_info("kbench: %s: the policy did not load (%d)\n", b->name, err);
		kbench_report(b, "ns/check", 0);
		return;
	}
	/* The running task's own domain: the check every hook makes most. */
	const u32 sid = static_cast<const struct task_security_struct *>(current_cred()->security)->sid;
	/* The first check fills the cache; every later one is a hit. */
	int rc = avc_has_perm(sid, sid, SECCLASS_FILE, FILE__READ, nullptr);
	u64 t0 = kbench_clock_ns();
	for (int i = 0; i < kChecks; i++)
		rc |= empty_check(sid, sid, SECCLASS_FILE, FILE__READ, nullptr);
	const u64 floor = (kbench_clock_ns() - t0) / kChecks;
	t0 = kbench_clock_ns();
	for (int i = 0; i < kChecks; i++)
		rc |= avc_has_perm(sid, sid, SECCLASS_FILE, FILE__READ, nullptr);
	const u64 hit = (kbench_clock_ns() - t0) / kChecks;
	if (rc) {
		pr_info("kbench: %s: the check was refused (%d)\n", b->name, rc);
		kbench_report(b, "ns/check", 0);
		return;
	}
	pr_info("kbench: %s: %llu ns/check floor (an empty call)\n", b->name, (unsigned long long)floor);
	kbench_report(b, "ns/check", hit);
}

} // namespace

KBENCH(sevarno_open_close, bench_open_close);
KBENCH(sevarno_avc_hit, bench_avc_hit);
