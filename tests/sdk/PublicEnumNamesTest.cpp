/*
 * Pins the exact text that the two enum-to-name functions return, for named values and for numbers
 * cast from outside the enum.
 */
#include "sdk/PublicEnumNames.h"

#include <gtest/gtest.h>

namespace vln {
namespace sdk {
namespace {

TEST(PublicEnumNames, ErrorLevels) {
    EXPECT_EQ(error_level_to_name(VLN_LEVEL_NOTICE), "C++ Notice");
    EXPECT_EQ(error_level_to_name(VLN_LEVEL_WARNING), "C++ Warning");
    EXPECT_EQ(error_level_to_name(VLN_LEVEL_ERROR), "C++ Error");
    // Numbers matching no level, whether above or below the range, still give printable text.
    EXPECT_EQ(error_level_to_name(static_cast<vln_error_level>(3)), "Unknown Error");
    EXPECT_EQ(error_level_to_name(static_cast<vln_error_level>(-1)), "Unknown Error");
}

TEST(PublicEnumNames, EventSeverities) {
    EXPECT_EQ(event_severity_to_name(VLN_EVENT_SEVERITY_INFO), "INFO");
    EXPECT_EQ(event_severity_to_name(VLN_EVENT_SEVERITY_WARNING), "WARN");
    EXPECT_EQ(event_severity_to_name(VLN_EVENT_SEVERITY_ERROR), "ERROR");
    // Unlike an unknown level, an unknown severity gives an empty string.
    EXPECT_EQ(event_severity_to_name(static_cast<vln_event_severity>(3)), "");
}

}  // namespace
}  // namespace sdk
}  // namespace vln
