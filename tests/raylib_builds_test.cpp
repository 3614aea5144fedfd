// The bootstrap builds raylib with a sleeping frame pacing and a window without a stencil
// buffer: corvane-control must draw exactly the frames it draws on raylib with its defaults.
#include <gtest/gtest.h>

#include "private_dev.h"
#include "raylib_builds.h"

void PrintTo(const FrameOrientation &o, std::ostream *out)
{
    *out << o.name;
}

namespace {

class RaylibBuilds : public ::testing::TestWithParam<FrameOrientation> {};

TEST_P(RaylibBuilds, DrawCorvaneControlsFramePixelForPixelAsRaylibsDefaults)
{
    REQUIRE_PRIVATE_DEV();
    std::string why;
    const std::vector<RaylibBuild> builds = raylibBuilds(why);
    if (builds.empty()) SKIP_OR_FAIL(why);

    const Vector4 &q = GetParam().q;
    std::vector<xh::RgbImage> frames(builds.size());
    for (std::size_t i = 0; i < builds.size(); i++)
        ASSERT_TRUE(controlFrame(CORVANE_CONTROL, builds[i], {q}, frames[i], why)) << builds[i].name << ": " << why;
    for (std::size_t i = 1; i < builds.size(); i++) {
        const long differing = differingPixels(frames[0], frames[i]);
        EXPECT_EQ(differing, 0) << builds[i].name << " against " << builds[0].name;
        if (differing) {
            const std::string stem = ::testing::TempDir() + "raylib_builds_" + GetParam().name + "_";
            xh::SavePng(frames[0], (stem + builds[0].name + ".png").c_str());
            xh::SavePng(frames[i], (stem + builds[i].name + ".png").c_str());
        }
    }
}

// The comparison sees a change of orientation, so that equal frames above mean something.
TEST(RaylibBuildsComparison, TellsTwoOrientationsApart)
{
    REQUIRE_PRIVATE_DEV();
    std::string why;
    const std::vector<RaylibBuild> builds = raylibBuilds(why);
    if (builds.empty()) SKIP_OR_FAIL(why);
    xh::RgbImage upright, turned;
    ASSERT_TRUE(controlFrame(CORVANE_CONTROL, builds.back(), {FRAME_ORIENTATIONS[0].q}, upright, why)) << why;
    ASSERT_TRUE(controlFrame(CORVANE_CONTROL, builds.back(), {FRAME_ORIENTATIONS[1].q}, turned, why)) << why;
    EXPECT_GT(differingPixels(upright, turned), 10000);
}

INSTANTIATE_TEST_SUITE_P(Orientations, RaylibBuilds, testing::ValuesIn(FRAME_ORIENTATIONS),
                         [](const testing::TestParamInfo<FrameOrientation> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
