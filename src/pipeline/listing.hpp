#pragma once
// Recognising the lines of a file listing.

#include <string_view>

namespace gatrix::pipeline {

// Whether `line` (without its line feed) is one entry of a listing: a file or folder path
// ("src/main.cpp", "./a/b/", "README.md"), a row of `ls -l` (or its "total N" line) or of
// `tree`. Code, prose and log lines are not: they hold spaces, brackets or other punctuation.
bool is_listing_line(std::string_view line);

}  // namespace gatrix::pipeline
