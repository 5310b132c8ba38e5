/*
 * IPv4 header options: parsed once per packet into the offsets and flags
 * of struct ip_options, then filled in on receive and forwarding, built
 * into sent headers, reduced for fragments and echoed (source route
 * reversed) into replies. Options set on a socket go through the same
 * parser with permission checks and are held as an option block.
 */
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <varno/inetdevice.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/export.h>

namespace {

inline __be32 get_be32(const unsigned char *p)
{
	__be32 v;

	memcpy(&v, p, 4);
	return v;
}

inline void put_be32(unsigned char *p, __be32 v)
{
	memcpy(p, &v, 4);
}

/*
 * Whether a prespecified timestamp slot names another host: a unicast
 * address the tables do not give to this host. Only the host a slot names
 * fills it in.
 */
bool addr_is_elsewhere(struct net *net, __be32 addr)
{
	return inet_addr_type(net, addr) == RTN_UNICAST;
}

void ip_options_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct ip_options_rcu, rcu));
}

struct ip_options_rcu *ip_options_get_alloc(int optlen)
{
	return static_cast<struct ip_options_rcu *>(
		kzalloc(sizeof(struct ip_options_rcu) + (((unsigned int)optlen + 3) & ~3U), GFP_KERNEL));
}

int ip_options_get_finish(struct net *net, struct ip_options_rcu **optp, struct ip_options_rcu *opt, int optlen)
{
	while (optlen & 3)
		opt->opt.__data[optlen++] = IPOPT_END;
	opt->opt.optlen = (unsigned char)optlen;
	if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	if (*optp)
		call_rcu(&(*optp)->rcu, ip_options_free_rcu);
	*optp = opt;
	return 0;
}

} // namespace

__be32 inet_current_timestamp(void)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	u32 secs = (u32)(ts.tv_sec % 86400);
	u32 msecs = secs * 1000 + (u32)(ts.tv_nsec / 1000000);

	return __builtin_bswap32(msecs);
}
EXPORT_SYMBOL(inet_current_timestamp);

