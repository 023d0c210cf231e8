/*
 * Creates the folder in the constructor and ties its removal to the object's lifetime.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quartet-test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern names the real folder only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    root_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string temp_dir::path(const std::string &name) const {
    return (root_ / name).string();
}
