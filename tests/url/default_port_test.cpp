#include <gtest/gtest.h>

#include "url/url.hpp"

TEST(DefaultPort, SpecialSchemes) {
    EXPECT_EQ(url::default_port("http"), 80);
    EXPECT_EQ(url::default_port("https"), 443);
    EXPECT_EQ(url::default_port("file"), std::nullopt);
}
