// SPDX-License-Identifier: MIT
// device_holder.h: what holds a block device that the kernel will not let go: a file system
// mounted from it or from one of its partitions, active swap, or a RAID or LVM volume built on it.
#pragma once

#include <sys/types.h>

#include <string>

/// Why the device is in use and what to do, for a person: "/dev/sdb1 is mounted on /media/u/STICK
/// (unmount it first)"; empty when nothing is found to hold it.
std::string what_holds(dev_t device);
