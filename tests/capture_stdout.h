// Captures what in-process code writes to standard output, stdio and fd 1 alike.
#pragma once

#include <functional>
#include <string>

std::string capture_stdout(const std::function<void()> &body);
