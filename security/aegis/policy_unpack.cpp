/*
 * The Aegis policy stream: a little-endian sequence of (header, profile)
 * pairs written by a user-space compiler. Each element may be preceded by
 * a NAME element; the DFA table sets inside "aadfa" blobs are big-endian.
 * Nothing here touches the live policy: profiles come out private, one
 * load entry each, for the installer.
 */
#include "include/policy_unpack.h"
#include "include/audit.h"
#include "include/context.h"
#include "include/match.h"
#include "include/policy.h"
#include <varno/audit.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Decodes a policy stream into a list of load entries, each owning one new profile. aa_unpack
// loops over the stream: verify_header reads version and namespace, unpack_profile builds the
// profile, and the profile is hashed and queued. The element readers share one aa_ext cursor and
// put pos back when an element does not match, which is how optional elements are probed. Elements
// must therefore be asked for in the order they were written. If a later profile fails, the
// entries already queued are released too, so a load is all or nothing.
enum aa_code {
	// These values are the code bytes in the stream, counted from 0 (AA_NAME is 4, AA_ARRAYEND is
	// 12). Inserting or reordering entries would change the meaning of streams already written.
	AA_U8,
	AA_U16,
	AA_U32,
	AA_U64,
	AA_NAME,
	AA_STRING,
	AA_BLOB,
	AA_STRUCT,
	AA_STRUCTEND,
	AA_LIST,
	AA_LISTEND,
	AA_ARRAY,
	AA_ARRAYEND,
};

constexpr u32 SUPPORTED_VERSION = 5;
constexpr int XTABLE_MAX = 12;

// Cursor over the stream. start <= pos <= end holds throughout, with end one past the last byte.
// version outlives a header, so later headers may omit it.
struct aa_ext {
	char *start;
	char *end;
	char *pos;
	u32 version;
};

// Assembled from single bytes, so neither the alignment of p nor the byte order of the host
// matters: bytes 34 12 give 0x1234.
inline u16 le16(const char *p)
{
	const u8 *b = reinterpret_cast<const u8 *>(p);
	return (u16)(b[0] | (b[1] << 8));
}

inline u32 le32(const char *p)
{
	const u8 *b = reinterpret_cast<const u8 *>(p);
	// Each byte is widened to u32 before the shift; a top byte of 0x80 or more shifted by 24 as a
	// signed int would reach the sign bit.
	return (u32)b[0] | ((u32)b[1] << 8) | ((u32)b[2] << 16) | ((u32)b[3] << 24);
}

inline u64 le64(const char *p)
{
	return (u64)le32(p) | ((u64)le32(p + 4) << 32);
}

inline bool inbounds(struct aa_ext *e, size_t size)
{
	// Compares against the bytes left rather than computing pos + size, which could wrap for a
	// large length taken from the stream. With 3 bytes left, 3 passes and 4 fails.
	return size <= (size_t)(e->end - e->pos);
}

void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	struct aegis_audit_data *d = aad(sa);

	if (d->iface.target) {
		auto *name = static_cast<struct aa_profile *>(d->iface.target);
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, name->base.hname);
	}
	// The offset is printed only when it is non-zero; audit_iface leaves it at zero when it is
	// given no cursor.
	if (d->iface.pos)
		audit_log_format(ab, " offset=%ld", d->iface.pos);
}

// Reports under the profile of the current task, with new_profile as the target of the message.
// Both new_profile and e may be null: the target name or the offset is then left out.
int audit_iface(struct aa_profile *new_profile, const char *name, const char *info, struct aa_ext *e,
		int error)
{
	struct aa_profile *profile = __aa_current_profile();
	struct aegis_audit_data d = {};
	struct common_audit_data sa = {};

	sa.type = LSM_AUDIT_DATA_NONE;
	sa.aegis_audit_data = &d;
	if (e)
		d.iface.pos = e->pos - e->start;
	d.iface.target = new_profile;
	d.name = name;
	d.info = info;
	d.error = error;
	return aa_audit(AUDIT_AEGIS_STATUS, profile, GFP_KERNEL, &sa, audit_cb);
}

