/*
 * Checks the JSON form of the store and the way it is loaded from and saved to disk. The writer
 * and reader tests work on strings in memory: exact output, round trips, and a table of damaged
 * texts with the errors they must give. The file tests load a path first, because saving needs the
 * file handle that the load returns; that handle also remembers whether the file may be replaced.
 * They then set up bad files, blocked paths, links, FIFOs and competing processes, and check what
 * is left on disk and what was said on standard error.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

#include "model/store.hpp"
#include "fakes/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about the difference check fs::exists as well.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the file or replaces its whole content. The temporary stream closes at the end of the
// statement, so the bytes can be read back at once.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Members are initialized in order of declaration, so tmp has to come before dir, and dir before
// path. A test may point path elsewhere before it calls load.
class StoreFileTest : public ::testing::Test {
protected:
    fakes::TempDir tmp{"tarvel-store"};
    fs::path dir = tmp.path();
    fs::path path = dir / "machines.json";

    // Loads with standard error captured.
    model::LoadedStore load(std::string& err) {
        ::testing::internal::CaptureStderr();
        // The capture takes over standard error for the whole process and cannot be nested, so it
        // surrounds just this call and is ended right after it.
        auto loaded = model::load_store(path);
        err = ::testing::internal::GetCapturedStderr();
        return loaded;
    }
};

// Has to stay in step with studio_file, which is the exact text of this store.
model::Store studio() {
    model::Store s;
    model::Machine m;
    m.id = "1938dc024801";
    m.name = "Studio";
    m.local_port = 47621;
    m.routes.push_back({.id = "1938dc024802", .kind = model::RouteKind::lan, .label = "LAN",
                        .origin = "http://192.168.1.20:9091", .enabled = true, .insecure_tls = false});
    s.machines.push_back(m);
    return s;
}

// The literal opens right before the brace and ends with a line feed, both part of the expected
// bytes. The unset relay and lan_pin have no key here, while the other unset fields are written as
// null.
constexpr std::string_view studio_file = R"({
  "version": 1,
  "use_tailscale": true,
  "hidden": [],
  "machines": [
    {
      "id": "1938dc024801",
      "name": "Studio",
      "tailscale_dns": null,
      "group_key": null,
      "pin": null,
      "accept_origin": null,
      "local_port": 47621,
      "dismissed": [],
      "routes": [
        {
          "id": "1938dc024802",
          "kind": "lan",
          "label": "LAN",
          "origin": "http://192.168.1.20:9091",
          "enabled": true,
          "insecure_tls": false
        }
      ]
    }
  ]
}
)";

// Every optional field set, every list filled, texts that need escapes.
model::Store everything() {
    model::Store s;
    // The largest 32-bit value; one more, 4294967296, is among the damaged files.
    s.version = 4294967295u;
    s.use_tailscale = false;
    s.hidden = {"https://gone.example", "pc.tail1.ts.net"};
    model::Machine m;
    m.id = "a1";
    // The space after \xa9 ends that hex escape; a hex digit in its place would be read as part of
    // it.
    m.name = "Ann's \"PC\" \\ caf\xc3\xa9 \x01";
    m.tailscale_dns = "pc.tail1.ts.net";
    m.group_key = "ts:pc.tail1.ts.net";
    m.pin = "r2";
    m.accept_origin = "https://app.example";
    m.local_port = 65535;
    m.dismissed = {"http://10.0.0.9:9091"};
    m.relay = model::RelayPeer{"0f0e0d0c-0b0a-0908-0706-050403020100", std::string(43, 'p'), "wss://relay.example"};
    m.lan_pin = std::string(43, 'Q');
    m.routes.push_back({.id = "r1", .kind = model::RouteKind::local, .label = "Daemon",
                        .origin = "http://127.0.0.1:9091", .enabled = false, .insecure_tls = true});
    m.routes.push_back({.id = "r2", .kind = model::RouteKind::public_, .label = "Web", .origin = "https://pc.example",
                        .enabled = true, .insecure_tls = false});
    s.machines.push_back(m);
    // Only the id is given, so this machine shows how defaults are written: nulls, port 0 and
    // empty lists.
    model::Machine bare;
    bare.id = "b1";
    bare.name = "";
    s.machines.push_back(bare);
    return s;
}

TEST(StoreWriter, WritesTheStudioExampleByteForByte) {
    EXPECT_EQ(model::store_to_json(studio()), studio_file);
}

TEST(StoreWriter, NewStoreIsSixLines) {
    // An empty list stays on its key's line as [], which keeps the new store at six lines.
    EXPECT_EQ(model::store_to_json(model::Store{}),
              "{\n  \"version\": 1,\n  \"use_tailscale\": true,\n  \"hidden\": [],\n  \"machines\": []\n}\n");
}

TEST(StoreWriter, WritesOptionalKeysAsNullOrLeavesThemOut) {
    EXPECT_EQ(model::store_to_json(everything()), R"({
  "version": 4294967295,
  "use_tailscale": false,
  "hidden": [
    "https://gone.example",
    "pc.tail1.ts.net"
  ],
  "machines": [
    {
      "id": "a1",
      "name": "Ann's \"PC\" \\ café \u0001",
      "tailscale_dns": "pc.tail1.ts.net",
      "group_key": "ts:pc.tail1.ts.net",
      "pin": "r2",
      "accept_origin": "https://app.example",
      "local_port": 65535,
      "dismissed": [
        "http://10.0.0.9:9091"
      ],
      "relay": {
        "hid": "0f0e0d0c-0b0a-0908-0706-050403020100",
        "pin": "ppppppppppppppppppppppppppppppppppppppppppp",
        "relay": "wss://relay.example"
      },
      "lan_pin": "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ",
      "routes": [
        {
          "id": "r1",
          "kind": "local",
          "label": "Daemon",
          "origin": "http://127.0.0.1:9091",
          "enabled": false,
          "insecure_tls": true
        },
        {
          "id": "r2",
          "kind": "public",
          "label": "Web",
          "origin": "https://pc.example",
          "enabled": true,
          "insecure_tls": false
        }
      ]
    },
    {
      "id": "b1",
      "name": "",
      "tailscale_dns": null,
      "group_key": null,
      "pin": null,
      "accept_origin": null,
      "local_port": 0,
      "dismissed": [],
      "routes": []
    }
  ]
}
)");
}

TEST(StoreWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    // Each pair holds a raw text and its JSON form with the quotes. The text that starts with a
    // NUL needs its length of 4 spelled out, since a view made from a plain literal would stop at
    // the first NUL and be empty. In "caf\xe9" the last byte opens a longer UTF-8 sequence that
    // never follows, so it becomes U+FFFD, written as ef bf bd.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"/a/", R"("/a/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f", "\"\x7f\""},                            // DEL is left as it is
        {"\xc2\x85\xe2\x80\xa8", "\"\xc2\x85\xe2\x80\xa8\""},  // C1 and line separator too
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"caf\xe9", "\"caf\xef\xbf\xbd\""},  // bytes that are no UTF-8 are replaced, never written raw
    };
    for (const auto& [text, json] : cases) {
        model::Store s;
        s.hidden.push_back(std::string(text));
        // The line feed and four spaces before the text and the line feed after it make the match
        // cover the whole list item, so extra characters on either side fail.
        EXPECT_THAT(model::store_to_json(s), HasSubstr("\n    " + std::string(json) + "\n")) << json;
    }
}

TEST(StoreReader, ReadsWhatTheWriterWrites) {
    // Covers an empty store, an ordinary one and one with the optional fields set, so a field lost
    // by either side shows up as a difference.
    for (const auto& s : {model::Store{}, studio(), everything()}) {
        auto back = model::store_from_json(model::store_to_json(s));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, s);
    }
}

TEST(StoreReader, AcceptsWhatTheWriterNeverWrites) {
    // Unknown keys at every level, nulls for optional keys, escapes, other spacing.
    const std::string_view text =
        " \r\n\t{\"extra\":{\"deep\":[1,2.5e3,-0,null,true,{\"x\":\"\\ud83d\\ude00\"}]},"
        "\"machines\":[{\"id\":\"m\",\"name\":\"\\u00e9\\/\",\"relay\":null,\"lan_pin\":null,\"pin\":null,"
        "\"local_port\":0,\"dismissed\":[],\"routes\":[{\"insecure_tls\":false,\"enabled\":true,\"origin\":\"o\","
        "\"label\":\"l\",\"kind\":\"custom\",\"id\":\"r\",\"new\":[]}],\"future\":1}],"
        "\"hidden\":[],\"use_tailscale\":true,\"version\":7} \n";
    auto s = model::store_from_json(text);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->version, 7u);
    ASSERT_EQ(s->machines.size(), 1u);
    const auto& m = s->machines[0];
    EXPECT_EQ(m.name, "\xc3\xa9/");
    // relay and lan_pin were null and tailscale_dns was missing; both forms read as unset.
    EXPECT_FALSE(m.relay);
    EXPECT_FALSE(m.lan_pin);
    EXPECT_FALSE(m.tailscale_dns);
    ASSERT_EQ(m.routes.size(), 1u);
    EXPECT_EQ(m.routes[0].kind, model::RouteKind::custom);
    // Unknown keys are dropped on the next save, but an unfamiliar version number is kept rather
    // than reset to 1.
    const auto saved = model::store_to_json(*s);
    EXPECT_THAT(saved, Not(HasSubstr("extra")));
    EXPECT_THAT(saved, Not(HasSubstr("future")));
    EXPECT_THAT(saved, HasSubstr("\"version\": 7,"));
}

TEST(StoreReader, NestingLimitIs128Levels) {
    // depth counts the store object too, so nested(128) holds 127 arrays inside it and nested(129)
    // holds 128. The required keys follow, so the text within the limit is a valid store.
    auto nested = [](int depth) {
        // The store object is the first level.
        return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               ",\"version\":1,\"use_tailscale\":true,\"hidden\":[],\"machines\":[]}";
    };
    EXPECT_TRUE(model::store_from_json(nested(128)));
    auto deep = model::store_from_json(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().message, HasSubstr("128"));
}

// A store whose first route carries `route_tail` after its required keys, and
// whose machine carries `machine_tail`.
std::string store_with(std::string_view machine_tail, std::string_view route_tail = "") {
    // Each tail has to begin with its own comma, as it is pasted in right after an existing value.
    // The cases below find and replace pieces of this text, so its spelling, spacing and the port
    // of 1 must not change without them.
    return R"({"version":1,"use_tailscale":true,"hidden":[],"machines":[{"id":"m","name":"n","local_port":1,)"
           R"("dismissed":[],"routes":[{"id":"r","kind":"lan","label":"l","origin":"o","enabled":true,)"
           R"("insecure_tls":false)" +
           std::string(route_tail) + "}]" + std::string(machine_tail) + "}]}";
}

// Used twice: on the reader alone, and through a real file where the same description has to
// appear on standard error.
struct Damaged {
    const char* what;
    std::string bytes;
    std::string description;  // a part of the reader's description
};

std::vector<Damaged> damaged_files() {
    const std::string good = R"({"version":1,"use_tailscale":true,"hidden":[],"machines":[]})";
    // Columns count from 1. `{"version":1,` has 13 characters, so its missing rest is reported at
    // column 14, which is also where the second `version` key starts in the duplicate case. A
    // missing field is reported at the closing brace, column 48. The replace calls take the length
    // of the piece they cut out, such as 14 for `"local_port":1`. Text and position come from two
    // separate calls that build the same string.
    return {
        {"empty", "", "end of file"},
        {"bad JSON", "{\"version\":1,", "at line 1 column 14"},
        {"trailing value", good + "\n{}", "trailing characters after the store at line 2 column 1"},
        {"trailing comma", R"({"version":1,"use_tailscale":true,"hidden":[],"machines":[],})", "expected a key"},
        {"duplicate key", R"({"version":1,"version":1,"use_tailscale":true,"hidden":[],"machines":[]})",
         "duplicate field `version` at line 1 column 14"},
        {"duplicate unknown key", R"({"a":1,"a":2,"version":1,"use_tailscale":true,"hidden":[],"machines":[]})",
         "duplicate field `a`"},
        {"duplicate route key", store_with("", R"(,"label":"again")"), "duplicate field `label`"},
        {"depth 129", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", "128 levels"},
        {"string as boolean", store_with("", "").replace(store_with("", "").find("true,\"insecure"), 4, "\"true\""),
         "invalid type: string \"true\", expected true or false"},
        {"number as text", R"({"version":1,"use_tailscale":true,"hidden":[5],"machines":[]})",
         "invalid type: integer `5`, expected a string"},
        {"object as list", R"({"version":1,"use_tailscale":true,"hidden":{},"machines":[]})",
         "invalid type: an object, expected a list"},
        {"port 70000", store_with("").replace(store_with("").find("\"local_port\":1"), 14, "\"local_port\":70000"),
         "invalid value: integer `70000`, expected an integer from 0 to 65535"},
        {"negative port", store_with("").replace(store_with("").find("\"local_port\":1"), 14, "\"local_port\":-1"),
         "invalid value: integer `-1`"},
        {"fractional port", store_with("").replace(store_with("").find("\"local_port\":1"), 14, "\"local_port\":1.0"),
         "invalid type: number `1.0`"},
        {"version 2^32", R"({"version":4294967296,"use_tailscale":true,"hidden":[],"machines":[]})",
         "expected an integer from 0 to 4294967295"},
        {"huge version", R"({"version":99999999999999999999999,"use_tailscale":true,"hidden":[],"machines":[]})",
         "invalid value"},
        {"kind LAN", store_with("").replace(store_with("").find("\"lan\""), 5, "\"LAN\""),
         "unknown route kind `LAN`, expected one of `local`, `tailscale`, `lan`, `public`, `custom`"},
        {"kind with a line feed", store_with("").replace(store_with("").find("\"lan\""), 5, "\"l\\nan\""),
         "unknown route kind `l\\u000aan`"},
        {"missing field", R"({"version":1,"use_tailscale":true,"machines":[]})",
         "missing field `hidden` at line 1 column 48"},
        {"missing route fields", store_with("").replace(store_with("").find("\"id\":\"r\","), 9, ""),
         "missing field `id`"},
        {"relay without relay", store_with(R"(,"relay":{"hid":"h","pin":"p"})"), "missing field `relay`"},
        {"relay as text", store_with(R"(,"relay":"x")"), "expected a relay peer object or null"},
        {"null name", store_with("").replace(store_with("").find("\"name\":\"n\""), 10, "\"name\":null"),
         "invalid type: null, expected a string"},
        {"list as store", "[1,6,[],[]]", "expected a store object"},
        {"non-UTF-8 bytes", store_with("").replace(store_with("").find("\"n\""), 3, "\"caf\xe9\""),
         "invalid UTF-8"},
        {"byte order mark", "\xef\xbb\xbf" + good, "expected a value"},
        {"raw control in string", R"({"version":1,"use_tailscale":true,"hidden":[")" + std::string("\t") +
                                      R"("],"machines":[]})", "control character"},
        {"lone surrogate", R"({"version":1,"use_tailscale":true,"hidden":["\ud800"],"machines":[]})", "surrogate"},
        {"bad literal", R"({"version":1,"use_tailscale":tru,"hidden":[],"machines":[]})", "invalid literal"},
        {"leading zero", R"({"version":01,"use_tailscale":true,"hidden":[],"machines":[]})", "expected `,` or `}`"},
    };
}

TEST(StoreReader, RefusesDamagedFilesWithADescription) {
    for (const auto& d : damaged_files()) {
        auto s = model::store_from_json(d.bytes);
        ASSERT_FALSE(s) << d.what;
        EXPECT_EQ(s.error().kind, ErrorKind::invalid_data) << d.what;
        EXPECT_THAT(s.error().message, HasSubstr(d.description)) << d.what;
        EXPECT_THAT(s.error().message, HasSubstr(" at line ")) << d.what;
        EXPECT_EQ(s.error().message.find('\n'), std::string::npos) << d.what;
    }
}

TEST_F(StoreFileTest, SaveLoadSaveGivesTheSameBytes) {
    // Nothing exists at the path yet; the load is needed for the handle that save_store takes.
    auto first = model::load_store(path);
    ASSERT_TRUE(model::save_store(first.file, everything()));
    const std::string bytes = slurp(path);
    EXPECT_EQ(bytes, model::store_to_json(everything()));

    std::string err;
    auto again = load(err);
    // Silence shows that the file was accepted, since a damaged one would also return a store,
    // just an empty one.
    EXPECT_EQ(err, "");
    EXPECT_EQ(again.store, everything());
    ASSERT_TRUE(model::save_store(again.file, again.store));
    EXPECT_EQ(slurp(path), bytes);
}

TEST_F(StoreFileTest, MissingFileIsAFreshStartInSilence) {
    fs::remove(dir);
    // Two directory levels are now missing, the temporary directory itself and nested, and the
    // save has to make both.
    path = dir / "nested" / "machines.json";
    std::string err;
    auto loaded = load(err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded.store, model::Store{});
    EXPECT_FALSE(loaded.file.refusal());
    // Loading alone must leave no trace on disk, not even the directory.
    EXPECT_FALSE(fs::exists(dir));

    // The first save makes the directories.
    ASSERT_TRUE(model::save_store(loaded.file, studio()));
    EXPECT_EQ(slurp(path), studio_file);
}

TEST_F(StoreFileTest, DamagedFileIsBackedUpWithOneLineAndAFreshStore) {
    for (const auto& d : damaged_files()) {
        SCOPED_TRACE(d.what);
        // Clears the copy from the previous case; otherwise this one would be kept under a
        // numbered name and the checks below would look at old bytes.
        fs::remove(dir / "machines.json.bak");
        put(path, d.bytes);
        std::string err;
        auto loaded = load(err);
        EXPECT_EQ(loaded.store, model::Store{});
        ASSERT_TRUE(fs::exists(dir / "machines.json.bak"));
        EXPECT_EQ(slurp(dir / "machines.json.bak"), d.bytes);
        // One line feed, together with the start and end checks, means the whole notice is a
        // single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        EXPECT_THAT(err, ::testing::StartsWith("tarvel-desk: " + path.string() + " is not a desk file ("));
        EXPECT_THAT(err, HasSubstr(d.description));
        EXPECT_THAT(err, ::testing::EndsWith("). Kept a copy at " + (dir / "machines.json.bak").string() +
                                             " and started fresh.\n"));
        // The bad file stays until the next save replaces it.
        EXPECT_EQ(slurp(path), d.bytes);
        // Saving over the bad file is allowed here because its copy was made; without a copy the
        // save is refused.
        ASSERT_TRUE(model::save_store(loaded.file, loaded.store));
        EXPECT_EQ(slurp(path), model::store_to_json(model::Store{}));
    }
}

TEST_F(StoreFileTest, UnreadableFileIsKeptAndNeverSavedOver) {
    struct Case {
        const char* what;
        // Returns void because ASSERT_EQ leaves the function with a plain return, which a function
        // with a result does not allow.
        void (*make)(const fs::path&);
        bool (*still_there)(const fs::path&);
    };
    const Case cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         [](const fs::path& p) { return fs::is_directory(p / "inside"); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(path);
        // Opening a FIFO to read blocks until a writer comes, so the load runs in a thread of its
        // own and the test can notice that it hangs.
        auto loading = std::async(std::launch::async, [&] {
            std::string err;
            auto loaded = load(err);
            return std::pair{std::move(loaded), err};
        });
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A fatal check would not help here: the future's destructor waits for the thread, so
            // leaving early would hang as well. Opening the write end releases a stuck reader, and
            // closing it gives that reader end of file. With O_NONBLOCK the open fails at once if
            // nobody is reading.
            ADD_FAILURE() << "the load waits on " << c.what;
            // Lets a reader stuck on the FIFO through, so that the test ends.
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        auto [loaded, err] = loading.get();
        EXPECT_EQ(loaded.store, model::Store{});
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        EXPECT_THAT(err, ::testing::StartsWith("tarvel-desk: could not read " + path.string() + ": it is " + c.what +
                                               ", not a regular file. It is kept as it is"));
        // No backup is tried for something that is not a regular file; it stays in place and
        // saving is blocked instead.
        EXPECT_FALSE(fs::exists(dir / "machines.json.bak"));

        auto saved = model::save_store(loaded.file, studio());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, path.string() + " could not be read, so it is kept as it is");
        EXPECT_TRUE(c.still_there(path));

        // Even once the way is clear, this process leaves the path alone.
        fs::remove_all(path);
        // The refusal belongs to the loaded handle and not to what is at the path now, so an
        // ordinary file put there later is also left alone. The missing .tmp file shows that the
        // save stops before it writes anything.
        put(path, "kept");
        EXPECT_FALSE(model::save_store(loaded.file, studio()));
        EXPECT_EQ(slurp(path), "kept");
        EXPECT_FALSE(fs::exists(dir / "machines.json.tmp"));
        fs::remove(path);
    }
}

TEST_F(StoreFileTest, EachDamagedStoreKeepsACopyOfItsOwn) {
    // Bad in itself through the route kind LAN; the prefixes below make the three files differ, so
    // a mixed-up copy would be noticed.
    const std::string bad = store_with("").replace(store_with("").find("\"lan\""), 5, "\"LAN\"");
    // A link at a free name is not followed, so its target stays untouched.
    fs::create_symlink(dir / "elsewhere", dir / "machines.json.bak.3");
    // The first copy takes .bak and the second .bak.2. The third finds .bak.3 occupied by the link
    // and moves on to .bak.4, even though the link points at nothing.
    const std::pair<std::string, std::string> loads[] = {
        {"first" + bad, "machines.json.bak"},
        {"second" + bad, "machines.json.bak.2"},
        {"third" + bad, "machines.json.bak.4"},
    };
    for (const auto& [bytes, copy] : loads) {
        put(path, bytes);
        std::string err;
        auto loaded = load(err);
        EXPECT_EQ(loaded.store, model::Store{});
        EXPECT_FALSE(loaded.file.refusal());
        EXPECT_THAT(err, ::testing::EndsWith("). Kept a copy at " + (dir / copy).string() + " and started fresh.\n"));
    }
    // Read after the three loads are done, so a later load that overwrote an earlier copy would be
    // caught.
    for (const auto& [bytes, copy] : loads) EXPECT_EQ(slurp(dir / copy), bytes) << copy;
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(StoreFileTest, FailedBackupKeepsTheFileAndRefusesSaves) {
    const std::string bad = store_with("").replace(store_with("").find("\"lan\""), 5, "\"LAN\"");
    // The first backup name is taken and the next one is too long for the
    // file system, so no copy can be made.
    const std::string stem(246, 's');
    // The name with .json.bak is 246 + 9 = 255 bytes, the usual limit for a file name. The next
    // candidate, ending in .bak.2, needs 257 and cannot be created.
    path = dir / (stem + ".json");
    put(path, bad);
    put(dir / (stem + ".json.bak"), "an earlier copy");
    std::string err;
    auto loaded = load(err);
    EXPECT_EQ(loaded.store, model::Store{});
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_THAT(err, HasSubstr("is not a desk file (unknown route kind `LAN`"));
    EXPECT_THAT(err, Not(HasSubstr("Kept a copy")));
    EXPECT_THAT(err, HasSubstr("will not save over it"));

    // The second round shows that the refusal lasts and is not used up by the first failed save.
    for (int i = 0; i < 2; ++i) {
        auto saved = model::save_store(loaded.file, studio());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message,
                  path.string() + " is not a desk file and could not be backed up, so it is kept as it is");
    }
    // Both the damaged store and the older copy must survive, since neither has a duplicate
    // anywhere.
    EXPECT_EQ(slurp(path), bad);
    EXPECT_EQ(slurp(dir / (stem + ".json.bak")), "an earlier copy");
}

TEST_F(StoreFileTest, SaveFailuresLeaveTheStoreFileAsItWas) {
    auto loaded = model::load_store(path);
    // Leaves a valid store on disk, so the first failure below has something it could damage.
    ASSERT_TRUE(model::save_store(loaded.file, model::Store{}));
    const std::string before = slurp(path);

    // The temporary file cannot be created.
    fs::create_directories(dir / "machines.json.tmp" / "inside");
    auto st = model::save_store(loaded.file, studio());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr("machines.json.tmp"));
    EXPECT_EQ(slurp(path), before);
    fs::remove_all(dir / "machines.json.tmp");

    // The rename fails: the new text waits in the temporary file.
    fs::remove(path);
    // A file cannot be renamed over a directory, so the save gets as far as the last step and
    // fails there.
    fs::create_directories(path / "inside");
    st = model::save_store(loaded.file, studio());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr("rename"));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    // The complete new text is there because the temporary file is written before the rename; the
    // rename is what puts it in place.
    EXPECT_EQ(slurp(dir / "machines.json.tmp"), studio_file);
    fs::remove_all(path);

    // The lock file cannot be opened.
    fs::remove(dir / "machines.json.lock");
    // The lock file left by the earlier saves had to go first, as a directory cannot be made where
    // a file exists.
    fs::create_directories(dir / "machines.json.lock" / "inside");
    EXPECT_FALSE(model::save_store(loaded.file, studio()));
    // Without the lock the save must not touch the store path, which was emptied above.
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir / "machines.json.lock");

    // The directory cannot be made.
    put(dir / "plain", "x");
    // A regular file stands where a directory is needed, so neither the directory nor the store
    // can be created below it.
    auto elsewhere = model::load_store(dir / "plain" / "machines.json");
    EXPECT_FALSE(model::save_store(elsewhere.file, studio()));
}

TEST_F(StoreFileTest, SaveRefusesWhatIsNotARegularFile) {
    auto loaded = model::load_store(path);
    ASSERT_TRUE(model::save_store(loaded.file, model::Store{}));
    const std::string before = slurp(path);
    struct Case {
        const char* name;
        bool fifo;  // else a link to a file elsewhere
        // The braces stand for the full path, which is filled in at the comparison because the
        // temporary directory is known only at run time.
        std::string said;
    };
    const Case cases[] = {
        {"machines.json.tmp", true, "could not create {}: it is a FIFO, not a regular file"},
        {"machines.json.tmp", false, "could not create {}: it is a symbolic link, not a regular file"},
        {"machines.json.lock", true, "could not open the lock {}: it is a FIFO, not a regular file"},
    };
    for (const auto& c : cases) {
        const auto at = dir / c.name;
        SCOPED_TRACE(at.string() + (c.fifo ? " FIFO" : " link"));
        // Something may already be at this name, such as the lock file from the first save, and
        // mkfifo and create_symlink both fail on an existing name.
        fs::remove(at);
        if (c.fifo) ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else fs::create_symlink(dir / "elsewhere", at);
        auto saved = model::save_store(loaded.file, studio());
        ASSERT_FALSE(saved);
        std::string said = c.said;
        EXPECT_EQ(saved.error().message, said.replace(said.find("{}"), 2, at.string()));
        EXPECT_EQ(slurp(path), before);
        // The link's target does not exist, so a save that followed the link would create it.
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
        fs::remove(at);
    }
}

TEST_F(StoreFileTest, SaveWaitsForAnotherProcessHoldingTheLock) {
    // The child reports through this pipe that it holds the lock. Without that signal the parent
    // might save before the lock is taken, and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const auto marker = dir / "released";
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips exit handlers and does not flush output buffers
    // copied from the parent, so nothing is printed or cleaned up twice.
    if (child == 0) {
        const auto lock_path = dir / "machines.json.lock";
        // Has to be the same file and the same kind of lock that save_store uses, or the two would
        // not exclude each other.
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::usleep(300 * 1000);
        // Written while the lock is still held: a save that waited sees it.
        const int m = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ::close(m);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its write end, so if the child dies early the read returns 0 and the
    // check fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    auto loaded = model::load_store(path);
    // Has to block here for roughly the 300 ms that the child keeps the lock.
    ASSERT_TRUE(model::save_store(loaded.file, studio()));
    // The child makes the marker before its exit releases the lock, so a save that did not wait
    // would normally return before the marker exists.
    EXPECT_TRUE(fs::exists(marker));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Collects the child and confirms that it really got the lock; it exits with 1 if opening or
    // locking failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp(path), studio_file);
}

TEST_F(StoreFileTest, TwoProcessesSavingInALoopLeaveAValidFile) {
    // Stores of different sizes, so an interleaved write would show.
    model::Store big = everything();
    // Fifty more hidden entries make this text much longer than the studio one, so leftovers of
    // one inside the other would not parse or would not compare equal.
    for (int i = 0; i < 50; ++i) big.hidden.push_back("https://host" + std::to_string(i) + ".example");
    const model::Store stores[] = {studio(), big};
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        if (children[k] == 0) {
            // Each child loads after the fork and so has a handle of its own, as two separate
            // programs would. What it finds, no file or the other child's store, does not matter,
            // since it saves its own store each time.
            auto loaded = model::load_store(path);
            // A save that fails even once ends the child with status 1, so contention has to be
            // waited out and not reported as an error.
            for (int i = 0; i < 150; ++i)
                if (!model::save_store(loaded.file, stores[k])) ::_exit(1);
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string err;
    auto loaded = load(err);
    // A half-written file would be reported as damaged here, so silence means that the text parsed
    // in full.
    EXPECT_EQ(err, "");
    // Which child saves last is up to the scheduler, so either store is right, but never a blend
    // of the two.
    EXPECT_TRUE(loaded.store == stores[0] || loaded.store == stores[1]);
}

}  // namespace
