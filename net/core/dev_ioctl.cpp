/*
 * Device ioctls: programs query and change a network device through a
 * socket, naming it in an interface request. The socket layer passes here
 * what the socket's family does not handle.
 */
#include <uapi/varno/net_tstamp.h>
#include "dev_internal.h"
#include <varno/ethtool.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/net_namespace.h>
#include <varno/iw_handler.h>
#include <varno/rtnetlink.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/if.h>

static_assert(sizeof(struct ifreq) == 40);

namespace {

inline bool dev_private_cmd(unsigned int cmd)
{
	return cmd >= 0x89F0 && cmd <= 0x89FF;
}

/* The commands that only read a device. */
bool dev_read_cmd(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFSLAVE:
	case SIOCGIFMAP:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
		return true;
	default:
		return false;
	}
}

/* The commands served by the driver's own ioctl operation. */
bool dev_driver_cmd(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
	case SIOCWANDEV:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCBONDCHANGEACTIVE:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
	case SIOCSHWTSTAMP:
	case SIOCGHWTSTAMP:
		return true;
	default:
		return dev_private_cmd(cmd);
	}
}

/* The commands that change a device or reach its driver, under the rtnl lock. */
bool dev_change_cmd(unsigned int cmd)
{
	switch (cmd) {
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFNAME:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSIFTXQLEN:
	case SIOCSIFMAP:
		return true;
	default:
		return dev_driver_cmd(cmd);
	}
}

/*
 * Of those, the ones open to every caller: the queries, and the private
 * range, whose driver checks each request itself.
 */
bool dev_change_cmd_open(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGHWTSTAMP:
	case SIOCWANDEV:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		return true;
	default:
		return dev_private_cmd(cmd);
	}
}

/* Of those, the ones whose request comes back to the caller on success. */
bool dev_change_cmd_copies_back(unsigned int cmd)
{
	switch (cmd) {
	case SIOCSIFNAME:
	case SIOCGHWTSTAMP:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCWANDEV:
		return true;
	default:
		return dev_private_cmd(cmd);
	}
}

/* A settings record the driver may be handed: no flags, known transmit types and receive filters. */
int net_hwtstamp_validate(struct ifreq *ifr)
{
	struct hwtstamp_config cfg;

	if (copy_from_user(&cfg, ifr->ifru_data, sizeof(cfg)))
		return -EFAULT;
	if (cfg.flags)
		return -EINVAL;
	if (cfg.tx_type < HWTSTAMP_TX_OFF || cfg.tx_type > HWTSTAMP_TX_ONESTEP_SYNC)
		return -ERANGE;
	if (cfg.rx_filter < HWTSTAMP_FILTER_NONE || cfg.rx_filter > HWTSTAMP_FILTER_PTP_V2_DELAY_REQ)
		return -ERANGE;
	return 0;
}

} // namespace

/* Loads the driver of a device that does not exist yet, when the caller may. */
extern "C" void dev_load(struct net *net, const char *name)
{
	rcu_read_lock();
	bool found = dev_get_by_name_rcu(net, name) != nullptr;
	rcu_read_unlock();
	if (found)
		return;
	bool no_module = true;
	if (capable(CAP_NET_ADMIN))
		no_module = request_module("netdev-%s", name) != 0;
	if (no_module && capable(CAP_SYS_MODULE))
		request_module("%s", name);
}

namespace {

/* The read commands, under RCU. */
int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);

	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifru_flags = (short)dev_get_flags(dev);
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifru_ivalue = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifru_mtu = (int)dev->mtu;
		return 0;
	case SIOCGIFHWADDR:
		if (!dev->addr_len)
			memset(ifr->ifru_addr.sa_data, 0, sizeof(ifr->ifru_addr.sa_data));
		else
			memcpy(ifr->ifru_addr.sa_data, dev->dev_addr,
			       dev->addr_len < sizeof(ifr->ifru_addr.sa_data) ? dev->addr_len
									 : sizeof(ifr->ifru_addr.sa_data));
		ifr->ifru_addr.sa_family = dev->type;
		return 0;
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFMAP:
		ifr->ifru_map.mem_start = dev->mem_start;
		ifr->ifru_map.mem_end = dev->mem_end;
		ifr->ifru_map.base_addr = (unsigned short)dev->base_addr;
		ifr->ifru_map.irq = (unsigned char)dev->irq;
		ifr->ifru_map.dma = dev->dma;
		ifr->ifru_map.port = dev->if_port;
		return 0;
	case SIOCGIFINDEX:
		ifr->ifru_ivalue = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifru_ivalue = (int)dev->tx_queue_len;
		return 0;
	default:
		WARN_ON(1);
		return -ENOTTY;
	}
}

