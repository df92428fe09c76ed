/*
 * Checks where the desk keeps its config and data directories and where its list of public origins
 * comes from. Most DirRules tests hand a made-up ProcessDirs straight to one rule function, so
 * macOS and Windows paths can be tested on Linux. The EnvTest ones go through the real environment
 * and disk; the fixture clears the variables before a test, gives it a temporary directory and
 * restores the variables after.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include "model/dirs.hpp"
#include "fakes/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using Opt = std::optional<std::string>;

// The order must match the members of ProcessDirs, since the result is brace-initialised by
// position. The platform is Linux even for the macOS and Windows cases: they call their rule
// function directly, which must give its own paths regardless.
model::ProcessDirs env_of(Opt home, Opt config = {}, Opt data = {}, Opt appdata = {}, Opt local = {}) {
    return {std::move(home), std::move(config), std::move(data), std::move(appdata), std::move(local),
            model::Platform::linux_};
}

struct RuleCase {
    model::ProcessDirs env;
    const char* config;
    const char* data;
};

void check(model::DirPaths (*rules)(const model::ProcessDirs&), std::initializer_list<RuleCase> cases) {
    for (const auto& c : cases) {
        const auto dirs = rules(c.env);
        EXPECT_EQ(dirs.config.string(), c.config);
        EXPECT_EQ(dirs.data.string(), c.data);
    }
}

// XDG variables win here too, each for its own directory; APPDATA and LOCALAPPDATA have no effect.
// An absent home becomes ".", which gives relative paths.
TEST(DirRules, MacOs) {
    check(model::macos_dirs,
          {
              {env_of("/Users/ann"), "/Users/ann/Library/Application Support/tarvel-desk",
               "/Users/ann/Library/Application Support/tarvel-desk"},
              {env_of("/Users/ann", "/tmp/cfg"), "/tmp/cfg/tarvel-desk",
               "/Users/ann/Library/Application Support/tarvel-desk"},
              {env_of("/Users/ann", {}, "/tmp/data"), "/Users/ann/Library/Application Support/tarvel-desk",
               "/tmp/data/tarvel-desk"},
              {env_of({}), "./Library/Application Support/tarvel-desk", "./Library/Application Support/tarvel-desk"},
              {env_of("/Users/ann", {}, {}, "/appdata", "/local"),
               "/Users/ann/Library/Application Support/tarvel-desk",
               "/Users/ann/Library/Application Support/tarvel-desk"},
          });
}

// Each variable stands alone: with only /cfg set and no home, config is /cfg/tarvel-desk while
// data falls back to ./.local/share/tarvel-desk.
TEST(DirRules, Xdg) {
    check(model::xdg_dirs, {
                               {env_of("/home/ann"), "/home/ann/.config/tarvel-desk",
                                "/home/ann/.local/share/tarvel-desk"},
                               {env_of("/home/ann", "/cfg", "/data"), "/cfg/tarvel-desk", "/data/tarvel-desk"},
                               {env_of({}), "./.config/tarvel-desk", "./.local/share/tarvel-desk"},
                               {env_of({}, "/cfg"), "/cfg/tarvel-desk", "./.local/share/tarvel-desk"},
                           });
}

// APPDATA decides config and LOCALAPPDATA decides data, ahead of the XDG values; when one is
// absent, its directory alone falls back to the home directory.
TEST(DirRules, Windows) {
    check(model::windows_dirs,
          {
              {env_of("/home/ann"), "/home/ann/AppData/Roaming/tarvel-desk", "/home/ann/AppData/Local/tarvel-desk"},
              {env_of("/home/ann", "/cfg", "/data", "/roam", "/local"), "/roam/tarvel-desk", "/local/tarvel-desk"},
              {env_of({}, {}, {}, {}, "/local"), "./AppData/Roaming/tarvel-desk", "/local/tarvel-desk"},
          });
}

TEST(DirRules, PlatformPicksTheSet) {
    auto env = env_of("/h");
    env.platform = model::Platform::macos;
    EXPECT_EQ(model::dirs_for(env).config, "/h/Library/Application Support/tarvel-desk");
    env.platform = model::Platform::windows;
    EXPECT_EQ(model::dirs_for(env).config, "/h/AppData/Roaming/tarvel-desk");
    env.platform = model::Platform::linux_;
    EXPECT_EQ(model::dirs_for(env).config, "/h/.config/tarvel-desk");
}

// Sets the variables the desk reads for one test and puts them back after.
class EnvTest : public ::testing::Test {
protected:
    // SetUp and TearDown cover only these names, so a variable that a test sets must be listed or
    // it leaks into later tests.
    static constexpr const char* names[] = {"HOME",          "USERPROFILE",  "XDG_CONFIG_HOME",
                                            "XDG_DATA_HOME", "APPDATA",      "LOCALAPPDATA",
                                            "TARVEL_PUBLIC_ORIGINS", "KELSMERE_PUBLIC_ORIGINS"};
    std::map<std::string, Opt> saved;
    fakes::TempDir tmp{"tarvel-dirs"};
    // Members are initialised in order of declaration, so tmp must stay above dir.
    fs::path dir = tmp.path();

    void SetUp() override {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            // Copied into a string first, because unsetenv may invalidate the pointer from getenv.
            saved[n] = v ? Opt(v) : Opt();
            ::unsetenv(n);
        }
    }
    void TearDown() override {
        for (const auto& [n, v] : saved) v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
    }
    static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
    // The temporary stream closes at the end of the statement, so the code after it can read the
    // bytes from disk.
    static void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

// A value that is empty or not UTF-8 counts as unset, and HOME then gives way to USERPROFILE. The
// /c value fails because its last byte, 0xC3, opens a two-byte sequence that never ends.
TEST_F(EnvTest, ProcessDirsCountsOnlySetNonEmptyUtf8Values) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        Opt home{}, config{}, data{}, appdata{}, local{};
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}, {}},
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u"},
        {{{"HOME", "/h\xff"}, {"USERPROFILE", "/u"}}, "/u"},
        {{{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "/d"}}, {}, {}, "/d"},
        {{{"XDG_CONFIG_HOME", "/c\xc3"}, {"APPDATA", "/a"}, {"LOCALAPPDATA", "/l"}}, {}, {}, {}, "/a", "/l"},
    };
    for (const auto& c : cases) {
        // Drops what the previous case set; SetUp runs once for the whole test, not for each case.
        for (const char* n : names) ::unsetenv(n);
        for (const auto& [n, v] : c.vars) set(n, v);
        const auto env = model::process_dirs();
        EXPECT_EQ(env.home, c.home);
        EXPECT_EQ(env.xdg_config_home, c.config);
        EXPECT_EQ(env.xdg_data_home, c.data);
        EXPECT_EQ(env.appdata, c.appdata);
        EXPECT_EQ(env.local_appdata, c.local);
        EXPECT_EQ(env.platform, model::Platform::linux_);
    }
}

TEST_F(EnvTest, ThisBuildUsesTheXdgSet) {
    set("HOME", dir.c_str());
    EXPECT_EQ(model::config_dir(), dir / ".config" / "tarvel-desk");
    EXPECT_EQ(model::data_dir(), dir / ".local" / "share" / "tarvel-desk");
    set("XDG_CONFIG_HOME", (dir / "cfg").c_str());
    set("XDG_DATA_HOME", "");
    EXPECT_EQ(model::config_dir(), dir / "cfg" / "tarvel-desk");
    EXPECT_EQ(model::data_dir(), dir / ".local" / "share" / "tarvel-desk");
    // Computing paths creates nothing.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(EnvTest, FormerDirectoryMovesToTheNewName) {
    set("XDG_CONFIG_HOME", dir.c_str());
    set("XDG_DATA_HOME", dir.c_str());
    fs::create_directory(dir / "kelsmere-desk");
    put(dir / "kelsmere-desk" / "machines.json", "old");
    // Config and data share one parent here, so once the former directory has been moved, the
    // other call must accept the new name as it is.
    EXPECT_EQ(model::config_dir(), dir / "tarvel-desk");
    EXPECT_EQ(model::data_dir(), dir / "tarvel-desk");
    EXPECT_FALSE(fs::exists(dir / "kelsmere-desk"));
    std::ifstream in(dir / "tarvel-desk" / "machines.json");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old");
}

// The function gets the new path and returns the directory to use, looking for kelsmere-desk
// beside it. The steps share one temporary directory, so a step clears away what the next one must
// not find.
TEST_F(EnvTest, MoveLeavesOtherThingsAlone) {
    const auto next = dir / "tarvel-desk";
    const auto former = dir / "kelsmere-desk";

    // Nothing at either name.
    EXPECT_EQ(model::moved_from_old_name(next), next);
    EXPECT_FALSE(fs::exists(next));

    // A file under the former name is no directory to move.
    put(former, "x");
    EXPECT_EQ(model::moved_from_old_name(next), next);
    EXPECT_TRUE(fs::is_regular_file(former));
    EXPECT_FALSE(fs::exists(next));
    fs::remove(former);

    // Both there: the former one is not touched.
    fs::create_directories(former / "keep");
    fs::create_directory(next);
    EXPECT_EQ(model::moved_from_old_name(next), next);
    EXPECT_TRUE(fs::exists(former / "keep"));
    fs::remove(next);

    // The move fails (a dangling link holds the new name): the former directory is used where it is.
    fs::create_symlink(dir / "nowhere", next);
    // fs::exists follows the link and finds nothing, so the name looks free, yet a directory
    // cannot be renamed onto a link.
    EXPECT_EQ(model::moved_from_old_name(next), former);
    EXPECT_TRUE(fs::exists(former / "keep"));
}

// Commas and line breaks separate items, which are then trimmed; empty ones go. A # starts a
// comment only at the head of an item, so the second item of the first case is dropped while a#b
// stays.
TEST(OriginList, SplitsTrimsAndDropsComments) {
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"https://a.example , #https://b.example\r\nhttps://c.example\n", {"https://a.example", "https://c.example"}},
        {"  # note", {}},
        {"", {}},
        {",,\r\r\n", {}},
        {"\xe3\x80\x80x\xc2\xa0,y", {"x", "y"}},  // Unicode white space
        {"a#b, b, a", {"a#b", "b", "a"}},          // kept as given, duplicates included
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(model::parse_origin_list(text), expected) << text;
}

// The TARVEL variable comes first, then the KELSMERE one, then the file; the first source that
// counts as set decides, and the lists are not merged.
TEST_F(EnvTest, PublicOriginsFromVariablesOrFile) {
    using List = std::vector<std::string>;
    put(dir / "public-origins.txt", "https://file.example\n");
    EXPECT_EQ(model::public_origins(dir), List{"https://file.example"});
    EXPECT_EQ(model::public_origins(dir / "none"), List{});

    set("KELSMERE_PUBLIC_ORIGINS", "https://old.example");
    EXPECT_EQ(model::public_origins(dir), List{"https://old.example"});
    set("TARVEL_PUBLIC_ORIGINS", "https://new.example,https://two.example");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(model::public_origins(dir), (List{"https://new.example", "https://two.example"}));
    // Set but empty still takes the place of everything after it.
    set("TARVEL_PUBLIC_ORIGINS", "");
    EXPECT_EQ(model::public_origins(dir), List{});
    // A value that is no UTF-8 counts as unset.
    set("TARVEL_PUBLIC_ORIGINS", "https://bad\xff");
    EXPECT_EQ(model::public_origins(dir), List{"https://old.example"});

    ::unsetenv("TARVEL_PUBLIC_ORIGINS");
    ::unsetenv("KELSMERE_PUBLIC_ORIGINS");
    // One bad byte voids the whole file, the valid first line included.
    put(dir / "public-origins.txt", "https://file.example\n\xff");
    EXPECT_EQ(model::public_origins(dir), List{});
}

}  // namespace
