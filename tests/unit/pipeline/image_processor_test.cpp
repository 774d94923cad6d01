/*
 * Feeds image paths to process_images and checks what comes back for each: dropped, or passed on
 * as compressed. The rules read only the path text, so no image file is needed; an enclosing
 * folder, a keyword or an ending can each cause a drop. One test fixes the default settings, one
 * varies the switch and the folder list, and one checks that a list of images gives equally many
 * results in the same order.
 */
#include "pipeline/image_processor.hpp"

#include <gtest/gtest.h>

namespace gatrix::pipeline {
namespace {

using types::ImageTransmission;

TEST(ImageProcessor, DropsDecorativeLocationsAndPassesTheRest) {
    struct Case {
        std::string path;
        bool dropped;
    };
    const Case cases[] = {
        {"/home/user/project/assets/photo.png", true},  // folder rule
        {"C:\\Work\\Static\\Chart.PNG", true},          // lower-cased first, then \static\ found
        {"img/chart.png", false},                       // no slash before the folder name
        {"docs/img/chart.png", true},
        {"/srv/publicity/chart.png", false},  // "public" not between slashes
        {"site/login-button.png", true},      // keyword
        {"heroic-photo.jpg", true},           // "hero" inside a longer word
        {"Company_LOGO.png", true},
        {"diagram.svg", true},  // ending rule
        {"FAVICON.ICO", true},
        {"drawing.ICO", true},
        {"drawing.svgz", false},
        {"docs/chart.png", false},
        {"", false},
    };
    const ImageProcessor processor{config::ImagePipelineConfig{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The outer braces make the list, the inner ones a single image from its path.
        const auto got = processor.process_images({{c.path}});
        // A wrong size ends the test here, before got[0] is read.
        ASSERT_EQ(got.size(), 1u);
        // Matching ignores case but the result keeps the caller's spelling: "Company_LOGO.png" is
        // dropped as a logo and still reported with its capitals.
        EXPECT_EQ(got[0].path, c.path);
        if (c.dropped) {
            EXPECT_EQ(got[0], (types::ImageProcessingResult{c.path, "Decorative image (logo/icon/favicon)",
                                                            std::nullopt, ImageTransmission::Dropped}));
        } else {
            // A passed image is forwarded under its input path. Even the empty path takes this
            // branch, since no rule matches it.
            EXPECT_EQ(got[0], (types::ImageProcessingResult{
                                  c.path, "Image passed relevance check, using compressed format", c.path,
                                  ImageTransmission::Compressed}));
        }
    }
}

TEST(ImageProcessor, SettingsChangeTheRules) {
    struct Case {
        std::string_view name;
        bool drop_decorative;
        std::vector<std::string> ignored;
        std::string path;
        bool dropped;
    };
    // The first path would fall to the folder, keyword and ending rules alike, so its passing
    // shows that the switch turns off all three. In the capital letters row the path becomes
    // "/shots/a.png" while the setting stays "Shots", so the two never meet.
    const Case cases[] = {
        {"dropping off passes a logo", false, {"assets"}, "/assets/logo.svg", false},
        {"no ignored folders", true, {}, "/assets/photo.png", false},
        {"no ignored folders, keyword still applies", true, {}, "/assets/icon.png", true},
        {"custom folder", true, {"shots"}, "/tmp/shots/a.png", true},
        {"custom folder, backslashes", true, {"shots"}, "D:\\shots\\a.png", true},
        {"capital letters in a configured name never match", true, {"Shots"}, "/Shots/a.png", false},
        {"mixed separators do not enclose", true, {"shots"}, "/shots\\a.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::ImagePipelineConfig settings;
        settings.drop_decorative = c.drop_decorative;
        settings.ignored_directories = c.ignored;
        const auto got = ImageProcessor(settings).process_images({{c.path}});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].transmission,
                  c.dropped ? ImageTransmission::Dropped : ImageTransmission::Compressed);
        // A forwarded path is present exactly when the image is not dropped.
        EXPECT_EQ(got[0].forwarded_path.has_value(), !c.dropped);
    }
}

TEST(ImageProcessor, OneResultPerImageInOrder) {
    const ImageProcessor processor{config::ImagePipelineConfig{}};
    // The repeated "a.png" must give two results, and the dropped logo keeps its place between
    // them instead of being left out.
    const auto got = processor.process_images({{"a.png"}, {"logo.png"}, {"a.png"}, {"b.png"}});
    ASSERT_EQ(got.size(), 4u);
    const std::string_view paths[] = {"a.png", "logo.png", "a.png", "b.png"};
    const ImageTransmission transmissions[] = {ImageTransmission::Compressed, ImageTransmission::Dropped,
                                               ImageTransmission::Compressed, ImageTransmission::Compressed};
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].path, paths[i]);
        EXPECT_EQ(got[i].transmission, transmissions[i]);
    }
}

}  // namespace
}  // namespace gatrix::pipeline