/* The length of a sized chunk (a 2-byte length and its bytes); 0 when it does not fit. */
size_t unpack_u16_chunk(struct aa_ext *e, char **chunk)
{
	// Kept so that a length whose bytes run past the end can be given back whole. A length of zero
	// also returns 0 but leaves pos after the two length bytes, so callers restore their own saved
	// position.
	char *pos = e->pos;

	if (!inbounds(e, sizeof(u16)))
		return 0;
	size_t size = le16(e->pos);
	e->pos += sizeof(u16);
	if (!inbounds(e, size))
		goto fail;
	*chunk = e->pos;
	e->pos += size;
	return size;
fail:
	e->pos = pos;
	return 0;
}

bool unpack_X(struct aa_ext *e, enum aa_code code)
{
	if (!inbounds(e, 1))
		return false;
	if (*(u8 *)e->pos != code)
		return false;
	e->pos++;
	return true;
}

/*
 * A NAME, optional unless name is given (then present, non-empty and
 * equal), then the code byte; on any mismatch pos is restored.
 */
bool unpack_nameX(struct aa_ext *e, enum aa_code code, const char *name)
{
	// Saved before the NAME, because a matching name followed by the wrong code must give back
	// both. Callers can then try another element at the same place.
	char *pos = e->pos;

	if (unpack_X(e, AA_NAME)) {
		char *tag = nullptr;
		size_t size = unpack_u16_chunk(e, &tag);
		/*
		 * A name that does not fit (or holds not even its NUL) is a broken
		 * element, not an absent one: read as absent, its bytes would be
		 * taken for the codes that follow (a stream cut inside a name could
		 * pass for a complete profile).
		 */
		if (!size || tag[size - 1] != '\0')
			goto fail;
		// With a null name, whatever tag is present is skipped without comparison. The NUL check
		// above comes first because strcmp relies on it.
		if (name && strcmp(name, tag))
			goto fail;
	} else if (name) {
		goto fail;
	}
	if (unpack_X(e, code))
		return true;
fail:
	e->pos = pos;
	return false;
}

// Reads an optionally named u32. data may be null to step over the value, and it is left untouched
// on failure, so a caller can preset a default.
bool unpack_u32(struct aa_ext *e, u32 *data, const char *name)
{
	char *pos = e->pos;

	if (unpack_nameX(e, AA_U32, name)) {
		if (!inbounds(e, sizeof(u32)))
			goto fail;
		if (data)
			*data = le32(e->pos);
		e->pos += sizeof(u32);
		return true;
	}
fail:
	e->pos = pos;
	return false;
}

bool unpack_u64(struct aa_ext *e, u64 *data, const char *name)
{
	char *pos = e->pos;

	if (unpack_nameX(e, AA_U64, name)) {
		if (!inbounds(e, sizeof(u64)))
			goto fail;
		if (data)
			*data = le64(e->pos);
		e->pos += sizeof(u64);
		return true;
	}
fail:
	e->pos = pos;
	return false;
}

// Returns the element count and leaves pos at the first element; the caller reads the elements and
// the AA_ARRAYEND. Since 0 stands for an empty array as well as for no array, callers rely on the
// closing code that must follow.
size_t unpack_array(struct aa_ext *e, const char *name)
{
	char *pos = e->pos;

	if (unpack_nameX(e, AA_ARRAY, name)) {
		if (!inbounds(e, sizeof(u16)))
			goto fail;
		size_t size = le16(e->pos);
		e->pos += sizeof(u16);
		return size;
	}
fail:
	e->pos = pos;
	return 0;
}

// Points *blob into the stream without copying, so it lives only as long as the stream buffer. An
// empty blob is consumed and returns 0; an absent or overlong one returns 0 with pos restored.
size_t unpack_blob(struct aa_ext *e, char **blob, const char *name)
{
	char *pos = e->pos;

	if (unpack_nameX(e, AA_BLOB, name)) {
		if (!inbounds(e, sizeof(u32)))
			goto fail;
		size_t size = le32(e->pos);
		e->pos += sizeof(u32);
		if (inbounds(e, size)) {
			*blob = e->pos;
			e->pos += size;
			return size;
		}
	}
fail:
	e->pos = pos;
	return 0;
}

/* The length with its NUL, or 0 (not a NUL-terminated string). */
int unpack_str(struct aa_ext *e, const char **string, const char *name)
{
	char *src_str;
	size_t size = 0;
	char *pos = e->pos;

	*string = nullptr;
	if (unpack_nameX(e, AA_STRING, name)) {
		// Only the last byte is required to be NUL. Earlier NULs are allowed and counted in the
		// length, which the ":ns" form in the xtable depends on. The result points into the
		// stream.
		size = unpack_u16_chunk(e, &src_str);
		/* a string of no bytes lacks its NUL: broken, not absent */
		if (!size || src_str[size - 1] != 0)
			goto fail;
		*string = src_str;
	}
	return (int)size;
fail:
	e->pos = pos;
	return 0;
}

