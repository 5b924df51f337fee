/*
 * Opens a package from a byte string through libzip, indexes its entries by normalised name, and
 * reads or rewrites them. The constructor rejects what is not a usable ZIP and fills names_ and
 * index_; lookups by name then go through index_of to libzip's entry number. The streaming readers
 * start in open_checked and count the bytes that really come out against the caller's cap; read
 * tries a direct path first and falls back to stream. rewrite edits a separate copy of the bytes,
 * so the open archive does not change. libzip reads out of bytes_ without owning it, so that
 * string must stay as it is while za_ is open.
 */
#include "internal/ooxml/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace picori::ooxml {

namespace {

std::string zip_error_text(zip_error_t* e) {
    const char* s = zip_error_strerror(e);
    // Building a std::string from a null pointer is undefined, hence the fallback text.
    return s ? s : "zip error";
}

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Opens a member for reading after the checks every reader needs: present, not encrypted, and
// not declared larger than the caller allows.
ZipFilePtr open_checked(zip_t* za, const std::optional<uint64_t>& index, const std::string& name, size_t max_bytes) {
    if (!index) throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品がありません: " + name);
    zip_stat_t st;
    zip_stat_init(&st);
    // A failed stat is not reported here: the checks are skipped and zip_fopen_index gets to
    // report the trouble. The size test only turns away entries that admit to being too big; the
    // readers still count.
    if (zip_stat_index(za, *index, 0, &st) == 0) {
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw OoxmlError(OoxmlError::Kind::encrypted, "ブックの部品が暗号化されています: " + name);
        if ((st.valid & ZIP_STAT_SIZE) && st.size > max_bytes)
            throw OoxmlError(OoxmlError::Kind::too_large, "ブックの部品が大きすぎます: " + name);
    }
    ZipFilePtr f(zip_fopen_index(za, *index, 0));
    if (!f) {
        zip_error_t* e = zip_get_error(za);
        const int code = zip_error_code_zip(e);
        // Encryption can also show up only on opening; it gets the same error kind as above, so
        // callers need to handle one case.
        if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP)
            throw OoxmlError(OoxmlError::Kind::encrypted, "ブックの部品が暗号化されています: " + name);
        throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品を開けません: " + name + ": " + zip_error_text(e));
    }
    return f;
}

std::string with_slashes(std::string name) {
    // Backslashes are turned first so that a leading one is removed as well: "\xl\styles.xml"
    // becomes "/xl/styles.xml", then "xl/styles.xml".
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    return name;
}

// Both the filling of index_ and each lookup must use this one function, or names would stop
// matching. "/xl/Workbook.xml" and "XL\workbook.xml" both give "xl/workbook.xml".
std::string lookup_key(const std::string& name) {
    std::string k = with_slashes(name);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

}  // namespace

bool is_ole_container(const std::string& bytes) {
    static const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // The length is tested first, as memcmp would read past the end of a shorter input.
    return bytes.size() >= 8 && std::memcmp(bytes.data(), magic, 8) == 0;
}

bool ole_holds_encrypted_package(const std::string& bytes) {
    // The directory names the streams in UTF-16LE; an encrypted package has "EncryptionInfo".
    static const char name[] = "EncryptionInfo";
    // Each letter is followed by a zero byte, so the 14 letters make a pattern of 28 bytes. It is
    // searched for in the whole file, without parsing the directory.
    std::string wide;
    for (const char* p = name; *p; ++p) {
        wide += *p;
        wide += '\0';
    }
    return bytes.find(wide) != std::string::npos;
}

