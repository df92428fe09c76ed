#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/spawn.hpp"
#include "fakes/temp_dir.hpp"
#include "web/nav.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (generously) for a condition that a child process brings about.
template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Children of this process that have ended but were never reaped.
int zombie_children() {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        std::string stat = read_file(fs::path("/proc") / entry->d_name / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && state == "Z") ++count;
    }
    ::closedir(proc);
    return count;
}

// Puts a stand-in xdg-open first on PATH. Each run leaves a record file with
// its arguments and where its standard streams point.
class FakeBrowser : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_ / "bin");
        fs::create_directory(dir_ / "runs");
        const fs::path script = dir_ / "bin" / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "runs='" << (dir_ / "runs").string() << "'\n"
                                 "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
                                 "err=$(readlink /proc/$$/fd/2)\n"
                                 "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done;\n"
                                 "  printf 'streams=%s %s %s\\n' \"$in\" \"$out\" \"$err\"; } > \"$runs/.$$\"\n"
                                 "mv \"$runs/.$$\" \"$runs/$$\"\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        set_path((dir_ / "bin").string() + ":" + saved_path_);
    }
    void TearDown() override {
        set_path(saved_path_);
    }
    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_ / "runs"))
            if (entry.path().filename().string()[0] != '.') out.push_back(read_file(entry.path()));
        return out;
    }

    fakes::TempDir tmp_{"browser"};
    fs::path dir_ = tmp_.path();
    std::string saved_path_;
};

TEST_F(FakeBrowser, OpensWithOneSerialisedArgument) {
    const struct {
        std::string_view address;
        std::string_view argument;
    } cases[] = {
        {"https://example.com/a path/x y", "https://example.com/a%20path/x%20y"},
        {"  HTTP://Example.COM:80  ", "http://example.com/"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"https://example.com/?q=a;b&c='d'$(x)", "https://example.com/?q=a;b&c=%27d%27$(x)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "runs");
        fs::create_directory(dir_ / "runs");
        ASSERT_TRUE(web::open_in_browser(c.address)) << c.address;
        ASSERT_TRUE(eventually([&] { return runs().size() == 1; })) << c.address;
        EXPECT_EQ(runs()[0], "argc=1\narg=" + std::string(c.argument) + "\nstreams=/dev/null /dev/null /dev/null\n");
    }
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST_F(FakeBrowser, StartsNothingForOtherSchemes) {
    for (std::string_view address : {"ftp://example.com/", "file:///etc/passwd", "javascript:alert(1)",
                                     "tarvel://pair?v=1", "not a url", ""})
        EXPECT_FALSE(web::open_in_browser(address)) << address;
    // A later run that is recorded shows that none of the above started.
    ASSERT_TRUE(web::open_in_browser("https://example.com/"));
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    EXPECT_NE(runs()[0].find("arg=https://example.com/\n"), std::string::npos);
}

TEST_F(FakeBrowser, MissingCommandGivesFalse) {
    set_path((dir_ / "runs").string());
    EXPECT_FALSE(web::open_in_browser("https://example.com/"));
}

}  // namespace