/* A copy owned by the profile. */
int unpack_strdup(struct aa_ext *e, char **string, const char *name)
{
	const char *tmp;
	char *pos = e->pos;
	// The copy is made by length, not up to the first NUL, so both halves of a namespace and name
	// pair survive. The caller must free it or store it in the profile.
	int res = unpack_str(e, &tmp, name);

	*string = nullptr;
	if (!res)
		return 0;
	*string = static_cast<char *>(kmemdup(tmp, (size_t)res, GFP_KERNEL));
	if (!*string) {
		e->pos = pos;
		return 0;
	}
	return res;
}

/* Blob "aadfa": null when absent or empty, else the automaton or an error pointer. */
struct aa_dfa *unpack_dfa(struct aa_ext *e)
{
	char *blob = nullptr;
	size_t size;
	struct aa_dfa *dfa = nullptr;

	size = unpack_blob(e, &blob, "aadfa");
	if (size) {
		/* the table set starts 8-byte aligned relative to the stream */
		size_t sz = (size_t)(blob - e->start - (e->pos - e->start) % 8);
		// Bytes to skip before the tables. For a blob at offset 21 that ends at 1024, size is
		// 1003, sz is 21 and pad is 3: the tables begin at offset 24 and are 1000 bytes long.
		size_t pad = (8 - (sz % 8)) % 8;
		// Both accept tables must hold 32-bit entries. State verification is added only when
		// aa_g_paranoid_load is set.
		int flags = TO_ACCEPT1_FLAG(YYTD_DATA32) | TO_ACCEPT2_FLAG(YYTD_DATA32);
		if (aa_g_paranoid_load)
			flags |= DFA_FLAG_VERIFY_STATES;
		if (pad > size)
			return static_cast<struct aa_dfa *>(ERR_PTR(-EPROTO));
		dfa = aa_dfa_unpack(blob + pad, size - pad, flags);
	}
	return dfa;
}

// Reads the optional table of transition names. Absence is a success and leaves file.trans alone;
// a table that is present must be complete, down to both end codes.
bool unpack_trans_table(struct aa_ext *e, struct aa_profile *profile)
{
	char *pos = e->pos;

	if (unpack_nameX(e, AA_STRUCT, "xtable")) {
		int i, size;

		size = (int)unpack_array(e, nullptr);
		if (size > XTABLE_MAX)
			goto fail;
		profile->file.trans.table =
			static_cast<char **>(kzalloc(sizeof(char *) * (size_t)size + 1, GFP_KERNEL));
		if (!profile->file.trans.table)
			goto fail;
		// The table and its size are recorded before any string is read, so a failure midway hands
		// the strings stored so far to aa_free_domain_entries. kzalloc keeps the slots not yet
		// filled null.
		profile->file.trans.size = size;
		for (i = 0; i < size; i++) {
			char *str;
			int c, j, size2 = unpack_strdup(e, &str, nullptr);
			/* a name, or ":ns\0name" with a non-empty namespace */
			if (!size2)
				goto fail;
			// Stored before the checks below, so a rejected string already belongs to the table
			// and is released with it.
			profile->file.trans.table[i] = str;
			if (isspace(*str))
				goto fail;
			/* every NUL before the terminator, the last character included */
			for (c = j = 0; j < size2 - 1; j++) {
				if (!str[j])
					c++;
			}
			if (*str == ':') {
				if (c != 1)
					goto fail;
				// Rejects an empty namespace, where the NUL directly follows the colon.
				if (str[1] == 0)
					goto fail;
			} else if (c) {
				goto fail;
			}
		}
		if (!unpack_nameX(e, AA_ARRAYEND, nullptr))
			goto fail;
		if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}
	return true;

fail:
	aa_free_domain_entries(&profile->file.trans);
	e->pos = pos;
	return false;
}

