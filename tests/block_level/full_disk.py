#!/usr/bin/env python3
"""consonly on a nearly full file system, real and on a loop device: ext4,
ext3 (which cannot reserve room), xfs with shared blocks (reflink, which the
kernel's copy within a file then uses), and btrfs, where every write takes a
block of its own; on a text, on one with a hole of 2 MiB, and on xfs and
btrfs on one that shares its blocks with a copy (cp --reflink).

Where the rewrite's saves find no room, fewer are saved, down to one window;
where not even that fits, the run stops at its first save. On ext4, ext3 and
xfs a text, with a hole or without, must then be finished as on an empty disk
(the exact echo, the file without its vowels, status 0, no record), or
refused before the first write back: one line, status 1, the file as it was,
no record. btrfs needs room for every write back, ext3 for
the hole's, and xfs for a shared block's: there the run may also stop with
one line for want of room, its record kept, and once there is room, the next
run must echo the text that the record stands for and finish the file.

Needs root, loop devices and the file system's mkfs (xfsprogs, btrfs-progs);
ends with status 77, which the test takes as skipped, with one line saying
what is missing.
Usage: full_disk.py CONSONLY FILE_SYSTEM
"""
import errno
import os
import shutil
import subprocess
import sys
import tempfile

RECORD = 'user.consonly'
# xfs needs 300 MiB at least; the others are made smaller, as each fill of
# ext3, which cannot reserve room, writes its blocks one by one.
IMAGE_SIZE = {'ext4': 64 << 20, 'ext3': 64 << 20, 'xfs': 320 << 20, 'btrfs': 320 << 20}
MAKE = {'ext4': ['mkfs.ext4', '-q', '-F'], 'ext3': ['mkfs.ext3', '-q', '-F'],
        'xfs': ['mkfs.xfs', '-q', '-f', '-m', 'reflink=1'], 'btrfs': ['mkfs.btrfs', '-q', '-f']}
FREE = [0, 16 << 10, 64 << 10, 1 << 20, 4 << 20]
NO_ROOM_FOR_HOLES = b'Error while reserving file space: No space left on device\n'
# Where every write takes a block of its own: a save, a record or a write back.
NO_ROOM = [b'Error while writing file: No space left on device\n',
           b'Error while recording the rewrite: No space left on device\n']
HOLE = 2 << 20


def skip(reason):
    print(reason)
    sys.exit(77)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True)


def without_vowels(text):
    return text.translate(None, b'aeiouyAEIOUY')