/*
 * Walk the options; on error, pptr is the offset from the IP header of
 * the byte at fault. With a packet the options are those of its header
 * and a fault is answered with a parameter problem; without one they are
 * user options in opt->__data and need the raw-network capability for
 * anything beyond the common kinds.
 */
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb)
{
	__be32 spec_dst = 0;
	bool have_spec_dst = false;
	unsigned char *pp_ptr = nullptr;
	struct rtable *rt = nullptr;
	unsigned char *optptr;
	unsigned char *iph;
	int optlen, l;

	if (skb) {
		rt = skb_rtable(skb);
		optptr = reinterpret_cast<unsigned char *>(ip_hdr(skb)) + sizeof(struct iphdr);
	} else {
		optptr = opt->__data;
	}
	iph = optptr - sizeof(struct iphdr);
	auto spec = [&]() {
		if (!have_spec_dst) {
			spec_dst = fib_compute_spec_dst(skb);
			have_spec_dst = true;
		}
		return spec_dst;
	};
	auto user_needs_raw = [&]() { return !skb && !ns_capable(net->user_ns, CAP_NET_RAW); };

	for (l = opt->optlen; l > 0;) {
		switch (*optptr) {
		case IPOPT_END:
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr != IPOPT_END) {
					*optptr = IPOPT_END;
					opt->is_changed = 1;
				}
			}
			goto eol;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		if (unlikely(l < 2)) {
			pp_ptr = optptr;
			goto error;
		}
		optlen = optptr[1];
		if (optlen < 2 || optlen > l) {
			pp_ptr = optptr;
			goto error;
		}
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			/* NB: cf RFC-1812 5.2.4.1 */
			if (opt->srr) {
				pp_ptr = optptr;
				goto error;
			}
			if (!skb) {
				if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					pp_ptr = optptr + 1;
					goto error;
				}
				memcpy(&opt->faddr, &optptr[3], 4);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
			}
			opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
			opt->srr = (unsigned char)(optptr - iph);
			break;
		case IPOPT_RR:
			if (opt->rr) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				if (rt) {
					put_be32(&optptr[optptr[2] - 1], spec());
					opt->is_changed = 1;
				}
				optptr[2] += 4;
				opt->rr_needaddr = 1;
			}
			opt->rr = (unsigned char)(optptr - iph);
			break;
		case IPOPT_TIMESTAMP:
			if (opt->ts) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 5) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				unsigned char *timeptr = nullptr;

				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				switch (optptr[3] & 0xF) {
				case IPOPT_TS_TSONLY:
					if (skb)
						timeptr = &optptr[optptr[2] - 1];
					opt->ts_needtime = 1;
					optptr[2] += 4;
					break;
				case IPOPT_TS_TSANDADDR:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					if (rt) {
						put_be32(&optptr[optptr[2] - 1], spec());
						timeptr = &optptr[optptr[2] + 3];
					}
					opt->ts_needaddr = 1;
					opt->ts_needtime = 1;
					optptr[2] += 8;
					break;
				case IPOPT_TS_PRESPEC:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					if (addr_is_elsewhere(net, get_be32(&optptr[optptr[2] - 1])))
						break;
					if (skb)
						timeptr = &optptr[optptr[2] + 3];
					opt->ts_needtime = 1;
					optptr[2] += 8;
					break;
				default:
					if (user_needs_raw()) {
						pp_ptr = optptr + 3;
						goto error;
					}
					break;
				}
				if (timeptr) {
					put_be32(timeptr, inet_current_timestamp());
					opt->is_changed = 1;
				}
			} else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
				unsigned int overflow = optptr[3] >> 4;

				if (overflow == 15) {
					pp_ptr = optptr + 3;
					goto error;
				}
				if (skb) {
					optptr[3] = (unsigned char)((optptr[3] & 0xF) | ((overflow + 1) << 4));
					opt->is_changed = 1;
				}
			}
			opt->ts = (unsigned char)(optptr - iph);
			break;
		case IPOPT_RA:
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->router_alert = (unsigned char)(optptr - iph);
			break;
		case IPOPT_CIPSO: {
			if (user_needs_raw() || opt->cipso) {
				pp_ptr = optptr;
				goto error;
			}
			opt->cipso = (unsigned char)(optptr - iph);
			/* Structure only: a non-zero domain and tags whose lengths fit. */
			if (optlen < 8) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (!get_be32(&optptr[2])) {
				pp_ptr = optptr + 2;
				goto error;
			}
			for (int t = 6; t < optlen;) {
				if (t + 1 >= optlen || optptr[t + 1] == 0 || t + optptr[t + 1] > optlen) {
					pp_ptr = optptr + (t + 1 >= optlen ? t : t + 1);
					goto error;
				}
				t += optptr[t + 1];
			}
			break;
		}
		case IPOPT_SEC:
		case IPOPT_SID:
		default:
			if (user_needs_raw()) {
				pp_ptr = optptr;
				goto error;
			}
			break;
		}
		l -= optlen;
		optptr += optlen;
	}

eol:
	if (!pp_ptr)
		return 0;

error:
	if (skb) {
		icmp_send(skb, ICMP_PARAMETERPROB, 0, __builtin_bswap32((u32)(pp_ptr - iph) << 24));
	}
	return -EINVAL;
}
EXPORT_SYMBOL(ip_options_compile);

void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt, int is_frag)
{
	unsigned char *iph = skb_network_header(skb);

	memcpy(&IPCB(skb)->opt, opt, sizeof(struct ip_options));
	memcpy(iph + sizeof(struct iphdr), opt->__data, opt->optlen);
	opt = &IPCB(skb)->opt;

	if (opt->srr)
		put_be32(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);
	if (!is_frag) {
		if (opt->rr_needaddr)
			ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
		if (opt->ts_needaddr)
			ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
		if (opt->ts_needtime) {
			__be32 midtime = inet_current_timestamp();

			put_be32(iph + opt->ts + iph[opt->ts + 2] - 5, midtime);
		}
		return;
	}
	if (opt->rr) {
		memset(iph + opt->rr, IPOPT_NOP, iph[opt->rr + 1]);
		opt->rr = 0;
		opt->rr_needaddr = 0;
	}
	if (opt->ts) {
		memset(iph + opt->ts, IPOPT_NOP, iph[opt->ts + 1]);
		opt->ts = 0;
		opt->ts_needaddr = opt->ts_needtime = 0;
	}
}