// Reads the optional rlimits group: a mask, then an array of 64-bit limits. The array may be
// shorter than RLIM_NLIMITS_AA, in which case the remaining limits are not written here.
bool unpack_rlimits(struct aa_ext *e, struct aa_profile *profile)
{
	char *pos = e->pos;

	if (unpack_nameX(e, AA_STRUCT, "rlimits")) {
		u32 tmp = 0;
		if (!unpack_u32(e, &tmp, nullptr))
			goto fail;
		profile->rlimits.mask = tmp;

		int size = (int)unpack_array(e, nullptr);
		// Bounds the writes to limits[] below; the count comes straight from the stream.
		if (size > RLIM_NLIMITS_AA)
			goto fail;
		for (int i = 0; i < size; i++) {
			u64 tmp2 = 0;
			if (!unpack_u64(e, &tmp2, nullptr))
				goto fail;
			profile->rlimits.limits[i] = tmp2; /* aa_map_resource is the identity */
		}
		if (!unpack_nameX(e, AA_ARRAYEND, nullptr))
			goto fail;
		if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}
	return true;

fail:
	e->pos = pos;
	return false;
}

void set_caps(kernel_cap_t *cap, int word, u32 value)
{
	cap->cap[word] = value;
}

// Builds one private profile, reading the elements in their fixed order. Returns the profile,
// which the caller then owns, or an error pointer, never null. error starts as -EPROTO, so a jump
// to fail that does not set it reports a malformed stream.
struct aa_profile *unpack_profile(struct aa_ext *e)
{
	struct aa_profile *profile = nullptr;
	const char *name = nullptr;
	int error = -EPROTO;
	u32 tmp;

	/* the profile group and its name */
	if (!unpack_nameX(e, AA_STRUCT, "profile"))
		goto fail;
	if (!unpack_str(e, &name, nullptr))
		goto fail;
	if (*name == '\0')
		goto fail;

	profile = aa_alloc_profile(name);
	// Returns without the fail path: there is no profile to free, and an allocation failure is not
	// audited.
	if (!profile)
		return static_cast<struct aa_profile *>(ERR_PTR(-ENOMEM));

	{
		const char *tmpname;
		/* the stream is freed after the load: both strings are copied */
		(void)unpack_str(e, &tmpname, "rename");
		// unpack_str nulls tmpname first, so null means absent or malformed. A malformed "rename"
		// stays unread in the stream and makes the required "flags" group below fail.
		if (tmpname) {
			profile->rename = kstrdup(tmpname, GFP_KERNEL);
			if (!profile->rename) {
				error = -ENOMEM;
				goto fail;
			}
		}
		(void)unpack_str(e, &tmpname, "attach");
		if (tmpname) {
			profile->attach = kstrdup(tmpname, GFP_KERNEL);
			if (!profile->attach) {
				error = -ENOMEM;
				goto fail;
			}
		}
	}

	profile->xmatch = unpack_dfa(e);
	if (IS_ERR(profile->xmatch)) {
		error = (int)PTR_ERR(profile->xmatch);
		// Cleared so that aa_free_profile does not take the error pointer for an automaton. The
		// policydb and file automata below need the same step.
		profile->xmatch = nullptr;
		goto fail;
	}
	if (profile->xmatch) {
		// The length is present only when there is an automaton, and is then required; reading it
		// unconditionally would take the next element out of step.
		if (!unpack_u32(e, &tmp, nullptr))
			goto fail;
		profile->xmatch_len = (int)tmp;
	}

	if (!unpack_nameX(e, AA_STRUCT, "flags"))
		goto fail;
	if (!unpack_u32(e, &tmp, nullptr))
		goto fail;
	if (tmp & PACKED_FLAG_HAT)
		profile->flags |= PFLAG_HAT;
	if (!unpack_u32(e, &tmp, nullptr))
		goto fail;
	// A value that matches none of these leaves the mode as aa_alloc_profile set it.
	if (tmp == PACKED_MODE_COMPLAIN)
		profile->mode = AEGIS_COMPLAIN;
	else if (tmp == PACKED_MODE_KILL)
		profile->mode = AEGIS_KILL;
	else if (tmp == PACKED_MODE_UNCONFINED)
		profile->mode = AEGIS_UNCONFINED;
	if (!unpack_u32(e, &tmp, nullptr))
		goto fail;
	if (tmp)
		profile->audit = AUDIT_ALL;
	if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
		goto fail;

	// path_flags is optional; without it the profile gets PFLAG_MEDIATE_DELETED alone.
	if (unpack_u32(e, &profile->path_flags, "path_flags"))
		profile->path_flags |= (u32)profile->flags & PFLAG_MEDIATE_DELETED;
	else
		profile->path_flags = PFLAG_MEDIATE_DELETED;