def the_text():
    """4 MiB of English, whose first save the disk cannot hold whole."""
    line = b'The quick brown fox jumps over the lazy dog; YES, every idea is unusual.\n'
    size = 4 << 20
    return (line * (size // len(line) + 1))[:size]


def write_text(path, text, with_hole):
    """The text, or the text, a hole and its first MiB: what the file holds."""
    with open(path, 'wb') as out:
        out.write(text)
        if with_hole:
            out.seek(HOLE, os.SEEK_CUR)
            out.write(text[:1 << 20])
    os.sync()
    with open(path, 'rb') as written:
        return written.read()


def consonly(program, path):
    return subprocess.run([program, path], capture_output=True, stdin=subprocess.DEVNULL)


def record_of(path):
    try:
        return os.getxattr(path, RECORD)
    except OSError:
        return None


def free_bytes(directory):
    status = os.statvfs(directory)
    # Blocks that ext4 keeps for root are free to the test, which runs as root.
    return status.f_bfree * status.f_frsize


def fill_up_to(directory, free, file_system):
    """Leaves about free bytes of the file system free, in a file of its own:
    filled as far as it goes, then cut by what is to be left. ext3 cannot
    reserve room, and glibc would fill it a byte a block: it is written."""
    filler = os.path.join(directory, 'filler')
    descriptor = os.open(filler, os.O_RDWR | os.O_CREAT, 0o600)
    zeros = bytes(4 << 20)
    try:
        size = 0
        step = 1 << 30 if file_system != 'ext3' else len(zeros)
        while step >= 4096:
            try:
                if file_system == 'ext3':
                    size += os.pwrite(descriptor, zeros[:step], size)
                    continue
                os.posix_fallocate(descriptor, size, step)
                size += step
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                step //= 2
        os.ftruncate(descriptor, size)
        os.sync()
        os.ftruncate(descriptor, max(0, size - max(0, free - free_bytes(directory))))
    finally:
        os.close(descriptor)
    os.sync()
    return filler


def check(program, file_system, mount_point, free, kind):
    """kind: 'text', 'with a hole', or 'shared' with a copy (cp --reflink),
    on the file systems that share blocks."""
    path = os.path.join(mount_point, 'text')
    with_hole = kind == 'with a hole'
    text = write_text(path, the_text(), with_hole)
    copy = path + '.copy'
    if kind == 'shared':
        run('cp', '--reflink=always', path, copy)
        os.sync()
    filler = fill_up_to(mount_point, free, file_system)
    first = consonly(program, path)
    where = f'{file_system}, {"" if kind == "text" else kind + ", "}{free >> 10} KiB free: '
    if first.stdout != text:
        sys.exit(where + 'the echo is not the text')
    with open(path, 'rb') as left:
        left_as_it_was = left.read() == text
    # Where a write back may find no room: every write on btrfs, and the
    # hole's on ext3, which cannot reserve room for it.
    may_stop = file_system == 'btrfs' or kind == 'shared' or (with_hole and file_system == 'ext3')
    # Where not even the smallest save finds room, the run stops at its
    # first save, before any write back, the file as it was.
    refusals = (NO_ROOM_FOR_HOLES if with_hole else None,) + tuple(NO_ROOM)
    if first.returncode == 0:
        if first.stderr:
            sys.exit(where + f'status 0 with {first.stderr!r}')
        print(where + 'finished')
    elif first.returncode != 1 or first.stderr not in refusals:
        sys.exit(where + f'status {first.returncode}, {first.stderr!r}')
    elif record_of(path) is None:
        if not left_as_it_was:
            sys.exit(where + f'{first.stderr!r}, and the file changed without a record')
        print(where + 'refused, the file as it was')
        text = None
    else:
        if not may_stop:
            sys.exit(where + f'{first.stderr!r} with its record left')
        # The text the record says the file stands for: the text's first R
        # bytes filtered, then the rest as it was.
        read = int.from_bytes(record_of(path)[16:24], 'little')
        stands_for = without_vowels(text[:read]) + text[read:]
        os.unlink(filler)
        os.sync()
        again = consonly(program, path)
        if again.returncode != 0 or again.stderr:
            sys.exit(where + f'once there was room, status {again.returncode}, '
                     f'{again.stderr!r}')
        if again.stdout != stands_for:
            sys.exit(where + 'once there was room, the echo is not the text the file stands for')
        print(where + 'stopped for want of room, then finished')
    if text is not None:
        with open(path, 'rb') as rewritten:
            if rewritten.read() != without_vowels(text):
                sys.exit(where + 'the file is not the text without its vowels')
    if record_of(path) is not None:
        sys.exit(where + 'the record is left')
    if kind == 'shared':
        with open(copy, 'rb') as kept:
            if kept.read() != the_text():
                sys.exit(where + 'the copy that shared its blocks changed')
        os.unlink(copy)
    os.unlink(path)
    if os.path.exists(filler):
        os.unlink(filler)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.splitlines()[-1])
    program, file_system = os.path.abspath(sys.argv[1]), sys.argv[2]
    if os.geteuid() != 0:
        skip('needs root, to mount file systems')
    for tool in ('losetup', 'mount', 'umount', MAKE[file_system][0]):
        if shutil.which(tool) is None:
            skip(f'needs {tool}')
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, 'image')
        with open(image, 'wb') as out:
            out.truncate(IMAGE_SIZE[file_system])
        run(*MAKE[file_system], image)
        try:
            device = run('losetup', '-f', '--show', image).stdout.strip()
        except subprocess.CalledProcessError as error:
            skip('needs loop devices: ' + error.stderr.strip())
        mount_point = os.path.join(work, 'mounted')
        os.mkdir(mount_point)
        try:
            try:
                run('mount', '-t', file_system, device, mount_point)
            except subprocess.CalledProcessError as error:
                skip(f'cannot mount {file_system}: ' + error.stderr.strip())
            try:
                kinds = ['text', 'with a hole'] + (['shared'] if file_system in ('xfs', 'btrfs')
                                                   else [])
                for kind in kinds:
                    for free in FREE:
                        check(program, file_system, mount_point, free, kind)
            finally:
                run('umount', mount_point)
        finally:
            run('losetup', '-d', device)


if __name__ == '__main__':
    main()
