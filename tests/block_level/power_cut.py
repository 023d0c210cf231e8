#!/usr/bin/env python3
"""A power cut at any instant of a consonly run, and right after another
program's fsync that follows it, on a real ext4 and a real xfs, and on exFAT
as fuse-exfat (exfat-fuse) writes it: every state the disk may be left in is
mounted, and the next run must finish it.

The file system lies on a loop device over a file that logging_disk serves
through FUSE with direct I/O, so that every block the kernel writes, and every
flush, is logged in order. From the moment the text is on the disk, each
state is the disk as it was then plus a prefix of the logged writes, or such
a prefix less one of the writes made since its last flush, which the disk may
have put off. On each, once mounted (which replays the file system's own
journal), consonly must echo the text the file stands for, leave it without
vowels, exit 0 and leave no record.

exFAT keeps no user attributes, so the record lies in the file, and no order
between a file's size and its bytes: a state that holds the size that the
record's first write gave the file, and not the record, is the text followed
by zeros (and by a line appended then, if any), which the next run takes for
text, as the README says. Those states are counted apart, and any other must
be finished.

Given the fault library, another process appends lines during the run, more
than the rewrite drops, so that the finish stages them past a new mark
before it moves them behind the kept bytes: the next run must then keep them
there too and tell of the change, or, where the line came just after the
mark and the crash lost the mark, refuse the file and leave it as it is.

Needs root, /dev/fuse and loop devices, and for exFAT mkfs.exfat (exfatprogs)
and mount.exfat-fuse; ends with status 77, which the test takes as skipped,
with one line saying what is missing.
Usage: power_cut.py LOGGING_DISK CONSONLY FILE_SYSTEM [FAULT_LIBRARY]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ENTRY = struct.Struct('<IIQ')
WRITE, FLUSH = 1, 2
RECORD = 'user.consonly'
# The smallest image each file system is made on: xfs needs 300 MiB.
IMAGE_SIZE = {'ext4': 32 << 20, 'xfs': 320 << 20, 'exfat': 32 << 20}
MAKE = {'ext4': ['mkfs.ext4', '-q', '-F'], 'xfs': ['mkfs.xfs', '-q', '-f'], 'exfat': ['mkfs.exfat']}
# No kernel of this kind has an exFAT driver to count on: the user-space one.
MOUNT = {'ext4': ['mount'], 'xfs': ['mount'], 'exfat': ['mount.exfat-fuse']}


def skip(reason):
    print(reason)
    sys.exit(77)


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, **options)


def without_vowels(text):
    return text.translate(None, b'aeiouyAEIOUY')


def the_text(appending):
    if appending:
        return b'x' * 4095 + b'a\n'
    line = b'The quick brown fox jumps over the lazy dog; YES, every idea is unusual.\n'
    return (line * (300000 // len(line) + 1))[:300000]


# What the fault library's grow-at-flush appends: its line, LINES times.
LINES = 12
APPENDED = b'appended meanwhile\n' * LINES
CHANGED = b'Error while reading file: File changed during the run\n'
REFUSED = b'Error while checking file: Record of an unfinished rewrite does not match the file\n'


def faults_of(fault_library):
    """The logged run's environment: as it is, or with lines appended."""
    if fault_library is None:
        return None
    return dict(os.environ, LD_PRELOAD=fault_library, QUARTET_FAULT='grow-at-flush',
                QUARTET_FAULT_LINES=str(LINES))


def read_log(path, start, end):
    """The entries logged between the log's offsets start and end."""
    with open(path, 'rb') as log:
        data = log.read()[:end]
    entries = []
    at = start
    while at + ENTRY.size <= len(data):
        kind, size, offset = ENTRY.unpack_from(data, at)
        at += ENTRY.size
        entries.append((kind, offset, data[at:at + size]))
        at += size
    return entries


def states(entries):
    """Each state as the list of indexes of the writes it holds, in order."""
    seen = set()
    for point in range(len(entries) + 1):
        writes = [i for i in range(point) if entries[i][0] == WRITE]
        last_flush = max([i for i in range(point) if entries[i][0] == FLUSH], default=-1)
        choices = [writes] + [[w for w in writes if w != lost] for lost in writes
                              if lost > last_flush]
        for held in choices:
            if tuple(held) not in seen:
                seen.add(tuple(held))
                yield held


def field(data, at):
    return int.from_bytes(data[at:at + 8], 'little')