	{
		// Four words are required to keep the cursor in step, but only the first three are stored.
		// They are the low halves of the capability sets; the optional "caps64" group holds the
		// high halves in the same layout.
		u32 words[4];
		for (auto &w : words) {
			if (!unpack_u32(e, &w, nullptr))
				goto fail;
		}
		set_caps(&profile->caps.allow, 0, words[0]);
		set_caps(&profile->caps.audit, 0, words[1]);
		set_caps(&profile->caps.quiet, 0, words[2]);
	}
	if (unpack_nameX(e, AA_STRUCT, "caps64")) {
		u32 words[4];
		for (auto &w : words) {
			if (!unpack_u32(e, &w, nullptr))
				goto fail;
		}
		set_caps(&profile->caps.allow, 1, words[0]);
		set_caps(&profile->caps.audit, 1, words[1]);
		set_caps(&profile->caps.quiet, 1, words[2]);
		if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}
	if (unpack_nameX(e, AA_STRUCT, "capsx")) {
		u32 lo, hi;
		if (!unpack_u32(e, &lo, nullptr) || !unpack_u32(e, &hi, nullptr))
			goto fail;
		set_caps(&profile->caps.extended, 0, lo);
		set_caps(&profile->caps.extended, 1, hi);
		if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}

	if (!unpack_rlimits(e, profile))
		goto fail;

	if (unpack_nameX(e, AA_STRUCT, "policydb")) {
		profile->policy.dfa = unpack_dfa(e);
		if (IS_ERR(profile->policy.dfa)) {
			error = (int)PTR_ERR(profile->policy.dfa);
			profile->policy.dfa = nullptr;
			goto fail;
		}
		// The group may be absent, but once opened it must contain an automaton: the start states
		// below are computed from it.
		if (!profile->policy.dfa)
			goto fail;
		if (!unpack_u32(e, &profile->policy.start[0], "start"))
			profile->policy.start[0] = DFA_START;
		// Stores for each class the state reached from start[0] on the single byte i, so start[0]
		// has to be settled first.
		for (int i = 2; i <= AA_CLASS_LAST; i++)
			profile->policy.start[i] = aa_dfa_next(profile->policy.dfa, profile->policy.start[0], (char)i);
		if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
			goto fail;
	}

	// A profile may have no file automaton. Null is kept, and verify_profile tests for it.
	profile->file.dfa = unpack_dfa(e);
	if (IS_ERR(profile->file.dfa)) {
		error = (int)PTR_ERR(profile->file.dfa);
		profile->file.dfa = nullptr;
		goto fail;
	}
	if (!unpack_u32(e, &profile->file.start, "dfa_start"))
		profile->file.start = DFA_START;

	if (!unpack_trans_table(e, profile))
		goto fail;

	if (!unpack_nameX(e, AA_STRUCTEND, nullptr))
		goto fail;
	return profile;

fail:
	// name may still be null, or point at an empty string, when no profile was created.
	if (!profile)
		name = "unknown";
	// Audited before the profile is freed, because audit_cb prints the name held in it.
	audit_iface(profile, name, "failed to unpack profile", e, error);
	if (profile)
		aa_free_profile(profile);
	return static_cast<struct aa_profile *>(ERR_PTR(error));
}

/* One header: the version (required in the first) and the optional namespace. */
int verify_header(struct aa_ext *e, int required, const char **ns)
{
	int error = -EPROTONOSUPPORT;
	const char *name = nullptr;

	*ns = nullptr;
	// A missing version is accepted after the first header: e->version still holds the earlier
	// value, and the check below is made against that.
	if (!unpack_u32(e, &e->version, "version")) {
		if (required) {
			audit_iface(nullptr, nullptr, "invalid profile format", e, error);
			return error;
		}
	}
	if (e->version != SUPPORTED_VERSION) {
		audit_iface(nullptr, nullptr, "unsupported interface version", e, error);
		return error;
	}
	// The namespace is not copied. It points into the stream, so the buffer must outlive its use.
	if (unpack_str(e, &name, "namespace"))
		*ns = name;
	return 0;
}