int __ip_options_echo(struct net *net, struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt)
{
	unsigned char *sptr, *dptr;
	int soffset, doffset;
	int optlen;

	memset(dopt, 0, sizeof(struct ip_options));
	if (sopt->optlen == 0)
		return 0;
	sptr = skb_network_header(skb);
	dptr = dopt->__data;

	if (sopt->rr) {
		optlen = sptr[sopt->rr + 1];
		soffset = sptr[sopt->rr + 2];
		dopt->rr = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->rr, (size_t)optlen);
		if (sopt->rr_needaddr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = (unsigned char)(soffset + 4);
			dopt->rr_needaddr = 1;
		}
		dptr += optlen;
		dopt->optlen = (unsigned char)(dopt->optlen + optlen);
	}
	if (sopt->ts) {
		optlen = sptr[sopt->ts + 1];
		soffset = sptr[sopt->ts + 2];
		dopt->ts = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->ts, (size_t)optlen);
		if (soffset <= optlen) {
			if (sopt->ts_needaddr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_needaddr = 1;
				soffset += 4;
			}
			if (sopt->ts_needtime) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
					dopt->ts_needtime = 1;
					soffset += 4;
				} else {
					dopt->ts_needtime = 0;
					if (soffset + 7 <= optlen) {
						if (!addr_is_elsewhere(net, get_be32(dptr + soffset - 1))) {
							dopt->ts_needtime = 1;
							soffset += 8;
						}
					}
				}
			}
			dptr[2] = (unsigned char)soffset;
		}
		dptr += optlen;
		dopt->optlen = (unsigned char)(dopt->optlen + optlen);
	}
	if (sopt->srr) {
		unsigned char *start = sptr + sopt->srr;
		__be32 faddr;

		optlen = start[1];
		soffset = start[2];
		doffset = 0;
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			memcpy(&faddr, &start[soffset - 1], 4);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			/* RFC 1812: the sender's own address is not sent back to it. */
			if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		if (doffset > 3) {
			__be32 daddr = fib_compute_spec_dst(skb);

			/*
			 * The last slot is the final destination's, filled when the
			 * header is built; until then it holds this host's address.
			 * The received packet is left alone: clones of it (raw and
			 * packet sockets) share its header, whose checksum holds.
			 */
			memcpy(&dptr[doffset - 1], &daddr, 4);
			dopt->faddr = faddr;
			dptr[0] = start[0];
			dptr[1] = (unsigned char)(doffset + 3);
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->srr = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
			dopt->optlen = (unsigned char)(dopt->optlen + doffset + 3);
			dopt->is_strictroute = sopt->is_strictroute;
		}
	}
	if (sopt->cipso) {
		optlen = sptr[sopt->cipso + 1];
		dopt->cipso = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->cipso, (size_t)optlen);
		dptr += optlen;
		dopt->optlen = (unsigned char)(dopt->optlen + optlen);
	}
	while (dopt->optlen & 3) {
		*dptr++ = IPOPT_END;
		dopt->optlen++;
	}
	return 0;
}
EXPORT_SYMBOL(__ip_options_echo);

void ip_options_fragment(struct sk_buff *skb)
{
	unsigned char *optptr = skb_network_header(skb) + sizeof(struct iphdr);
	struct ip_options *opt = &(IPCB(skb)->opt);
	int l = opt->optlen;
	int optlen;

	while (l > 0) {
		switch (*optptr) {
		case IPOPT_END:
			return;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		optlen = optptr[1];
		if (optlen < 2 || optlen > l)
			return;
		if (!IPOPT_copied(*optptr))
			memset(optptr, IPOPT_NOOP, (size_t)optlen);
		l -= optlen;
		optptr += optlen;
	}
	opt->ts = 0;
	opt->rr = 0;
	opt->rr_needaddr = 0;
	opt->ts_needaddr = 0;
	opt->ts_needtime = 0;
}

void ip_options_undo(struct ip_options *opt)
{
	if (opt->srr) {
		unsigned char *optptr = opt->__data + opt->srr - sizeof(struct iphdr);

		memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
		memcpy(optptr + 3, &opt->faddr, 4);
	}
	if (opt->rr_needaddr) {
		unsigned char *optptr = opt->__data + opt->rr - sizeof(struct iphdr);

		optptr[2] -= 4;
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
	if (opt->ts) {
		unsigned char *optptr = opt->__data + opt->ts - sizeof(struct iphdr);

		if (opt->ts_needtime) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
			if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
				optptr[2] -= 4;
		}
		if (opt->ts_needaddr) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
		}
	}
}

