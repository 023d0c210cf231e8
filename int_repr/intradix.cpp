// intradix: prints the integers 3768 and 1056 in base 16, one per line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The 32-bit pattern of value read as unsigned, in lower-case base 16 without
// prefix or padding: -1 prints as ffffffff.
void print_hex(int32_t value) {
    std::printf("%x\n", static_cast<uint32_t>(value));
}

int main() {
    print_hex(3768);
    print_hex(1056);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // Nothing is left to tell a failure to when standard error fails too.
        (void)std::fprintf(stderr, "intradix: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
