#pragma once
// ImageProcessor: decides from an image's location alone whether it is worth sending on.

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/pipeline.hpp"

namespace gatrix::pipeline {

inline constexpr std::string_view DECORATIVE_REASON = "Decorative image (logo/icon/favicon)";
inline constexpr std::string_view PASSED_REASON = "Image passed relevance check, using compressed format";

// Reads `drop-decorative` and `ignored-directories` of its `image-pipeline` copy. No image data is
// fetched or decoded. Immutable; safe to share between threads.
class ImageProcessor {
public:
    explicit ImageProcessor(config::ImagePipelineConfig settings) : settings_(std::move(settings)) {}

    // One result per image, in order. Decorative images are dropped when `drop-decorative` is on;
    // every other image passes, to be sent compressed. Never fails, never logs.
    std::vector<types::ImageProcessingResult> process_images(
        const std::vector<types::ImageInput>& images) const;

    // `lowered_path` must already be lower-cased. True when it holds an ignored folder name
    // between slashes (or backslashes), a decorative keyword anywhere, or ends in .ico or .svg.
    // Folder names are compared as configured, so one with capital letters never matches.
    bool is_decorative_path(std::string_view lowered_path) const;

    const config::ImagePipelineConfig& settings() const { return settings_; }

private:
    config::ImagePipelineConfig settings_;
};

}  // namespace gatrix::pipeline
