/*
 * The spy facility: handlers drivers put in their tables so that user
 * space names up to eight stations whose link quality the driver records,
 * with an event when a station's signal level drops below the low mark or
 * rises above the high one.
 *
 * Drivers update the records from their receive path without a lock; the
 * set handler hides the list (count 0) while it changes the addresses and
 * publishes the new count last.
 */
#include <varno/iw_handler.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/string.h>

namespace {

struct iw_spy_data *get_spydata(struct net_device *dev)
{
	if (dev->wireless_data && dev->wireless_data->spy_data)
		return dev->wireless_data->spy_data;
	return nullptr;
}

void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata, const unsigned char *address,
			  const struct iw_quality *wstats)
{
	union iwreq_data wrqu = {};
	struct iw_thrspy threshold = {};

	wrqu.data.length = 1;
	wrqu.data.flags = 0;
	threshold.addr.sa_family = 1; /* ARPHRD_ETHER */
	memcpy(threshold.addr.sa_data, address, ETH_ALEN);
	threshold.qual = *wstats;
	threshold.low = spydata->spy_thr_low;
	threshold.high = spydata->spy_thr_high;
	wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, reinterpret_cast<const char *>(&threshold));
}

} // namespace

extern "C" {

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	const auto *address = reinterpret_cast<const struct sockaddr *>(extra);

	if (!spydata)
		return -EOPNOTSUPP;
	/* Updates stop while the list changes. */
	spydata->spy_number = 0;
	smp_wmb();
	const int n = wrqu->data.length > IW_MAX_SPY ? IW_MAX_SPY : wrqu->data.length;
	for (int i = 0; i < n; i++)
		memcpy(spydata->spy_address[i], address[i].sa_data, ETH_ALEN);
	if (n > 0)
		memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
	smp_wmb();
	spydata->spy_number = n;
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	auto *address = reinterpret_cast<struct sockaddr *>(extra);

	if (!spydata)
		return -EOPNOTSUPP;
	wrqu->data.length = (u16)spydata->spy_number;
	for (int i = 0; i < spydata->spy_number; i++) {
		memset(&address[i], 0, sizeof(address[i]));
		memcpy(address[i].sa_data, spydata->spy_address[i], ETH_ALEN);
		address[i].sa_family = 1; /* ARPHRD_ETHER */
	}
	/* The qualities follow the addresses; reading them marks them as seen. */
	if (spydata->spy_number > 0)
		memcpy(extra + sizeof(struct sockaddr) * spydata->spy_number, spydata->spy_stat,
		       sizeof(struct iw_quality) * spydata->spy_number);
	for (int i = 0; i < spydata->spy_number; i++)
		spydata->spy_stat[i].updated &= (u8)~IW_QUAL_ALL_UPDATED;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	const auto *threshold = reinterpret_cast<const struct iw_thrspy *>(extra);

	if (!spydata)
		return -EOPNOTSUPP;
	spydata->spy_thr_low = threshold->low;
	spydata->spy_thr_high = threshold->high;
	memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	auto *threshold = reinterpret_cast<struct iw_thrspy *>(extra);

	if (!spydata)
		return -EOPNOTSUPP;
	threshold->low = spydata->spy_thr_low;
	threshold->high = spydata->spy_thr_high;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

/* From the driver's receive path, for each frame. */
void wireless_spy_update(struct net_device *dev, const unsigned char *address, const struct iw_quality *wstats)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	int match = -1;

	if (!spydata)
		return;
	for (int i = 0; i < spydata->spy_number; i++) {
		if (ether_addr_equal(address, spydata->spy_address[i])) {
			spydata->spy_stat[i] = *wstats;
			match = i;
		}
	}
	if (match < 0)
		return;
	/* Between the two marks nothing is reported: the event says a mark was crossed. */
	if (spydata->spy_thr_under[match]) {
		if (wstats->level > spydata->spy_thr_high.level) {
			spydata->spy_thr_under[match] = 0;
			iw_send_thrspy_event(dev, spydata, address, wstats);
		}
	} else if (wstats->level < spydata->spy_thr_low.level) {
		spydata->spy_thr_under[match] = 1;
		iw_send_thrspy_event(dev, spydata, address, wstats);
	}
}
EXPORT_SYMBOL(wireless_spy_update);

} // extern "C"
