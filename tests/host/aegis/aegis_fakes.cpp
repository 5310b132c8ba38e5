/*
 * Host stand-ins for what the Aegis matcher and policy unpacker call
 * outside themselves: profile allocation and freeing, the audit entry
 * (recorded, not written), the digest and the module settings.
 */
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "../../../security/aegis/include/audit.h"
#include "../../../security/aegis/include/policy.h"
#include "../../../security/aegis/include/policy_unpack.h"
#include "aegis_fakes.h"

extern "C" {

// aegis_fake_reset() restores this setting only; a test that changes another one here has to put
// it back itself.
bool aa_g_paranoid_load = true;
unsigned int aa_g_path_max = 8192;
bool aa_g_hash_policy = true;
bool aa_g_debug;
enum audit_mode aa_g_audit = AUDIT_NORMAL;
enum profile_mode aa_g_profile_mode = AEGIS_ENFORCE;
struct aa_namespace *root_ns;

struct aegis_fake_record aegis_fake_records[16];
int aegis_fake_nr_records;
// aegis_fake_reset() leaves this alone, so a profile leaked by one test still shows in a later
// count.
long aegis_fake_live_profiles;

void aegis_fake_reset(void)
{
	// aa_audit() writes info and name only when they are set, so without the clearing a record
	// could show text from an earlier test.
	memset(aegis_fake_records, 0, sizeof(aegis_fake_records));
	aegis_fake_nr_records = 0;
	aa_g_paranoid_load = true;
}

void aegis_fake_set_paranoid(int on)
{
	aa_g_paranoid_load = on;
}

struct aa_profile *aa_alloc_profile(const char *hname)
{
	auto *p = static_cast<struct aa_profile *>(kzalloc(sizeof(struct aa_profile), GFP_KERNEL));
	if (!p)
		return nullptr;
	p->base.hname = kstrdup(hname, GFP_KERNEL);
	// Shares the hname allocation, which is why aa_free_profile() frees hname alone.
	p->base.name = p->base.hname;
	INIT_LIST_HEAD(&p->base.list);
	INIT_LIST_HEAD(&p->base.profiles);
	// The count starts at one, held by the caller; aa_free_profile_kref() is the release function
	// for it.
	kref_init(&p->count);
	aegis_fake_live_profiles++;
	return p;
}

void aa_free_domain_entries(struct aa_domain *domain)
{
	if (!domain || !domain->table)
		return;
	for (int i = 0; i < domain->size; i++)
		kzfree(domain->table[i]);
	kzfree(domain->table);
	// Cleared so that a second call returns at the check above instead of freeing the entries
	// twice.
	domain->table = nullptr;
	domain->size = 0;
}

void aa_free_profile(struct aa_profile *p)
{
	if (!p)
		return;
	kzfree(p->base.hname);
	kzfree(p->rename);
	kzfree(p->attach);
	aa_put_dfa(p->file.dfa);
	aa_free_domain_entries(&p->file.trans);
	aa_put_dfa(p->xmatch);
	aa_put_dfa(p->policy.dfa);
	kzfree(p->hash);
	kzfree(p);
	aegis_fake_live_profiles--;
}

void aa_free_profile_kref(struct kref *kref)
{
	aa_free_profile(container_of(kref, struct aa_profile, count));
}

struct aa_profile *__aa_current_profile(void)
{
	static struct aa_profile unconfined_profile;
	// The same static, zeroed profile is handed out each time; it is not counted as live and must
	// not be freed.
	return &unconfined_profile;
}

int aa_audit(int type, struct aa_profile *profile, gfp_t gfp, struct common_audit_data *sa,
	     void (*cb)(struct audit_buffer *, void *))
{
	struct aegis_audit_data *d = aad(sa);
	if (aegis_fake_nr_records < 16) {
		struct aegis_fake_record *r = &aegis_fake_records[aegis_fake_nr_records++];
		if (d->info)
			strscpy(r->info, d->info, sizeof(r->info));
		if (d->name)
			strscpy(r->name, d->name, sizeof(r->name));
		r->error = d->error;
		r->pos = d->iface.pos;
		r->has_target = d->iface.target != nullptr;
	}
	// The caller gets its own error back. Records past the sixteenth are dropped, but the error
	// still comes through.
	return d->error;
}

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
}

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
}

int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len)
{
	return 0;
}


} // extern "C"
