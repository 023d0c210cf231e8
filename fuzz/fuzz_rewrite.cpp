// libFuzzer target for consonly's rewrite: a text, a plan (threads and window
// size), a point at which the rewrite stops dead, whether and when another
// process appends a line, and whether the file system keeps user attributes
// (without them, the record lies in the file), drawn from the input. The
// rewrite runs in process on a file in a temporary folder; from the chosen
// change of the file on (a write, a record, a cut), nothing more reaches the
// file, as when the process is killed there. Then a second rewrite runs to its end, and must
// echo the text the file stood for, which filters to the text's own result,
// leave the file exactly that, with the appended line kept behind it, and no
// record. Where the first rewrite had finished before it stopped, the second
// is a run of its own on the file as it found it.
//
// The line is appended just before a write into the text or a save's copy,
// or between the two rewrites: not in the instants that no in-place rewrite
// can see (just before the cut or the mark's write, or between the record of
// the saves' extent and the file's growth to it), and not after a rewrite
// that stopped between its first record and its mark, or between its cut and
// the record's removal, which the next refuses. Nor is a rewrite checked that
// stopped while it moved a line longer than all it dropped over its mark,
// having found no room to stage it past a new mark first: the next refuses
// it.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "consonly_record.h"
#include "echo_and_drop_vowels.h"
#include "vowel_texts.h"

using namespace quartet::letters;

namespace {

// The changes of the file still to let through; negative: all of them.
std::atomic<long> changes_left{-1};

// Whether the file system keeps no user attributes, as ramfs or vfat.
bool no_attributes = false;

int attributes_refused() {
    errno = ENOTSUP;
    return -1;
}

// What another process appends, and before which change of the file
// (counted from 1, 0 for none); where it did, and the text's length.
constexpr const char *appended_line = "appended meanwhile\n";
std::atomic<long> changes_seen{0};
long append_before = 0;
bool appended = false;
// Whether the line came once the rewrite was dead: as if between the runs.
bool appended_when_dead = false;
std::string append_path;
std::size_t text_size = 0;

void append_line() {
    const int fd = open(append_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto size = static_cast<ssize_t>(std::strlen(appended_line));
    if (fd < 0 || write(fd, appended_line, static_cast<std::size_t>(size)) != size ||
        close(fd) != 0) {
        std::abort();
    }
    appended = true;
}

// Counts a change of the file, and appends the line before the chosen one
// where another process may as well as at any instant.
void before_change(bool may_append) {
    if (changes_seen.fetch_add(1) + 1 == append_before && may_append) {
        appended_when_dead = changes_left.load() == 0;
        append_line();
    }
}

// Whether this change of the file must not reach it: the rewrite is dead.
bool dead_now() {
    long left = changes_left.load();
    while (left > 0 && !changes_left.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

template <typename Call> Call real(const char *name) {
    // POSIX lets an object pointer from dlsym stand for a function.
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name)); // NOLINT
}

} // namespace

// The calls that change a file, in the forms that the rewrite makes them.
// These definitions replace libc's, whose parameter names are reserved ones;
// the check that compares the two names is turned off for them.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pwrite64(int fd, const void *bytes, size_t size, off64_t offset) {
    before_change(static_cast<std::size_t>(offset) + size <= text_size);
    if (dead_now()) {
        return static_cast<ssize_t>(size);
    }
    static const auto call = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    return call(fd, bytes, size, offset);
}

extern "C" ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset,
                                   size_t size, unsigned int flags) {
    before_change(true);
    if (dead_now()) {
        return static_cast<ssize_t>(size);
    }
    static const auto call =
        real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
    return call(in, in_offset, out, out_offset, size, flags);
}

extern "C" ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
    if (no_attributes) {
        return attributes_refused();
    }
    static const auto call = real<ssize_t (*)(int, const char *, void *, size_t)>("fgetxattr");
    return call(fd, name, value, size);
}

