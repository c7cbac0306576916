// SPDX-License-Identifier: MIT
// device_holder.cpp: sysfs names a disk's partitions and what is built on each (holders/); the
// kernel's own tables name what is mounted from a device (mountinfo) and what swaps to one (swaps).
#include "device_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "copy_ends.h"

namespace {

struct block_device {
  dev_t number;
  std::string name;   // the kernel's: sdb1, loop0
  std::string sysfs;  // its directory there
};

// The entries of a directory, but for . and ..
std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(listing);
  return names;
}

// The device itself and its partitions, each a directory of it in sysfs with a `dev` file.
std::vector<block_device> device_and_partitions(dev_t device) {
  const std::string path = sysfs_block_dir(device);
  std::vector<block_device> found{{device, path.substr(path.rfind('/') + 1), path}};
  for (const std::string& name : entries(path)) {
    std::string part = path;
    part.append("/").append(name);
    struct stat partition {};
    FILE* number = std::fopen((part + "/dev").c_str(), "re");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (number != nullptr && stat((part + "/partition").c_str(), &partition) == 0 &&
        std::fscanf(number, "%u:%u", &major_number, &minor_number) == 2)
      found.push_back({makedev(major_number, minor_number), name, part});
    if (number != nullptr) std::fclose(number);
  }
  return found;
}

// mountinfo writes a blank, a tab, a line end and a backslash in a path as \ and three octal digits.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      text += static_cast<char>(std::strtol(field.substr(at + 1, 3).c_str(), nullptr, 8));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// Each line's fields, blank-separated, the fourth at most PATH_MAX long as the kernel writes it.
std::string mounted_from(const block_device& part) {
  FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return "";
  unsigned major_number = 0;
  unsigned minor_number = 0;
  char mount_point[PATH_MAX * 4];
  std::string reason;
  while (reason.empty() &&
         std::fscanf(mounts, "%*d %*d %u:%u %*s %16383s%*[^\n]", &major_number, &minor_number, mount_point) == 3)
    if (makedev(major_number, minor_number) == part.number)
      reason = "/dev/" + part.name + " is mounted on " + unescaped(mount_point) + " (unmount it first)";
  std::fclose(mounts);
  return reason;
}

std::string swapped_to(const block_device& part) {
  FILE* swaps = std::fopen("/proc/swaps", "re");
  if (swaps == nullptr) return "";
  char path[PATH_MAX * 4];
  std::string reason;
  (void)!std::fscanf(swaps, "%*[^\n]");  // the titles
  while (reason.empty() && std::fscanf(swaps, " %16383s%*[^\n]", path) == 1) {
    struct stat area {};
    if (stat(unescaped(path).c_str(), &area) == 0 && S_ISBLK(area.st_mode) && area.st_rdev == part.number)
      reason = "/dev/" + part.name + " is active swap (swapoff it first)";
  }
  std::fclose(swaps);
  return reason;
}

std::string built_on(const block_device& part) {
  const std::vector<std::string> holders = entries(part.sysfs + "/holders");
  if (holders.empty()) return "";
  return "/dev/" + part.name + " is part of /dev/" + holders.front() + " (RAID or LVM: stop it first)";
}

}  // namespace

std::string what_holds(dev_t device) {
  std::string reason;
  for (const block_device& part : device_and_partitions(device)) {
    if (reason.empty()) reason = mounted_from(part);
    if (reason.empty()) reason = swapped_to(part);
    if (reason.empty()) reason = built_on(part);
  }
  return reason;
}
