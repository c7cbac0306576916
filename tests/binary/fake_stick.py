# SPDX-License-Identifier: MIT
"""fake_stick.py: a counterfeit stick for the tests: a FUSE file system whose one file, "stick",
claims CLAIMED bytes and keeps KEPT. Past KEPT it wraps (a write lands KEPT bytes earlier, over
what was there) or drops (the write is taken and lost; a read gives zeros); honest keeps it all.
fat: "stick" is an ordinary file, empty at first, that a write grows but a truncate cannot, as on FAT;
cut: the same, but its first write takes 0.3 s and then fails with EINTR, as a network file system
cancels a request that a signal interrupted.
Usage: fake_stick.py MOUNTPOINT wrap|drop|honest|fat|cut CLAIMED KEPT   (stays in the foreground)"""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class FakeStick(Operations):
    def __init__(self, mode, claimed, kept):
        self.mode, self.claimed, self.kept = mode, claimed, kept
        self.growing = mode in ("fat", "cut")
        self.cells = bytearray(0 if self.growing else claimed if mode == "honest" else kept)

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path != "/stick":
            raise FuseOSError(errno.ENOENT)
        size = len(self.cells) if self.growing else self.claimed
        return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": size}

    def readdir(self, path, fh):
        return [".", "..", "stick"]

    def where(self, offset):
        """The cell an address lands in, or None where a drop loses it."""
        if offset < len(self.cells):
            return offset
        return offset % self.kept if self.mode == "wrap" else None

    def read(self, path, size, offset, fh):
        if self.growing:
            return bytes(self.cells[offset:offset + size])
        size = max(0, min(size, self.claimed - offset))
        out = bytearray(size)
        for i in range(size):
            at = self.where(offset + i)
            if at is not None:
                out[i] = self.cells[at]
        return bytes(out)

    def write(self, path, data, offset, fh):
        if self.mode == "cut":
            self.mode = "fat"
            time.sleep(0.3)
            raise FuseOSError(errno.EINTR)
        if self.growing:
            self.cells[len(self.cells):] = bytes(max(0, offset + len(data) - len(self.cells)))
            self.cells[offset:offset + len(data)] = data
            return len(data)
        for i, byte in enumerate(data):
            at = self.where(offset + i)
            if at is not None:
                self.cells[at] = byte
        return len(data)

    def truncate(self, path, length, fh=None):
        if self.growing and length > len(self.cells):
            raise FuseOSError(errno.EPERM)
        if self.growing:
            del self.cells[length:]


if __name__ == "__main__":
    mountpoint, mode, claimed, kept = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    FUSE(FakeStick(mode, claimed, kept), mountpoint, foreground=True, direct_io=True)