extern "C" int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
    if (no_attributes) {
        return attributes_refused();
    }
    before_change(false);
    if (dead_now()) {
        return 0;
    }
    static const auto call =
        real<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr");
    return call(fd, name, value, size, flags);
}

extern "C" int fremovexattr(int fd, const char *name) {
    if (no_attributes) {
        return attributes_refused();
    }
    before_change(false);
    if (dead_now()) {
        return 0;
    }
    static const auto call = real<int (*)(int, const char *)>("fremovexattr");
    return call(fd, name);
}

extern "C" int ftruncate64(int fd, off64_t length) {
    before_change(false);
    if (dead_now()) {
        return 0;
    }
    static const auto call = real<int (*)(int, off64_t)>("ftruncate64");
    return call(fd, length);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

namespace {

struct temp_folder {
    std::string path;
    temp_folder() {
        const char *base = std::getenv("TMPDIR");
        path = std::string(base != nullptr ? base : "/tmp") + "/fuzz-rewrite.XXXXXX";
        if (mkdtemp(path.data()) == nullptr) {
            std::abort();
        }
    }
    ~temp_folder() {
        (void)unlink((path + "/text").c_str());
        (void)unlink((path + "/echo").c_str());
        (void)rmdir(path.c_str());
    }
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;
};

void write_whole(const std::string &path, const std::string &content) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size() ||
        std::fclose(file) != 0) {
        std::abort();
    }
}

std::string read_whole(const std::string &path) {
    std::string content;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::abort();
    }
    char chunk[65536];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        content.append(chunk, got);
    }
    (void)std::fclose(file);
    return content;
}

