/*
 * PM domains: the hooks every kind of domain offers the device core, and
 * generic PM domains (power islands switched by platform callbacks).
 */
#pragma once
#include <varno/pm.h>
#include <varno/mutex.h>
#include <varno/notifier.h>

extern "C" {
/* 0 when the firmware's PM-domain layer took the device, else -ENODEV. */
int dev_pm_domain_attach(struct device *dev, bool power_on);
void dev_pm_domain_detach(struct device *dev, bool power_off);
void dev_pm_domain_set(struct device *dev, struct dev_pm_domain *pd);
}
