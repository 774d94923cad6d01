#pragma once
// Recognising the lines of a file listing.

#include <string_view>

namespace gatrix::pipeline {

// Whether `line` (without its line feed) is one entry of a listing: a path through a folder
// ("src/main.cpp", "./a/b/"), a row of `ls -l` (or its "total N" line) or of `tree`. A bare
// name ("README.md") is not, nor are code, prose and log lines (spaces, brackets, punctuation).
bool is_listing_line(std::string_view line);

}  // namespace gatrix::pipeline
