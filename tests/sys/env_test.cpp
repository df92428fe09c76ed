/*
 * Checks that env_text and env_nonempty treat a variable that is not valid UTF-8 like one that is
 * unset.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include "sys/env.hpp"

namespace {

TEST(Env, VariableCountsOnlyWhenSetAndUtf8) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::string> text;
        std::optional<std::string> nonempty;
    };
    // The bytes c3 a9 form one UTF-8 character, while e9 alone starts a sequence that never ends.
    // A single space is kept, so values are not trimmed.
    const Case cases[] = {
        {nullptr, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", std::nullopt, std::nullopt},
        {" ", " ", " "},
    };
    const char* name = "TARVEL_ENV_TEST_VALUE";
    for (const auto& c : cases) {
        if (c.value) ::setenv(name, c.value, 1);
        else ::unsetenv(name);
        EXPECT_EQ(sys::env_text(name), c.text) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(sys::env_nonempty(name), c.nonempty) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(name);
}

}  // namespace
