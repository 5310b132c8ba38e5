/*
 * hugetlbfs mount options: size=, nr_inodes=, mode=, uid=, gid=, pagesize=,
 * min_size=. Sizes take K/M/G suffixes; size= and min_size= may be a
 * percentage of the pool's persistent size instead. The percentage and the
 * byte counts are turned into huge pages of the final pool, so "pagesize="
 * may come after them.
 */
#include "hugetlbfs.h"
#include <varno/parser.h>
#include <varno/cmdline.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/printk.h>
#include <varno/errno.h>

namespace {

enum { Opt_size, Opt_nr_inodes, Opt_mode, Opt_uid, Opt_gid, Opt_pagesize, Opt_min_size, Opt_err };

const struct match_token tokens[] = {
	{ Opt_size, "size=%s" },
	{ Opt_nr_inodes, "nr_inodes=%s" },
	{ Opt_mode, "mode=%o" },
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_pagesize, "pagesize=%s" },
	{ Opt_min_size, "min_size=%s" },
	{ Opt_err, nullptr },
};

enum class SizeUnit { none, bytes, percent };

struct SizeOpt {
	SizeUnit unit = SizeUnit::none;
	unsigned long long value = 0;
};

/* A size: digits first, suffixes allowed, "%" right after the number makes it a percentage. */
bool parse_size(const substring_t &arg, SizeOpt &out)
{
	char buf[32];
	char *rest;

	if (!isdigit(*arg.from))
		return false;
	match_strlcpy(buf, &arg, sizeof(buf));
	out.value = memparse(buf, &rest);
	out.unit = *rest == '%' ? SizeUnit::percent : SizeUnit::bytes;
	return true;
}

/* A count that does not fit a long is as good as the largest one. */
long clamp_count(unsigned long long v)
{
	return v > (unsigned long long)LONG_MAX ? LONG_MAX : (long)v;
}

long size_to_hpages(struct hstate *h, const SizeOpt &opt)
{
	unsigned long long pages;

	switch (opt.unit) {
	case SizeUnit::none:
		return -1;
	case SizeUnit::percent:
		/*
		 * p percent of the pool, rounded down to whole pages: the same as
		 * going through bytes, without the shift that wraps for large p.
		 */
		if (__builtin_mul_overflow(opt.value, (unsigned long long)h->max_huge_pages, &pages))
			return LONG_MAX;
		pages /= 100;
		break;
	default:
		pages = opt.value >> huge_page_shift(h);
		break;
	}
	return clamp_count(pages);
}

} // namespace

int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig)
{
	substring_t args[MAX_OPT_ARGS];
	SizeOpt max_size, min_size;
	char *p, *rest;
	int option;

	if (!options)
		return 0;

	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(pconfig->uid))
				goto bad_val;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(pconfig->gid))
				goto bad_val;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				goto bad_val;
			pconfig->mode = (umode_t)(option & 01777U);
			break;
		case Opt_size:
			if (!parse_size(args[0], max_size))
				goto bad_val;
			break;
		case Opt_min_size:
			if (!parse_size(args[0], min_size))
				goto bad_val;
			break;
		case Opt_nr_inodes: {
			char buf[32];

			if (!isdigit(*args[0].from))
				goto bad_val;
			match_strlcpy(buf, &args[0], sizeof(buf));
			pconfig->nr_inodes = clamp_count(memparse(buf, &rest));
			break;
		}
		case Opt_pagesize: {
			char buf[32];

			match_strlcpy(buf, &args[0], sizeof(buf));
			unsigned long ps = memparse(buf, &rest);
			pconfig->hstate = size_to_hstate(ps);
			if (!pconfig->hstate) {
				pr_err("hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
				return -EINVAL;
			}
			break;
		}
		default:
			pr_err("hugetlbfs: Bad mount option: \"%s\"\n", p);
			return -EINVAL;
		}
	}

	pconfig->max_hpages = size_to_hpages(pconfig->hstate, max_size);
	pconfig->min_hpages = size_to_hpages(pconfig->hstate, min_size);
	if (pconfig->max_hpages != -1 && pconfig->min_hpages > pconfig->max_hpages) {
		pr_err("hugetlbfs: minimum size can not be greater than maximum size\n");
		return -EINVAL;
	}
	return 0;

bad_val:
	pr_err("hugetlbfs: Bad value '%s' for mount option '%s'\n", args[0].from, p);
	return -EINVAL;
}