void ip_forward_options(struct sk_buff *skb)
{
	struct ip_options *opt = &(IPCB(skb)->opt);
	unsigned char *optptr;
	struct rtable *rt = skb_rtable(skb);
	unsigned char *raw = skb_network_header(skb);

	if (opt->rr_needaddr) {
		optptr = raw + opt->rr;
		ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
		opt->is_changed = 1;
	}
	if (opt->srr_is_hit) {
		int srrptr, srrspace;

		optptr = raw + opt->srr;
		for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->is_changed = 1;
			ip_hdr(skb)->daddr = opt->nexthop;
			ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
			optptr[2] = (unsigned char)(srrptr + 4);
		} else {
			pr_crit_ratelimited("IPv4: %s(): Argh! Destination lost!\n", __func__);
		}
		if (opt->ts_needaddr) {
			optptr = raw + opt->ts;
			ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
			opt->is_changed = 1;
		}
	}
	if (opt->is_changed) {
		opt->is_changed = 0;
		ip_send_check(ip_hdr(skb));
	}
}

int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev)
{
	struct ip_options *opt = &(IPCB(skb)->opt);
	int srrspace, srrptr;
	__be32 nexthop;
	struct iphdr *iph = ip_hdr(skb);
	unsigned char *optptr = skb_network_header(skb) + opt->srr;
	struct rtable *rt = skb_rtable(skb);
	struct rtable *rt2;
	unsigned long orefdst;
	int err;

	if (!rt)
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		return -EINVAL;
	if (rt->rt_type == RTN_UNICAST) {
		if (!opt->is_strictroute)
			return 0;
		icmp_send(skb, ICMP_PARAMETERPROB, 0, __builtin_bswap32(16 << 24));
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, __builtin_bswap32((u32)(opt->srr + 2) << 24));
			return -EINVAL;
		}
		memcpy(&nexthop, &optptr[srrptr - 1], 4);

		orefdst = skb->_skb_refdst;
		skb->_skb_refdst = 0;
		err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, dev);
		rt2 = skb_rtable(skb);
		if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			skb_dst_drop(skb);
			skb->_skb_refdst = orefdst;
			return -EINVAL;
		}
		/* The old route was the packet's; the new one replaces it. */
		{
			unsigned long keep = skb->_skb_refdst;

			skb->_skb_refdst = orefdst;
			skb_dst_drop(skb);
			skb->_skb_refdst = keep;
		}
		if (rt2->rt_type != RTN_LOCAL)
			break;
		/* Superfast 8) loopback forward */
		iph->daddr = nexthop;
		opt->is_changed = 1;
	}
	if (srrptr <= srrspace) {
		opt->srr_is_hit = 1;
		opt->nexthop = nexthop;
		opt->is_changed = 1;
	}
	return 0;
}
EXPORT_SYMBOL(ip_options_rcv_srr);

int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen)
{
	struct ip_options_rcu *opt = ip_options_get_alloc(optlen);

	if (!opt)
		return -ENOMEM;
	if (optlen && data)
		memcpy(opt->opt.__data, data, (size_t)optlen);
	return ip_options_get_finish(net, optp, opt, optlen);
}

int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, unsigned char __user *data, int optlen)
{
	struct ip_options_rcu *opt = ip_options_get_alloc(optlen);

	if (!opt)
		return -ENOMEM;
	if (optlen && copy_from_user(opt->opt.__data, data, (size_t)optlen)) {
		kfree(opt);
		return -EFAULT;
	}
	return ip_options_get_finish(net, optp, opt, optlen);
}
