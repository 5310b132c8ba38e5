/*
 * Walking nodes, zones and zonelists; per-node LRU vectors; the tables of
 * zone and migrate-type names.
 */
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/list.h>
#include <varno/gfp.h>
#include <varno/mmdebug.h>

// Steps through online nodes and the zones inside them, filters zonelists by zone index and node,
// and prepares empty LRU vectors. A full walk starts at first_online_pgdat and repeats next_zone,
// which asks next_online_pgdat for another node once a node's zone array is used up; a null result
// ends the walk. The name tables are indexed by enum value, so their order must follow the enums.
const char *const zone_names[MAX_NR_ZONES] = { "DMA", "DMA32", "Normal", "Movable", "Device" };

const char *const migratetype_names[MIGRATE_TYPES] = {
	"Unmovable", "Movable", "Reclaimable", "HighAtomic", "Isolate",
};

/* Names for printing request flags ("%pGg"): combinations first, so they win. */
#define GFP_NAME(flag) { (unsigned long)(flag), #flag }
const struct trace_print_flags gfpflag_names[] = {
	GFP_NAME(GFP_TRANSHUGE),
	GFP_NAME(GFP_TRANSHUGE_LIGHT),
	GFP_NAME(GFP_HIGHUSER_MOVABLE),
	GFP_NAME(GFP_HIGHUSER),
	GFP_NAME(GFP_USER),
	GFP_NAME(GFP_TEMPORARY),
	GFP_NAME(GFP_KERNEL_ACCOUNT),
	GFP_NAME(GFP_KERNEL),
	GFP_NAME(GFP_NOFS),
	GFP_NAME(GFP_ATOMIC),
	GFP_NAME(GFP_NOIO),
	GFP_NAME(GFP_NOWAIT),
	GFP_NAME(GFP_DMA),
	GFP_NAME(__GFP_HIGHMEM),
	GFP_NAME(GFP_DMA32),
	GFP_NAME(__GFP_HIGH),
	GFP_NAME(__GFP_ATOMIC),
	GFP_NAME(__GFP_IO),
	GFP_NAME(__GFP_FS),
	GFP_NAME(__GFP_COLD),
	GFP_NAME(__GFP_NOWARN),
	GFP_NAME(__GFP_REPEAT),
	GFP_NAME(__GFP_NOFAIL),
	GFP_NAME(__GFP_NORETRY),
	GFP_NAME(__GFP_COMP),
	GFP_NAME(__GFP_ZERO),
	GFP_NAME(__GFP_NOMEMALLOC),
	GFP_NAME(__GFP_MEMALLOC),
	GFP_NAME(__GFP_HARDWALL),
	GFP_NAME(__GFP_THISNODE),
	GFP_NAME(__GFP_RECLAIMABLE),
	GFP_NAME(__GFP_MOVABLE),
	GFP_NAME(__GFP_ACCOUNT),
	GFP_NAME(__GFP_NOTRACK),
	GFP_NAME(__GFP_WRITE),
	GFP_NAME(__GFP_RECLAIM),
	GFP_NAME(__GFP_DIRECT_RECLAIM),
	GFP_NAME(__GFP_KSWAPD_RECLAIM),
	GFP_NAME(__GFP_OTHER_NODE),
	{ 0, nullptr },
};
// 39 names plus the null entry that ends the table; adding or removing a name means changing this
// count.
static_assert(sizeof(gfpflag_names) / sizeof(gfpflag_names[0]) == 40);

struct pglist_data *first_online_pgdat(void)
{
	int nid = first_online_node;

	return nid < MAX_NUMNODES ? NODE_DATA(nid) : nullptr;
}

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	int nid = next_node(pgdat->node_id, node_states[N_ONLINE]);

	return nid < MAX_NUMNODES ? NODE_DATA(nid) : nullptr;
}

/* The next zone of the node, or the first zone of the next online node. */
struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;

	// The slot at MAX_NR_ZONES - 1 is the node's last. Zones are not tested for having memory, so
	// callers get empty ones too.
	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}

static inline bool zref_in_nodemask(struct zoneref *zref, nodemask_t *nodes)
{
	return node_isset(zonelist_node_idx(zref), *nodes);
}

// Returns z itself if it already fits, so a caller that wants the following entry must pass z + 1.
// No length is checked: the closing entry, whose zone is null, has to stop the loop through a low
// zone index.
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes)
{
	if (!nodes) {
		while (zonelist_zone_idx(z) > (int)highest_zoneidx)
			z++;
	} else {
		// The null test comes before the node lookup so that the closing entry ends the search
		// whatever the mask holds.
		while (zonelist_zone_idx(z) > (int)highest_zoneidx ||
		       (z->zone && !zref_in_nodemask(z, nodes)))
			z++;
	}
	return z;
}

void lruvec_init(struct lruvec *lruvec)
{
	*lruvec = {};
	// Must follow the zeroing above, since an empty list head points to itself and is not all
	// zeroes.
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
}
