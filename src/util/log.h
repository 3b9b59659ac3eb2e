#pragma once

#include <string>
#include <string_view>

namespace util {

// "yyyy/mm/dd hh:mm:ss " in local time, the prefix of every dated line.
std::string datePrefix();

// Writes one dated line to standard error in a single write.
void logLine(std::string_view message);

// Writes one line to standard error without the date prefix.
void plainLine(std::string_view message);

}  // namespace util
