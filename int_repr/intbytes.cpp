// intbytes: shows how the integers 3768 and 1056 lie in memory, one line each:
// their four bytes in memory order, as signed decimal numbers.
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Despite its name, prints decimal: the bytes of value from the lowest address
// up, each widened with its sign and followed by a blank.
void print_hex(int32_t value) {
    for (const signed char byte : std::bit_cast<std::array<signed char, sizeof value>>(value)) {
        std::printf("%d ", byte);
    }
    std::putchar('\n');
}

int main() {
    print_hex(3768);
    print_hex(1056);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // Nothing is left to tell a failure to when standard error fails too.
        (void)std::fprintf(stderr, "intbytes: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
