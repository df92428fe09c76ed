#pragma once
// The store file machines.json: a byte-exact writer, a strict reader, and the
// save that replaces the file whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "result.hpp"

namespace model {

struct LoadedStore;

// The store file as this process found it at start. Only load_store makes one,
// so no save can skip the check that a damaged file was backed up first.
class StoreFile {
public:
    const std::filesystem::path& path() const { return path_; }
    // Why saves are refused: the file found at start could be neither read as a
    // store nor copied aside, so it must not be replaced.
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    friend LoadedStore load_store(const std::filesystem::path& path);
    StoreFile(std::filesystem::path path, std::optional<std::string> refusal)
        : path_(std::move(path)), refusal_(std::move(refusal)) {}

    std::filesystem::path path_;
    std::optional<std::string> refusal_;
};

struct LoadedStore {
    Store store;
    StoreFile file;
};

// Never fails: a missing file gives a new store silently. A file that exists but
// cannot be read or parsed gives a new store and one line on standard error.
// Parsed bytes are copied to the first free backup name (.json.bak, then
// .json.bak.2, .json.bak.3, ...); when no copy can be made, or the file cannot
// be read at all (a directory or a FIFO, say), the returned StoreFile refuses
// every save.
LoadedStore load_store(const std::filesystem::path& path);

// Writes the store through the .json.tmp file beside it, synced and renamed over
// the store file, holding an flock on the .json.lock file so that saves from two
// processes never interleave; after two seconds of waiting for that lock the
// save fails. The error is a sentence fragment naming the cause.
Status save_store(const StoreFile& file, const Store& store);
// The same with the store already written as its file's text.
Status save_store_text(const StoreFile& file, std::string_view text);

// The file's exact text, final line feed included.
std::string store_to_json(const Store& store);
// The strict reader; the error message describes the fault and where it is
// ("... at line L column C").
Result<Store> store_from_json(std::string_view bytes);

}  // namespace model