// The file's record, as its attribute or its own bytes hold it; "" for none.
std::string record_bytes(const std::string &path) {
    if (no_attributes) {
        return record_in_file(read_whole(path));
    }
    std::string value(64, '\0');
    const ssize_t got = getxattr(path.c_str(), "user.consonly", value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return value;
}

// The record's fields W, R and L, or false where the file has none.
bool record_of(const std::string &path, std::uint64_t &written, std::uint64_t &read,
               std::uint64_t &length) {
    const std::string value = record_bytes(path);
    if (value.size() < 32) {
        return false;
    }
    written = field_at(value, 8);
    read = field_at(value, 16);
    length = field_at(value, 24);
    return true;
}

// Whether the appended line, moved behind the kept bytes, has landed on the
// mark of the file's record: the rewrite, with no room to stage the line,
// stopped while it moved it, before it wrote the mark anew past it, which the
// next run refuses. Where the record lies in the file, the line may have
// landed on the newest slot too, leaving an older record whose mark is as
// gone.
bool mark_moved_over(const std::string &path) {
    const std::string value = record_bytes(path);
    if (!appended || value.size() < 64) {
        return false;
    }
    const std::uint64_t length = field_at(value, 24);
    const std::size_t mark_at = no_attributes ? in_file_mark_offset(length) : (length + 7) / 8 * 8;
    const std::string content = read_whole(path);
    return content.size() < mark_at + 8 || content.compare(mark_at, 8, value, 40, 8) != 0;
}

// Whether the file holds no unfinished rewrite: it has no record, or one
// whose rewrite read the whole text and was cut, which only waits to be
// removed.
bool finished(const std::string &path, std::size_t size) {
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    std::uint64_t length = 0;
    return !record_of(path, written, read, length) || (read == length && written == size);
}

// One run of consonly on the file, its echo into echo_path.
bool rewrite(const std::string &path, const std::string &echo_path, in_place_plan plan) {
    const int echo = open(echo_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (echo < 0) {
        std::abort();
    }
    const outcome done = echo_and_drop_vowels(path.c_str(), echo, plan, nullptr);
    (void)close(echo);
    return !failed(done);
}

// The text: the input's bytes as they are, or grown to a few windows with
// many vowels or few, so that the rewrite saves, moves its record and writes
// back many times.
std::string text_of(const std::uint8_t *data, std::size_t size, unsigned kind,
                    std::size_t window_size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (kind == 0 || text.empty()) {
        return text;
    }
    const std::size_t wanted = (kind % 4 + 2) * window_size + std::size_t{kind} * 37 % window_size;
    std::string grown;
    while (grown.size() < wanted) {
        grown += kind % 2 == 0 ? text : std::string(997, 'x') + text.substr(0, 3);
    }
    grown.resize(wanted);
    return grown;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    static const temp_folder folder;
    constexpr std::size_t window_sizes[] = {4096, 8192, 65536};
    const in_place_plan plan{1U + data[0] % 4U, window_sizes[data[1] % 3], (data[0] & 4U) != 0};
    no_attributes = (data[0] & 8U) != 0;
    const long stop_at = data[2] % 64 + 1;
    const std::string text = text_of(data + 4, size - 4, data[3] % 8, plan.window_size);
    const std::string path = folder.path + "/text";
    const std::string echo_path = folder.path + "/echo";
    write_whole(path, text);
    (void)removexattr(path.c_str(), "user.consonly");
    // Half the inputs append no line; the others before one of the first
    // changes, or once the rewrite stopped.
    const unsigned append_choice = data[3] >> 3U;
    const bool append_between = append_choice == 31;
    append_before =
        append_choice < 16 || append_between ? 0 : (append_choice - 15) * 4L - data[2] / 64;
    append_path = path;
    text_size = text.size();
    appended = false;
    appended_when_dead = false;
    changes_seen = 0;

    changes_left = stop_at;
    (void)rewrite(path, echo_path, plan);
    const bool stopped = changes_left.load() == 0;
    changes_left = -1;
    const long appended_before = append_before;
    append_before = 0;
    const std::string expected = without_vowels(text);
    const std::string line = appended ? appended_line : "";
    // Run to its end, the rewrite kept the line behind the kept bytes.
    if (!stopped && read_whole(path) != expected + line) {
        (void)std::fprintf(stderr,
                           "a %zu-byte text, %u threads of %zu bytes, a line appended "
                           "before change %ld: the rewrite lost it\n",
                           text.size(), plan.threads, plan.window_size, appended_before);
        std::abort();
    }
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    std::uint64_t length = 0;
    const std::string left_stopped = read_whole(path);
    const bool recorded = record_of(path, written, read, length);
    // In the file, the record's slots without the mark that follows them.
    const std::size_t mark_at = in_file_mark_offset(length);
    const bool slots_alone = no_attributes && recorded && read == 0 &&
                             left_stopped.size() >= mark_at + 8 &&
                             left_stopped.compare(mark_at, 8, std::string(8, '\0')) == 0;
    const bool at_an_edge =
        recorded && ((read == 0 && left_stopped.size() == text.size()) ||
                     (read == length && written == left_stopped.size()) || slots_alone);
    if ((at_an_edge && appended_when_dead) || mark_moved_over(path)) {
        return 0;
    }
    if (append_between && !at_an_edge) {
        append_line();
    }

    const std::string before = read_whole(path);
    const bool afresh = finished(path, before.size());
    const bool done = rewrite(path, echo_path, plan);
    const std::string echoed = read_whole(echo_path);
    const std::string end =
        afresh ? without_vowels(before) : expected + (appended ? appended_line : "");
    const bool echo_right =
        afresh
            ? echoed == before
            : without_vowels(echoed) == expected ||
                  (appended && without_vowels(echoed) == expected + without_vowels(appended_line));
    if ((!done && !appended) || !echo_right || read_whole(path) != end ||
        record_of(path, written, read, length)) {
        (void)std::fprintf(stderr,
                           "stopped at change %ld of a %zu-byte text, %u threads of %zu bytes%s%s: "
                           "the finishing run left it wrong\n",
                           stop_at, text.size(), plan.threads, plan.window_size,
                           appended ? ", a line appended" : "",
                           no_attributes ? ", no user attributes" : "");
        std::abort();
    }
    return 0;
}