// Only entries of type AA_X_TABLE carry a table index. With a table_size of 3, indexes 0 to 2 pass
// and 3 is rejected; with no table, each such entry is rejected.
bool verify_xindex(int xindex, int table_size)
{
	if ((xindex & AA_X_TYPE_MASK) == AA_X_TABLE) {
		int index = xindex & AA_X_INDEX_MASK;
		if (index >= table_size)
			return false;
	}
	return true;
}

bool verify_dfa_xindex(struct aa_dfa *dfa, int table_size)
{
	// Walks the accept table entry by entry and checks the user and the other transition of each,
	// since either can refer to the table.
	for (u32 i = 0; i < dfa->tables[YYTD_ID_ACCEPT]->td_lolen; i++) {
		if (!verify_xindex(dfa_user_xindex(dfa, i), table_size))
			return false;
		if (!verify_xindex(dfa_other_xindex(dfa, i), table_size))
			return false;
	}
	return true;
}

// Must run after the whole profile is unpacked, because the transition table follows the automaton
// in the stream. The cursor is passed as null, so the message has no offset.
int verify_profile(struct aa_profile *profile)
{
	if (profile->file.dfa && !verify_dfa_xindex(profile->file.dfa, profile->file.trans.size)) {
		audit_iface(profile, nullptr, "Invalid named transition", nullptr, -EPROTO);
		return -EPROTO;
	}
	return 0;
}

} // namespace

extern "C" {

// Drops the references the entry holds on its three profiles, then frees the entry. Entries made
// by aa_unpack have only new_profile set; the other two are null from kzalloc.
void aa_load_ent_free(struct aa_load_ent *ent)
{
	if (ent) {
		aa_put_profile(ent->rename);
		aa_put_profile(ent->old);
		aa_put_profile(ent->new_profile);
		kzfree(ent);
	}
}

struct aa_load_ent *aa_load_ent_alloc(void)
{
	auto *ent = static_cast<struct aa_load_ent *>(kzalloc(sizeof(struct aa_load_ent), GFP_KERNEL));
	if (ent)
		INIT_LIST_HEAD(&ent->list);
	return ent;
}

// Fills lh with one entry per profile, in stream order, and returns 0 or a negative error. An
// empty stream succeeds and adds nothing. On success *ns is null or points into udata, so udata
// must be kept while it is used.
int aa_unpack(void *udata, size_t size, struct list_head *lh, const char **ns)
{
	struct aa_load_ent *tmp, *ent;
	struct aa_profile *profile = nullptr;
	int error;
	struct aa_ext e = {
		.start = static_cast<char *>(udata),
		.end = static_cast<char *>(udata) + size,
		.pos = static_cast<char *>(udata),
		.version = 0,
	};

	*ns = nullptr;
	while (e.pos < e.end) {
		const char *hdr_ns;
		char *start;

		// Only the header at the very start must name a version.
		error = verify_header(&e, e.pos == e.start, &hdr_ns);
		if (error)
			goto fail;
		/* the first namespace named fixes the stream's */
		if (hdr_ns) {
			if (!*ns)
				*ns = hdr_ns;
			else if (strcmp(*ns, hdr_ns))
				audit_iface(nullptr, nullptr, "invalid ns change", &e, -EPROTONOSUPPORT);
		}

		// Taken after the header, so the hashed bytes cover the profile alone; the version is
		// passed to the hash separately.
		start = e.pos;
		profile = unpack_profile(&e);
		if (IS_ERR(profile)) {
			error = (int)PTR_ERR(profile);
			// Goes past fail_profile, since profile is an error pointer here and unpack_profile
			// has already freed its own work.
			goto fail;
		}

		if (aa_g_paranoid_load) {
			error = verify_profile(profile);
			if (error)
				goto fail_profile;
		}

		error = aa_calc_profile_hash(profile, e.version, start, (size_t)(e.pos - start));
		if (error)
			goto fail_profile;

		ent = aa_load_ent_alloc();
		error = -ENOMEM;
		if (!ent)
			goto fail_profile;
		ent->new_profile = profile;
		// From here the list entry owns the profile, and a later failure releases it through the
		// entry.
		list_add_tail(&ent->list, lh);
	}
	return 0;

fail_profile:
	aa_put_profile(profile);

fail:
	// The safe form of the walk is needed because each entry is freed inside the loop. It empties
	// the whole list, including entries the caller may have put there.
	list_for_each_entry_safe(ent, tmp, lh, list) {
		list_del(&ent->list);
		aa_load_ent_free(ent);
	}
	*ns = nullptr;
	return error;
}

} // extern "C"