/* The change commands, under the rtnl lock. */
int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	const struct net_device_ops *ops;

	if (!dev)
		return -ENODEV;
	ops = dev->netdev_ops;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, (unsigned int)(int)ifr->ifru_flags);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifru_mtu);
	case SIOCSIFHWADDR:
		return dev_set_mac_address(dev, (struct sockaddr *)&ifr->ifru_addr);
	case SIOCSIFHWBROADCAST:
		if (ifr->ifru_addr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->ifru_addr.sa_data,
		       dev->addr_len < sizeof(ifr->ifru_addr.sa_data) ? dev->addr_len
								 : sizeof(ifr->ifru_addr.sa_data));
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCSIFMAP:
		if (!ops || !ops->ndo_set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_set_config(dev, &ifr->ifru_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!ops || !ops->ndo_set_rx_mode || ifr->ifru_addr.sa_family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		if (cmd == SIOCADDMULTI)
			return dev_mc_add_global(dev, (const unsigned char *)ifr->ifru_addr.sa_data);
		return dev_mc_del_global(dev, (const unsigned char *)ifr->ifru_addr.sa_data);
	case SIOCSIFTXQLEN:
		if (ifr->ifru_ivalue < 0)
			return -EINVAL;
		dev->tx_queue_len = (unsigned long)ifr->ifru_ivalue;
		return 0;
	case SIOCSIFNAME: {
		ifr->ifru_newname[IFNAMSIZ - 1] = '\0';
		/* A template gives the unit it chose: the caller gets 0 and the name made from it. */
		int err = dev_change_name(dev, ifr->ifru_newname);
		if (err < 0)
			return err;
		strscpy(ifr->ifru_newname, dev->name, IFNAMSIZ);
		return 0;
	}
	default:
		if (!dev_driver_cmd(cmd))
			return -EINVAL;
		if (cmd == SIOCSHWTSTAMP) {
			int err = net_hwtstamp_validate(ifr);
			if (err)
				return err;
		}
		if (!ops || !ops->ndo_do_ioctl)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
	}
}

/* The families' address-list handlers for SIOCGIFCONF (only IPv4 registers one). */
constinit gifconf_func_t *gifconf_list[NPROTO];

/* SIOCGIFCONF: every device's addresses, family by family; with no buffer, the size needed. */
int dev_ifconf(struct net *net, void __user *arg)
{
	struct ifconf ifc;
	struct net_device *dev;
	int total = 0;

	if (copy_from_user(&ifc, arg, sizeof(ifc)))
		return -EFAULT;
	char __user *pos = static_cast<char __user *>(ifc.ifc_buf);
	int len = ifc.ifc_len;

	for_each_netdev(net, dev) {
		for (unsigned int i = 0; i < NPROTO; i++) {
			if (!gifconf_list[i])
				continue;
			int done = pos ? gifconf_list[i](dev, pos + total, len - total) : gifconf_list[i](dev, nullptr, 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	ifc.ifc_len = total;
	if (copy_to_user(arg, &ifc, sizeof(ifc)))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
	if (family >= NPROTO)
		return -EINVAL;
	gifconf_list[family] = gifconf;
	return 0;
}
EXPORT_SYMBOL(register_gifconf);

extern "C" int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr;
	int ret;

	if (cmd == SIOCGIFCONF) {
		RtnlGuard rtnl;
		return dev_ifconf(net, arg);
	}
	if (cmd == SIOCGIFNAME) {
		if (copy_from_user(&ifr, arg, sizeof(ifr)))
			return -EFAULT;
		ifr.ifr_name[IFNAMSIZ - 1] = 0;
		ret = netdev_get_name(net, ifr.ifr_name, ifr.ifru_ivalue);
		if (ret)
			return ret;
		return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
	}

	if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST) {
		struct iwreq iwr;

		if (copy_from_user(&iwr, arg, sizeof(iwr)))
			return -EFAULT;
		return wext_handle_ioctl(net, &iwr, cmd, arg);
	}

	bool read_cmd = dev_read_cmd(cmd);
	if (!read_cmd && cmd != SIOCETHTOOL && !dev_change_cmd(cmd))
		return -ENOTTY;

	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;

	bool copy_back;
	if (cmd == SIOCETHTOOL) {
		/* Each control command checks its own right. */
		dev_load(net, ifr.ifr_name);
		{
			RtnlGuard rtnl;
			ret = dev_ethtool(net, &ifr);
		}
		if (ret < 0)
			return ret;
		copy_back = true;
	} else if (read_cmd) {
		dev_load(net, ifr.ifr_name);
		rcu_read_lock();
		ret = dev_ifsioc_locked(net, &ifr, cmd);
		rcu_read_unlock();
		copy_back = cmd != SIOCGIFSLAVE;
	} else {
		if ((cmd == SIOCSIFTXQLEN || cmd == SIOCSIFMAP) && !capable(CAP_NET_ADMIN))
			return -EPERM;
		if (!dev_change_cmd_open(cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		dev_load(net, ifr.ifr_name);
		{
			RtnlGuard rtnl;
			ret = dev_ifsioc(net, &ifr, cmd);
		}
		copy_back = dev_change_cmd_copies_back(cmd);
	}
	if (ret < 0 || (ret && cmd != SIOCETHTOOL))
		return ret;
	if (copy_back) {
		if (colon)
			*colon = ':';
		if (copy_to_user(arg, &ifr, sizeof(ifr)))
			return -EFAULT;
	}
	return ret;
}
EXPORT_SYMBOL(dev_ioctl);