def record_in_file(content):
    """The record kept in the file, where there are no user attributes: the
    newer whole one of two slots of 80 bytes just past the mark, each its 64
    bytes, its number (even in the first, odd in the second) and an FNV-1a sum
    of those 72, found from the end back where the length they hold puts
    them. The mark lies at that length rounded up to 8, or to 512 where the
    mark and both slots would not fit in one sector. None where there is no
    such record. Slots whose mark is not written yet say that nothing is
    done: the next run cuts them away."""
    def whole(at):
        if at + 80 > len(content) or content[at:at + 8] != b'consonl3':
            return False
        total = 0xcbf29ce484222325
        for byte in content[at:at + 72]:
            total = ((total ^ byte) * 0x100000001b3) & 0xffffffffffffffff
        return total == field(content, at + 72)

    at = content.rfind(b'consonl3')
    while at > 0:
        if at % 8 == 0 and whole(at):
            length = field(content, at + 24)
            mark = (length + 7) // 8 * 8
            if mark % 512 + 168 > 512:
                mark = (mark + 511) // 512 * 512
            if at == mark + 8 + field(content, at + 64) % 2 * 80:
                slots = [mark + 8 + i * 80 for i in (0, 1)
                         if whole(mark + 8 + i * 80) and
                         field(content, mark + 8 + i * 80 + 24) == length and
                         field(content, mark + 8 + i * 80 + 64) % 2 == i]
                newer = max(slots, key=lambda slot: field(content, slot + 64))
                return content[newer:newer + 64]
        at = content.rfind(b'consonl3', 0, at)
    return None


def the_record(path, content):
    try:
        return os.getxattr(path, RECORD)
    except OSError:
        return record_in_file(content)


def stands_for(record, text, content):
    """The text the file stands for: as it is, or as its record says. Once
    the record has read the whole text, the file's first W bytes, then any
    staged S bytes at A rounded up to 64 KiB."""
    if record is None:
        return content
    read = field(record, 16)
    if read == field(record, 24):
        staged_at = (field(record, 56) + 0xffff) // 0x10000 * 0x10000
        return content[:field(record, 8)] + content[staged_at:staged_at + field(record, 32)]
    return without_vowels(text[:read]) + text[read:]


def mark_lost(record, content, file_system):
    """Whether the record's mark is missing from where it lies."""
    length = field(record, 24)
    mark = (length + 7) // 8 * 8
    if file_system == 'exfat' and mark % 512 + 168 > 512:
        mark = (mark + 511) // 512 * 512
    return content[mark:mark + 8] != record[40:48]


class Loop:
    def __init__(self, backing):
        self.device = run('losetup', '-f', '--show', backing, text=True).stdout.strip()

    def close(self):
        """Detaches the device, and waits until the kernel has let go of the
        backing file: while something still holds the device (udev probing
        it), the detach is deferred, and the file behind it stays busy."""
        run('losetup', '-d', self.device)
        backing = '/sys/block/%s/loop/backing_file' % os.path.basename(self.device)
        for _ in range(400):
            if not os.path.exists(backing):
                return
            time.sleep(0.025)
        sys.exit('%s was not detached within 10 s' % self.device)


