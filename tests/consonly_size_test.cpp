// consonly on a file past 4 GiB, made sparse so that it costs seconds and
// almost no disk: every offset and count must hold 64 bits, even where size_t
// holds 32.
#include "run_program.h"
#include "temp_dir.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t gib = std::int64_t{1} << 30;

void write_at(int fd, const std::string &bytes, std::int64_t offset) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

std::string read_at(const std::string &path, std::int64_t offset, std::size_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(size, '\0');
    const ssize_t got = pread(fd, bytes.data(), size, offset);
    close(fd);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

TEST(consonly_size, past_4_gib_in_bounded_memory) {
    temp_dir dir;
    const std::string file = dir.path("sparse");
    // Zeros throughout but for text at the start, just past 4 GiB and at the
    // end; the vowels lie past 4 GiB only, so just the last part is rewritten.
    const std::int64_t size = 5 * gib;
    const std::string start = "Pthn\n";
    const std::string past_4_gib = "rhythm and blues\n";
    const std::string end = "Queueing aeiou idea; YAY!\n";
    const std::int64_t past_4_gib_at = 4 * gib + 3;
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        write_at(fd, start, 0);
        write_at(fd, past_4_gib, past_4_gib_at);
        write_at(fd, end, size - static_cast<std::int64_t>(end.size()));
        ASSERT_EQ(close(fd), 0);
    }
    run_options options;
    options.stdout_path = "/dev/null";
    // Under an emulator, its own memory would count too.
    options.measure_memory = !under_emulator();
    const program_result result = run_program(program_path("consonly"), {file}, options);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);

    const std::string kept_past_4_gib = "rhthm nd bls\n";
    const std::string kept_end = "Qng  d; !\n";
    const std::int64_t kept_size = size - 4 - 16;
    EXPECT_EQ(read_at(file, 0, start.size()), start);
    EXPECT_EQ(read_at(file, past_4_gib_at, kept_past_4_gib.size()), kept_past_4_gib);
    EXPECT_EQ(read_at(file, kept_size - static_cast<std::int64_t>(kept_end.size()) - 8, 64),
              std::string(8, '\0') + kept_end);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, kept_size);
    // The holes before the first vowel stay holes: neither written nor
    // reserved; what follows it was written back, and takes up room.
    EXPECT_LT(after.st_blocks * 512, 2 * gib);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (options.measure_memory) {
        EXPECT_LE(result.peak_memory_kib, 8 * 1024);
    }
#endif
}

} // namespace