ZipArchive::ZipArchive(std::string bytes) : bytes_(std::move(bytes)) {
    // Tested before libzip sees the bytes, so that the user reads about a password or the old
    // format and not about a broken ZIP.
    if (is_ole_container(bytes_)) {
        if (ole_holds_encrypted_package(bytes_))
            throw OoxmlError(OoxmlError::Kind::encrypted,
                             "ブックがパスワードで暗号化されています。パスワードを解除してから保存し直してください。");
        throw OoxmlError(OoxmlError::Kind::not_zip,
                         "Excel 97-2003 形式（.xls）のファイルです。.xlsx 形式で保存し直してください。");
    }
    const std::string not_a_package = "Excel ブック（.xlsx / .xlsm）ではありません";
    if (bytes_.empty()) throw OoxmlError(OoxmlError::Kind::not_zip, not_a_package + "（空のファイルです）");
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves ownership of the buffer with bytes_; libzip neither copies nor frees it.
    zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &err);
    if (!src) {
        std::string t = zip_error_text(&err);
        zip_error_fini(&err);
        throw OoxmlError(OoxmlError::Kind::not_zip, "ZIP を開けません: " + t);
    }
    // No ZIP_CHECKCONS: it refuses packages that every common reader opens (local headers whose
    // time stamps differ from the central directory's). Each entry's data is still checked
    // (sizes, CRC) when it is read.
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za_) {
        // A failed open does not take the source over, so it is freed here. After a successful
        // open the archive owns it.
        zip_source_free(src);
        std::string t = zip_error_text(&err);
        zip_error_fini(&err);
        throw OoxmlError(OoxmlError::Kind::not_zip, not_a_package + "（" + t + "）");
    }
    zip_error_fini(&err);
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* s = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        // The position in names_ must equal libzip's entry number, because find() uses one to
        // index the other. An entry without a name therefore still takes a slot, as an empty
        // string that names() leaves out.
        names_.push_back(s ? with_slashes(s) : std::string());  // kept at the entry's index
        if (!s) continue;
        // Two entries of one name: no reader can tell which part is meant.
        if (!index_.emplace(lookup_key(s), static_cast<uint64_t>(i)).second) {
            const std::string twice = s;  // the archive owns `s`
            // A constructor that throws gets no destructor call, so the archive has to be closed
            // by hand before the throw.
            zip_discard(za_);
            za_ = nullptr;
            throw OoxmlError(OoxmlError::Kind::not_zip, not_a_package + "（同じ名前の部品が二つあります: " + twice + "）");
        }
    }
    if (index_.empty()) {
        zip_discard(za_);
        za_ = nullptr;
        throw OoxmlError(OoxmlError::Kind::not_zip, not_a_package + "（空の ZIP です）");
    }
}

ZipArchive::~ZipArchive() {
    // zip_discard closes without writing. bytes_ is destroyed only after this body, so the buffer
    // is still there for libzip.
    if (za_) zip_discard(za_);
}

std::optional<uint64_t> ZipArchive::index_of(const std::string& name) const {
    auto it = index_.find(lookup_key(name));
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ZipArchive::find(const std::string& name) const {
    auto i = index_of(name);
    if (!i) return std::nullopt;
    return names_[static_cast<size_t>(*i)];
}

size_t ZipArchive::declared_size(const std::string& name) const {
    auto i = index_of(name);
    zip_stat_t st;
    zip_stat_init(&st);
    // 0 stands for a missing entry and an unknown size as well as for an entry that is really
    // empty.
    if (!i || zip_stat_index(za_, *i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return static_cast<size_t>(st.size);
}

std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> out;
    for (const auto& n : names_)
        if (!n.empty()) out.push_back(n);
    return out;
}

// Hands over pieces of at most 64 KiB, on the calling thread. An error can come after `sink` has
// already taken data, so what it collected is only complete once this returns. An empty entry
// never calls `sink`.
void ZipArchive::stream(const std::string& name, size_t max_bytes,
                        const std::function<void(const char*, size_t)>& sink) const {
    auto f = open_checked(za_, index_of(name), name, max_bytes);
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    size_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf.get(), 1 << 16);
        if (n < 0)
            throw OoxmlError(OoxmlError::Kind::malformed,
                             "ブックの部品が壊れています: " + name + ": " + zip_error_text(zip_file_get_error(f.get())));
        if (n == 0) break;
        total += static_cast<size_t>(n);
        // Tested before the piece is passed on, so `sink` never gets more than max_bytes in total.
        if (total > max_bytes) throw OoxmlError(OoxmlError::Kind::too_large, "ブックの部品が大きすぎます: " + name);
        sink(buf.get(), static_cast<size_t>(n));
    }
}

void ZipArchive::stream_into(const std::string& name, size_t max_bytes, const std::function<char*(size_t)>& buffer,
                             const std::function<void(size_t, bool)>& filled) const {
    auto f = open_checked(za_, index_of(name), name, max_bytes);
    constexpr size_t kChunk = 1 << 18;
    size_t total = 0;
    for (;;) {
        // Room for a full 256 KiB is asked for on each turn, including the last one, which only
        // finds the end.
        char* dst = buffer(kChunk);
        const zip_int64_t n = zip_fread(f.get(), dst, kChunk);
        if (n < 0)
            throw OoxmlError(OoxmlError::Kind::malformed,
                             "ブックの部品が壊れています: " + name + ": " + zip_error_text(zip_file_get_error(f.get())));
        total += static_cast<size_t>(n);
        if (total > max_bytes) throw OoxmlError(OoxmlError::Kind::too_large, "ブックの部品が大きすぎます: " + name);
        // The end is announced by a separate call filled(0, true); the calls carrying data have
        // false. After an error that last call never comes.
        filled(static_cast<size_t>(n), n == 0);
        if (n == 0) break;
    }
}

