// Small file systems of the kinds the program meets beside the usual ones, made in an image and
// mounted for a test: ext2 with 128-byte inodes (no birth times; a folder made again at once
// takes the inode number of the one removed) and FAT (no unnamed files: O_TMPFILE is refused),
// through a loop device, or through FUSE (fusefat) where the kernel has no vfat. Mounting needs
// root, as CI has: elsewhere the caller skips with the reason. As root a mount that fails is a
// failure: CI must run these tests.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export type ScratchKind = "ext2" | "fat";

export interface Scratch {
  /** The mounted file system's root. */
  readonly path: string;
  unmount(): void;
}

/** Why no scratch file system can be mounted here, or "" (as root). */
export function scratchUnavailable(): string {
  return process.getuid?.() === 0 ? "" : "mounting a scratch file system needs root (CI runs as root)";
}

/** A mounted scratch file system (as root: see scratchUnavailable). */
export function mountScratch(kind: ScratchKind): Scratch {
  const dir = mkdtempSync(join(tmpdir(), `pelmora-${kind}-`));
  const image = join(dir, "fs.img");
  const path = join(dir, "mnt");
  mkdirSync(path);
  execFileSync("truncate", ["-s", kind === "ext2" ? "32M" : "64M", image]);
  if (kind === "ext2") execFileSync("mkfs.ext2", ["-q", "-F", "-I", "128", image], { stdio: "ignore" });
  else execFileSync("mkfs.vfat", [image], { stdio: "ignore" });
  const kernel = spawnSync("mount", ["-o", "loop", ...(kind === "fat" ? ["-t", "vfat"] : []), image, path]);
  if (kernel.status !== 0) {
    const fuse = kind === "fat" ? spawnSync("fusefat", ["-o", "rw+", image, path]) : kernel;
    if (fuse.status !== 0)
      throw new Error(`could not mount a scratch ${kind} file system: ${String(kernel.stderr)} ${String(fuse.stderr)}`);
  }
  return {
    path,
    unmount() {
      spawnSync("umount", ["-l", path]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
