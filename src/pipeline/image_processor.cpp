#include "pipeline/image_processor.hpp"

#include <algorithm>
#include <string>

#include "types/unicode.hpp"

namespace gatrix::pipeline {

namespace {

constexpr std::string_view DECORATIVE_KEYWORDS[] = {
    "logo",   "icon", "favicon",    "avatar",    "badge",      "button",
    "banner", "hero", "background", "wallpaper", "decoration",
};
constexpr std::string_view DECORATIVE_ENDINGS[] = {".ico", ".svg"};

bool contains_enclosed(std::string_view path, std::string_view name, char separator) {
    std::string needle;
    needle.reserve(name.size() + 2);
    needle.push_back(separator);
    needle.append(name);
    needle.push_back(separator);
    return path.find(needle) != std::string_view::npos;
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view lowered_path) const {
    const bool in_ignored_folder =
        std::ranges::any_of(settings_.ignored_directories, [&](const std::string& d) {
            return contains_enclosed(lowered_path, d, '/') || contains_enclosed(lowered_path, d, '\\');
        });
    if (in_ignored_folder) return true;
    const auto contains = [&](std::string_view k) { return lowered_path.find(k) != std::string_view::npos; };
    if (std::ranges::any_of(DECORATIVE_KEYWORDS, contains)) return true;
    return std::ranges::any_of(DECORATIVE_ENDINGS,
                               [&](std::string_view e) { return lowered_path.ends_with(e); });
}

std::vector<types::ImageProcessingResult> ImageProcessor::process_images(
    const std::vector<types::ImageInput>& images) const {
    std::vector<types::ImageProcessingResult> results;
    results.reserve(images.size());
    for (const types::ImageInput& image : images) {
        if (settings_.drop_decorative && is_decorative_path(types::to_lower(image.path))) {
            results.push_back({image.path, std::string(DECORATIVE_REASON), std::nullopt,
                               types::ImageTransmission::Dropped});
        } else {
            results.push_back(
                {image.path, std::string(PASSED_REASON), image.path, types::ImageTransmission::Compressed});
        }
    }
    return results;
}

}  // namespace gatrix::pipeline