// The worker takes a chunk from `empty`, inflates into it and puts it on `full`; this thread
// passes it to `sink` and puts it back. With all chunks full the worker waits, which holds it to
// the pace of `sink`. The worker reads through za_ meanwhile, so `sink` must not read from this
// same archive.
void ZipArchive::stream_async(const std::string& name, size_t max_bytes,
                              const std::function<void(const char*, size_t)>& sink) const {
    // Opened on the calling thread, so a missing or encrypted part throws before a thread exists.
    auto f = open_checked(za_, index_of(name), name, max_bytes);
    // A few fixed buffers go round between the two threads: memory stays bounded.
    constexpr size_t kChunk = 1 << 18;
    // Four chunks of 256 KiB make 1 MiB, however large the part is.
    constexpr int kSlots = 4;
    struct Chunk {
        std::unique_ptr<char[]> data{new char[kChunk]};
        size_t n = 0;
    };
    // Never resized after this, since the queues hold pointers to its elements.
    std::vector<Chunk> slots(kSlots);
    std::deque<Chunk*> empty, full;
    for (auto& c : slots) empty.push_back(&c);
    std::mutex m;
    std::condition_variable cv;
    // `m` guards both queues, these flags and the write to `failure`.
    bool finished = false, stop = false;
    std::exception_ptr failure;
    zip_file_t* file = f.get();
    std::thread worker([&] {
        try {
            size_t total = 0;
            for (;;) {
                Chunk* c;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return stop || !empty.empty(); });
                    // Reached when the consumer gave up: the rest of the entry is not inflated.
                    if (stop) break;
                    c = empty.front();
                    empty.pop_front();
                }
                // No lock is held while inflating: the chunk is in neither queue now, so only this
                // thread can touch it.
                const zip_int64_t n = zip_fread(file, c->data.get(), kChunk);
                if (n < 0)
                    throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品が壊れています: " + name + ": " +
                                                                      zip_error_text(zip_file_get_error(file)));
                total += static_cast<size_t>(n);
                if (total > max_bytes) throw OoxmlError(OoxmlError::Kind::too_large, "ブックの部品が大きすぎます: " + name);
                c->n = static_cast<size_t>(n);
                {
                    std::lock_guard<std::mutex> lock(m);
                    // The chunk with n == 0 is queued too; it is the consumer's end mark.
                    full.push_back(c);
                }
                cv.notify_all();
                if (n == 0) break;
            }
        } catch (...) {
            // An exception leaving a thread function would end the program, so it is kept here and
            // thrown again on the calling thread.
            std::lock_guard<std::mutex> lock(m);
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            // Set on each way out, so that a consumer waiting on an empty queue wakes up even when
            // no end mark was queued.
            finished = true;
        }
        cv.notify_all();
    });
    // Must run before this function is left: the worker uses its local variables, and destroying a
    // thread that was not joined terminates the program. `stop` frees a worker that waits for an
    // empty chunk.
    auto halt = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        worker.join();
    };
    try {
        for (;;) {
            Chunk* c = nullptr;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return !full.empty() || finished; });
                // `finished` alone does not end the loop: chunks inflated before a failure still
                // reach `sink` first.
                if (full.empty()) break;
                c = full.front();
                full.pop_front();
            }
            if (c->n == 0) break;
            sink(c->data.get(), c->n);
            {
                std::lock_guard<std::mutex> lock(m);
                empty.push_back(c);
            }
            cv.notify_all();
        }
    } catch (...) {
        // `sink` threw: the worker is stopped first, and this exception goes out even if the
        // worker failed as well.
        halt();
        throw;
    }
    halt();
    // Read without the lock, which is fine once the worker has been joined.
    if (failure) std::rethrow_exception(failure);
}

