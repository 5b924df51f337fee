// A workbook package held in memory: entries read with size caps, rewritten with untouched entries
// copied as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct zip;
struct zip_source;

namespace picori::ooxml {

// Why a package could not be used; the text is shown to the user inside the caller's message.
class OoxmlError : public std::runtime_error {
public:
    enum class Kind { not_zip, encrypted, malformed, too_large, no_worksheet };
    OoxmlError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Largest parts read into memory: the package's small XML parts, the shared strings.
inline constexpr size_t kMaxSmallPart = 64u << 20;
inline constexpr size_t kMaxSharedStrings = 512u << 20;

class ZipArchive {
public:
    // Takes the file's bytes. Throws OoxmlError (not_zip, encrypted).
    explicit ZipArchive(std::string bytes);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // The name of a part as the package spells it, with "/" separators (part names compare
    // without case, and a backslash counts as "/"), or nothing.
    std::optional<std::string> find(const std::string& name) const;
    bool has(const std::string& name) const { return find(name).has_value(); }
    std::vector<std::string> names() const;
    // The uncompressed size the entry claims (not to be trusted beyond reserving memory).
    size_t declared_size(const std::string& name) const;

    // The whole entry; OoxmlError too_large beyond `max_bytes`, whatever its header claims.
    std::string read(const std::string& name, size_t max_bytes) const;
    // The entry in pieces, for parts too big to hold.
    void stream(const std::string& name, size_t max_bytes,
                const std::function<void(const char*, size_t)>& sink) const;

    // The entry inflated straight into buffers the consumer hands out (`buffer(n)` returns room
    // for n bytes, `filled(k, last)` takes k of them): no copy between inflater and parser.
    void stream_into(const std::string& name, size_t max_bytes, const std::function<char*(size_t)>& buffer,
                     const std::function<void(size_t, bool)>& filled) const;

    // Like stream(), with the inflating done on a helper thread while `sink` runs on this one.
    void stream_async(const std::string& name, size_t max_bytes,
                      const std::function<void(const char*, size_t)>& sink) const;

    // A new package: `changes` maps part names to new contents (nothing: remove the part). Parts not
    // named are copied compressed as they are. Changed parts are deflated at `level`, parts larger
    // than `large_part` at `large_level`.
    std::string rewrite(const std::map<std::string, std::optional<std::string>>& changes, int level,
                        size_t large_part = SIZE_MAX, int large_level = 0) const;

    const std::string& bytes() const { return bytes_; }

private:
    // The entry's index, or nothing.
    std::optional<uint64_t> index_of(const std::string& name) const;

    std::string bytes_;
    zip* za_ = nullptr;
    // Entry names with "/" separators (some writers separate with backslashes), and where each
    // is, by its name in lower case.
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint64_t> index_;
};

// Whether the bytes start like an OLE compound file (an encrypted workbook, or a legacy .xls).
bool is_ole_container(const std::string& bytes);
// For an OLE container: whether it holds an encrypted OOXML package.
bool ole_holds_encrypted_package(const std::string& bytes);

}  // namespace picori::ooxml
