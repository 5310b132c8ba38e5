/*
 * Conversions between the ids a user namespace shows its tasks and kernel
 * ids. A namespace's map is a short list of extents, each a run of `count`
 * ids starting at `first` in the namespace and at `lower_first` in the
 * kernel; the first extent that holds an id decides.
 */
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/projid.h>
#include <varno/export.h>

namespace {

/* Maps are written once: nr_extents is read before the extents it covers. */
u32 map_extents(const struct uid_gid_map *map)
{
	u32 extents = READ_ONCE(map->nr_extents);

	smp_rmb();
	return extents < UID_GID_MAP_MAX_EXTENTS ? extents : UID_GID_MAP_MAX_EXTENTS;
}

} // namespace

extern "C" u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count)
{
	u32 last = id + count - 1;
	u32 extents = map_extents(map);

	for (u32 i = 0; i < extents; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		u32 e_last = e.first + e.count - 1;
		if (e.first <= id && last <= e_last && last >= id)
			return id - e.first + e.lower_first;
	}
	return (u32)-1;
}

namespace {

u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
	u32 extents = map_extents(map);

	for (u32 i = 0; i < extents; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		u32 e_last = e.lower_first + e.count - 1;
		if (e.lower_first <= id && id <= e_last)
			return id - e.lower_first + e.first;
	}
	return (u32)-1;
}

} // namespace

extern "C" {

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(overflowgid);

/* The ids a file system that stores 16-bit ids writes for larger ones. */
int fs_overflowuid = DEFAULT_FS_OVERFLOWUID;
int fs_overflowgid = DEFAULT_FS_OVERFLOWGID;
EXPORT_SYMBOL(fs_overflowuid);
EXPORT_SYMBOL(fs_overflowgid);

/*
 * The initial namespace's maps, written once at build time, are the one
 * extent of 4294967295 ids from 0 onto 0: every id is itself, and -1
 * (outside the extent) stays -1, mapped down or up. Ids from there and
 * kernel ids into it skip the extent walk.
 */
kuid_t make_kuid(struct user_namespace *from, uid_t uid)
{
	if (from == &init_user_ns)
		return KUIDT_INIT(uid);
	return KUIDT_INIT(map_id_range_down(&from->uid_map, uid, 1));
}
EXPORT_SYMBOL(make_kuid);

kgid_t make_kgid(struct user_namespace *from, gid_t gid)
{
	if (from == &init_user_ns)
		return KGIDT_INIT(gid);
	return KGIDT_INIT(map_id_range_down(&from->gid_map, gid, 1));
}
EXPORT_SYMBOL(make_kgid);

uid_t from_kuid(struct user_namespace *to, kuid_t kuid)
{
	if (to == &init_user_ns)
		return __kuid_val(kuid);
	return map_id_up(&to->uid_map, __kuid_val(kuid));
}
EXPORT_SYMBOL(from_kuid);

gid_t from_kgid(struct user_namespace *to, kgid_t kgid)
{
	if (to == &init_user_ns)
		return __kgid_val(kgid);
	return map_id_up(&to->gid_map, __kgid_val(kgid));
}
EXPORT_SYMBOL(from_kgid);

uid_t from_kuid_munged(struct user_namespace *to, kuid_t kuid)
{
	uid_t uid = from_kuid(to, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}
EXPORT_SYMBOL(from_kuid_munged);

gid_t from_kgid_munged(struct user_namespace *to, kgid_t kgid)
{
	gid_t gid = from_kgid(to, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}
EXPORT_SYMBOL(from_kgid_munged);

kprojid_t make_kprojid(struct user_namespace *from, projid_t projid)
{
	return KPROJIDT_INIT(map_id_range_down(&from->projid_map, projid, 1));
}
EXPORT_SYMBOL(make_kprojid);

projid_t from_kprojid(struct user_namespace *to, kprojid_t kprojid)
{
	return map_id_up(&to->projid_map, __kprojid_val(kprojid));
}
EXPORT_SYMBOL(from_kprojid);

projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t kprojid)
{
	projid_t projid = from_kprojid(to, kprojid);
	return projid == (projid_t)-1 ? (projid_t)OVERFLOW_PROJID : projid;
}
EXPORT_SYMBOL(from_kprojid_munged);

} // extern "C"
