// Small file systems of the kinds the program meets beside the usual ones, made in an image
// and mounted for one test: ext2 with 128-byte inodes (no birth times, and a folder made
// again at once takes the inode number of the one removed) and FAT (no unnamed files:
// O_TMPFILE is refused). Mounting needs root, as CI has; elsewhere the test is skipped and
// says why. As root a mount that fails is a failure: CI must run these.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_tree.h"

namespace pelmora::testing {

enum class ScratchKind {
    Ext2NoBirth,  // ext2, 128-byte inodes, through a loop device
    Fat,          // FAT through a loop device, or through FUSE (fusefat) where the kernel has no vfat
};

class ScratchFs {
public:
    explicit ScratchFs(ScratchKind kind) {
        if (::geteuid() != 0) {
            skip_ = "mounting a scratch file system needs root (CI runs as root)";
            return;
        }
        std::string image = (tree_ / "fs.img").string(), dir = tree_.mkdir("mnt").string();
        std::string make = kind == ScratchKind::Ext2NoBirth
                               ? "truncate -s 16M '" + image + "' && mkfs.ext2 -q -F -I 128 '" + image + "'"
                               : "truncate -s 32M '" + image + "' && mkfs.vfat '" + image + "'";
        if (!sh(make + " >/dev/null 2>&1")) {
            error_ = "could not make the image: " + make;
            return;
        }
        std::string kernel = "mount -o loop" + std::string(kind == ScratchKind::Fat ? " -t vfat" : "") + " '" + image +
                             "' '" + dir + "'";
        mounted_ = sh(kernel + " 2>/dev/null") ||
                   (kind == ScratchKind::Fat && sh("fusefat -o rw+ '" + image + "' '" + dir + "' >/dev/null 2>&1"));
        if (!mounted_) error_ = "could not mount it (" + kernel + ", or fusefat for FAT)";
        path_ = dir;
    }
    ~ScratchFs() {
        // Lazily, so that a descriptor a failed test left open cannot keep the image mounted.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    ScratchFs(const ScratchFs&) = delete;
    ScratchFs& operator=(const ScratchFs&) = delete;

    // Why the test cannot run here (not root), or empty.
    const std::string& skip() const { return skip_; }
    // Why the mount failed as root, or empty.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

private:
    static bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

    TempTree tree_;
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string skip_, error_;
};

}  // namespace pelmora::testing

// Mounts a scratch file system of `kind` as `name`, or skips the test (not root) with the reason.
#define PELMORA_SCRATCH_FS(name, kind)                     \
    ::pelmora::testing::ScratchFs name(kind);              \
    if (!name.skip().empty()) GTEST_SKIP() << name.skip(); \
    ASSERT_TRUE(name.error().empty()) << name.error()