std::string ZipArchive::read(const std::string& name, size_t max_bytes) const {
    const auto index = index_of(name);
    zip_stat_t st;
    zip_stat_init(&st);
    // Anything unusual, be it a missing, encrypted or oversized entry or one of unknown size,
    // skips this path and is left to stream() below, which throws the fitting error.
    if (index && zip_stat_index(za_, *index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size <= max_bytes &&
        !((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)) {
        // Inflate straight into the result; the size in the header is checked, not trusted.
        ZipFilePtr f(zip_fopen_index(za_, *index, 0));
        if (f) {
            std::string out(static_cast<size_t>(st.size), '\0');
            size_t done = 0;
            while (done < out.size()) {
                const zip_int64_t n = zip_fread(f.get(), out.data() + done, out.size() - done);
                if (n < 0)
                    throw OoxmlError(OoxmlError::Kind::malformed, "ブックの部品が壊れています: " + name + ": " +
                                                                      zip_error_text(zip_file_get_error(f.get())));
                // The entry ended before its claimed size; the partial result is dropped and the
                // entry read again below.
                if (n == 0) break;
                done += static_cast<size_t>(n);
            }
            char extra;
            // Asks for one byte past the claimed size. Only a clean end (0) proves the size right;
            // more data or an error at the end sends the entry to stream(), which counts the real
            // bytes and reports the failure.
            if (done == out.size() && zip_fread(f.get(), &extra, 1) == 0) return out;
        }
    }
    std::string out;
    stream(name, max_bytes, [&](const char* d, size_t n) { out.append(d, n); });
    return out;
}

std::string ZipArchive::rewrite(const std::map<std::string, std::optional<std::string>>& changes, int level,
                                size_t large_part, int large_level) const {
    zip_error_t err;
    zip_error_init(&err);
    // libzip 1.7 frees the initial buffer of a written buffer source even when it does not own
    // it; hand it a malloc'd copy that it may free.
    void* copy = std::malloc(bytes_.empty() ? 1 : bytes_.size());
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bytes_.data(), bytes_.size());
    // The 1 hands the copy over to the source, so it is freed by hand only if creating the source
    // fails.
    zip_source_t* src = zip_source_buffer_create(copy, bytes_.size(), 1, &err);
    if (!src) {
        std::free(copy);
        throw std::runtime_error("ZIP の書き出しを準備できません: " + zip_error_text(&err));
    }
    zip_t* za = zip_open_from_source(src, 0, &err);
    if (!za) {
        zip_source_free(src);
        throw std::runtime_error("ZIP の書き出しを準備できません: " + zip_error_text(&err));
    }
    // zip_close and zip_discard each drop the archive's own reference. This extra one keeps the
    // source alive, as the finished package is read back from it; each way out below must free it.
    zip_source_keep(src);
    // Always throws, so code after a call to it does not run. The message is built first because
    // the error belongs to the archive being discarded.
    auto fail = [&](const std::string& what) {
        std::string t = what + ": " + zip_error_strerror(zip_get_error(za));
        zip_discard(za);
        zip_source_free(src);
        throw std::runtime_error(t);
    };
    for (const auto& [name, content] : changes) {
        const auto index = index_of(name);
        std::string stored = name;
        if (index) {
            // A replaced part keeps the spelling the package had, not that of the key in
            // `changes`; only a new part is stored under its key.
            if (const char* s = zip_get_name(za, *index, ZIP_FL_ENC_GUESS)) stored = s;
            // Replaced entries would keep libzip's level 9: remove and add afresh instead.
            if (zip_delete(za, *index) != 0) fail("ZIP の部品を置き換えられません");
        }
        // No value means removal, and does nothing for a part that is not there. An empty string
        // is a value: the part stays, with no content.
        if (!content) continue;
        // The content is not copied (last argument 0) and is read only in zip_close, so `changes`
        // must not alter until then.
        zip_source_t* data = zip_source_buffer(za, content->data(), content->size(), 0);
        if (!data) fail("ZIP の部品を書けません");
        const zip_int64_t added = zip_file_add(za, stored.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (added < 0) {
            // Freed here only because adding failed; otherwise the archive owns it.
            zip_source_free(data);
            fail("ZIP の部品を書けません");
        }
        // Strictly larger: a part of exactly large_part bytes still gets `level`.
        const int part_level = content->size() > large_part ? large_level : level;
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE,
                                     static_cast<zip_uint32_t>(part_level)) != 0)
            fail("ZIP の圧縮を設定できません");
    }
    // The compressing and writing happen here. A failed close leaves the archive open, so fail()
    // can still discard it.
    if (zip_close(za) != 0) fail("ZIP を書き出せません");
    std::string out;
    if (zip_source_open(src) != 0) {
        zip_source_free(src);
        throw std::runtime_error("書き出した ZIP を読めません");
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // Only saves reallocations; the loop below reads to the end whatever size was reported.
    if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
    char buf[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_source_read(src, buf, sizeof buf);
        if (n < 0) {
            zip_source_close(src);
            zip_source_free(src);
            throw std::runtime_error("書き出した ZIP を読めません");
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

}  // namespace picori::ooxml