def stop_serving(served, server):
    """Unmounts the logging disk and ends its server, which must never outlive
    the test: it would hold the test's output open, and ctest would wait for
    it. An unmount that finds the disk still busy is tried again."""
    try:
        for _ in range(200):
            if subprocess.run(['fusermount3', '-u', served], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        else:
            subprocess.run(['fusermount3', '-u', '-z', served], capture_output=True)
    finally:
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def wait_for(path, process):
    for _ in range(200):
        if os.path.exists(path):
            return
        if process.poll() is not None:
            sys.exit('logging_disk ended: ' + process.stderr.read().decode())
        time.sleep(0.05)
    sys.exit('logging_disk did not serve ' + path)


def logged_run(work, logging_disk, consonly, file_system, text, faults):
    """Makes the file system, puts the text on it, runs consonly and another
    program's fsync; returns the log's offset where the text was on the disk."""
    image = os.path.join(work, 'image')
    with open(image, 'wb') as f:
        f.truncate(IMAGE_SIZE[file_system])
    served = os.path.join(work, 'served')
    mounted = os.path.join(work, 'mounted')
    os.mkdir(served)
    os.mkdir(mounted)
    log = os.path.join(work, 'log')
    server = subprocess.Popen([logging_disk, image, log, served], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for(os.path.join(served, 'disk'), server)
        loop = Loop(os.path.join(served, 'disk'))
        try:
            run(*MAKE[file_system], loop.device)
            run(*MOUNT[file_system], loop.device, mounted)
            try:
                with open(os.path.join(mounted, 'text'), 'wb') as f:
                    f.write(text)
                run('sync', '-f', mounted)
                shutil.copyfile(image, os.path.join(work, 'base'))
                start = os.path.getsize(log)
                result = subprocess.run([consonly, os.path.join(mounted, 'text')],
                                        capture_output=True, env=faults)
                if ((result.returncode, result.stderr) != ((0, b'') if faults is None
                                                           else (1, CHANGED)) or
                        result.stdout != text):
                    sys.exit('the logged run failed: ' + result.stderr.decode())
                with open(os.path.join(mounted, 'other'), 'wb') as f:
                    f.write(b'another program\n')
                    f.flush()
                    os.fsync(f.fileno())
                # What the disk holds from here on is not a cut's concern.
                end = os.path.getsize(log)
            finally:
                run('umount', mounted)
        finally:
            loop.close()
    finally:
        stop_serving(served, server)
    return start, end


def check_state(work, entries, held, consonly, text, file_system, appending):
    """Mounts the state and runs consonly on it; returns what is wrong, '', or
    None for exFAT's state of the size without the record."""
    state = os.path.join(work, 'state')
    run('cp', '--sparse=always', os.path.join(work, 'base'), state)
    with open(state, 'r+b') as f:
        for i in held:
            _, offset, data = entries[i]
            f.seek(offset)
            f.write(data)
    mounted = os.path.join(work, 'state_mounted')
    os.makedirs(mounted, exist_ok=True)
    loop = Loop(state)
    try:
        if subprocess.run(MOUNT[file_system] + [loop.device, mounted],
                          capture_output=True).returncode:
            return 'the state does not mount'
        try:
            path = os.path.join(mounted, 'text')
            with open(path, 'rb') as f:
                content = f.read()
            appended = APPENDED if appending else b''
            if file_system == 'exfat' and content.startswith(text) and any(
                    len(content) > len(text) + len(tail) and content.endswith(tail) and
                    not content[len(text):len(content) - len(tail)].strip(b'\0')
                    for tail in {b'', appended}):
                return None
            record = the_record(path, content)
            expected = without_vowels(text)
            # Without a record, the next run is a run of its own on the file
            # as it is; with one whose rewrite is done and cut, the file is
            # its result, which the next run leaves as it is.
            afresh = record is None
            cut_done = not afresh and (field(record, 16) == field(record, 24) and
                                       field(record, 8) == len(content))
            if (afresh or cut_done) and content not in (text, expected, expected + appended):
                return 'without a record, the file is neither the text nor its end'
            told = appending and not afresh and APPENDED in content
            result = subprocess.run([consonly, path], capture_output=True)
            with open(path, 'rb') as f:
                left = f.read()
            # The line came just after the mark, and the crash lost the mark.
            if told and field(record, 48) != field(record, 56) and mark_lost(
                    record, content, file_system):
                if (result.returncode, result.stderr, left) != (1, REFUSED, content):
                    return 'a file without its mark was not refused'
                return ''
            if (result.returncode, result.stderr) != ((1, CHANGED) if told else (0, b'')):
                return 'the next run failed: ' + result.stderr.decode().strip()
            if result.stdout != stands_for(record, text, content):
                return "the next run's echo is not the text the state stands for"
            if left != (without_vowels(content) if afresh else content if cut_done else
                        expected + appended if told else expected):
                return 'the next run left the file other than the text without vowels'
            # A record in the file would have shown in its bytes just now.
            try:
                os.getxattr(path, RECORD)
                return 'the next run left a record'
            except OSError:
                pass
            return ''
        finally:
            run('umount', mounted)
    finally:
        loop.close()


def main():
    logging_disk, consonly, file_system = sys.argv[1:4]
    fault_library = sys.argv[4] if len(sys.argv) > 4 else None
    if os.geteuid() != 0:
        skip('needs root, to mount file systems')
    for needed in ('/dev/fuse', '/dev/loop-control'):
        if not os.path.exists(needed):
            skip('needs ' + needed)
    for command in ['losetup', 'fusermount3', MAKE[file_system][0], MOUNT[file_system][0]]:
        if shutil.which(command) is None:
            skip('needs ' + command)
    text = the_text(fault_library is not None)
    with tempfile.TemporaryDirectory() as work:
        start, end = logged_run(work, logging_disk, consonly, file_system, text,
                                faults_of(fault_library))
        entries = read_log(os.path.join(work, 'log'), start, end)
        count = 0
        zeros = 0
        for held in states(entries):
            count += 1
            wrong = check_state(work, entries, held, consonly, text, file_system,
                                fault_library is not None)
            if wrong is None:
                zeros += 1
            elif wrong:
                print('%s: %s, with %d of %d logged writes' %
                      (file_system, wrong, len(held),
                       sum(1 for e in entries if e[0] == WRITE)))
                return 1
        print('%s: %d states of %d logged writes and %d flushes, each finished%s' %
              (file_system, count, sum(1 for e in entries if e[0] == WRITE),
               sum(1 for e in entries if e[0] == FLUSH),
               ' but %d of the text followed by zeros' % zeros if zeros else ''))
    return 0


if __name__ == '__main__':
    sys.exit(main())
